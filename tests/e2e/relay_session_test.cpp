// A real agent relay session against the development relay, over real sockets on loopback: the
// handshake, relayed TCP, UDP and DNS connections, token checks, and both close exchanges.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <optional>

#include "common/metrics.hpp"
#include "common/resolver.hpp"
#include "common/side_thread.hpp"
#include "common/tcp_stream.hpp"
#include "common/test_util.hpp"
#include "proxy.pb.h"
#include "relay.pb.h"
#include "relay_protocol/decoder.hpp"
#include "relay_protocol/encoder.hpp"
#include "relay_session/agent_session.hpp"
#include "relay_session/relay_connection.hpp"
#include "relay_session/test_support.hpp"
#include "support/devplatform/relay.hpp"
#include "tokens/signer.hpp"

namespace {

using namespace std::chrono_literals;
using common::Clock;
using common::testing::Await;
using common::testing::Sleep;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using relay_session::AgentRelaySession;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

// A TCP echo service inside the "agent's network"; counts the connections it accepted. Its state
// outlives it: an accept that completed just before it went is still taken in by its task.
struct EchoServer {
  struct State {
    // Port 0 lets the system pick a free port, and the acceptor listens as soon as it is built, so
    // Address() is usable and clients can queue before Serve has run.
    explicit State(asio::io_context& io) : acceptor(io, {asio::ip::address_v4::loopback(), 0}) {}
    tcp::acceptor acceptor;
    int accepted_count = 0;
    // Weak, so that looking at the latest connection never keeps it open: the echo task's own
    // pointer decides how long the stream lives.
    std::weak_ptr<common::TcpStream> last;
    // How each connection ended, as the echo service saw it.
    std::shared_ptr<std::vector<common::Error>> ends = std::make_shared<std::vector<common::Error>>();
  };
  explicit EchoServer(asio::io_context& io) : state(std::make_shared<State>(io)) {
    // Serve gets its own share of the state and never touches the EchoServer itself, which may be
    // gone by the time the task resumes.
    asio::co_spawn(io, Serve(state), asio::detached);
  }
  ~EchoServer() {
    boost::system::error_code ignored;
    // Closing the acceptor completes the pending accept with an error, which ends Serve.
    // Connections already accepted carry on, since their tasks hold only the stream and the list
    // of ends.
    state->acceptor.close(ignored);
  }
  static asio::awaitable<void> Serve(std::shared_ptr<State> state) {
    for (;;) {
      auto accepted = co_await state->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      // as_tuple delivers an accept failure as a value instead of an exception; whatever the error
      // is, the accept loop ends here.
      if (std::get<0>(accepted)) co_return;
      ++state->accepted_count;
      auto s = std::make_shared<common::TcpStream>(std::move(std::get<1>(accepted)));
      state->last = s;
      asio::co_spawn(
          state->acceptor.get_executor(),
          [s, ends = state->ends]() -> asio::awaitable<void> {
            std::vector<char> buf(64 * 1024);
            for (;;) {
              auto r = co_await s->Read(asio::buffer(buf));
              // One read can bring both bytes and an error, so the bytes are echoed before the
              // error is looked at. A failed write takes the place of the read's error and so ends
              // the loop too.
              if (r.n > 0) {
                auto w = co_await s->Write(asio::buffer(buf.data(), r.n));
                if (w.err) r.err = w.err;
              }
              if (r.err) {
                // One entry per connection: kEOF when the other side finished cleanly, something
                // else when it was cut. The tests on resets depend on this difference.
                ends->push_back(r.err);
                co_return;
              }
            }
          },
          asio::detached);
    }
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(state->acceptor.local_endpoint().port()); }
  std::shared_ptr<State> state;
  // These references let tests write echo.accepted_count instead of going through the state. They
  // must stay declared after `state`, because members are initialised in declaration order and
  // these initialisers dereference it.
  int& accepted_count = state->accepted_count;
  std::weak_ptr<common::TcpStream>& last = state->last;
  std::shared_ptr<std::vector<common::Error>>& ends = state->ends;
};

// One message through a new relayed connection to the echo service and back (with `token`, else a
// token of its own): whether it came back whole.
asio::awaitable<bool> EchoOnce(std::shared_ptr<devplatform::DevRelay> relay, std::string to, std::string msg,
                               std::optional<std::string> token = {}) {
  auto out = co_await relay->Connect("tcp", std::move(to), false, std::move(token));
  if (!out || !out->established) co_return false;
  // The write's result is not looked at: the verdict comes from ReadFull, which must bring back
  // exactly msg.size() bytes, and from the comparison.
  co_await out->stream->Write(asio::buffer(msg));
  std::string back(msg.size(), '\0');
  auto r = co_await common::ReadFull(*out->stream, asio::buffer(back));
  out->stream->Close();
  co_return !r.err && back == msg;
}

// Runs one(0) to one(n - 1) at once and waits until all have ended.
asio::awaitable<void> AllAtOnce(int n, std::function<asio::awaitable<void>(int)> one) {
  // `one` is taken by value and stays in this frame until the last task has ended. That matters
  // because a coroutine lambda keeps its captures in the closure, not in its own frame.
  auto ex = co_await asio::this_coro::executor;
  int finished = 0;
  // The handler counts a task that threw just like one that returned, and drops the exception. The
  // loop below therefore always reaches n once all have ended, and callers notice failures through
  // their own counters.
  for (int i = 0; i < n; ++i) asio::co_spawn(ex, one(i), [&](const std::exception_ptr&) { ++finished; });
  while (finished < n) co_await Sleep(5ms);
}

// A UDP service: echoes datagrams, or, as a DNS server, answers every query with one A record.
struct UdpServer {
  // Unlike EchoServer, the task works on this object's own members, so the server has to stay
  // alive as long as the io_context is serving queries for it.
  UdpServer(asio::io_context& io, bool dns) : socket(io, udp::endpoint(asio::ip::address_v4::loopback(), 0)), dns(dns) {
    asio::co_spawn(io, Serve(), asio::detached);
  }
  asio::awaitable<void> Serve() {
    std::array<std::uint8_t, 2048> buf;
    for (;;) {
      udp::endpoint from;
      auto got = co_await socket.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(got)) co_return;
      // The answer starts as a copy of the datagram. Echo mode sends it back unchanged; DNS mode
      // keeps the query's id and question this way and only edits the header and appends a record.
      std::vector<std::uint8_t> answer(buf.begin(), buf.begin() + std::get<1>(got));
      ++queries;
      // A DNS header takes 12 bytes. The check keeps the header edits below inside the vector; a
      // shorter datagram is simply echoed.
      if (dns && answer.size() >= 12) {
        answer[2] = 0x81;  // response, recursion desired
        answer[3] = 0x80;  // recursion available, no error
        answer[7] = 1;     // one answer
        // The last four bytes, 192, 0, 2, 7, are the address that
        // UdpEchoAndDnsToTheConfiguredNameserver expects at the end of the answer. The record adds
        // 16 bytes, which that test's minimum size also counts on.
        const std::uint8_t record[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 7};
        answer.insert(answer.end(), std::begin(record), std::end(record));
      }
      co_await socket.async_send_to(asio::buffer(answer), from, asio::as_tuple(asio::use_awaitable));
    }
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(socket.local_endpoint().port()); }
  udp::socket socket;
  bool dns;
  int queries = 0;
};

