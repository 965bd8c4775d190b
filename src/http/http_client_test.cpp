/*
 * Drives the client, the relay tunnel and the retry arithmetic against real loopback sockets. The
 * client tests share one io_context: a scripted or silent server runs on it while the client's
 * transfer runs on its own worker thread, and the checks compare what the server received with the
 * result the caller got. The tunnel tests write their own small CONNECT proxy, once as a coroutine
 * and once as a thread, to stop it at a chosen point. The last tests call the URL, parsing and
 * delay functions directly, without a network. Time limits are part of many checks, so changing a
 * duration can change what a test proves.
 */
#include "http/http_client.hpp"

#include <cstdlib>
#include <deque>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "common/test_util.hpp"
#include "http/curl_proxy.hpp"
#include "http/proxy_tunnel.hpp"
#include "support/http_test_server.hpp"

namespace agent::http {
namespace {

namespace asio = boost::asio;
using common::Clock;
using devplatform::HttpOut;
using testing::FreeTcpPort;
using testing::ScriptedServer;
using testing::SilentServer;
using namespace std::chrono_literals;

// Retries at once, so that tests of the retry decisions do not sit out the real back-off.
HttpTransportOptions Options(std::chrono::milliseconds backoff = 0ms, int max_retries = 10) {
  HttpTransportOptions o;
  o.retry.max_retries = max_retries;
  // Base and cap are equal, so RetryDelay's doubling loop never starts and every pause is this
  // value times the jitter. A test that needs growing pauses must raise the cap itself.
  o.retry.backoff_base = backoff;
  o.retry.backoff_cap = backoff;
  return o;
}

// The body repeats the status, as in {"s":200}, so a test can tell which scripted answer reached
// the caller. Without a retry_after argument no such header is sent.
HttpOut Status(int status, const std::string& retry_after = "") {
  HttpOut out = devplatform::JsonReply(status, R"({"s":)" + std::to_string(status) + "}");
  if (!retry_after.empty()) out.headers.emplace_back("Retry-After", retry_after);
  return out;
}

// GoogleTest builds a new fixture for each test, so the tests share no io_context, context or
// client. The rows of a table inside one test do share them.
class HttpClientTest : public ::testing::Test {
 protected:
  // A null `c` means the fixture's background context, which nothing here cancels. The 60 s limit
  // is generous, so a test that must show a call is quick sets its own bound.
  common::Result<HttpResponse> Post(HttpClient& client, const std::string& url, const common::ContextPtr& c = nullptr) {
    HttpRequest req;
    req.url = url;
    req.headers = {"Content-Type: application/json"};
    req.body = R"({"k":"v"})";
    return common::testing::Await(io, client.Do(c ? c : ctx, req), 60s);
  }
  // Must stay the first member: ctx takes its executor while being built, and members are
  // destroyed in reverse order, so the client and the context go before it.
  asio::io_context io;
  common::ContextPtr ctx = common::Context::Background(io.get_executor());
  // Pauses of 0 ms and 10 retries, so a call that keeps failing ends after 11 attempts.
  HttpClient client{Options()};
};

TEST_F(HttpClientTest, RetryPolicyTable) {
  struct Case {
    const char* name;
    std::vector<HttpOut> script;
    // How many attempts the server must have seen: one more than the retries expected.
    std::size_t requests;
    long status;        // 0: an error
    const char* error;  // substring of the error
  };
  // The eleven 500s match the first attempt plus 10 retries, so the client gives up just as the
  // script runs out. The date in Retry-After is not a whole number, so ParseRetryAfter returns
  // nothing and the 503 falls back to the back-off, 0 ms here.
  const std::vector<Case> cases = {
      {"ok", {Status(200)}, 1, 200, nullptr},
      {"201 is an answer", {Status(201)}, 1, 201, nullptr},
      {"401 not retried", {Status(401)}, 1, 401, nullptr},
      {"501 not retried", {Status(501)}, 1, 501, nullptr},
      {"429 then ok", {Status(429), Status(200)}, 2, 200, nullptr},
      {"5xx then ok", {Status(500), Status(502), Status(503), Status(504), Status(200)}, 5, 200, nullptr},
      {"500 eleven times", std::vector<HttpOut>(11, Status(500)), 11, 0, "giving up after 11 attempt(s)"},
      {"date in Retry-After: back-off", {Status(503, "Wed, 21 Oct 2015 07:28:00 GMT"), Status(200)}, 2, 200, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each row keeps `received` down to that row's requests.
    ScriptedServer server(io);
    server.script.assign(c.script.begin(), c.script.end());
    auto got = Post(client, server.Url());
    EXPECT_EQ(server.received.size(), c.requests);
    // Every attempt, not just the first, must carry the whole request: a retry builds a new easy
    // handle and has to set method, headers and body again.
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
      EXPECT_TRUE(got.error().Message().starts_with("Post \"" + server.Url() + "\": ")) << got.error().Message();
    }
  }
}

TEST_F(HttpClientTest, RetryAfterIsWaitedForInsteadOfTheBackOff) {
  // A back-off of 20 s (10 s at least after jitter) would outlast the time limit.
  HttpClient patient{Options(20s)};
  ScriptedServer server(io);
  // The spaces around the second value are trimmed before parsing, so both answers ask for one
  // second and the two pauses make up the 2 s checked below.
  server.script = {Status(503, "1"), Status(429, " 1 "), Status(200)};
  HttpRequest req;
  req.url = server.Url();
  const auto start = Clock::now();
  // Calls Do directly because Post's 60 s limit would let even the 20 s back-off through; 8 s lies
  // below the 10 s that the jitter leaves of it at least.
  auto got = common::testing::Await(io, patient.Do(ctx, req), 8s);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(server.received.size(), 3u);
  EXPECT_GE(Clock::now() - start, 2s);
}

TEST_F(HttpClientTest, RetriesAreSpacedByTheBackOff) {
  // 50, 100 and 200 ms before the three retries, each at least halved by the jitter.
  HttpTransportOptions o = Options(50ms, 3);
  // Options set the cap to 50 ms as well, which would hold every pause at that length; with 5 s
  // the doubling shows.
  o.retry.backoff_cap = 5s;
  HttpClient spaced{o};
  ScriptedServer server(io);
  // Four failures use up the first attempt and the three retries. The 503 with a date must be
  // spaced by the back-off like the others.
  server.script = {Status(500), Status(503), Status(503, "Wed, 21 Oct 2015 07:28:00 GMT"), Status(502)};
  const auto start = Clock::now();
  auto got = Post(spaced, server.Url());
  ASSERT_FALSE(got);
  EXPECT_EQ(server.received.size(), 4u);
  // Only a lower bound, 175 ms, since a busy machine can always take longer. No pause follows the
  // last attempt.
  EXPECT_GE(Clock::now() - start, 25ms + 50ms + 100ms);
}

TEST_F(HttpClientTest, BodyLimit) {
  // A body over the limit fails the call without another attempt: a retry would re-send a
  // one-time registration token.
  const std::size_t limit = HttpRetryPolicy{}.max_body;
  struct Case {
    const char* name;
    std::size_t size;
    bool ok;
  };
  // OnBody refuses a chunk only when the total would exceed the limit, so 4194304 bytes pass and
  // 4194305 do not.
  const Case cases[] = {{"at the limit", limit, true}, {"one byte over", limit + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(io);
    server.script = {devplatform::JsonReply(200, std::string(c.size, 'x'))};
    auto got = Post(client, server.Url());
    EXPECT_EQ(server.received.size(), 1u);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->body.size(), c.size);
    } else {
      ASSERT_FALSE(got);
      // The exact text matters: a retried failure would read "giving up after", whereas the
      // refused write counts as permanent and is reported directly.
      EXPECT_EQ(got.error().Message(), "Post \"" + server.Url() + "\": response body too large");
    }
  }
}

TEST_F(HttpClientTest, PostFollowsRedirects) {
  struct Case {
    int status;
    const char* method;  // of the request to the new location
    const char* body;
  };
  // 301, 302 and 303 turn the POST into a GET without a body, which depends on Attempt setting
  // CURLOPT_POST rather than a custom method. 307 and 308 repeat method and body unchanged.
  const Case cases[] = {
      {301, "GET", ""},
      {302, "GET", ""},
      {303, "GET", ""},
      {307, "POST", R"({"k":"v"})"},
      {308, "POST", R"({"k":"v"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ScriptedServer server(io);
    HttpOut moved;
    moved.status = c.status;
    moved.headers = {{"Location", "/moved"}};
    server.script = {moved, Status(200)};
    auto got = Post(client, server.Url());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->status, 200);
    // An assertion that ends the test, because the lines below index the second request.
    ASSERT_EQ(server.received.size(), 2u);
    EXPECT_EQ(server.received[1].target, "/moved");
    EXPECT_EQ(server.received[1].method, c.method);
    EXPECT_EQ(server.received[1].body, c.body);
  }
}

TEST_F(HttpClientTest, StalledTransferEndsAsRetryableError) {
  struct Case {
    const char* name;
    bool through_proxy;
  };
  const Case cases[] = {{"direct", false}, {"through a proxy", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SilentServer silent(io);
    // One retry and no back-off: two attempts, each cut after about one second without data, keep
    // a row short.
    HttpTransportOptions o = Options(0ms, 1);
    o.stall_timeout = 1s;
    // Here the silent server plays the proxy, so the stall occurs while waiting for the proxy's
    // answer.
    if (c.through_proxy) o.proxy_url = boost::urls::url(silent.Url());
    HttpClient stalling{o};
    // The made-up host is never looked up locally in the proxy row: an HTTP proxy receives the
    // whole URL and connects on the client's behalf.
    const std::string url = c.through_proxy ? "http://service.test/x" : silent.Url() + "/x";
    HttpRequest req;
    req.url = url;
    req.body = "{}";
    // A call that hangs is cut here, so that it ends before its server goes away.
    auto child = ctx->WithCancel();
    asio::steady_timer limit(io, 30s);
    // Destroying the timer at the end of the row completes the wait with an error, and the check
    // on `ec` then leaves the context alone.
    limit.async_wait([child](boost::system::error_code ec) {
      if (!ec) child->Cancel();
    });
    // Longer than the 30 s timer, so a hanging call ends through its context first and the
    // kCanceled check below can name the cause.
    auto got = common::testing::Await(io, stalling.Do(child, req), 40s);
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().Is(common::kCanceled)) << "the stalled call did not end by itself";
    EXPECT_TRUE(got.error().Message().starts_with("Post \"" + url + "\": ")) << got.error().Message();
    EXPECT_NE(got.error().Message().find("giving up after 2 attempt(s)"), std::string::npos) << got.error().Message();
    // One connection per attempt shows that the stall was retried and that the retry did not reuse
    // the stalled connection.
    EXPECT_EQ(silent.Accepted(), 2u);
  }
}

TEST_F(HttpClientTest, TransportErrors) {
  // Refused connections are retried, then given up on with the last cause.
  const unsigned short dead = FreeTcpPort();
  // Nothing listens on this port, so each connect is refused. That error is not in the permanent
  // list, and all 11 attempts are spent.
  auto refused = Post(client, "http://127.0.0.1:" + std::to_string(dead) + "/x");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("giving up after 11 attempt(s): "), std::string::npos)
      << refused.error().Message();
  // An unsupported scheme fails at once.
  auto ftp = Post(client, "ftp://127.0.0.1/x");
  ASSERT_FALSE(ftp);
  // The message has no "giving up after" part, which is how an error that is not retried reads.
  EXPECT_EQ(ftp.error().Message(), R"(Post "ftp://127.0.0.1/x": unsupported protocol scheme "ftp")");
  // Do parses the URL before it starts a worker thread, so this error begins with "parse" instead
  // of the method.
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
  // Far longer than the 300 ms before the cancellation, so the request is still waiting for its
  // answer when the context ends.
  slow.delay = 20s;
  const Case cases[] = {
      {"in flight", slow}, {"waiting for Retry-After", Status(503, "30")}, {"waiting for the back-off", Status(500)}};
  // Even halved by the jitter, the back-off lasts 15 s, so the third row is surely still pausing
  // when it is cancelled.
  HttpClient patient{Options(30s)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(io);
    server.script = {c.first};
    auto child = ctx->WithCancel();
    asio::steady_timer t(io, 300ms);
    t.async_wait([child](auto) { child->Cancel(); });
    const auto start = Clock::now();
    auto got = Post(patient, server.Url(), child);
    // The worker's polls last up to a second each, so this bound relies on Do calling
    // curl_multi_wakeup after it sets the cancel flag.
    EXPECT_LT(Clock::now() - start, 900ms);  // cancelled after 300 ms
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(common::kCanceled));
    EXPECT_EQ(got.error().Message(), "Post \"" + server.Url() + "\": context canceled");
    // A stopped io_context runs nothing until it is restarted, and the next row uses the same one.
    io.restart();
  }
}

