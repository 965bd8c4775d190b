#include "relay_session/relayer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "relay_session/buffer_pool.hpp"
#include "relay_session/test_support.hpp"

namespace relay_session {
namespace {

using namespace std::chrono_literals;
using common::Clock;
using common::testing::Await;
using common::testing::Sleep;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Reads until the stream ends; gives the bytes and the error that ended it.
asio::awaitable<std::pair<std::string, common::Error>> Drain(common::ByteStream& s) {
  std::string got;
  char buf[4096];
  for (;;) {
    auto r = co_await s.Read(asio::buffer(buf));
    got.append(buf, r.n);
    if (r.err) co_return std::pair<std::string, common::Error>(got, r.err);
  }
}

// left: the agent's end of a "relay" TCP pair; right: the agent's end of a "target" TCP pair. The
// test plays both peers.
struct Rig {
  asio::io_context io;
  std::shared_ptr<common::TcpStream> left, relay_peer, right, target_peer;
  std::shared_ptr<Relayer> relayer;
  Rig() {
    std::tie(left, relay_peer) = testing::TcpPair(io);
    std::tie(right, target_peer) = testing::TcpPair(io);
    relayer = Relayer::NewRelayer(io.get_executor(), left, right);
    relayer->startCopyRightToLeft();
    relayer->startCopyLeftToRight();
  }
};

// Whether a reset shows at the far end of a connection ended with one (not under wine: see
// kWineLosesLateResets). Where it does not, the checks of what the far end sees are left out.
bool ResetsVisible() {
  return !common::testing::RunningUnderWine();
}

TEST(Relayer, EndsAndFailuresAsTheFarEndsSeeThem) {
  enum class Seen { kEOF, kReset };
  const struct Case {
    const char* name;
    bool relay_side_acts;  // else the target side acts
    bool abort;            // a reset instead of a clean close
    std::int64_t want_out, want_back;
    Seen other_end_sees;
  } cases[] = {
      {"target sends 100 bytes and closes", false, false, 10, 100, Seen::kEOF},
      {"relay closes first", true, false, 10, 100, Seen::kEOF},
      {"target resets", false, true, 10, 100, Seen::kReset},
      {"relay resets", true, true, 10, 100, Seen::kReset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.abort && !ResetsVisible()) continue;  // the relay would see the reset as a clean end
    Rig rig;
    Await(rig.io, [&]() -> asio::awaitable<void> {
      co_await rig.relay_peer->Write(asio::buffer(std::string(10, 'o')));
      co_await rig.target_peer->Write(asio::buffer(std::string(100, 'b')));
      char buf[100];
      co_await common::ReadFull(*rig.target_peer, asio::buffer(buf, 10));
      co_await common::ReadFull(*rig.relay_peer, asio::buffer(buf, 100));
      common::TcpStream& actor = c.relay_side_acts ? *rig.relay_peer : *rig.target_peer;
      common::TcpStream& other = c.relay_side_acts ? *rig.target_peer : *rig.relay_peer;
      c.abort ? actor.Abort() : actor.Close();
      const auto drained = co_await Drain(other);
      EXPECT_EQ(drained.first, "");
      if (c.other_end_sees == Seen::kEOF) {
        EXPECT_TRUE(drained.second.Is(common::kEOF)) << drained.second;
      } else {
        EXPECT_FALSE(drained.second.Is(common::kEOF)) << "a cut transfer must not look finished";
      }
      co_await rig.relayer->ClosedChan().Wait();
      const auto counts = co_await rig.relayer->Wait();
      EXPECT_EQ(counts.first, c.want_out);
      EXPECT_EQ(counts.second, c.want_back);
      EXPECT_EQ(rig.relayer->Aborted(), c.abort);
    }());
  }
}

// Ended from outside while both directions still run, the relay resets both sides: a transfer cut
// by the agent must not end like a finished one.
TEST(Relayer, CloseFromOutsideEndsBusyCopiesOnceAndResetsBothSides) {
  Rig rig;
  Await(rig.io, [&]() -> asio::awaitable<void> {
    // Both directions busy: the peers write more than every buffer on the way holds and never read,
    // so both copies block in writes.
    const std::string big(64 << 20, 'x');
    common::Error relay_write, target_write;
    auto flood = [&](common::TcpStream& s, common::Error& err) -> asio::awaitable<void> {
      err = (co_await s.Write(asio::buffer(big))).err;
    };
    auto close_later = [&]() -> asio::awaitable<void> {
      co_await Sleep(50ms);
      co_await rig.relayer->Close();
      EXPECT_TRUE(rig.relayer->ClosedChan().IsSet());
      co_await rig.relayer->Close();  // a second call returns without doing anything again
    };
    co_await (close_later() &&
              ((flood(*rig.relay_peer, relay_write) && flood(*rig.target_peer, target_write)) || Sleep(5s)));
    const auto counts = co_await rig.relayer->Wait();
    EXPECT_GT(counts.first, 0);
    EXPECT_GT(counts.second, 0);
    EXPECT_TRUE(rig.relayer->Aborted());
    EXPECT_TRUE(relay_write) << "the relay's side was reset";
    EXPECT_TRUE(target_write) << "the target's side was reset";
  }());
}

// The reproduction: a download cut by the connection's own deadline reached the relay as a clean end
// of stream after part of the bytes.
TEST(Relayer, OurDeadlineCutsADownloadWithAReset) {
  Rig rig;
  Await(rig.io, [&]() -> asio::awaitable<void> {
    rig.left->SetDeadline(Clock::now() + 100ms);
    rig.right->SetDeadline(Clock::now() + 100ms);
    auto send = [&]() -> asio::awaitable<void> {
      const std::string chunk(1 << 20, 'd');
      for (int i = 0; i < 64; ++i) {
        if ((co_await rig.target_peer->Write(asio::buffer(chunk))).err) co_return;
      }
    };
    auto receive = [&]() -> asio::awaitable<void> {
      auto drained = co_await Drain(*rig.relay_peer);
      EXPECT_LT(drained.first.size(), std::size_t{64} << 20);
      if (ResetsVisible()) {
        EXPECT_FALSE(drained.second.Is(common::kEOF)) << "a cut download must not end cleanly";
      }
    };
    co_await (send() && receive());
    EXPECT_TRUE(rig.relayer->Aborted());
  }());
}

TEST(Relayer, CloseWhoseCallerGivesUpStillCloses) {
  Rig rig;
  Await(rig.io, [&]() -> asio::awaitable<void> {
    // The closing call loses a race at once; the closing it began must still finish.
    co_await (rig.relayer->Close() || []() -> asio::awaitable<void> { co_return; }());
    co_await (rig.relayer->ClosedChan().Wait() || Sleep(2s));
    EXPECT_TRUE(rig.relayer->ClosedChan().IsSet());
  }());
}

TEST(Relayer, CloseDoesNotWaitForAPeerThatNeverFinishes) {
  // The left side is a multiplexed stream whose peer never answers our FIN.
  asio::io_context io;
  testing::YamuxPair mux(io);
  auto [right, target_peer] = testing::TcpPair(io);
  Await(io, [&]() -> asio::awaitable<void> {
    auto streams = co_await testing::StreamPair(mux);
    auto relayer = Relayer::NewRelayer(io.get_executor(), streams.first, right);
    relayer->startCopyRightToLeft();
    relayer->startCopyLeftToRight();
    co_await Sleep(20ms);
    EXPECT_EQ(BufferPool::ForThisThread().Lent(), 0u) << "an idle relay borrows no buffer";
    const auto t0 = Clock::now();
    co_await relayer->Close();
    EXPECT_LT(Clock::now() - t0, 1s);
    // Cut from outside with both directions open: the stream's peer and the target were reset.
    char buf[8];
    auto r = co_await streams.second->Read(asio::buffer(buf));
    EXPECT_TRUE(r.err && !r.err.Is(common::kEOF)) << r.err;
    r = co_await target_peer->Read(asio::buffer(buf));
    EXPECT_TRUE(r.err && (!r.err.Is(common::kEOF) || !ResetsVisible())) << r.err;
  }());
}

TEST(Relayer, OutsideCloseAfterTheSessionFailedStillResetsTheTarget) {
  if (common::testing::RunningUnderWine()) GTEST_SKIP() << common::testing::kWineLosesLateResets;
  // The session fails while no copy waits on its stream (one is stuck writing to a target that does
  // not read, the other waits for the target): the close that follows must not look clean.
  asio::io_context io;
  testing::YamuxPair mux(io);
  auto [right, target_peer] = testing::TcpPair(io);
  Await(io, [&]() -> asio::awaitable<void> {
    auto streams = co_await testing::StreamPair(mux);
    auto relayer = Relayer::NewRelayer(io.get_executor(), streams.first, right);
    relayer->startCopyRightToLeft();
    relayer->startCopyLeftToRight();
    const std::string big(4 << 20, 'x');
    co_await (streams.second->Write(asio::buffer(big)) || Sleep(200ms));
    mux.server->Close();
    co_await relayer->Close();
    EXPECT_TRUE(relayer->Aborted());
    const auto drained = co_await Drain(*target_peer);
    EXPECT_FALSE(drained.second.Is(common::kEOF)) << "the target must see a reset";
  }());
}

TEST(Relayer, SessionLossMidTransferResetsTheTarget) {
  asio::io_context io;
  testing::YamuxPair mux(io);
  auto [right, target_peer] = testing::TcpPair(io);
  Await(io, [&]() -> asio::awaitable<void> {
    auto streams = co_await testing::StreamPair(mux);
    auto relayer = Relayer::NewRelayer(io.get_executor(), streams.first, right);
    relayer->startCopyRightToLeft();
    relayer->startCopyLeftToRight();
    co_await streams.second->Write(asio::buffer("partial", 7));
    char buf[7];
    co_await common::ReadFull(*target_peer, asio::buffer(buf));
    mux.server->Close();  // the relay session drops
    const auto drained = co_await Drain(*target_peer);
    EXPECT_FALSE(drained.second.Is(common::kEOF)) << "the target must see a reset, not a finished transfer";
    co_await relayer->ClosedChan().Wait();
    EXPECT_TRUE(relayer->Aborted());
  }());
}

}  // namespace
}  // namespace relay_session