// A DNS query for "example.internal" A, with the given id.
std::string DnsQuery(std::uint16_t id) {
  // The id goes out high byte first: 0x1234 becomes 0x12, 0x34. With this 12-byte header, the
  // name's labels (1 + 7 and 1 + 8 bytes) and the 5 bytes at the end, the query is 34 bytes long.
  std::string q{static_cast<char>(id >> 8), static_cast<char>(id & 0xff), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  for (const char* label : {"example", "internal"}) {
    q.push_back(static_cast<char>(std::strlen(label)));
    q.append(label);
  }
  // The length is given because the literal starts with a zero byte: built from the bare pointer,
  // the string would be empty. The first zero ends the name; type and class follow, two bytes
  // each.
  q.append(std::string("\0\0\1\0\1", 5));
  return q;
}

// Keeps a side thread busy until released (at the latest when it goes), so that work handed to it
// waits.
class HoldSideThread {
 public:
  explicit HoldSideThread(common::SideThread& side) {
    // The task blocks the thread itself, so work posted later queues up behind it. It goes
    // straight to the executor, and the tests expect Pending() not to count it.
    asio::post(side.Executor(), [held = released_.get_future()] { held.wait(); });
  }
  ~HoldSideThread() { Release(); }
  void Release() {
    // Setting a promise twice throws, and Release runs twice whenever a test calls it before the
    // destructor does; the flag makes the second call do nothing.
    if (!released) released_.set_value(), released = true;
  }

 private:
  std::promise<void> released_;
  bool released = false;
};

// Fixture that puts a development relay and an agent session on one io_context. Members are
// destroyed in reverse order, so the link, session and relay pointers go before the side thread
// and the io_context they work with. A test fills in `cli`, calls Connect, and then acts as the
// relay through `relay` and `link`, while `session` and `logs` show the agent's view.
class RelaySessionE2E : public ::testing::Test {
 protected:
  asio::io_context io;
  std::optional<common::SideThread> side;  // gone before `io`
  std::shared_ptr<common::MemoryLogSink> logs = std::make_shared<common::MemoryLogSink>();
  common::Logger logger{logs, common::LogLevel::kDebug};
  common::ContextPtr ctx = common::Context::Background(io.get_executor());
  std::shared_ptr<devplatform::DevRelay> relay;
  std::shared_ptr<AgentRelaySession> session;
  std::shared_ptr<devplatform::AgentLink> link;
  // Read by MakeConfig when a session is dialled, so a test must set its options before Connect;
  // later changes reach only sessions dialled afterwards.
  agent_config::ConfigFromCli cli;

  void TearDown() override {
    // The session is null when connecting failed or the test reset it. Otherwise it is closed and
    // drained while the relay still runs to take the close message; only then is the relay
    // stopped.
    if (session && !session->IsDrained()) {
      // The closure is a temporary that lives until the end of the full expression, that is, until
      // Await has returned, so the coroutine may use its captures throughout. The other
      // immediately called lambdas given to Await work the same way.
      Await(io, [&]() -> asio::awaitable<void> {
        co_await session->Close();
        co_await session->DrainedChan().Wait();
      }());
    }
    if (relay) relay->Stop();
  }

  void StartRelay(devplatform::RelayOptions options = {}) {
    // Replaces whatever relay was there, so a test that starts several in turn stops the earlier
    // one first.
    relay = *devplatform::DevRelay::Start(io.get_executor(), std::move(options));
  }

  agent_config::Config MakeConfig() {
    // Url, session token and public key come from the running relay, so StartRelay must have been
    // called. It is this key and group that make the relay's own platform tokens valid, and a
    // token naming another group invalid.
    agent_config::ConfigFromAuth auth{tokens::SessionToken(relay->SessionToken()), relay->Url(), relay->PublicKeyPem(),
                                      tokens::AgentGroupId("dev-agent-group")};
    // Merge gets its nameservers from a function; a fixed answer keeps the configuration the same
    // whatever resolver setup the host has.
    auto conf = agent_config::Merge(
        auth, cli, [] { return std::vector<udp::endpoint>{udp::endpoint(asio::ip::make_address("127.0.0.1"), 53)}; });
    EXPECT_TRUE(conf.has_value());
    conf->SetAgentVersion("1.4.0");
    return *conf;
  }

  asio::awaitable<common::Result<std::shared_ptr<AgentRelaySession>>> Dial(agent_config::Config conf) {
    websockets::DialSettings settings;
    settings.env = {};
    // With no retries a failed dial is reported after the first attempt, so the failure tests get
    // that attempt's error without a wait.
    settings.policy.max_retries = 0;
    // Awaiting here, rather than handing the awaitable on, keeps `settings` alive in this frame
    // until dialling has ended.
    co_return co_await AgentRelaySession::NewWebsocketAgentRelaySession(ctx, std::move(conf), logger, settings);
  }

  // Relay and agent session up.
  void Connect(devplatform::RelayOptions options = {}) {
    // The relay comes first because MakeConfig asks it for its address, token and key.
    StartRelay(std::move(options));
    auto s = Await(io, Dial(MakeConfig()));
    ASSERT_TRUE(s.has_value()) << s.error();
    session = *s;
    // The relay's end of the same session: tests use it to open raw streams, to drop the socket,
    // and to read what the agent announced or sent.
    link = Await(io, relay->WaitForAgent());
  }
};

TEST_F(RelaySessionE2E, HandshakeAnnouncesTheAgentAndTcpEchoesOneMebibyte) {
  cli.DnsNameserver = "10.0.0.2";
  Connect();
  EXPECT_EQ(link->agent_version, "1.4.0");
  EXPECT_EQ(link->capabilities, std::vector<int>{relay_protocol::CAPABILITY_DNS});
  EchoServer echo(io);
  Await(io, [&]() -> asio::awaitable<void> {
    auto out = co_await relay->Connect("tcp", echo.Address());
    CO_ASSERT_TRUE(out.has_value() && out->established);
    std::string payload(1 << 20, '\0');
    // The pattern repeats every 256 bytes but moves on by one in each 4096-byte block: byte 0 is
    // 0, while byte 4096 is 28672 + 1, which is 1 modulo 256. The payload has 256 such blocks, all
    // different, so a lost, doubled or swapped block shows in the comparison.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 4096);
    std::string back(payload.size(), '\0');
    auto write = [&]() -> asio::awaitable<void> { co_await out->stream->Write(asio::buffer(payload)); };
    auto read = [&]() -> asio::awaitable<void> {
      auto r = co_await common::ReadFull(*out->stream, asio::buffer(back));
      EXPECT_FALSE(r.err) << r.err;
    };
    // Both directions run together because the echo comes back while the payload is still being
    // sent. Writing the whole mebibyte before reading could stall once the buffers along the way
    // were full.
    co_await (write() && read());
    EXPECT_TRUE(back == payload);
    out->stream->Close();
    // The line with the byte counts is logged when the connection ends, which happens after Close
    // has returned; the pause gives the agent time for it.
    co_await Sleep(50ms);
  }());
  EXPECT_TRUE(logs->Has("Relaying tcp connection to " + echo.Address()));
  EXPECT_TRUE(
      logs->Has(fmt::format("Relayed 1048576 bytes out and 1048576 bytes back on connection to {}", echo.Address())));
  // With no matching entry this loop would check nothing; the first log expectation above is what
  // ensures that the message was written.
  for (const auto& e : logs->Entries()) {
    if (e.message.starts_with("Relaying")) {
      EXPECT_EQ(e.Field("organisation_id"), "dev-organization");
      EXPECT_EQ(e.Field("connector_name"), "dev-relay");
      EXPECT_EQ(e.Field("connector_version"), "1.0.0");
      EXPECT_EQ(e.Field("workflow_id"), "dev-workflow");
    }
  }
}

TEST_F(RelaySessionE2E, TwoHundredConcurrentConnections) {
  Connect();
  EchoServer echo(io);
  int ok = 0;
  Await(io,
        AllAtOnce(200,
                  [&](int i) -> asio::awaitable<void> {
                    // Every connection sends a text of its own, so bytes delivered to the wrong
                    // stream would fail the comparison and lower the count.
                    if (co_await EchoOnce(relay, echo.Address(), "connection " + std::to_string(i))) ++ok;
                  }),
        30s);
  EXPECT_EQ(ok, 200);
  EXPECT_EQ(echo.accepted_count, 200);
}

TEST_F(RelaySessionE2E, BytesRightBehindTheRequestAreNotLost) {
  Connect();
  EchoServer echo(io);
  Await(io, [&]() -> asio::awaitable<void> {
    auto s = *co_await link->session->OpenStream();
    // The request is built by hand instead of through relay->Connect, which waits for the answer
    // before a caller can send payload.
    relay_protocol::ConnectRequest req;
    req.set_platform_token(relay->SignPlatformToken());
    req.set_net("tcp");
    req.set_address(echo.Address());
    std::string wire;
    relay_protocol::AppendFrame(wire, req);
    wire += "early bytes";
    co_await s->Write(asio::buffer(wire));  // one write: the payload follows the frame at once
    auto dec = relay_protocol::NewDecoder(*s);
    // Decode returns an error, so false means success. The echo is later read from the stream
    // itself, which relies on the decoder having taken no byte beyond the response frame.
    EXPECT_FALSE(co_await dec.Decode());
    relay_protocol::ConnectResponse resp;
    // The decoder hands over a message of whatever type arrived, and protobuf's CopyFrom requires
    // both sides to be of the same type.
    resp.CopyFrom(*dec.Message);
    EXPECT_TRUE(resp.established());
    std::string back(11, '\0');
    auto r = co_await common::ReadFull(*s, asio::buffer(back));
    EXPECT_FALSE(r.err) << r.err;
    EXPECT_EQ(back, "early bytes");
    s->Close();
  }());
}

TEST_F(RelaySessionE2E, InvalidPlatformTokensAreRefusedWithoutADial) {
  Connect();
  EchoServer echo(io);
  // A key pair the agent knows nothing of: a token signed with it is well formed but does not
  // match the relay's public key.
  const auto other_key = tokens::GenerateRsaKey();
  // Token times are whole seconds since the Unix epoch, hence the cast before 60 is subtracted for
  // a past expiry and 600 added for a start in the future.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // Each case differs from an acceptable token in one respect. Where the claims argument is an
  // empty object, only the key or the algorithm changes. In the fmt strings a doubled brace stands
  // for a single one.
  const struct Case {
    const char* name;
    std::string token;
  } cases[] = {
      {"expired", relay->SignPlatformToken(fmt::format(R"({{"exp": {}}})", now.count() - 60))},
      {"not yet valid", relay->SignPlatformToken(fmt::format(R"({{"nbf": {}}})", now.count() + 600))},
      {"wrong key", relay->SignPlatformToken("{}", "RS256", other_key.get())},
      {"PS256", relay->SignPlatformToken("{}", "PS256")},
      {"HS256", relay->SignPlatformToken("{}", "HS256")},
      {"none", relay->SignPlatformToken("{}", "none")},
      {"missing claims", relay->SignPlatformToken(R"({"connectorName": null, "connectorVersion": null})")},
      {"other agent group", relay->SignPlatformToken(R"({"agentGroupId": "someone-else"})")},
      {"not a token", "garbage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Await(io, [&]() -> asio::awaitable<void> {
      auto out = co_await relay->Connect("tcp", echo.Address(), false, c.token);
      // A refusal is still a completed exchange: the result has a value, and the outcome inside it
      // says no.
      CO_ASSERT_TRUE(out.has_value());
      EXPECT_FALSE(out->established);
      EXPECT_TRUE(out->reason.starts_with("Invalid platform token: ")) << out->reason;
      char buf[4];
      auto r = co_await out->stream->Read(asio::buffer(buf));
      EXPECT_TRUE(r.err.Is(common::kEOF)) << "the stream is closed after the answer: " << r.err;
    }());
  }
  EXPECT_EQ(echo.accepted_count, 0);
  EXPECT_TRUE(logs->Has("Connect attempt with invalid token."));
}

