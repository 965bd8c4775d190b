#include "relay_session/base_session.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "proxy.pb.h"
#include "relay.pb.h"
#include "relay_protocol/decoder.hpp"
#include "relay_protocol/encoder.hpp"
#include "relay_session/test_support.hpp"
#include "yamux/test_peer.hpp"

namespace relay_session {
namespace {

using namespace std::chrono_literals;
using common::Clock;
using common::testing::Await;
using common::testing::Sleep;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

agent_config::SessionTimeouts Short() {
  agent_config::SessionTimeouts t;
  t.first_frame = 100ms;
  t.close_exchange = 300ms;
  t.close_ack_write = 300ms;
  t.drain_grace = 200ms;
  return t;
}

// The agent's base session over a yamux pair; the test plays the relay on `mux.client`.
struct SessionRig {
  asio::io_context io;
  testing::YamuxPair mux;
  std::shared_ptr<common::MemoryLogSink> logs = std::make_shared<common::MemoryLogSink>();
  std::vector<ConnectionReference> handled;  // references the handler gave out
  std::shared_ptr<BaseSession> session;

  explicit SessionRig(agent_config::SessionTimeouts t = Short(), testing::HookedStream::Hook hook = {})
      : mux(io, {}, std::move(hook)) {
    HandlerFunc handler = [this](common::ByteStreamPtr stream, const google::protobuf::Message& first,
                                 const common::Logger&) -> std::optional<ConnectionReference> {
      if (first.GetDescriptor() != relay_protocol::ConnectRequest::descriptor()) return std::nullopt;
      auto ref = ConnectionReference::Make(io.get_executor(), 10, kConnectionTypeRelay);
      handled.push_back(ref);
      streams.push_back(std::move(stream));
      return ref;
    };
    session = BaseSession::NewBaseSession(mux.server, handler, common::Logger(logs, common::LogLevel::kDebug), t);
    session->startBackgroundTasks();
  }
  std::vector<common::ByteStreamPtr> streams;

