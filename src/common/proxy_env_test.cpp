/*
 * Checks the proxy choice with a table of environments and target URLs. Each case goes through
 * ProxyEnv::From and ProxyForURL, the same path that a real environment map takes, and compares
 * the resulting URL text. The CGI refusal is tested apart, since it is the outcome that gives an
 * error and not a proxy or a direct connection.
 */
#include "common/proxy_env.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

namespace common {
namespace {

TEST(ProxyForURL, EnvironmentRule) {
  struct Case {
    const char* name;
    EnvMap env;
    std::string target;
    std::string want;  // empty: direct
  } cases[] = {
      {"wss uses HTTPS_PROXY",
       {{"HTTPS_PROXY", "http://p:3128"}, {"HTTP_PROXY", "http://q:1"}},
       "wss://relay.example/ws",
       "http://p:3128"},
      {"ws uses HTTP_PROXY",
       {{"HTTPS_PROXY", "http://p:3128"}, {"HTTP_PROXY", "http://q:1"}},
       "ws://relay.example/ws",
       "http://q:1"},
      {"lower case", {{"https_proxy", "socks5://s:1080"}}, "wss://relay.example", "socks5://s:1080"},
      {"upper case wins", {{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:1"}}, "wss://r", "http://up:1"},
      {"bare host:port means http", {{"HTTPS_PROXY", "proxy.corp:8080"}}, "wss://r", "http://proxy.corp:8080"},
      {"nothing set", {}, "wss://relay.example", ""},
      {"loopback IP", {{"HTTPS_PROXY", "http://p:1"}}, "wss://127.0.0.1:8443", ""},
      {"loopback v6", {{"HTTPS_PROXY", "http://p:1"}}, "wss://[::1]:8443", ""},
      {"localhost", {{"HTTP_PROXY", "http://p:1"}}, "ws://localhost:8080", ""},
      {"no_proxy star", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "wss://relay.example", ""},
      {"no_proxy domain suffix",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}},
       "wss://relay.example.com",
       ""},
      {"no_proxy domain itself", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}}, "wss://example.com", ""},
      {"no_proxy leading dot only subdomains",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ".example.com"}},
       "wss://example.com",
       "http://p:1"},
      {"no_proxy other domain",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}},
       "wss://badexample.com",
       "http://p:1"},
      {"no_proxy wildcard domain", {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "*.corp"}}, "wss://relay.corp", ""},
      {"no_proxy port must match",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "relay.corp:8443"}},
       "wss://relay.corp",
       "http://p:1"},
      {"no_proxy port matches default",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "relay.corp:443"}},
       "wss://relay.corp",
       ""},
      {"no_proxy IP", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.1.2.3"}}, "wss://10.1.2.3:9000", ""},
      {"no_proxy CIDR", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", " foo , 10.0.0.0/8"}}, "wss://10.9.8.7", ""},
      {"no_proxy CIDR miss",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       "wss://11.0.0.1",
       "http://p:1"},
      {"no_proxy v6 CIDR", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "fd00::/8"}}, "wss://[fd12::1]", ""},
      {"CGI refuses HTTP_PROXY only",
       {{"HTTPS_PROXY", "http://p:1"}, {"REQUEST_METHOD", "GET"}},
       "wss://r",
       "http://p:1"},
  };
  for (const auto& c : cases) {
    // Adds the case name to a failure message, as all cases share the same checks.
    SCOPED_TRACE(c.name);
    // The parse result is dereferenced unchecked, so a target added to the table must be a valid
    // absolute URL.
    auto r = ProxyForURL(*boost::urls::parse_uri(c.target), ProxyEnv::From(c.env));
    // Stops the test on an error, because the lines below read the value.
    ASSERT_TRUE(r.has_value()) << r.error();
    if (c.want.empty()) {
      // The message is evaluated only if the check fails, which is just when there is a URL to
      // print.
      EXPECT_FALSE(r->has_value()) << (*r)->buffer();
    } else {
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ((*r)->buffer(), c.want);
    }
  }
  // The same REQUEST_METHOD that leaves the wss case working must make a ws target fail, because
  // only HTTP_PROXY is refused.
  auto cgi = ProxyForURL(*boost::urls::parse_uri("ws://r"),
                         ProxyEnv::From({{"HTTP_PROXY", "http://p:1"}, {"REQUEST_METHOD", "GET"}}));
  EXPECT_FALSE(cgi.has_value());
}

}  // namespace
}  // namespace common