TEST_F(RelaySessionE2E, TokensNotRememberedAreVerifiedOnASideThread) {
  side.emplace();
  // The configuration keeps only a pointer, so the side thread must outlive the session; the
  // fixture's member order sees to that.
  cli.VerifyOn = &*side;
  ASSERT_TRUE(side->Start());
  Connect();
  EchoServer echo(io);
  int ok = 0, refused = 0;
  // Every connection has a token of its own; a few are not valid.
  Await(io,
        AllAtOnce(100,
                  [&](int i) -> asio::awaitable<void> {
                    // Of 0 to 99, the ten multiples of ten (0, 10, ... 90) get a token for another
                    // group, which leaves 90 good ones. The accept count must also be 90, as a
                    // refused token never leads to a dial.
                    if (i % 10 != 0) {
                      if (co_await EchoOnce(relay, echo.Address(), "connection " + std::to_string(i))) ++ok;
                      co_return;
                    }
                    std::string token = relay->SignPlatformToken(R"({"agentGroupId": "someone-else"})");
                    auto out = co_await relay->Connect("tcp", echo.Address(), false, std::move(token));
                    if (out && !out->established && out->reason.starts_with("Invalid platform token: ")) ++refused;
                  }),
        30s);
  EXPECT_EQ(ok, 90);
  EXPECT_EQ(refused, 10);
  EXPECT_EQ(echo.accepted_count, 90);

  // While the side thread is held, a remembered token is still answered, and new ones wait for it,
  // up to a bound: beyond it they are verified where they arrive.
  const std::string remembered = relay->SignPlatformToken();
  // This first use has the token verified while the side thread is still free, so that the agent
  // remembers it before the thread is held.
  Await(io, [&]() -> asio::awaitable<void> {
    auto first = co_await relay->Connect("tcp", echo.Address(), false, remembered);
    CO_ASSERT_TRUE(first.has_value() && first->established);
    first->stream->Close();
  }());
  // Held from here until Release below; if a check fails and the coroutine returns early, the
  // destructor lets the thread go.
  HoldSideThread hold(*side);
  constexpr std::size_t kFirst = 3, kBeyond = 3, kFresh = relay_session::kMaxWaitingVerifications + kBeyond;
  using Answers = std::vector<common::Result<devplatform::ConnectOutcome>>;
  // Shared with the detached tasks, which may still add their answer after a failed check has
  // ended the test body.
  auto fresh = std::make_shared<Answers>();
  auto open = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      // The lambda captures nothing and takes everything as parameters, which are copied into the
      // coroutine's frame. Captures would be lost, because the closure is gone once co_spawn has
      // been called.
      asio::co_spawn(
          io,
          [](std::shared_ptr<devplatform::DevRelay> relay, std::string to,
             std::shared_ptr<Answers> out) -> asio::awaitable<void> {
            out->push_back(co_await relay->Connect("tcp", to));
            if (out->back()) out->back()->stream->Close();
          }(relay, echo.Address(), fresh),
          asio::detached);
    }
  };
  Await(io, [&]() -> asio::awaitable<void> {
    open(kFirst);
    // Polls for at most 5000 turns of a millisecond, so a count that is never reached fails the
    // check below instead of hanging the test.
    for (int i = 0; i < 5000 && side->Pending() < kFirst; ++i) co_await Sleep(1ms);
    CO_ASSERT_TRUE(side->Pending() == kFirst);
    auto again = co_await relay->Connect("tcp", echo.Address(), false, remembered);
    CO_ASSERT_TRUE(again.has_value() && again->established);
    again->stream->Close();
    EXPECT_EQ(side->Pending(), kFirst) << "the remembered token went to the side thread";
    EXPECT_TRUE(fresh->empty());
    // Opens kMaxWaitingVerifications more. With 3 already waiting, all but 3 of them fit into the
    // queue; those last 3 (kBeyond) are verified by the session and answered while the thread is
    // still held.
    open(kFresh - kFirst);
    for (int i = 0; i < 5000 && fresh->size() < kBeyond; ++i) co_await Sleep(1ms);
    EXPECT_EQ(fresh->size(), kBeyond);
    EXPECT_EQ(side->Pending(), relay_session::kMaxWaitingVerifications);
    hold.Release();
    for (int i = 0; i < 5000 && fresh->size() < kFresh; ++i) co_await Sleep(1ms);
    CO_ASSERT_TRUE(fresh->size() == kFresh);
    for (const auto& a : *fresh) EXPECT_TRUE(a.has_value() && a->established);
    // 90 from the first round, 2 for the remembered token and one for each fresh connection.
    const int dialled = 90 + 2 + static_cast<int>(kFresh);
    // An answer can arrive before the accept is counted, since the kernel completes a connection
    // before the echo service takes it in.
    for (int i = 0; i < 5000 && echo.accepted_count < dialled; ++i) co_await Sleep(1ms);
    EXPECT_EQ(echo.accepted_count, dialled);
  }());
}