  // Opens a stream as the relay and writes one frame on it.
  asio::awaitable<yamux::StreamPtr> Send(const google::protobuf::Message& m) {
    auto s = *co_await mux.client->OpenStream();
    auto enc = relay_protocol::NewEncoder(*s);
    EXPECT_FALSE(co_await enc.Encode(m));
    co_return s;
  }
};

relay_protocol::CloseSession CloseMsg(std::string reason, std::optional<Clock::duration> drain) {
  relay_protocol::CloseSession m;
  m.set_reason(std::move(reason));
  if (drain) {
    const auto [s, n] = DurationToProto(*drain);
    m.mutable_draindeadline()->set_seconds(s);
    m.mutable_draindeadline()->set_nanos(n);
  }
  return m;
}

TEST(BaseSession, DrainDeadlineWireForm) {
  const struct {
    Clock::duration d;
    std::int64_t s;
    std::int32_t n;
  } cases[] = {{0s, 0, 0}, {1500ms, 1, 500000000}, {-1500ms, -1, -500000000}, {30s, 30, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(DurationToProto(c.d), std::make_pair(c.s, c.n));
    EXPECT_EQ(DurationFromProto(c.s, c.n), c.d);
  }
  // A peer's absurd value stays usable as a timer duration.
  EXPECT_LT(DurationFromProto(std::numeric_limits<std::int64_t>::max(), 0), std::chrono::hours(24 * 365 * 101));
}

TEST(BaseSession, FirstFrameDispatch) {
  SessionRig rig;
  Await(rig.io, [&]() -> asio::awaitable<void> {
    // A message the handler does not take: logged as unhandled, stream closed.
    auto proxy = co_await rig.Send(relay_protocol::ProxyConnect());
    char buf[8];
    auto r = co_await proxy->Read(asio::buffer(buf));
    EXPECT_TRUE(r.err.Is(common::kEOF)) << r.err;
    EXPECT_TRUE(rig.logs->Has("Unhandled connection type for message ProxyConnect"));
    // A silent stream: reset after the first-frame time-out with "Error decoding message".
    auto silent = *co_await rig.mux.client->OpenStream();
    const auto t0 = Clock::now();
    r = co_await silent->Read(asio::buffer(buf));
    EXPECT_TRUE(r.err.Is(yamux::kConnectionReset)) << r.err;
    EXPECT_GE(Clock::now() - t0, 90ms);
    EXPECT_TRUE(rig.logs->Has("Error decoding message"));
    // A ConnectRequest goes to the handler and is registered.
    co_await rig.Send(relay_protocol::ConnectRequest());
    co_await Sleep(20ms);
    EXPECT_EQ(rig.handled.size(), 1u);
    EXPECT_EQ(rig.session->NumConnections(), 1u);
    // Done connections leave the registry.
    rig.handled[0].DoneChan->Set();
    co_await Sleep(20ms);
    EXPECT_EQ(rig.session->NumConnections(), 0u);
  }());
}

// The agent's session over a pipe whose other end a raw yamux peer drives frame by frame.
struct RawRig {
  explicit RawRig(agent_config::SessionTimeouts t) {
    auto [a, b] = common::MakePipe(io.get_executor());
    yamux::Config config;
    config.enable_keepalive = false;
    server = *yamux::Session::Server(io.get_executor(), a, config);
    peer.emplace(io, b);
    HandlerFunc handler = [](const common::ByteStreamPtr&, const google::protobuf::Message&,
                             const common::Logger&) -> std::optional<ConnectionReference> { return std::nullopt; };
    session = BaseSession::NewBaseSession(server, handler, common::Logger(logs, common::LogLevel::kDebug), t);
    session->startBackgroundTasks();
  }
  ~RawRig() { server->Close(); }
  // Every frame sent so far has been taken in: the answer to a ping comes after them.
  asio::awaitable<void> Barrier(std::uint32_t n) {
    co_await peer->Send(yamux::FrameType::kPing, yamux::kFlagSYN, 0, n);
    co_await peer->WaitFor([n](const yamux::testing::Frame& f) {
      return f.h.type == static_cast<std::uint8_t>(yamux::FrameType::kPing) && (f.h.flags & yamux::kFlagACK) &&
             f.h.length == n;
    });
    co_await Sleep(50ms);  // the accept loop's turn
  }
  std::size_t Resets() {
    for (; scanned < peer->frames.size(); ++scanned) resets += (peer->frames[scanned].h.flags & yamux::kFlagRST) != 0;
    return resets;
  }
  // Waits until at least `n` resets have come (false when the connection ends first or in 10 s).
  asio::awaitable<bool> WaitForResets(std::size_t n) {
    const auto give_up = Clock::now() + 10s;
    while (Resets() < n) {
      if (Clock::now() > give_up) co_return false;
      co_await Sleep(1ms);
    }
    co_return true;
  }
  std::size_t scanned = 0, resets = 0;
  asio::io_context io;
  yamux::SessionPtr server;
  std::optional<yamux::testing::RawPeer> peer;
  std::shared_ptr<common::MemoryLogSink> logs = std::make_shared<common::MemoryLogSink>();
  std::shared_ptr<BaseSession> session;
};

TEST(BaseSession, StreamsAwaitingTheirFirstFrameAreBounded) {
  auto t = Short();
  t.first_frame = 60s;  // none of them times out during the test
  RawRig rig(t);
  // (Fewer under wine, whose timers and sockets make each round trip slow.)
  const std::uint32_t opened = common::testing::RunningUnderWine() ? 10000 : 100000;
  const std::size_t bound = t.max_pending_first_frames;
  Await(
      rig.io,
      [&]() -> asio::awaitable<void> {
        std::string syns;
        for (std::uint32_t i = 0; i < opened; ++i) {
          const auto h = yamux::EncodeHeader(yamux::FrameType::kWindowUpdate, yamux::kFlagSYN, 2 * i + 1, 0);
          syns.append(reinterpret_cast<const char*>(h.data()), h.size());
          if (syns.size() >= 256 * yamux::kHeaderSize || i + 1 == opened) {  // as a relay opens them: a few at a time
            if (const common::Error sent = co_await rig.peer->SendRaw(std::move(syns))) {
              ADD_FAILURE() << "after " << i << " streams: " << sent;
              co_return;
            }
            syns.clear();
            // As a relay reads the answers while it opens more: the resets so far have come.
            const std::size_t sent = i + 1;
            CO_ASSERT_TRUE(co_await rig.WaitForResets(sent > bound ? sent - bound : 0));
          }
        }
        co_await rig.Barrier(1);
        EXPECT_LE(rig.server->NumStreams(), bound);
        EXPECT_GE(rig.Resets(), opened - bound);
        EXPECT_TRUE(
            rig.logs->Has(fmt::format("Resetting new streams: {} are still waiting for their first message", bound)));
        EXPECT_FALSE(rig.session->IsClosed());
      }(),
      60s);
}

TEST(BaseSession, AStreamWhoseFirstFrameFailsIsResetAndHoldsNothing) {
  auto t = Short();
  t.max_pending_first_frames = 4;  // a slot a failed stream kept would soon show
  RawRig rig(t);
  const std::uint32_t streams = 2000;
  const std::string bad_frame(10, '\xff');  // a length that never ends
  const std::string rest(yamux::kInitialStreamWindow - bad_frame.size(), 'x');
  Await(
      rig.io,
      [&]() -> asio::awaitable<void> {
        for (std::uint32_t i = 0; i < streams; ++i) {
          const std::uint32_t id = 2 * i + 1;
          CO_ASSERT_TRUE(!co_await rig.peer->Send(yamux::FrameType::kData, yamux::kFlagSYN, id,
                                                  static_cast<std::uint32_t>(bad_frame.size()), bad_frame));
          // The whole window's worth after it, which a stream only closed would keep.
          CO_ASSERT_TRUE(
              !co_await rig.peer->Send(yamux::FrameType::kData, 0, id, static_cast<std::uint32_t>(rest.size()), rest));
          if (i % 100 == 99) {
            co_await rig.Barrier(i);
            EXPECT_EQ(rig.server->NumStreams(), 0u) << "after " << i + 1 << " streams";
          }
        }
        co_await rig.Barrier(streams);
        EXPECT_EQ(rig.server->NumStreams(), 0u);
        EXPECT_EQ(rig.Resets(), streams);
        EXPECT_FALSE(rig.session->IsClosed());
        // The failed streams gave their slots back: a good first frame is still read.
        std::string good;
        relay_protocol::AppendFrame(good, relay_protocol::ConnectRequest());
        CO_ASSERT_TRUE(!co_await rig.peer->Send(yamux::FrameType::kData, yamux::kFlagSYN, 2 * streams + 1,
                                                static_cast<std::uint32_t>(good.size()), good));
        co_await rig.Barrier(streams + 1);
        EXPECT_TRUE(rig.logs->Has("Unhandled connection type for message ConnectRequest"));
      }(),
      120s);
}

TEST(BaseSession, ABurstOfStreamsIsRegisteredWhole) {
  SessionRig rig;
  Await(rig.io, [&]() -> asio::awaitable<void> {
    // More first frames than the registration queue holds, decoded before the management task runs.
    std::string wire;
    relay_protocol::AppendFrame(wire, relay_protocol::ConnectRequest());
    std::vector<yamux::StreamPtr> streams;
    for (int i = 0; i < 30; ++i) {
      auto s = *co_await rig.mux.client->OpenStream();
      co_await s->Write(asio::buffer(wire));
      streams.push_back(s);
    }
    co_await Sleep(50ms);
    EXPECT_EQ(rig.handled.size(), 30u);
    EXPECT_EQ(rig.session->NumConnections(), 30u) << "every connection is registered, so the drain waits for it";
  }());
}

TEST(BaseSession, RelayInitiatedCloseDrains) {
  SessionRig rig;
  Await(rig.io, [&]() -> asio::awaitable<void> {
    co_await rig.Send(relay_protocol::ConnectRequest());
    co_await Sleep(20ms);
    CO_ASSERT_TRUE(rig.handled.size() == 1u);
    auto conn = rig.handled[0];
    // The relay asks to close with 300 ms to drain and a percent sign in its reason.
    auto closer = co_await rig.Send(CloseMsg("maintenance 100% done", 300ms));
    auto dec = relay_protocol::NewDecoder(*closer);
    EXPECT_FALSE(co_await dec.Decode());
    EXPECT_EQ(dec.Message->GetDescriptor()->name(), "CloseSessionAck");
    EXPECT_TRUE(rig.session->IsClosed()) << "the ack comes only once the session is closed";
    const auto info = rig.session->CloseInfo();
    EXPECT_EQ(info.first, 300ms);
    EXPECT_EQ(info.second.Message(), "remote session closed: maintenance 100% done");
    EXPECT_TRUE(IsRemoteClose(info.second));
    // The connection was offered the drain time; the agent opened no close stream of its own, and
    // the relay may open no more streams.
    auto offered = conn.CloseChan->TryTake();
    CO_ASSERT_TRUE(offered.has_value());
    EXPECT_EQ(*offered, 300ms);
    auto none = co_await (rig.mux.client->AcceptStream() || Sleep(100ms));
    EXPECT_EQ(none.index(), 1u) << "no CloseSession back to a relay that closed";
    auto refused = co_await rig.mux.client->OpenStream();
    EXPECT_FALSE(refused.has_value());
    // Drained once the connection finishes, before the deadline.
    EXPECT_FALSE(rig.session->IsDrained());
    conn.DoneChan->Set();
    co_await (rig.session->DrainedChan().Wait() || Sleep(1s));
    EXPECT_TRUE(rig.session->IsDrained());
  }());
}

TEST(BaseSession, DrainEndsAtDeadlinePlusGrace) {
  SessionRig rig;
  Await(rig.io, [&]() -> asio::awaitable<void> {
    co_await rig.Send(relay_protocol::ConnectRequest());
    co_await Sleep(20ms);
    const auto t0 = Clock::now();
    co_await rig.Send(CloseMsg("bye", 300ms));  // the connection never finishes
    co_await rig.session->DrainedChan().Wait();
    const auto took = Clock::now() - t0;
    EXPECT_GE(took, 480ms);
    EXPECT_LT(took, 900ms);
    EXPECT_TRUE(rig.logs->Has("Session deadline exceeded with outstanding connections"));
  }());
  // The watcher of the never-finished connection does not outlive the drain.
  std::weak_ptr<BaseSession> weak = rig.session;
  rig.session.reset();
  rig.handled[0].DoneChan->Set();
  common::testing::RunUntil(
      rig.io, [&] { return weak.expired(); }, 1s);
  EXPECT_TRUE(weak.expired());
}

TEST(BaseSession, AgentCloseSendsCloseSession) {
  for (const bool relay_answers : {true, false}) {
    SCOPED_TRACE(relay_answers ? "relay answers" : "relay never answers");
    SessionRig rig;
    Await(rig.io, [&]() -> asio::awaitable<void> {
      auto relay = [&]() -> asio::awaitable<void> {
        auto s = *co_await rig.mux.client->AcceptStream();
        auto dec = relay_protocol::NewDecoder(*s);
        EXPECT_FALSE(co_await dec.Decode());
        relay_protocol::CloseSession got;
        got.CopyFrom(*dec.Message);
        EXPECT_EQ(got.reason(), "session closed: agent_shutting_down");
        EXPECT_TRUE(got.has_draindeadline());
        EXPECT_EQ(got.draindeadline().seconds(), 0);
        EXPECT_EQ(got.draindeadline().nanos(), 0);
        if (relay_answers) {
          auto enc = relay_protocol::NewEncoder(*s);
          co_await enc.Encode(relay_protocol::CloseSessionAck());
        }
      };
      const auto t0 = Clock::now();
      auto closing = [&]() -> asio::awaitable<common::Error> { co_return co_await rig.session->Close(); };
      auto both = co_await (closing() && relay());
      EXPECT_EQ(both.Message(), "session closed: agent_shutting_down");
      co_await rig.session->DrainedChan().Wait();
      // Zero drain time: drained right after the exchange, and never later than the grace.
      EXPECT_LT(Clock::now() - t0, relay_answers ? 150ms : 260ms);
      // A later close returns at once with the first reason.
      auto again = co_await rig.session->CloseWithErr(5s, ErrClosed("other"));
      EXPECT_EQ(again.Message(), "session closed: agent_shutting_down");
    }());
  }
}

TEST(BaseSession, MultiplexerFailureClosesAndRegistrationsAfterTheCloseEndAtOnce) {
  SessionRig rig;
  Await(rig.io, [&]() -> asio::awaitable<void> {
    rig.mux.client->Close();
    co_await rig.session->DrainedChan().Wait();
    const auto info = rig.session->CloseInfo();
    EXPECT_EQ(info.first, 0s);
    EXPECT_TRUE(info.second.Is(kErrYamuxSessionClosed)) << info.second;
    EXPECT_FALSE(IsRemoteClose(info.second));
    auto late = ConnectionReference::Make(rig.io.get_executor(), 10, kConnectionTypeRelay);
    rig.session->AddConnection(late);
    auto offered = late.CloseChan->TryTake();
    CO_ASSERT_TRUE(offered.has_value());
    EXPECT_EQ(*offered, 0s);
    EXPECT_EQ(rig.session->NumConnections(), 0u);
  }());
}

// The agent closes while a burst of registrations fills the queue: the close exchange is still
// waited for (the session drains once the relay has acknowledged, not when the connections end).
TEST(BaseSession, AgentCloseUnderABurstWaitsForTheExchange) {
  auto t = Short();
  t.close_exchange = 5s;
  t.drain_grace = 5s;  // the exchange, not the grace, must end the drain
  SessionRig rig(t);
  Await(rig.io, [&]() -> asio::awaitable<void> {
    co_await Sleep(10ms);
    // More registrations than the queue holds, then the close, before the management task runs;
    // each connection ends as soon as it is told to.
    for (int i = 0; i < 30; ++i) {
      auto ref = ConnectionReference::Make(rig.io.get_executor(), 10, kConnectionTypeRelay);
      asio::co_spawn(
          rig.io,
          [ref]() -> asio::awaitable<void> {
            co_await ref.CloseChan->WaitReady();
            ref.DoneChan->Set();
          },
          asio::detached);
      rig.session->AddConnection(ref);
    }
    const auto closed_at = Clock::now();
    asio::co_spawn(rig.io, rig.session->Close(), asio::detached);
    // The relay answers the exchange after 120 ms.
    auto s = *co_await rig.mux.client->AcceptStream();
    auto dec = relay_protocol::NewDecoder(*s);
    EXPECT_FALSE(co_await dec.Decode());
    co_await Sleep(120ms);
    EXPECT_FALSE(rig.session->IsDrained()) << "drained before the relay acknowledged";
    auto enc = relay_protocol::NewEncoder(*s);
    co_await enc.Encode(relay_protocol::CloseSessionAck());
    co_await (rig.session->DrainedChan().Wait() || Sleep(1s));
    EXPECT_TRUE(rig.session->IsDrained());
    EXPECT_GE(Clock::now() - closed_at, 120ms);
  }());
}

// A stream whose first frame arrives once the session is closing is refused with a reset: never
// handed over, started and then cut.
TEST(BaseSession, ConnectionsArrivingWhileClosingAreReset) {
  auto t = Short();
  t.first_frame = 5s;
  SessionRig rig(t);
  Await(rig.io, [&]() -> asio::awaitable<void> {
    co_await rig.Send(relay_protocol::ConnectRequest());  // a live connection: the session drains
    auto early = *co_await rig.mux.client->OpenStream();  // opened before the close, sent nothing yet
    co_await Sleep(10ms);
    CO_ASSERT_TRUE(rig.handled.size() == 1u);
    auto closer = co_await rig.Send(CloseMsg("bye", 500ms));
    auto dec = relay_protocol::NewDecoder(*closer);
    EXPECT_FALSE(co_await dec.Decode());
    CO_ASSERT_TRUE(rig.session->IsClosed());
    auto enc = relay_protocol::NewEncoder(*early);
    co_await enc.Encode(relay_protocol::ConnectRequest());
    char buf[8];
    auto r = co_await early->Read(asio::buffer(buf));
    EXPECT_TRUE(r.err && !r.err.Is(common::kEOF)) << r.err;
    EXPECT_EQ(rig.handled.size(), 1u) << "handed over while closing";
    EXPECT_FALSE(rig.session->IsDrained());
  }());
}

TEST(BaseSession, CloseConnectionsByType) {
  SessionRig rig;
  Await(rig.io, [&]() -> asio::awaitable<void> {
    co_await rig.Send(relay_protocol::ConnectRequest());
    co_await Sleep(20ms);
    rig.session->CloseConnectionsWith(kConnectionTypeSession);
    co_await Sleep(10ms);
    EXPECT_FALSE(rig.handled[0].CloseChan->TryTake().has_value());
    rig.session->CloseConnectionsWith(kConnectionTypeRelay);
    co_await Sleep(10ms);
    auto offered = rig.handled[0].CloseChan->TryTake();
    CO_ASSERT_TRUE(offered.has_value());
    EXPECT_EQ(*offered, 0s);
  }());
}

// The multiplexer's connection fails (or the agent closes the session) at the n-th read or write,
// for every n until the whole exchange runs untouched: the session always closes and drains in
// time, and never waits for anything that will not come.
TEST(BaseSession, FailureOrCloseAtEveryStep) {
  for (const bool close_instead : {false, true}) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE(fmt::format("{} at step {}", close_instead ? "agent close" : "failure", n));
      bool injected = false;
      std::weak_ptr<BaseSession> session;  // must not outlive the rig's io_context
      asio::io_context* io_ptr = nullptr;
      auto hook = [&](int k) -> common::Error {
        if (k != n) return {};
        injected = true;
        if (!close_instead) return common::Error::New("injected connection failure");
        if (auto s = session.lock()) asio::co_spawn(*io_ptr, s->Close(), asio::detached);
        return {};
      };
      SessionRig rig(Short(), hook);
      io_ptr = &rig.io;
      session = rig.session;
      Await(
          rig.io,
          [&]() -> asio::awaitable<void> {
            auto relay = [&]() -> asio::awaitable<void> {
              auto conn = co_await rig.mux.client->OpenStream();
              if (!conn) co_return;
              auto enc = relay_protocol::NewEncoder(**conn);
              if (co_await enc.Encode(relay_protocol::ConnectRequest())) co_return;
              co_await Sleep(10ms);
              if (!rig.handled.empty()) rig.handled[0].DoneChan->Set();
              auto closer = co_await rig.mux.client->OpenStream();
              if (!closer) co_return;
              auto enc2 = relay_protocol::NewEncoder(**closer);
              if (co_await enc2.Encode(CloseMsg("bye", 50ms))) co_return;
              auto dec = relay_protocol::NewDecoder(**closer);
              co_await dec.Decode();
            };
            // The relay side also answers an agent's CloseSession, if one comes.
            auto answer = [&]() -> asio::awaitable<void> {
              auto s = co_await rig.mux.client->AcceptStream();
              if (s) {
                auto dec = relay_protocol::NewDecoder(**s);
                if (!co_await dec.Decode()) {
                  auto enc = relay_protocol::NewEncoder(**s);
                  co_await enc.Encode(relay_protocol::CloseSessionAck());
                }
              }
              co_await Sleep(10s);  // never the first to finish
            };
            co_await ((relay() && rig.session->DrainedChan().Wait()) || answer() || Sleep(2s));
            EXPECT_TRUE(rig.session->IsDrained()) << "the session must drain in time";
            EXPECT_TRUE(rig.session->IsClosed());
            if (!injected) {
              EXPECT_EQ(rig.session->CloseInfo().second.Message(), "remote session closed: bye");
            }
          }(),
          5s);
      if (!injected) break;
      ASSERT_LT(n, 500) << "the exchange never ran untouched";
    }
  }
}

}  // namespace
}  // namespace relay_session
