/*
 * Runs HttpClient against a ScriptedServer that plays back listed replies. The tests check which
 * answers are retried and how often, that Retry-After is waited for, how transport errors and
 * cancellation are reported, and that libcurl's own proxy variable has no effect. Server, context
 * and awaited request share the fixture's io_context. The last test calls the Retry-After
 * functions directly, without a server.
 */
#include "agent/http_client.hpp"

#include <cstdlib>
#include <deque>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>

#include "agent/http_test_server.hpp"
#include "common/test_util.hpp"

namespace agent {
namespace {

namespace asio = boost::asio;
using common::Clock;
using devplatform::HttpOut;
using testing::FreeTcpPort;
using testing::ScriptedServer;
using namespace std::chrono_literals;

// The body repeats the status, as in {"s":503}, so a test can tell which scripted reply came back.
// An empty retry_after leaves the header out.
HttpOut Status(int status, const std::string& retry_after = "") {
  HttpOut out = devplatform::JsonReply(status, R"({"s":)" + std::to_string(status) + "}");
  if (!retry_after.empty()) out.headers.emplace_back("Retry-After", retry_after);
  return out;
}

class HttpClientTest : public ::testing::Test {
 protected:
  // A null c means the fixture's ctx. The cancellation test passes a child instead, so that ctx
  // stays usable for its next case.
  common::Result<HttpResponse> Post(HttpClient& client, const std::string& url, const common::ContextPtr& c = nullptr) {
    HttpRequest req;
    req.url = url;
    req.headers = {"Content-Type: application/json"};
    req.body = R"({"k":"v"})";
    return common::testing::Await(io, client.Do(c ? c : ctx, req), 60s);
  }
  // Declared before ctx, which takes its executor, and so destroyed after it.
  asio::io_context io;
  common::ContextPtr ctx = common::Context::Background(io.get_executor());
  HttpClient client{HttpTransportOptions{}};
};

TEST_F(HttpClientTest, RetryPolicyTable) {
  struct Case {
    const char* name;
    std::vector<HttpOut> script;
    // Requests that reach the server, the first try included: eleven replies of 500 mean one try
    // and ten retries.
    std::size_t requests;
    long status;        // 0: an error
    const char* error;  // substring of the error
  };
  const std::vector<Case> cases = {
      {"ok", {Status(200)}, 1, 200, nullptr},
      {"201 is an answer", {Status(201)}, 1, 201, nullptr},
      {"401 not retried", {Status(401)}, 1, 401, nullptr},
      {"501 not retried", {Status(501)}, 1, 501, nullptr},
      {"429 then ok", {Status(429), Status(200)}, 2, 200, nullptr},
      {"5xx then ok", {Status(500), Status(502), Status(503), Status(504), Status(200)}, 5, 200, nullptr},
      {"500 eleven times", std::vector<HttpOut>(11, Status(500)), 11, 0, "giving up after 11 attempt(s)"},
      {"date in Retry-After is no delay", {Status(503, "Wed, 21 Oct 2015 07:28:00 GMT"), Status(200)}, 2, 200, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(io);
    server.script.assign(c.script.begin(), c.script.end());
    auto got = Post(client, server.Url());
    EXPECT_EQ(server.received.size(), c.requests);
    // A retry must repeat the method, body and header of the first try.
    for (const auto& in : server.received) {
      EXPECT_EQ(in.method, "POST");
      EXPECT_EQ(in.body, R"({"k":"v"})");
      EXPECT_EQ(in.headers.at("content-type"), "application/json");
    }
    if (c.status != 0) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->status, c.status);
      EXPECT_EQ(got->body, R"({"s":)" + std::to_string(c.status) + "}");
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << got.error().Message();
      // The message names the request before the cause.
      EXPECT_TRUE(got.error().Message().starts_with("Post \"" + server.Url() + "\": ")) << got.error().Message();
    }
  }
}

TEST_F(HttpClientTest, RetryAfterIsWaitedFor) {
  ScriptedServer server(io);
  // Two waits of one second make up the 2 s checked below. The spaces in " 1 " must not turn the
  // value into no delay.
  server.script = {Status(503, "1"), Status(429, " 1 "), Status(200)};
  const auto start = Clock::now();
  auto got = Post(client, server.Url());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(server.received.size(), 3u);
  EXPECT_GE(Clock::now() - start, 2s);
}

TEST_F(HttpClientTest, TransportErrors) {
  // Refused connections are retried, then given up on with the last cause.
  const unsigned short dead = FreeTcpPort();
  auto refused = Post(client, "http://127.0.0.1:" + std::to_string(dead) + "/x");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("giving up after 11 attempt(s): "), std::string::npos)
      << refused.error().Message();
  // An unsupported scheme fails at once.
  auto ftp = Post(client, "ftp://127.0.0.1/x");
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().Message(), R"(Post "ftp://127.0.0.1/x": unsupported protocol scheme "ftp")");
  // The bracket is never closed, so the URL does not parse and the message starts with "parse"
  // instead of "Post".
  auto bad = Post(client, "http://[::1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with(R"(parse "http://[::1": )")) << bad.error().Message();
}

TEST_F(HttpClientTest, CancellationEndsTransferAndRetryWaitAtOnce) {
  struct Case {
    const char* name;
    HttpOut first;
  };
  HttpOut slow = Status(200);
  // This delay and the 30 s Retry-After are far longer than the 900 ms allowed, so an early end
  // shows that the cancellation cut the wait short.
  slow.delay = 20s;
  const Case cases[] = {{"in flight", slow}, {"waiting for Retry-After", Status(503, "30")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(io);
    server.script = {c.first};
    auto child = ctx->WithCancel();
    asio::steady_timer t(io, 300ms);
    t.async_wait([child](auto) { child->Cancel(); });
    const auto start = Clock::now();
    auto got = Post(client, server.Url(), child);
    EXPECT_LT(Clock::now() - start, 900ms);  // cancelled after 300 ms
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(common::kCanceled));
    EXPECT_EQ(got.error().Message(), "Post \"" + server.Url() + "\": context canceled");
    // A stopped io_context would return from run at once; this readies it for the next case.
    io.restart();
  }
}

TEST_F(HttpClientTest, EnvironmentProxyOfLibcurlIsNotUsed) {
  // libcurl on its own would send loopback requests to a lower-case http_proxy; the agent's rule
  // never proxies loopback.
  const unsigned short dead = FreeTcpPort();
  ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(dead)).c_str(), 1);
  ScriptedServer server(io);
  // Created while the variable is set, so a client that read it on construction would be caught
  // too.
  HttpClient fresh{HttpTransportOptions{}};
  auto got = Post(fresh, server.Url());
  ::unsetenv("http_proxy");
  // Checked after the variable is removed: a failed ASSERT leaves the test at once and would keep
  // it set for later tests.
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->status, 200);
}

TEST(HttpRetry, RetryAfterParsing) {
  EXPECT_EQ(ParseRetryAfter("2"), 2);
  EXPECT_EQ(ParseRetryAfter(" 7 "), 7);
  // A fraction or an empty text gives no value, which differs from a delay of 0.
  EXPECT_EQ(ParseRetryAfter("1.5"), std::nullopt);
  EXPECT_EQ(ParseRetryAfter(""), std::nullopt);
  EXPECT_EQ(RetryDelaySeconds({0, 503, 4}), 4);
  // The same 4 seconds count for a 503 but not for a 500, and a negative value gives no delay.
  EXPECT_EQ(RetryDelaySeconds({0, 500, 4}), 0);
  EXPECT_EQ(RetryDelaySeconds({0, 429, -3}), 0);
}

}  // namespace
}  // namespace agent
