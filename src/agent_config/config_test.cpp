/*
 * Checks how Merge combines an authentication result, command-line settings and a DNS discovery
 * callback into one configuration or an error. Each case takes its authentication input from
 * Auth(), adjusts a ConfigFromCli, passes a lambda in place of real discovery, and inspects the
 * result. The DNS test also records whether that lambda ran, since discovery is expected only when
 * DNS is on and no nameserver was given.
 */
#include "agent_config/config.hpp"

#include <gtest/gtest.h>

#include "common/build_target.hpp"

namespace agent_config {
namespace {

namespace asio = boost::asio;
using Servers = std::vector<asio::ip::udp::endpoint>;

// The default relay URL parses, so a test that is not about the relay gets past that step. "sess"
// and "PEM" are markers that UrlsAndPrecedence looks for in the merged result.
ConfigFromAuth Auth(std::string relay = "wss://relay.example/agent") {
  return ConfigFromAuth{tokens::SessionToken("sess"), std::move(relay), "PEM", {}};
}

TEST(Merge, Dns) {
  // The IPv6 server comes first to show that order decides: "[fd00::1]:53" is wanted, not
  // 10.0.0.9.
  const Servers v6_first{{asio::ip::make_address("fd00::1"), 53}, {asio::ip::make_address("10.0.0.9"), 53}};
  const struct Case {
    const char* name;
    bool enabled;
    std::string nameserver;
    Servers discovered;
    std::string want;
    // Whether the discovery lambda must run. The "disabled" row has both a nameserver and
    // discovered servers, yet wants an empty result and no discovery.
    bool want_discovery;
  } cases[] = {
      {"disabled", false, "10.1.2.3", v6_first, "", false},
      {"bare IPv4 gets :53", true, "10.1.2.3", {}, "10.1.2.3:53", false},
      {"host name gets :53", true, "dns.corp", {}, "dns.corp:53", false},
      {"port kept", true, "10.1.2.3:5353", {}, "10.1.2.3:5353", false},
      {"bare IPv6 gets brackets and :53", true, "fd00::2", {}, "[fd00::2]:53", false},
      {"bracketed IPv6 gets :53", true, "[fd00::2]", {}, "[fd00::2]:53", false},
      {"bracketed IPv6 port kept", true, "[fd00::2]:5353", {}, "[fd00::2]:5353", false},
      {"discovered IPv6 bracketed", true, "", v6_first, "[fd00::1]:53", true},
      {"discovered fallback", true, "", {{asio::ip::make_address("127.0.0.1"), 53}}, "127.0.0.1:53", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigFromCli cli;
    cli.DnsEnabled = c.enabled;
    cli.DnsNameserver = c.nameserver;
    bool discovered = false;
    auto conf = Merge(Auth(), cli, [&] {
      discovered = true;
      return c.discovered;
    });
    ASSERT_TRUE(conf.has_value()) << conf.error();
    EXPECT_EQ(conf->Nameserver, c.want);
    EXPECT_EQ(conf->DnsEnabled, c.enabled);
    EXPECT_EQ(discovered, c.want_discovery);
    const auto meta = conf->GetAgentMeta();
    // An ASSERT, because capabilities(0) below may only be read when the list has an element.
    ASSERT_EQ(meta.capabilities_size(), c.enabled ? 1 : 0);
    if (c.enabled) {
      EXPECT_EQ(meta.capabilities(0), relay_protocol::CAPABILITY_DNS);
    }
  }
}

TEST(Merge, UrlsAndPrecedence) {
  ConfigFromCli cli;
  cli.DnsEnabled = false;
  // The relay URL from authentication is parsed as a URI reference.
  auto ok = Merge(Auth("ws://127.0.0.1:9000/relay"), cli, [] { return Servers{}; });
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->RelayUrl.buffer(), "ws://127.0.0.1:9000/relay");
  EXPECT_EQ(ok->SessionToken.value, "sess");
  EXPECT_EQ(ok->PlatformJwtPublicKey, "PEM");
  EXPECT_FALSE(ok->ProxyUrl.HasValue());

  // The blank in the host makes the URL unparsable, and the error has to repeat the text as it was
  // given.
  auto bad_relay = Merge(Auth("ws://bad host/"), cli, [] { return Servers{}; });
  ASSERT_FALSE(bad_relay.has_value());
  EXPECT_EQ(bad_relay.error().Message(), "invalid relay URL: ws://bad host/");

  // An override wins and the relay URL from authentication is not even parsed.
  cli.RelayUrl = boost::urls::url("ws://override:1/x");
  auto overridden = Merge(Auth("ws://bad host/"), cli, [] { return Servers{}; });
  ASSERT_TRUE(overridden.has_value());
  EXPECT_EQ(overridden->RelayUrl.buffer(), "ws://override:1/x");

  // The same cli is reused, so the relay override set above still applies and only the proxy
  // varies from here on.
  cli.ProxyUrl = "http://user:pw@proxy:3128";
  auto proxied = Merge(Auth(), cli, [] { return Servers{}; });
  ASSERT_TRUE(proxied.has_value());
  EXPECT_EQ(proxied->ProxyUrl.String(), "http://user:pw@proxy:3128");

  cli.ProxyUrl = "http://pro xy";
  auto bad_proxy = Merge(Auth(), cli, [] { return Servers{}; });
  ASSERT_FALSE(bad_proxy.has_value());
  EXPECT_EQ(bad_proxy.error().Message(), "invalid proxy URL: http://pro xy");
}

TEST(Config, AgentMeta) {
  ConfigFromCli cli;
  // With a nameserver given, the empty list from the lambda plays no part.
  cli.DnsNameserver = "10.0.0.2";
  auto conf = Merge(Auth(), cli, [] { return Servers{}; });
  ASSERT_TRUE(conf.has_value());
  EXPECT_EQ(conf->GetAgentMeta().agent_version(), "");
  conf->SetAgentVersion("1.4.0");
  // The metadata is fetched again, as the copy read before SetAgentVersion had an empty version.
  const auto meta = conf->GetAgentMeta();
  EXPECT_EQ(meta.agent_version(), "1.4.0");
  EXPECT_EQ(meta.os(), common::kBuildOS);
  EXPECT_EQ(meta.arch(), common::kBuildArch);
}

}  // namespace
}  // namespace agent_config