namespace relay_session {
namespace {

// Every operation of one side fails (or, instead, the relay is closed from outside) at the n-th step,
// for every n until the transfer completes untouched: the relay always ends, promptly, with sane
// counts, and a side that failed never leaves the far end believing the transfer finished cleanly.
TEST(Relayer, FailureOrCloseAtEveryStep) {
  constexpr std::size_t kBytes = 20 * 1024;
  // The left side as a TCP connection, and as a multiplexed stream (whose bytes are lent in place).
  for (const bool multiplexed : {false, true})
    for (const bool close_instead : {false, true}) {
      for (const bool hook_left : {true, false}) {
        for (int n = 1;; ++n) {
          SCOPED_TRACE(fmt::format("{} at step {} of the {} side{}", close_instead ? "close" : "failure", n,
                                   hook_left ? "left" : "right", multiplexed ? " (multiplexed)" : ""));
          asio::io_context io;
          std::optional<testing::YamuxPair> sessions;
          common::ByteStreamPtr left, relay_peer;
          if (multiplexed) {
            sessions.emplace(io);
            auto [agent_side, relay_side] = Await(io, testing::StreamPair(*sessions));
            left = agent_side;
            relay_peer = relay_side;
          } else {
            std::tie(left, relay_peer) = testing::TcpPair(io);
          }
          auto [right, target_peer] = testing::TcpPair(io);
          std::shared_ptr<Relayer> relayer;
          bool injected = false;
          auto hook = [&](int k) -> common::Error {
            if (k != n) return {};
            injected = true;
            if (!close_instead) return common::Error::New("injected failure");
            asio::co_spawn(io, relayer->Close(), asio::detached);
            return {};
          };
          common::ByteStreamPtr l = left, r = right;
          if (hook_left) {
            l = std::make_shared<testing::HookedStream>(left, hook);
          } else {
            r = std::make_shared<testing::HookedStream>(right, hook);
          }
          relayer = Relayer::NewRelayer(io.get_executor(), l, r);
          relayer->startCopyRightToLeft();
          relayer->startCopyLeftToRight();
          // Each peer sends kBytes and reads until it has kBytes or its stream ends; the relay's peer
          // then closes.
          common::Error relay_end, target_end;
          std::size_t relay_got = 0, target_got = 0;
          auto peer = [&](common::ByteStream& s, std::size_t& got, common::Error& end,
                          bool close_after) -> asio::awaitable<void> {
            // A reset can show in the write and then leave the read a plain end: the write counts.
            if (auto w = co_await s.Write(asio::buffer(std::string(kBytes, 'p'))); w.err) {
              end = w.err;
              co_return;
            }
            char buf[4096];
            for (;;) {
              auto rd = co_await s.Read(asio::buffer(buf));
              got += rd.n;
              if (rd.err) {
                end = rd.err;
                co_return;
              }
              if (close_after && got >= kBytes) {
                s.Close();
                co_return;
              }
            }
          };
          Await(
              io,
              [&]() -> asio::awaitable<void> {
                co_await (peer(*relay_peer, relay_got, relay_end, true) &&
                          peer(*target_peer, target_got, target_end, false) && relayer->ClosedChan().Wait());
              }(),
              5s);
          const auto counts = Await(io, relayer->Wait());
          EXPECT_LE(counts.first, static_cast<std::int64_t>(kBytes));
          EXPECT_LE(counts.second, static_cast<std::int64_t>(kBytes));
          EXPECT_LE(target_got, static_cast<std::size_t>(counts.first));
          if (relayer->Aborted()) {
            // The side the failure did not touch was reset, not finished; after a close from outside,
            // neither side was.
            // (A multiplexed stream's reset shows everywhere, a TCP one not under wine.)
            const bool relay_resets_visible = multiplexed || ResetsVisible();
            const common::Error& untouched = hook_left ? target_end : relay_end;
            if (untouched && (hook_left ? ResetsVisible() : relay_resets_visible)) {
              EXPECT_FALSE(untouched.Is(common::kEOF)) << untouched;
            }
            const common::Error& touched = hook_left ? relay_end : target_end;
            if (close_instead && touched && (hook_left ? relay_resets_visible : ResetsVisible())) {
              EXPECT_FALSE(touched.Is(common::kEOF)) << touched;
            }
          }
          if (!injected) {
            EXPECT_FALSE(relayer->Aborted());
            EXPECT_EQ(counts.first, static_cast<std::int64_t>(kBytes));
            EXPECT_EQ(counts.second, static_cast<std::int64_t>(kBytes));
            break;
          }
          ASSERT_LT(n, 500) << "the transfer never completed untouched";
        }
      }
    }
}

}  // namespace
}  // namespace relay_session