TEST_F(RelaySessionE2E, ASideThreadThatNeverStartedLeavesVerifyingToTheSession) {
  // Start() is not called, so work given to this thread would just sit in its queue and Connect
  // would get no answer.
  side.emplace();
  cli.VerifyOn = &*side;
  Connect();
  EchoServer echo(io);
  Await(io, [&]() -> asio::awaitable<void> {
    auto out = co_await relay->Connect("tcp", echo.Address());
    CO_ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->established) << out->reason;
    if (out->stream) out->stream->Close();
  }());
}

TEST_F(RelaySessionE2E, ConnectionsWhoseTokensWaitWhenTheSessionEndsDialNothing) {
  side.emplace();
  cli.VerifyOn = &*side;
  ASSERT_TRUE(side->Start());
  Connect();
  EchoServer echo(io);
  constexpr std::size_t kWaiting = 8;
  using Answers = std::vector<common::Result<devplatform::ConnectOutcome>>;
  // Opens kWaiting connections while the side thread is held, ends them with `end` once they all
  // wait for it, then lets it go; returns the relay's answers.
  auto endWhileVerifying = [&](const std::function<asio::awaitable<void>()>& end) {
    HoldSideThread hold(*side);
    auto answers = std::make_shared<Answers>();
    Await(io, [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      for (std::size_t i = 0; i < kWaiting; ++i) {
        asio::co_spawn(
            ex,
            [](std::shared_ptr<devplatform::DevRelay> relay, std::string to,
               std::shared_ptr<Answers> answers) -> asio::awaitable<void> {
              answers->push_back(co_await relay->Connect("tcp", to));
            }(relay, echo.Address(), answers),
            asio::detached);
      }
      // The count includes connections whose token is still waiting, so reaching kWaiting means
      // that every request has arrived at the agent.
      for (int i = 0; i < 5000 && session->Base().NumConnections() < kWaiting; ++i) co_await Sleep(1ms);
      EXPECT_EQ(session->Base().NumConnections(), kWaiting);
      co_await end();
      // Only now do the verifications finish, for connections that have already been told to end;
      // their valid tokens must no longer lead to a dial.
      hold.Release();
      for (int i = 0; i < 5000 && answers->size() < kWaiting; ++i) co_await Sleep(1ms);
    }());
    EXPECT_EQ(answers->size(), kWaiting);
    // A copy, so the caller's loop does not depend on the shared vector.
    return *answers;
  };

  // Told to end at once. (The session's loop takes the request in its next turn, which comes before
  // any timer's.)
  for (const auto& a : endWhileVerifying([&]() -> asio::awaitable<void> {
         // This ends the connections but not the session, which is why the second round below can
         // open new ones on it.
         session->Base().CloseConnectionsWith(relay_session::kConnectionTypeRelay);
         co_await Sleep(1ms);
       })) {
    ASSERT_TRUE(a.has_value()) << a.error();
    EXPECT_FALSE(a->established);
    EXPECT_EQ(a->reason, "Error connecting: the agent session is closing");
  }
  // The relay's connection drops: once the session is closed, every connection has been told.
  for (const auto& a : endWhileVerifying([&]() -> asio::awaitable<void> {
         link->ws->Close();
         // The || operator returns when the first side ends and cancels the other, so the wait
         // takes three seconds at most; the check after it tells which side won.
         co_await (session->ClosedChan().Wait() || Sleep(3s));
         EXPECT_TRUE(session->IsClosed());
       })) {
    // With the link gone the relay may see an error or a refusal; the one thing ruled out is an
    // established connection.
    EXPECT_FALSE(a.has_value() && a->established);
  }
  Await(io, [&]() -> asio::awaitable<void> { co_await (session->DrainedChan().Wait() || Sleep(3s)); }());
  EXPECT_TRUE(session->IsDrained());
  EXPECT_EQ(session->Base().NumConnections(), 0u);
  // Covers both rounds: sixteen connections with valid tokens, and not one reached the target.
  EXPECT_EQ(echo.accepted_count, 0);
}

