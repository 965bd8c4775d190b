/*
 * Tests the WebSocket transport, the dialer and the multiplexer above them over real loopback
 * sockets, with both ends running as coroutines on one io_context. The fixture supplies a
 * listening acceptor and a root context; tests join a dial and an accept with &&, because each
 * side waits for the other, and Await runs the io_context until the joined coroutine ends. Later
 * tests take the whole path of dial, handshake and multiplexer, one of them against a development
 * relay with TestAgent in the agent's role. Many checks compare exact error texts, so rewording an
 * error breaks them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <boost/asio/write.hpp>

#include "agent.pb.h"
#include "common/tcp_stream.hpp"
#include "common/test_util.hpp"
#include "relay.pb.h"
#include "relay_protocol/decoder.hpp"
#include "relay_protocol/encoder.hpp"
#include "support/devplatform/relay.hpp"
#include "support/process.hpp"
#include "tokens/platform_token.hpp"
#include "websockets/dialer.hpp"
#include "websockets/ws_transport.hpp"

namespace websockets {
namespace {

using namespace std::chrono_literals;
using common::Error;
using common::testing::Await;
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;

// Members are destroyed in reverse order, so io must stay first: the acceptor and the context use
// it.
class WsTest : public ::testing::Test {
 protected:
  asio::io_context io;
  // Port 0 lets the system pick a free port, which Url() reads back. The acceptor listens from
  // construction on, so a client can connect before anyone calls async_accept.
  tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};
  common::ContextPtr ctx = common::Context::Background(io.get_executor());
  // Counted by AcceptOne and by the silent relay of the cancellation test; tests that accept in
  // their own way leave it alone.
  int accepted = 0;

  std::string Url(const std::string& scheme = "ws", const std::string& host = "127.0.0.1") {
    return fmt::format("{}://{}:{}/relay?x=1", scheme, host, acceptor.local_endpoint().port());
  }
  static boost::urls::url U(const std::string& s) { return boost::urls::url(s); }
  // Passes an empty ProxyEnv instead of the process's own, so that proxy variables on the test
  // machine cannot reroute the dial. With no proxy configured, the 45 s handshake bound applies.
  WebSocketDialer Dialer() { return NewWebSocketDialer(common::URLValue(), common::ProxyEnv{}); }

  // Accepts one connection and runs the server's handshake on it, over TLS if a configuration is
  // given. A failure is recorded in the test and gives a null pointer.
  asio::awaitable<std::shared_ptr<ServerWsConn>> AcceptOne(std::optional<detail::TlsServerConfig> tls = {}) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    ++accepted;
    // No co_await inside ?: (GCC 12 miscompiles it).
    common::Result<std::shared_ptr<ServerWsConn>> conn;
    if (tls) {
      conn = co_await detail::AcceptTls(std::move(socket), *tls);
    } else {
      conn = co_await detail::AcceptPlain(std::move(socket));
    }
    EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().Message());
    co_return conn ? *conn : nullptr;
  }

  // A connected pair: our client adapter and the server's end.
  std::pair<std::shared_ptr<WrappedWsConn>, std::shared_ptr<ServerWsConn>> Connect() {
    return Await(io,
                 [&]() -> asio::awaitable<std::pair<std::shared_ptr<WrappedWsConn>, std::shared_ptr<ServerWsConn>>> {
                   // The two sides have to run together: the dial does not finish until the server
                   // has answered its upgrade request.
                   auto both = co_await (dialWebsocket(ctx, U(Url()), Dialer()) && AcceptOne());
                   co_return std::pair{*std::get<0>(both), std::get<1>(both)};
                 }());
  }
};

// Does a single Read of at most n bytes and trims the string to what arrived. The error is
// dropped, so a failed read shows up only as a short or empty string.
asio::awaitable<std::string> ReadOnce(common::ByteStream& s, std::size_t n = 1 << 16) {
  std::string buf(n, '\0');
  auto r = co_await s.Read(asio::buffer(buf));
  buf.resize(r.n);
  co_return buf;
}

TEST_F(WsTest, ReadsNeverMixMessagesAndEachWriteIsOneMessage) {
  auto [client, server] = Connect();
  Await(io, [&]() -> asio::awaitable<void> {
    co_await server->Write(asio::buffer(std::string_view("abc")));
    co_await server->Write(asio::buffer(std::string_view("defgh")));
    std::vector<std::size_t> sizes;
    sizes.reserve(3);
    // With 4-byte reads "abc" gives 3, as a read stops at the end of a message even with room
    // left; "defgh" is then split into 4 and 1.
    for (int i = 0; i < 3; ++i) sizes.push_back((co_await ReadOnce(*client, 4)).size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 4, 1}));

    // The temporary string lives until the whole co_await expression ends, so the buffer stays
    // valid during the write.
    co_await client->Write(asio::buffer(std::string(10, 'x')));
    EXPECT_EQ((co_await ReadOnce(*server)).size(), 10u);

    // A framed relay message goes out as two messages: the length, then the body.
    relay_protocol::AgentConnect hello;
    hello.set_session_token("token");
    relay_protocol::Encoder enc(*client);
    EXPECT_FALSE(co_await enc.Encode(hello));
    EXPECT_EQ((co_await ReadOnce(*server)).size(), 1u);
    // The body on the wire is an Any that wraps the message, so its size is compared with an Any
    // packed from the same message, not with hello itself.
    google::protobuf::Any any;
    any.PackFrom(hello);
    EXPECT_EQ((co_await ReadOnce(*server)).size(), any.ByteSizeLong());

    // An empty message carries nothing and is skipped.
    co_await server->Write(asio::buffer(std::string_view("")));
    co_await server->Write(asio::buffer(std::string_view("z")));
    // Had the empty message been reported as a read of zero bytes, this would be "" and not "z".
    EXPECT_EQ(co_await ReadOnce(*client), "z");
  }());
  EXPECT_EQ(server->HandshakeTarget(), "/relay?x=1");
  EXPECT_EQ(server->HandshakeHeaders().count("authorization"), 0u);
  // ServerAccept stores header names in lower case, so lookups must use lower case as well. The
  // value is the default user_agent of WebSocketDialer.
  EXPECT_EQ(server->HandshakeHeaders().find("user-agent")->second, "agent");
}

TEST_F(WsTest, CloseCodesAndLostConnections) {
  struct Case {
    int code;  // 0: the server drops the connection without a close frame
    std::string want;
    // Whether the error also counts as ErrWsClosed. The table expects that for the codes 1000,
    // 1001 and 1006, but not for the protocol error 1002.
    bool wraps_closed;
  } cases[] = {
      {1000, "closed: websocket: close 1000 (normal): bye", true},
      {1001, "closed: websocket: close 1001 (going away): bye", true},
      {1002, "websocket: close 1002 (protocol error): bye", false},
      {0, "closed: websocket: close 1006 (abnormal closure): unexpected EOF", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Every case ends its connection, so each one needs a fresh pair.
    auto [client, server] = Connect();
    auto err = Await(io, [&]() -> asio::awaitable<Error> {
      auto reader = [&]() -> asio::awaitable<Error> {
        char buf[8];
        co_return (co_await client->Read(asio::buffer(buf))).err;
      };
      auto closer = [&]() -> asio::awaitable<void> {
        // Gives the client's Read time to be pending when the close arrives.
        co_await common::testing::Sleep(5ms);
        if (c.code == 0) {
          // Only the TCP socket is closed. Code 1006 is not sent by the peer; it is made up
          // locally for a connection that ended without a close frame.
          server->DropConnection();
        } else {
          // Beast's async_close sends the frame and then waits for the peer's own, so closer ends
          // only once the client has answered or dropped the connection.
          co_await server->SendClose(c.code, "bye");
        }
      };
      co_return co_await (reader() && closer());
    }());
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(err.Is(ErrWsClosed), c.wraps_closed);
    // The close error kind holds for all the cases, so the code and reason can be told even where
    // ErrWsClosed does not match.
    EXPECT_TRUE(err.Is(kWsCloseError));
  }
}

TEST_F(WsTest, CloseEndsTheConnectionOnceWithoutACloseFrame) {
  auto [client, server] = Connect();
  // An Error that tests false means success. The second Close must report the closed state and not
  // succeed again.
  EXPECT_FALSE(client->Close());
  EXPECT_TRUE(client->Close().Is(ErrWsClosed));
  Await(io, [&]() -> asio::awaitable<void> {
    char buf[4];
    auto r = co_await client->Read(asio::buffer(buf));
    // The client ended the connection itself, so the text is a bare "closed" without a close code,
    // unlike what the server sees below.
    EXPECT_EQ(r.err.Message(), "closed");
    auto w = co_await client->Write(asio::buffer(buf));
    EXPECT_TRUE(w.err.Is(ErrWsClosed));
    // The server sees the connection end without a close frame: abnormal closure.
    auto s = co_await server->Read(asio::buffer(buf));
    EXPECT_EQ(s.err.Message(), "closed: websocket: close 1006 (abnormal closure): unexpected EOF");
  }());
}

TEST_F(WsTest, CloseWhileReadingEndsTheRead) {
  auto [client, server] = Connect();
  auto r = Await(io, [&]() -> asio::awaitable<common::IoResult> {
    auto reader = [&]() -> asio::awaitable<common::IoResult> {
      char buf[4];
      co_return co_await client->Read(asio::buffer(buf));
    };
    auto closer = [&]() -> asio::awaitable<void> {
      co_await common::testing::Sleep(5ms);
      // Runs while reader is suspended on the same io_context. Close has to wake the pending Read;
      // otherwise && would keep waiting for it and the test would hang.
      client->Close();
    };
    co_return co_await (reader() && closer());
  }());
  EXPECT_TRUE(r.err.Is(common::kClosed)) << r.err;
}

TEST_F(WsTest, OversizedMessageIsRefused) {
  auto [client, server] = Connect();
  auto err = Await(io, [&]() -> asio::awaitable<Error> {
    auto sender = [&]() -> asio::awaitable<void> {
      // One byte above the limit, the smallest message that must be refused.
      co_await server->Write(asio::buffer(std::string(kMaxIncomingMessage + 1, 'm')));
      char buf[4];
      // Beast handles control frames only while a read is under way, so without this call the
      // client's close frame would stay unanswered.
      co_await server->Read(asio::buffer(buf));  // answers the client's close frame
    };
    auto reader = [&]() -> asio::awaitable<Error> {
      char buf[4];
      co_return (co_await client->Read(asio::buffer(buf))).err;
    };
    co_return co_await (reader() && sender());
  }());
  EXPECT_TRUE(err);
  // A refused message must not look like an ordinary end of the connection, which callers
  // recognise by ErrWsClosed.
  EXPECT_FALSE(err.Is(ErrWsClosed));
}

TEST(RetryPolicy, DelaysDoubleUpToTheCap) {
  RetryPolicy p;
  std::vector<long> ms;
  common::Clock::duration total{};
  for (int i = 1; i <= p.max_retries; ++i) {
    ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(p.DelayBefore(i)).count());
    total += p.DelayBefore(i);
  }
  // Retry 5 would wait 1600 ms and is cut to 1000 ms, as are the later ones. The total is 100 +
  // 200 + 400 + 800 = 1500 ms plus 6 * 1000 ms, hence 7500 ms.
  EXPECT_EQ(ms, (std::vector<long>{100, 200, 400, 800, 1000, 1000, 1000, 1000, 1000, 1000}));
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(total).count(), 7500);
}

// Even a URL that can never work goes through all the retries, since only cancellation and an
// exceeded deadline stop the loop early. Both URLs fail the check at the start of dialWebsocket,
// so nothing has to listen on port 1.
TEST_F(WsTest, FailedAttemptsAreRetriedThenReported) {
  RetryPolicy fast;
  fast.initial_delay = 2ms;
  fast.max_delay = 10ms;
  struct Case {
    std::string url;
    std::string want_last;
  } cases[] = {
      {"https://127.0.0.1:1/relay", "malformed ws or wss URL"},
      {"ws://user:pw@127.0.0.1:1/relay", "malformed ws or wss URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    int attempts = 0;
    const auto start = common::Clock::now();
    auto r = Await(io, DialWithRetries(ctx, U(c.url), Dialer(), fast, [&](int) { ++attempts; }));
    ASSERT_FALSE(r.has_value());
    // The first attempt and ten retries.
    EXPECT_EQ(attempts, 11);
    EXPECT_EQ(r.error().Message(), "retries exceeded. last result: <nil>, last error: " + c.want_last);
    // The pauses are 2, 4 and 8 ms, then 16 ms capped to 10 ms for the remaining seven: at least
    // 84 ms together.
    EXPECT_GE(common::Clock::now() - start, 2ms + 4ms + 8ms + 10ms * 7);
  }
}

TEST_F(WsTest, BytesSentBehindTheUpgradeRequestFailTheAcceptInsteadOfVanishing) {
  auto r = Await(io, [&]() -> asio::awaitable<common::Result<std::shared_ptr<ServerWsConn>>> {
    tcp::socket client(io);
    // The system completes the connection from the listen queue, so this returns although nothing
    // has accepted yet.
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    const std::string_view request =
        "GET /relay HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
        "\x82\x80\x00\x00\x00\x00";  // and an empty masked binary frame in the same write
    // The write finishes before the server accepts, so the extra bytes are there when ServerAccept
    // reads the request and end up behind it in the same buffer.
    co_await asio::async_write(client, asio::buffer(request), asio::use_awaitable);
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    co_return co_await detail::AcceptPlain(std::move(socket));
  }());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "websocket: the client sent data before the upgrade was accepted");
}

TEST_F(WsTest, ANonUpgradingRelayIsABadHandshake) {
  auto r = Await(io, [&]() -> asio::awaitable<common::Result<std::shared_ptr<WrappedWsConn>>> {
    auto server = [&]() -> asio::awaitable<void> {
      auto s = co_await acceptor.async_accept(asio::use_awaitable);
      char buf[4096];
      // The request is small enough for one read, and its content does not matter here.
      co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
      co_await asio::async_write(s,
                                 asio::buffer(std::string_view("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")),
                                 asio::use_awaitable);
      // Keeps the socket open for a moment, so that the dial fails because of the 404 answer and
      // not because of a lost connection.
      co_await common::testing::Sleep(50ms);
    };
    co_return co_await (dialWebsocket(ctx, U(Url()), Dialer()) && server());
  }());
  ASSERT_FALSE(r.has_value());
  // The 404 is valid HTTP, so it parses without error; the failure comes from the status check in
  // ClientOpen.
  EXPECT_EQ(r.error().Message(), "websocket: bad handshake");
}

TEST_F(WsTest, CancellationAndTheHandshakeTimeoutEndTheDialAtOnce) {
  // A relay that accepts the TCP connection and never answers.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto s = co_await acceptor.async_accept(asio::use_awaitable);
          ++accepted;
          // The socket moves into the closure, which co_spawn keeps until its coroutine ends. The
          // connection therefore stays open and silent for 30 s, longer than any dial in this test
          // should take.
          asio::co_spawn(
              io, [s = std::move(s)]() mutable -> asio::awaitable<void> { co_await common::testing::Sleep(30s); },
              asio::detached);
        }
      },
      asio::detached);

  int attempts = 0;
  auto dialer = Dialer();
  dialer.handshake_timeout = 100ms;
  auto timed_out = Await(io, DialWithRetries(ctx, U(Url()), dialer, RetryPolicy{}, [&](int) { ++attempts; }));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_TRUE(timed_out.error().Is(common::kDeadlineExceeded)) << timed_out.error();
  // The default policy would allow 11 attempts; a single one shows that a timed-out handshake is
  // not retried.
  EXPECT_EQ(attempts, 1);

  attempts = 0;
  auto cancelled_ctx = ctx->WithCancel();
  // Fires while the dial is waiting for the upgrade answer, long before the 45 s handshake bound,
  // so only the cancellation can end it.
  asio::steady_timer t(io, 50ms);
  t.async_wait([&](auto) { cancelled_ctx->Cancel(); });
  const auto start = common::Clock::now();
  auto cancelled =
      Await(io, DialWithRetries(cancelled_ctx, U(Url()), Dialer(), RetryPolicy{}, [&](int) { ++attempts; }));
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().Is(common::kCanceled)) << cancelled.error();
  EXPECT_EQ(attempts, 1);
  // Well above the 50 ms of the timer, to leave room for a slow machine, and well below the 45 s
  // bound.
  EXPECT_LT(common::Clock::now() - start, 2s);

  attempts = 0;
  auto already = Await(io, DialWithRetries(cancelled_ctx, U(Url()), Dialer(), RetryPolicy{}, [&](int) { ++attempts; }));
  EXPECT_TRUE(already.error().Is(common::kCanceled));
  // on_attempt runs before dialWebsocket looks at the context, so even a context cancelled
  // beforehand counts one attempt.
  EXPECT_EQ(attempts, 1);
}

TEST_F(WsTest, WssWithALocalAuthority) {
  const auto pki = testsupport::MakeTestPki();
  detail::TlsServerConfig tls{testsupport::ReadFile(pki.cert_file), testsupport::ReadFile(pki.key_file)};
  RetryPolicy once;
  // Leaves a single attempt, to match the server below, which accepts one connection per case.
  once.max_retries = 0;
  struct Case {
    const char* name;
    std::string host;
    // Whether SSL_CERT_FILE names the test authority; without it the certificate must be refused.
    bool trust_ca;
    bool ok;
  } cases[] = {
      {"name", "localhost", true, true},
      {"IP in the certificate", "127.0.0.1", true, true},
      {"system roots only", "localhost", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The variable belongs to the whole process, so each case sets or clears it before dialing,
    // and it is cleared again after the loop to keep it from other tests.
    if (c.trust_ca) {
      common::testing::SetEnv("SSL_CERT_FILE", pki.ca_file.c_str());
    } else {
      common::testing::UnsetEnv("SSL_CERT_FILE");
    }
    auto echoed = Await(io, [&]() -> asio::awaitable<std::string> {
      auto server = [&]() -> asio::awaitable<void> {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        auto s = co_await detail::AcceptTls(std::move(socket), tls);
        // When the client rejects the certificate there is no connection to echo on; the server
        // then simply ends, so that && can complete.
        if (s) {
          auto got = co_await ReadOnce(**s);
          co_await (*s)->Write(asio::buffer(got));
        }
      };
      auto client = [&]() -> asio::awaitable<std::string> {
        auto conn = co_await DialWithRetries(ctx, U(Url("wss", c.host)), Dialer(), once);
        // The failure is returned as text, so both outcomes share one result type and are told
        // apart by the prefix below.
        if (!conn) co_return "error: " + conn.error().Message();
        co_await (*conn)->Write(asio::buffer(std::string_view("over tls")));
        co_return co_await ReadOnce(**conn);
      };
      // A void operand adds nothing to the result of &&, so r is just the client's string.
      auto r = co_await (client() && server());
      co_return r;
    }());
    if (c.ok) {
      EXPECT_EQ(echoed, "over tls");
    } else {
      EXPECT_TRUE(echoed.starts_with("error: ")) << echoed;
      // Checks the reason as well, so that an unrelated failure, such as a refused connection,
      // does not pass for a rejected certificate.
      EXPECT_NE(echoed.find("tls handshake: certificate is not trusted"), std::string::npos) << echoed;
    }
  }
  common::testing::UnsetEnv("SSL_CERT_FILE");
  std::filesystem::remove_all(pki.dir);
}

// The agent's side of a relay session, as far as the transport goes: handshake, then answer the
// relay's streams (connect to the target and relay; acknowledge CloseSession).
struct TestAgent {
  // The tests initialise this struct by position, so the order of the members matters.
  asio::io_context& io;
  std::string session_token;
  std::optional<tokens::PlatformTokenValidator> validator;
  // Null until the dial has succeeded; it must be set before Serve runs.
  yamux::SessionPtr session;
  std::vector<std::string> logs;

  // The returned function captures this, so the TestAgent must outlive the handshake. The agent
  // speaks first with its token and version, then waits for one message and returns its type name,
  // which lets the test check what the relay answered.
  HandshakeFunc<std::string> Handshake() {
    return [this](common::ByteStreamPtr conn) -> asio::awaitable<common::Result<std::string>> {
      relay_protocol::AgentConnect hello;
      hello.set_session_token(session_token);
      hello.mutable_agent_meta()->set_agent_version("1.4.0");
      relay_protocol::Encoder enc(*conn);
      if (auto e = co_await enc.Encode(hello)) co_return common::Fail(e);
      relay_protocol::Decoder dec(*conn);
      if (auto e = co_await dec.Decode()) co_return common::Fail(e);
      co_return dec.Message->GetTypeName();
    };
  }

  asio::awaitable<void> Serve() {
    // Runs until AcceptStream fails, for instance because the session ended. Each stream gets a
    // coroutine of its own, so a long relayed connection does not hold up the next stream.
    for (;;) {
      auto s = co_await session->AcceptStream();
      if (!s) co_return;
      asio::co_spawn(
          io,
          [this, st = *s]() -> asio::awaitable<void> {
            relay_protocol::Decoder dec(*st);
            if (co_await dec.Decode()) co_return;
            relay_protocol::Encoder enc(*st);
            // The first message on a stream decides what the stream is for: closing the session or
            // connecting to a target.
            if (dynamic_cast<relay_protocol::CloseSession*>(dec.Message.get())) {
              co_await enc.Encode(relay_protocol::CloseSessionAck());
              st->Close();
              co_return;
            }
            auto* req = dynamic_cast<relay_protocol::ConnectRequest*>(dec.Message.get());
            relay_protocol::ConnectResponse resp;
            // Checked before the target is dialed, so a refused token causes no connection.
            auto token = validator->Validate(req->platform_token());
            if (!token) {
              resp.set_reason("Invalid platform token: " + token.error().Message());
              co_await enc.Encode(resp);
              st->Close();
              co_return;
            }
            const auto colon = req->address().rfind(':');
            auto target =
                co_await common::DialTcp(req->address().substr(0, colon), req->address().substr(colon + 1), 5s);
            if (!target) {
              resp.set_reason("Error connecting: " + target.error().Message());
              co_await enc.Encode(resp);
              st->Close();
              co_return;
            }
            // The response has to go out before Pump starts, because after it the stream carries
            // raw bytes without message framing.
            resp.set_established(true);
            co_await enc.Encode(resp);
            co_await devplatform::Pump(st, *target);
          },
          asio::detached);
    }
  }
};

TEST_F(WsTest, DialWebsocketYamuxAgainstTheDevelopmentRelay) {
  auto relay = *devplatform::DevRelay::Start(io.get_executor(), {});
  TestAgent agent{
      io, relay->SessionToken(), *tokens::NewPlatformTokenValidatorFromPem(relay->PublicKeyPem()), nullptr, {}};
  // An echo service inside the agent's network.
  tcp::acceptor echo(io, {asio::ip::address_v4::loopback(), 0});
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto s = std::make_shared<common::TcpStream>(co_await echo.async_accept(asio::use_awaitable));
          asio::co_spawn(
              io,
              [s]() -> asio::awaitable<void> {
                char buf[4096];
                for (;;) {
                  auto r = co_await s->Read(asio::buffer(buf));
                  if (r.err) co_return;
                  co_await s->Write(asio::buffer(buf, r.n));
                }
              },
              asio::detached);
        }
      },
      asio::detached);
  const std::string echo_addr = "127.0.0.1:" + std::to_string(echo.local_endpoint().port());

  auto mux = [&](common::ByteStreamPtr conn, yamux::Config c) {
    // The agent dials the WebSocket but takes the server role in yamux: the relay opens the
    // streams and the agent accepts them.
    return yamux::Session::Server(io.get_executor(), std::move(conn), std::move(c));
  };
  DialSettings settings;
  // Replaces the process's proxy environment, as Dialer() does.
  settings.env = {};
  auto dialed = Await(io, DialWebsocketYamux<std::string>(
                              ctx, U(relay->Url()), common::URLValue(), agent.Handshake(), mux,
                              [&](std::string_view l) { agent.logs.emplace_back(l); }, settings));
  ASSERT_TRUE(dialed.has_value()) << dialed.error();
  EXPECT_EQ(dialed->second, "relay_protocol.AgentConnectResponse");
  // Must come before the spawn below, since Serve uses the session at once.
  agent.session = dialed->first;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { co_await agent.Serve(); }, asio::detached);

  Await(
      io,
      [&]() -> asio::awaitable<void> {
        auto link = co_await relay->WaitForAgent();
        EXPECT_EQ(link->agent_version, "1.4.0");
        // A relayed connection: established, bytes both ways.
        auto out = co_await relay->Connect("tcp", echo_addr);
        EXPECT_TRUE(out && out->established) << (out ? out->reason : out.error().Message());
        co_await out->stream->Write(asio::buffer(std::string_view("ping through the agent")));
        // ReadFull waits for exactly as many bytes as the string holds, so the size must match the
        // 22 characters sent.
        std::string back(22, '\0');
        co_await common::ReadFull(*out->stream, asio::buffer(back));
        EXPECT_EQ(back, "ping through the agent");
        out->stream->Close();
        // A bad token is refused by the agent.
        auto bad = co_await relay->Connect("tcp", echo_addr, false, relay->SignPlatformToken(R"({"exp": 1000})"));
        EXPECT_TRUE(bad.has_value());
        EXPECT_FALSE(bad->established);
        EXPECT_TRUE(bad->reason.starts_with("Invalid platform token: ")) << bad->reason;
        // The operator's forward.
        auto port = co_await relay->Forward("127.0.0.1", 0, echo_addr);
        EXPECT_TRUE(port.has_value());
        auto local = *co_await common::DialTcp("127.0.0.1", std::to_string(*port), 5s);
        co_await local->Write(asio::buffer(std::string_view("forwarded")));
        std::string fwd(9, '\0');
        co_await common::ReadFull(*local, asio::buffer(fwd));
        EXPECT_EQ(fwd, "forwarded");
        local->Close();
        // The relay closes the session: the agent acknowledges.
        auto ack = co_await relay->CloseSession("relay_shutting_down", 5s);
        EXPECT_TRUE(ack.has_value());
        if (ack) {
          EXPECT_EQ(*ack, "relay_protocol.CloseSessionAck");
        }
      }(),
      30s);

  // A wrong session token: the relay hangs up and the handshake fails.
  TestAgent stranger{io, "not-the-token", std::nullopt, nullptr, {}};
  auto refused = Await(io, DialWebsocketYamux<std::string>(ctx, U(relay->Url()), common::URLValue(),
                                                           stranger.Handshake(), mux, {}, settings));
  EXPECT_FALSE(refused.has_value());
  EXPECT_EQ(relay->rejected_handshakes, 1);

  // A newer session of the agent replaces the first, which the relay ends.
  auto first = relay->CurrentAgent();
  auto second = Await(io, DialWebsocketYamux<std::string>(ctx, U(relay->Url()), common::URLValue(), agent.Handshake(),
                                                          mux, {}, settings));
  ASSERT_TRUE(second.has_value()) << second.error();
  Await(
      io,
      [&]() -> asio::awaitable<void> {
        while (relay->CurrentAgent() == first) co_await common::testing::Sleep(1ms);
        // Waits for the agent's end of the old session, while the check after this block looks at
        // the relay's end.
        co_await agent.session->Wait();
      }(),
      5s);
  EXPECT_TRUE(first->session->IsClosed());
  second->first->Close();
  relay->Stop();
  // Lets coroutines woken by the closing finish while the local objects they refer to still exist.
  io.run_for(20ms);
}

TEST_F(WsTest, AFailedHandshakeClosesTheConnectionAndIsNotRetried) {
  int handshakes = 0;
  HandshakeFunc<int> failing = [&](common::ByteStreamPtr) -> asio::awaitable<common::Result<int>> {
    ++handshakes;
    co_return common::Fail(Error::New("unexpected message type during agent handshake"));
  };
  // Required by the signature but not reached, since the handshake fails first.
  auto mux = [&](common::ByteStreamPtr conn, yamux::Config c) {
    return yamux::Session::Server(io.get_executor(), std::move(conn), std::move(c));
  };
  DialSettings settings;
  settings.env = {};
  auto server_saw = Await(io, [&]() -> asio::awaitable<std::string> {
    auto server = [&]() -> asio::awaitable<std::string> {
      auto s = co_await AcceptOne();
      char buf[8];
      // Waits for the client to hang up and returns the error text that the server then sees.
      co_return (co_await s->Read(asio::buffer(buf))).err.Message();
    };
    auto client = [&]() -> asio::awaitable<void> {
      auto r = co_await DialWebsocketYamux<int>(ctx, U(Url()), common::URLValue(), failing, mux, {}, settings);
      EXPECT_FALSE(r.has_value());
      if (!r) {
        EXPECT_EQ(r.error().Message(), "unexpected message type during agent handshake");
      }
    };
    co_return co_await (server() && client());
  }());
  EXPECT_EQ(handshakes, 1);
  // A single connection shows that the retries cover the dial alone; the handshake runs after
  // DialWithRetries has returned.
  EXPECT_EQ(accepted, 1);
  // DialWebsocketYamux closes the byte stream without a close frame, which the server sees as an
  // abnormal closure.
  EXPECT_EQ(server_saw, "closed: websocket: close 1006 (abnormal closure): unexpected EOF");
}

}  // namespace
}  // namespace websockets