TEST_F(HttpClientTest, EnvironmentProxyOfLibcurlIsNotUsed) {
  // libcurl on its own would send loopback requests to a lower-case http_proxy; the agent's rule
  // never proxies loopback.
  const unsigned short dead = FreeTcpPort();
  // Must come before the client below is built: the default options read the process environment
  // when they are constructed, so the fixture's client would have missed it.
  common::testing::SetEnv("http_proxy", ("http://127.0.0.1:" + std::to_string(dead)).c_str());
  ScriptedServer server(io);
  HttpClient fresh{HttpTransportOptions{}};
  auto got = Post(fresh, server.Url());
  // Removed before the assertions, since a failing ASSERT returns at once and would leave the
  // variable set for later tests.
  common::testing::UnsetEnv("http_proxy");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->status, 200);
}

// The relay's tunnel through a CONNECT proxy that stops after a number of steps (0: accepts, 1:
// reads the request, 2: sends half an answer, 3: answers) and then goes away, waits, or echoes.
// Every stop is a failure, never an open tunnel; a cancelled attempt ends at once and closes its
// connection; only an answer opens the tunnel, whose end the first read then shows.
TEST(ProxyTunnel, EveryStepFailsOrCancelsVisibly) {
  using asio::ip::tcp;
  using namespace asio::experimental::awaitable_operators;
  // kClose destroys the socket, kHang reads and discards until the client leaves, and kEcho sends
  // back what it reads.
  enum Then { kClose, kHang, kEcho };
  const struct {
    const char* name;
    int steps;
    Then then;
    std::string_view first = {};  // the tunnel's first bytes, in the answer's own write
  } cases[] = {
      {"accepts and closes", 0, kClose},
      {"reads the request and closes", 1, kClose},
      {"half an answer, closes", 2, kClose},
      {"accepts and hangs", 0, kHang},
      {"reads the request and hangs", 1, kHang},
      {"half an answer, hangs", 2, kHang},
      {"answers and closes", 3, kClose},
      {"answers and echoes", 3, kEcho},
      {"answers with the first bytes and echoes", 3, kEcho, "hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    std::string request;
    bool client_gone = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto s = co_await acceptor.async_accept(asio::use_awaitable);
          asio::streambuf head;
          if (c.steps >= 1) {
            co_await asio::async_read_until(s, head, "\r\n\r\n", asio::use_awaitable);
            request.assign(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
          }
          // The half answer breaks off inside the status line, before the blank line that ends a
          // CONNECT reply. In the last row "hello" shares a write with the reply, so the client
          // may read both together and must pass the extra bytes on as tunnel data.
          const std::string answer =
              c.steps == 2 ? "HTTP/1.1 200 Conn" : "HTTP/1.1 200 OK\r\n\r\n" + std::string(c.first);
          if (c.steps >= 2) co_await asio::async_write(s, asio::buffer(answer), asio::use_awaitable);
          if (c.then == kClose) co_return;
          char buf[256];
          for (;;) {
            // as_tuple returns the client's disconnect as an error code. An exception would leave
            // the coroutine before client_gone is set.
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            if (ec) break;
            if (c.then == kEcho) co_await asio::async_write(s, asio::buffer(buf, n), asio::use_awaitable);
          }
          client_gone = true;
        },
        asio::detached);
    const auto proxy = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    const auto t0 = Clock::now();
    // The coroutine reaches its captures through a temporary lambda that lives only until this
    // statement ends, so it has to finish inside Await.
    const std::string outcome = common::testing::Await(
        io,
        [&]() -> asio::awaitable<std::string> {
          asio::steady_timer limit(io, 1s);
          // The operator cancels whichever side loses. Index 1 means that the timer won and the
          // tunnel attempt was cancelled while still pending.
          auto r = co_await (OpenProxyTunnel(boost::urls::url(proxy), "relay.test", "8443", "agent/1") ||
                             limit.async_wait(asio::use_awaitable));
          if (r.index() == 1) co_return "cancelled";
          auto& tunnel = std::get<0>(r);
          if (!tunnel) co_return "error: " + tunnel.error().Message();
          co_await asio::async_write(*tunnel, asio::buffer(std::string_view("ping")), asio::use_awaitable);
          // Room for the early bytes plus the four of "ping", 9 in the "hello" row. async_read
          // returns only when the buffer is full or the stream fails, so a lost early byte would
          // show up as a hang.
          std::string got(c.first.size() + 4, '\0');
          auto [ec, n] = co_await asio::async_read(*tunnel, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
          if (ec == asio::error::eof) co_return "opened, then the end";
          co_return ec ? "opened, then: " + ec.message() : "opened: " + got;
        }(),
        10s);
    if (c.then == kHang) {
      EXPECT_EQ(outcome, "cancelled");
      EXPECT_LT(Clock::now() - t0, 3s);
      // The abandoned attempt's connection is closed, not left to the proxy's time-out.
      EXPECT_TRUE(common::testing::RunUntil(
          io, [&] { return client_gone; }, 5s));
    } else if (c.steps < 3) {
      EXPECT_TRUE(outcome.starts_with("error: ")) << outcome;
    } else if (c.then == kClose) {
      EXPECT_EQ(outcome, "opened, then the end");
    } else {
      // The early bytes come from the proxy's reply and "ping" from its echo, so this also checks
      // that they arrive in order.
      EXPECT_EQ(outcome, "opened: " + std::string(c.first) + "ping");
      EXPECT_TRUE(request.starts_with("CONNECT relay.test:8443 HTTP/1.1\r\n")) << request;
      EXPECT_NE(request.find("User-Agent: agent/1\r\n"), std::string::npos) << request;
    }
  }
}

// A tunnel that opened while nobody waited for it any more (the waiter was destroyed unresumed)
// is closed, not left open to the proxy.
TEST(ProxyTunnel, OneOpenedForAWaiterThatIsGoneIsClosed) {
  using asio::ip::tcp;
  // The proxy has its own io_context and uses blocking calls on its own thread, so it can still
  // answer while the client's io_context is not being run.
  asio::io_context proxy_io;
  tcp::acceptor acceptor(proxy_io, {asio::ip::address_v4::loopback(), 0});
  std::atomic<bool> got_request{false}, answer{false}, client_gone{false};
  std::thread proxy([&] {
    tcp::socket s = acceptor.accept();
    asio::streambuf head;
    asio::read_until(s, head, "\r\n\r\n");
    got_request = true;
    while (!answer) std::this_thread::sleep_for(10ms);
    asio::write(s, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\n\r\n")));
    // The end of the connection, waited for at most a few seconds.
    s.non_blocking(true);
    char c;
    boost::system::error_code ec;
    // Polling with a deadline lets the thread end even if the connection stays open; a blocking
    // read could make the join below wait for ever.
    for (const auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
      s.read_some(asio::buffer(&c, 1), ec);
      // would_block means the connection is open with nothing to read. A received byte or any
      // other error ends the loop.
      if (ec != asio::error::would_block) break;
    }
    // A received byte leaves `ec` clear and a time-out leaves would_block, so only an ended or
    // broken connection counts as closed.
    client_gone = ec && ec != asio::error::would_block;
  });
  {
    // The inner scope matters: leaving it destroys this io_context, and with it the coroutine
    // still suspended in OpenProxyTunnel.
    asio::io_context io;
    const std::string url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    // The lambda captures the URL by value because the local string, declared after `io`, is
    // destroyed before `io` destroys the suspended coroutine.
    asio::co_spawn(
        io,
        [url]() -> asio::awaitable<void> {
          auto tunnel = co_await OpenProxyTunnel(boost::urls::url(url), "relay.test", "443", "agent/1");
          ADD_FAILURE() << "the waiter ran again";
        },
        asio::detached);
    EXPECT_TRUE(common::testing::RunUntil(
        io, [&] { return got_request.load(); }, 10s));
    answer = true;  // the tunnel opens now, and is handed over to a waiter that is not run again
    // Gives the proxy's answer time to arrive while `io` still exists but is not run, so the
    // tunnel is ready when its waiter is destroyed.
    std::this_thread::sleep_for(300ms);
  }
  // client_gone has its final value only once the thread has ended, and the thread uses the
  // acceptor and flags by reference, so it must finish before they go.
  proxy.join();
  EXPECT_TRUE(client_gone);
}

TEST(ProxyTunnel, ProxyUrlsAsLibcurlTakesThem) {
  using detail::ProxyKind;
  const struct {
    const char* in;
    const char* url;  // empty: refused
    ProxyKind kind;
    bool user;
  } cases[] = {
      {"http://proxy.test", "http://proxy.test:80", ProxyKind::kHttp, false},
      {"HTTP://proxy.test:3128", "http://proxy.test:3128", ProxyKind::kHttp, false},
      {"HTTPS://u:p@proxy.test", "https://u:p@proxy.test:443", ProxyKind::kHttps, true},
      {"socks5://u:p@127.0.0.1", "socks5h://u:p@127.0.0.1:1080", ProxyKind::kSocks, true},
      {"SOCKS5H://[::1]:9050", "socks5h://[::1]:9050", ProxyKind::kSocks, false},
      {"ftp://proxy.test", "", ProxyKind::kHttp, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = detail::CurlProxyUrl(boost::urls::url(c.in));
    if (std::string_view(c.url).empty()) {
      ASSERT_FALSE(r);
      // The text names ftp outright, so another refused scheme in the table would need its own
      // expected message.
      EXPECT_EQ(r.error().Message(), "proxy: unknown scheme: ftp");
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->url, c.url);
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->has_user, c.user);
  }
}

// The whole trimmed value must be digits: "1.5" stops parsing at the point and yields nothing,
// which sends RetryDelay to the back-off.
TEST(HttpRetry, RetryAfterParsing) {
  EXPECT_EQ(ParseRetryAfter("2"), 2);
  EXPECT_EQ(ParseRetryAfter(" 7 "), 7);
  EXPECT_EQ(ParseRetryAfter("1.5"), std::nullopt);
  EXPECT_EQ(ParseRetryAfter(""), std::nullopt);
}

TEST(HttpRetry, RetryDelay) {
  const HttpRetryPolicy policy;  // 100 ms doubling up to 5 s
  struct Case {
    const char* name;
    HttpAttempt attempt;
    int retry;
    // Passed in rather than drawn at random, so each row has one exact result.
    double jitter;
    std::chrono::milliseconds want;
  };
  // Retry 3 doubles 100 ms three times to 800 ms; retry 6 reaches 6400 ms and is cut to 5 s. The
  // loop stops once the cap is reached, so retry 62 doubles no further and cannot overflow.
  // Retry-After values ignore the jitter: 4 s stays 4 s at 0.5, -3 is raised to 0, and 1000000 s
  // is lowered to 86400 s. The transport error's code only has to be non-zero.
  const Case cases[] = {
      {"first retry", {0, 500, {}}, 0, 1.0, 100ms},
      {"doubles", {0, 500, {}}, 3, 1.0, 800ms},
      {"capped", {0, 500, {}}, 6, 1.0, 5s},
      {"capped far out", {0, 500, {}}, 62, 1.0, 5s},
      {"jitter scales", {0, 500, {}}, 1, 0.5, 100ms},
      {"jitter scales the cap", {0, 500, {}}, 9, 0.5, 2500ms},
      {"transport error", {7, 0, {}}, 2, 1.0, 400ms},
      {"Retry-After on 503", {0, 503, 4}, 0, 0.5, 4s},
      {"Retry-After on 429", {0, 429, 0}, 5, 1.0, 0ms},
      {"negative Retry-After", {0, 429, -3}, 0, 1.0, 0ms},
      {"Retry-After beyond a day", {0, 503, 1'000'000}, 0, 1.0, 24h},
      {"Retry-After only counts on 429 and 503", {0, 500, 4}, 0, 1.0, 100ms},
      {"503 without a usable Retry-After", {0, 503, {}}, 1, 1.0, 200ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RetryDelay(c.attempt, c.retry, policy, c.jitter), c.want);
  }
}

}  // namespace
}  // namespace agent::http