TEST_F(RelaySessionE2E, UnreachableTargetsAndUnhandledMessages) {
  Connect();
  // A port nobody listens on.
  tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
  // The acceptor is there only to find a free port. Its number has to be read before the close,
  // because a closed acceptor has no local endpoint.
  const std::string closed_port = "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  probe.close();
  Await(io, [&]() -> asio::awaitable<void> {
    auto out = co_await relay->Connect("tcp", closed_port);
    CO_ASSERT_TRUE(out.has_value());
    EXPECT_FALSE(out->established);
    EXPECT_EQ(out->reason, "Error connecting: dial tcp " + closed_port + ": connect: connection refused");
    // A first frame the agent does not handle.
    auto s = *co_await link->session->OpenStream();
    auto enc = relay_protocol::NewEncoder(*s);
    // The frame is valid, but its type does not open a connection. The agent logs it and ends the
    // stream without a reply, so the read below gets kEOF.
    co_await enc.Encode(relay_protocol::ProxyConnect());
    char buf[4];
    auto r = co_await s->Read(asio::buffer(buf));
    EXPECT_TRUE(r.err.Is(common::kEOF)) << r.err;
  }());
  EXPECT_TRUE(logs->Has(fmt::format("Failed to relay tcp connection to {}: dial tcp {}: connect: connection refused",
                                    closed_port, closed_port)));
  EXPECT_TRUE(logs->Has("Unhandled connection type for message ProxyConnect"));
}

