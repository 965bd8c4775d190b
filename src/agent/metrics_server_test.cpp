/*
 * Runs a metrics server on a loopback port and checks its replies as raw bytes read over real TCP
 * connections; listen-address parsing is tested apart, without a server. Server and client
 * coroutines share the fixture's io_context, so both advance only while it is run, which is what
 * Await is given it for. A test starts the server, derives its endpoint from BaseUrl, and calls
 * Exchange to send a request and collect the reply.
 */
#include "agent/metrics_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/test_util.hpp"

namespace agent {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Sends `request` (all of it, then keeps the connection open) and reads the answer to its end.
asio::awaitable<std::string> Exchange(tcp::endpoint at, std::string request) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect(at, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return "connect: " + ec.message();
  // An empty request sends nothing, which is how a silent client is made. The write's error is
  // dropped, because the server may answer and close before it has taken the whole request; the
  // answer alone decides the test.
  if (!request.empty()) co_await asio::async_write(s, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  std::string answer;
  // The read has no size limit and ends at end of file or another error, so Exchange returns only
  // after the connection ends. as_tuple delivers that error as a value instead of throwing, and
  // the bytes received so far stay in answer.
  auto [rec, n] = co_await asio::async_read(s, asio::dynamic_buffer(answer), asio::as_tuple(asio::use_awaitable));
  (void)rec;
  (void)n;
  co_return answer;
}

class MetricsServerTest : public ::testing::Test {
 protected:
  std::shared_ptr<MetricsServer> Start(MetricsServer::Limits limits = {}) {
    // Port 0 lets the system choose a free port, so parallel runs do not collide. The health
    // handler reads live and reason at each call, so changing them affects a running server.
    auto s = MetricsServer::Start(
        io.get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0),
        {[] { return std::string("agent_session_up 1\n"); }, [this] { return std::make_pair(live, reason); }}, limits);
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return *s;
  }
  tcp::endpoint At(const MetricsServer& s) {
    const std::string url = s.BaseUrl();
    return {asio::ip::address_v4::loopback(), static_cast<unsigned short>(std::stoi(url.substr(url.rfind(':') + 1)))};
  }

  asio::io_context io;
  bool live = false;
  // The line break must not reach the body: CR and LF each become a space, hence the two spaces in
  // the expected text.
  std::string reason = "waiting for credentials\r\nat /x";
};

TEST_F(MetricsServerTest, AnswersByPathAndMethod) {
  auto server = Start();
  struct Case {
    std::string request;
    std::string status_line;
    std::string body;  // exact, after the head
  };
  const Case cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "agent_session_up 1\n"},
      {"GET /metrics?x=1 HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", "agent_session_up 1\n"},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", ""},
      {"GET /healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 503 Service Unavailable", "waiting for credentials  at /x\n"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "not found\n"},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
       "method not allowed\n"},
      {"nonsense\r\n\r\n", "HTTP/1.1 400 Bad Request", "bad request\n"},
      {"GET /metrics HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "request head too large\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    const std::string answer = common::testing::Await(io, Exchange(At(*server), c.request));
    EXPECT_TRUE(answer.starts_with(c.status_line + "\r\n")) << answer;
    const auto body = answer.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << answer;
    EXPECT_EQ(answer.substr(body + 4), c.body);
    if (c.request.starts_with("HEAD")) {
      // HEAD sends no body but must still state the length GET would send: "agent_session_up 1" is
      // 18 bytes, plus the newline makes 19.
      EXPECT_NE(answer.find("Content-Length: 19\r\n"), std::string::npos) << answer;
    }
    if (c.status_line.find("200") != std::string::npos && c.request.find("/metrics") != std::string::npos) {
      EXPECT_NE(answer.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos);
    }
  }
  live = true;
  const std::string ok = common::testing::Await(io, Exchange(At(*server), "GET /healthz HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 200 OK\r\n")) << ok;
  EXPECT_TRUE(ok.ends_with("\r\n\r\nok\n")) << ok;
  server->Stop();
}

TEST_F(MetricsServerTest, SilentClientsAreCutAndTheCapLetsTheRestThrough) {
  auto server = Start({.head = 300ms, .io = 1s, .connections = 2});
  // The coroutine reaches its captures through the lambda object, so the lambda is a named local
  // that outlives the Await below.
  auto run = [&]() -> asio::awaitable<void> {
    const auto at = At(*server);
    // Two silent clients hold both places until their head time runs out; after them, a request
    // is answered again.
    using namespace asio::experimental::awaitable_operators;
    const auto t0 = std::chrono::steady_clock::now();
    auto [silent1, silent2] = co_await (Exchange(at, "") && Exchange(at, ""));
    EXPECT_EQ(silent1, "");
    EXPECT_EQ(silent2, "");
    // The bound is a little under the 300ms head limit to tolerate timer differences, yet still
    // fails if the clients are dropped at once.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
    auto ok = co_await Exchange(at, "GET /metrics HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(ok.starts_with("HTTP/1.1 200 OK")) << ok;
  };
  common::testing::Await(io, run());
  server->Stop();
}

TEST(MetricsListen, Addresses) {
  struct Case {
    const char* text;
    const char* endpoint;  // nullptr: refused
  };
  // IPv6 needs brackets because "::1:9100" is itself a valid address, leaving the port unclear.
  // Port 0 is accepted, 99999 exceeds 65535, and host names other than localhost are refused.
  const Case cases[] = {
      {"127.0.0.1:9100", "127.0.0.1:9100"},
      {"localhost:9100", "127.0.0.1:9100"},
      {"[::1]:9100", "[::1]:9100"},
      {":9100", "[::]:9100"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"127.0.0.1", nullptr},
      {"::1:9100", nullptr},
      {"host.example:9100", nullptr},
      {"127.0.0.1:99999", nullptr},
      {"[::1]9100", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ep = ParseListenAddress(c.text);
    if (!c.endpoint) {
      EXPECT_FALSE(ep.has_value());
      continue;
    }
    ASSERT_TRUE(ep.has_value()) << ep.error().Message();
    std::ostringstream s;
    s << *ep;
    EXPECT_EQ(s.str(), c.endpoint);
  }
}

}  // namespace
}  // namespace agent