// Sends one datagram and waits for one. Each travels in its own UDPWrapper frame, which keeps
// datagram boundaries on a byte stream. A decode error is returned as text, so it shows up in the
// caller's comparison.
asio::awaitable<std::string> UdpRoundTrip(yamux::StreamPtr s, std::string datagram) {
  relay_protocol::UDPWrapper w;
  w.set_data(datagram);
  auto enc = relay_protocol::NewEncoder(*s);
  co_await enc.Encode(w);
  auto dec = relay_protocol::NewDecoder(*s);
  if (auto err = co_await dec.Decode()) co_return "error: " + err.Message();
  relay_protocol::UDPWrapper got;
  got.CopyFrom(*dec.Message);
  co_return got.data();
}

TEST_F(RelaySessionE2E, UdpEchoAndDnsToTheConfiguredNameserver) {
  asio::io_context& ctx_io = io;
  UdpServer echo(ctx_io, false);
  UdpServer dns(ctx_io, true);
  // The port is known only once the server exists, and the session takes its nameserver from the
  // configuration at Connect, so this line has to stand between the two.
  cli.DnsNameserver = dns.Address();
  Connect();
  Await(io, [&]() -> asio::awaitable<void> {
    auto out = co_await relay->Connect("udp", echo.Address());
    CO_ASSERT_TRUE(out.has_value() && out->established);
    EXPECT_EQ(co_await UdpRoundTrip(out->stream, "ping 1"), "ping 1");
    EXPECT_EQ(co_await UdpRoundTrip(out->stream, std::string(900, 'u')), std::string(900, 'u'));
    out->stream->Close();
    // A DNS request: the requested address is ignored, the nameserver answers.
    auto q = co_await relay->Connect("udp", "198.51.100.1:53", true);
    CO_ASSERT_TRUE(q.has_value() && q->established);
    const std::string answer = co_await UdpRoundTrip(q->stream, DnsQuery(0x1234));
    // 12 bytes of header, 22 of question and 16 of record; the check also keeps the indexing and
    // substr below in range.
    CO_ASSERT_TRUE(answer.size() >= 12 + 22 + 16);
    EXPECT_EQ(static_cast<std::uint8_t>(answer[0]), 0x12);
    EXPECT_EQ(static_cast<std::uint8_t>(answer[1]), 0x34);
    // The length is given because the address contains a zero byte, which would otherwise end the
    // string after one character.
    EXPECT_EQ(answer.substr(answer.size() - 4), std::string("\xc0\x00\x02\x07", 4));
    q->stream->Close();
    co_await Sleep(20ms);
  }());
  // The two echo datagrams went to the other server, so exactly one query may be counted here.
  EXPECT_EQ(dns.queries, 1);
  EXPECT_TRUE(logs->Has("Relaying udp connection to " + dns.Address()));
}

TEST_F(RelaySessionE2E, DnsDisabledGetsNoAnswer) {
  cli.DnsEnabled = false;
  Connect();
  EXPECT_TRUE(link->capabilities.empty());
  Await(io, [&]() -> asio::awaitable<void> {
    auto q = co_await relay->Connect("udp", "198.51.100.1:53", true);
    CO_ASSERT_TRUE(q.has_value());
    EXPECT_FALSE(q->established);
    EXPECT_EQ(q->reason, "EOF") << "no ConnectResponse, only the stream's end";
  }());
  EXPECT_TRUE(logs->Has("Received DNS request but DNS is disabled, ignoring."));
}

TEST_F(RelaySessionE2E, RelayInitiatedCloseDrainsAtTheDeadline) {
  Connect();
  EchoServer echo(io);
  Await(io, [&]() -> asio::awaitable<void> {
    auto busy = co_await relay->Connect("tcp", echo.Address());
    CO_ASSERT_TRUE(busy.has_value() && busy->established);
    // Taken before the close request, so the limits below include the exchange itself. The lower
    // one leaves 50 ms of slack under the 300 ms drain time.
    const auto t0 = Clock::now();
    auto ack = co_await relay->CloseSession("relay maintenance", 300ms);
    CO_ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(*ack, "relay_protocol.CloseSessionAck");
    // Closed and drained are separate states: the session is closed as soon as it has
    // acknowledged, while the open connection goes on until the deadline and only then lets the
    // session drain.
    EXPECT_TRUE(session->IsClosed());
    EXPECT_EQ(session->CloseInfo().first, 300ms);
    EXPECT_EQ(session->CloseInfo().second.Message(), "remote session closed: relay maintenance");
    // The connection still works until the deadline, then ends.
    co_await busy->stream->Write(asio::buffer("still here", 10));
    char buf[10];
    auto r = co_await common::ReadFull(*busy->stream, asio::buffer(buf));
    EXPECT_FALSE(r.err) << r.err;
    r = co_await busy->stream->Read(asio::buffer(buf));
    // Cut at the deadline, not finished: a reset on both sides.
    EXPECT_TRUE(r.err && !r.err.Is(common::kEOF)) << r.err;
    const auto ended = Clock::now() - t0;
    EXPECT_GE(ended, 250ms);
    EXPECT_LT(ended, 1s);
    co_await session->DrainedChan().Wait();
    EXPECT_LT(Clock::now() - t0, 1300ms);
    EXPECT_EQ(session->Base().NumConnections(), 0u);
    EXPECT_TRUE(link->close_reasons.empty()) << "no CloseSession back to the relay";
    // The target notices the end in a task of its own, possibly later than the relay's side does;
    // the wait is bounded at about a second.
    for (int i = 0; i < 100 && echo.ends->empty(); ++i) co_await Sleep(10ms);
    CO_ASSERT_TRUE(echo.ends->size() == 1u);
    EXPECT_FALSE(echo.ends->front().Is(common::kEOF)) << "the target must see a reset: " << echo.ends->front();
  }());
}

TEST_F(RelaySessionE2E, AgentCloseTellsTheRelayAndDrainsWithinASecond) {
  for (const bool relay_acks : {true, false}) {
    SCOPED_TRACE(relay_acks ? "relay acknowledges" : "relay never answers");
    devplatform::RelayOptions options;
    // Without an acknowledgement the agent must not wait for the relay: the same time limit
    // applies to both rounds.
    options.ack_agent_close = relay_acks;
    Connect(options);
    Await(io, [&]() -> asio::awaitable<void> {
      const auto t0 = Clock::now();
      auto err = co_await session->Close();
      EXPECT_EQ(err.Message(), "session closed: agent_shutting_down");
      co_await session->DrainedChan().Wait();
      EXPECT_LT(Clock::now() - t0, 1200ms);
      // The session can be drained before the relay has processed the close message; the pause
      // lets it arrive. The comparison then demands exactly one reason.
      co_await Sleep(20ms);
      EXPECT_EQ(link->close_reasons, std::vector<std::string>{"session closed: agent_shutting_down"});
    }());
    relay->Stop();
    // With the session gone, TearDown does not try to close it again after the last round.
    session.reset();
  }
}

TEST_F(RelaySessionE2E, LifetimeCapAndZeroDrainEndConnections) {
  cli.Timeouts.relay_lifetime = 300ms;
  // The gauge belongs to the whole process, so the test compares with the value at its start and
  // not with zero.
  const auto open_before = common::ProcessMetrics().OpenConnections(common::Metrics::Network::kTcp);
  Connect();
  EchoServer echo(io);
  Await(io, [&]() -> asio::awaitable<void> {
    auto out = co_await relay->Connect("tcp", echo.Address());
    CO_ASSERT_TRUE(out.has_value() && out->established);
    const auto t0 = Clock::now();
    char buf[4];
    // Nothing was sent, so this read can return only when the connection ends, here through the
    // 300 ms lifetime.
    auto r = co_await out->stream->Read(asio::buffer(buf));
    // Cut by the agent, not finished: a reset, never a clean end, on both sides.
    EXPECT_TRUE(r.err && !r.err.Is(common::kEOF)) << r.err;
    EXPECT_GE(Clock::now() - t0, 250ms);
    EXPECT_LT(Clock::now() - t0, 1s);
    // A zero drain time from the session ends a connection at once.
    auto second = co_await relay->Connect("tcp", echo.Address());
    CO_ASSERT_TRUE(second.has_value() && second->established);
    co_await Sleep(20ms);
    const auto t1 = Clock::now();
    session->Base().CloseConnectionsWith(relay_session::kConnectionTypeRelay);
    r = co_await second->stream->Read(asio::buffer(buf));
    EXPECT_TRUE(r.err && !r.err.Is(common::kEOF)) << r.err;
    // The second connection's own lifetime would end it about 280 ms after t1 (300 less the 20 ms
    // pause), so an end within 200 ms comes from the call.
    EXPECT_LT(Clock::now() - t1, 200ms);
    for (int i = 0; i < 100 && echo.ends->size() < 2; ++i) co_await Sleep(10ms);
    CO_ASSERT_TRUE(echo.ends->size() == 2u);
    for (const auto& end : *echo.ends) EXPECT_FALSE(end.Is(common::kEOF)) << "the target must see a reset: " << end;
    // Both ended connections have left the session's registry and the open gauge.
    EXPECT_EQ(session->Base().NumConnections(), 0u);
    EXPECT_EQ(common::ProcessMetrics().OpenConnections(common::Metrics::Network::kTcp), open_before);
  }());
}

// A connection told to end at once while its target is still being dialled is refused: never
// answered established and then cut.
TEST_F(RelaySessionE2E, ConnectionToldToEndWhileDiallingIsRefused) {
  Connect();
  EchoServer echo(io);
  // A nameserver that answers after 300 ms with 127.0.0.1.
  udp::socket dns(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          std::array<std::uint8_t, 512> q{};
          udp::endpoint from;
          auto got = co_await dns.async_receive_from(asio::buffer(q), from, asio::as_tuple(asio::use_awaitable));
          if (std::get<0>(got)) co_return;
          std::vector<std::uint8_t> a(q.begin(), q.begin() + std::get<1>(got));
          // A question ends with two bytes of type and two of class, so the low byte of the type
          // is third from the end. For a query ending 0, 1, 0, 1 that byte is 1, an A query; other
          // types get an answer with no records.
          const bool type_a = a.size() > 4 && a[a.size() - 3] == 1;
          a[2] = 0x81, a[3] = 0x80, a[7] = type_a ? 1 : 0;
          if (type_a) {
            const std::uint8_t rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
            a.insert(a.end(), std::begin(rr), std::end(rr));
          }
          // Queries are served one after another, so a second one that arrives during this pause
          // is answered about 300 ms later still.
          co_await Sleep(300ms);
          co_await dns.async_send_to(asio::buffer(a), from, asio::as_tuple(asio::use_awaitable));
        }
      },
      asio::detached);
  // This changes name lookup for the process, not just for this session, which is why it is set
  // again at the end of the test.
  common::SetNameserversForTesting("127.0.0.1:" + std::to_string(dns.local_endpoint().port()));
  Await(io, [&]() -> asio::awaitable<void> {
    const std::string port = echo.Address().substr(echo.Address().rfind(':') + 1);
    auto closing = [&]() -> asio::awaitable<void> {
      co_await Sleep(100ms);
      session->Base().CloseConnectionsWith(relay_session::kConnectionTypeRelay);
    };
    // The close request comes at 100 ms, while the lookup takes at least 300 ms, so it falls in
    // the middle of dialling. As closing() returns nothing, && yields just the result of Connect.
    auto both = co_await (relay->Connect("tcp", "svc.example.test:" + port) && closing());
    CO_ASSERT_TRUE(both.has_value());
    EXPECT_FALSE(both->established);
    EXPECT_EQ(both->reason, "Error connecting: the agent session is closing");
    for (int i = 0; i < 100 && echo.ends->empty(); ++i) co_await Sleep(10ms);
    // The dial still goes through once the name is resolved. The agent then cuts the new
    // connection instead of reporting it as established, so the target sees one accept and a
    // reset.
    EXPECT_EQ(echo.accepted_count, 1);
    CO_ASSERT_TRUE(echo.ends->size() == 1u);
    EXPECT_FALSE(echo.ends->front().Is(common::kEOF)) << "the dialled target must see a reset";
  }());
  common::SetNameserversForTesting("");
}

TEST_F(RelaySessionE2E, SessionDroppingMidTransferResetsTheTarget) {
  Connect();
  EchoServer echo(io);
  Await(io, [&]() -> asio::awaitable<void> {
    auto out = co_await relay->Connect("tcp", echo.Address());
    CO_ASSERT_TRUE(out.has_value() && out->established);
    co_await out->stream->Write(asio::buffer("abc", 3));
    char buf[3];
    // Having the echo back proves that relaying works in both directions before the link is cut.
    co_await common::ReadFull(*out->stream, asio::buffer(buf));
    link->ws->Close();  // the relay's connection drops
    co_await (session->DrainedChan().Wait() || Sleep(3s));
    EXPECT_TRUE(session->IsDrained());
    for (int i = 0; i < 100 && echo.ends->empty(); ++i) co_await Sleep(10ms);
    CO_ASSERT_TRUE(echo.ends->size() == 1u);
    EXPECT_FALSE(echo.ends->front().Is(common::kEOF)) << "the target must see a reset: " << echo.ends->front();
    // The recorded reason tells a lost link apart from a close that either side asked for.
    EXPECT_TRUE(session->CloseInfo().second.Is(relay_session::kErrYamuxSessionClosed));
  }());
}

TEST_F(RelaySessionE2E, HandshakeFailures) {
  using H = devplatform::RelayOptions::Handshake;
  // Short, so that the relay that never answers makes the dial fail quickly.
  cli.Timeouts.handshake = 300ms;
  const struct Case {
    const char* name;
    H behaviour;
    std::string want;  // error message (prefix)
  } cases[] = {
      {"never answers", H::kSilent, "timed out waiting for relay handshake response"},
      {"wrong type", H::kWrongType, "unexpected message type during agent handshake: *relay_protocol.CloseSessionAck"},
      {"hangs up", H::kHangUp, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    devplatform::RelayOptions options;
    options.handshake = c.behaviour;
    StartRelay(options);
    auto s = Await(io, Dial(MakeConfig()));
    ASSERT_FALSE(s.has_value());
    if (!c.want.empty()) {
      // The message is compared in full. A case without a text, like the relay that hangs up, only
      // has to fail with something other than a cancellation.
      EXPECT_EQ(s.error().Message(), c.want);
    }
    EXPECT_FALSE(s.error().Is(common::kCanceled));
    relay->Stop();
  }
  // Cancelling the context while the relay stays silent: the context's error, at once.
  devplatform::RelayOptions silent;
  silent.handshake = H::kSilent;
  StartRelay(silent);
  // Long enough that the handshake timeout cannot be what ends the dial: an error within a second
  // must come from the cancellation at 100 ms.
  cli.Timeouts.handshake = 30s;
  const auto t0 = Clock::now();
  auto s = Await(io, [&]() -> asio::awaitable<common::Result<std::shared_ptr<AgentRelaySession>>> {
    auto cancel = [&]() -> asio::awaitable<void> {
      co_await Sleep(100ms);
      // This is the fixture's own context and it stays cancelled, so a step that needs a live one
      // belongs before this point.
      ctx->Cancel();
    };
    auto both = co_await (Dial(MakeConfig()) && cancel());
    co_return both;
  }());
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(common::kCanceled)) << s.error();
  EXPECT_LT(Clock::now() - t0, 1s);
  // A key that is no PEM public key fails before any network activity: with a relay URL nobody
  // listens on, the error is still the key's.
  auto conf = MakeConfig();
  conf.PlatformJwtPublicKey = "not a key";
  conf.RelayUrl = boost::urls::url("ws://127.0.0.1:1/");
  auto bad = Await(io, Dial(conf));
  ASSERT_FALSE(bad.has_value());
  // Failures from the network name the dial, as in "dial tcp", so the absence of that word shows
  // that the key was rejected first.
  EXPECT_EQ(bad.error().Message().find("dial"), std::string::npos) << bad.error();
}

}  // namespace
