/*
 * Exercises Queue, Signal and Rendezvous, mostly with one coroutine waiting while another acts.
 * Each test owns its io_context, and spawned coroutines advance only while the test drives that
 * context through Await, RunUntil, poll or run_for. Calls made between those steps therefore see a
 * state that no coroutine is changing. Cancellation is produced by racing a wait against a short
 * timer with ||, where the index of the result tells which side won.
 */
#include "common/async.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "common/test_util.hpp"

namespace common {
namespace {

using namespace std::chrono_literals;
using testing::Await;
using testing::Sleep;

TEST(Queue, OfferDropsWhenFullAndKeepsOrder) {
  asio::io_context io;
  Queue<int> q(io.get_executor(), 2);
  EXPECT_TRUE(q.TryOffer(1));
  EXPECT_TRUE(q.TryOffer(2));
  EXPECT_FALSE(q.TryOffer(3));
  EXPECT_EQ(q.TryTake(), 1);
  // Taking 1 freed one of the two slots, so the queue now holds 2 and 4, and 4 must come out last.
  EXPECT_TRUE(q.TryOffer(4));
  EXPECT_EQ(q.TryTake(), 2);
  EXPECT_EQ(q.TryTake(), 4);
  EXPECT_EQ(q.TryTake(), std::nullopt);
}

TEST(Queue, WaitingTakersDoNotStretchTheCapacity) {
  asio::io_context io;
  Queue<int> q(io.get_executor(), 1);
  for (int i = 0; i < 3; ++i) asio::co_spawn(io, q.WaitReady(), asio::detached);
  // Runs the three coroutines up to their wait, so that they are already waiting when the offers
  // below arrive.
  io.poll();
  EXPECT_TRUE(q.TryOffer(1));
  // The value 1 fills the only slot; three waiters must not count as three more places.
  EXPECT_FALSE(q.TryOffer(2));
  io.run_for(std::chrono::milliseconds(5));
}

TEST(Queue, PutWaitsForRoomAndTakeWaitsForValue) {
  asio::io_context io;
  Queue<int> q(io.get_executor(), 1);
  std::vector<int> got;
  Await(io, [&]() -> asio::awaitable<void> {
    auto consumer = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 5; ++i) got.push_back(co_await q.Take());
    };
    auto producer = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 5; ++i) co_await q.Put(i);
    };
    // Five values pass through one slot, so neither side can finish alone: the producer has to
    // wait for room and the consumer for values.
    co_await (consumer() && producer());
  }());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

// A cancelled wait (the losing branch of a select) must not lose or block later values: the
// failure mode of Boost 1.81's buffered channel.
TEST(Queue, CancelledWaitLosesNothing) {
  asio::io_context io;
  Queue<int> q(io.get_executor(), 3);
  Await(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer t(io, 5ms);
    auto r = co_await (q.WaitReady() || t.async_wait(asio::use_awaitable));
    // Nothing was offered, so only the timer at index 1 can win, and WaitReady is cancelled while
    // it waits.
    EXPECT_EQ(r.index(), 1u);
  }());
  EXPECT_TRUE(q.TryOffer(7));
  EXPECT_TRUE(q.TryOffer(8));
  EXPECT_TRUE(q.TryOffer(9));
  // All three slots were still usable after the cancelled wait: 7, 8 and 9 fit and the fourth
  // value is refused.
  EXPECT_FALSE(q.TryOffer(10));
  int v = Await(io, q.Take());
  EXPECT_EQ(v, 7);
}

TEST(Queue, SelectOverSeveralQueuesServesEach) {
  asio::io_context io;
  Queue<int> a(io.get_executor(), 1), b(io.get_executor(), 1);
  std::vector<std::string> served;
  Await(io, [&]() -> asio::awaitable<void> {
    auto loop = [&]() -> asio::awaitable<void> {
      while (served.size() < 3) {
        // Queue a is tried first on each pass, so with 1 in a and 2 in b the order is a1, then b2.
        if (auto v = a.TryTake()) {
          served.push_back("a" + std::to_string(*v));
        } else if (auto w = b.TryTake()) {
          served.push_back("b" + std::to_string(*w));
        } else {
          // Waiting for readiness takes no value, so whichever side wins, the loop goes back to
          // TryTake to fetch it.
          co_await (a.WaitReady() || b.WaitReady());
        }
      }
    };
    auto feed = [&]() -> asio::awaitable<void> {
      // Gives the loop time to find both queues empty and suspend, so that the offers have to wake
      // it.
      co_await Sleep(2ms);
      a.TryOffer(1);
      b.TryOffer(2);
      // b has one slot, so 2 must be taken before 3 is offered; a refused 3 would leave the loop
      // waiting for its third value.
      co_await Sleep(2ms);
      b.TryOffer(3);
    };
    co_await (loop() && feed());
  }());
  EXPECT_EQ(served, (std::vector<std::string>{"a1", "b2", "b3"}));
}

TEST(Queue, CapacityZeroAcceptsOnlyWhileATakerWaits) {
  asio::io_context io;
  Queue<int> q(io.get_executor(), 0);
  EXPECT_FALSE(q.TryOffer(1));
  int got = 0;
  bool offered = false;
  Await(io, [&]() -> asio::awaitable<void> {
    auto taker = [&]() -> asio::awaitable<void> { got = co_await q.Take(); };
    auto offerer = [&]() -> asio::awaitable<void> {
      // The taker must be waiting before the offer is made: with no slot to hold it, an early
      // value would be refused and Take would never finish.
      co_await Sleep(2ms);
      offered = q.TryOffer(5);
    };
    co_await (taker() && offerer());
  }());
  EXPECT_TRUE(offered);
  EXPECT_EQ(got, 5);
  // The taker has its value and is gone, so the queue refuses again.
  EXPECT_FALSE(q.TryOffer(6));
}

TEST(Signal, ReleasesEveryWaiterBeforeAndAfterAndSetsOnce) {
  asio::io_context io;
  Signal s(io.get_executor());
  int released = 0;
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await s.Wait();
          ++released;
        },
        asio::detached);
  }
  // Brings all five coroutines to their wait and shows that none passes it before Set.
  io.run_for(5ms);
  EXPECT_EQ(released, 0);
  EXPECT_FALSE(s.IsSet());
  EXPECT_TRUE(s.Set());
  // Only the call that changes the state returns true.
  EXPECT_FALSE(s.Set());
  // The waiters resume on the io_context, so it has to run again before the count can reach five.
  ASSERT_TRUE(testing::RunUntil(io, [&] { return released == 5; }));
  Await(io, s.Wait());  // after the fact: returns at once
  EXPECT_TRUE(s.IsSet());
}

TEST(Signal, SetFromAnotherThreadWakesWaiter) {
  asio::io_context io;
  Signal s(io.get_executor());
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    s.Set();
  });
  auto start = Clock::now();
  Await(io, s.Wait(), 2s);
  // The thread uses s by reference, so it is joined before s goes out of scope.
  setter.join();
  // The bound lies well above the setter's 20 ms sleep and below the 2 s given to Await, so it
  // holds only if Set itself ended the wait.
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST(Rendezvous, PutReturnsOnlyAfterTheValueIsTaken) {
  asio::io_context io;
  Rendezvous<int> r(io.get_executor());
  bool put_done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await r.Put(42);
        put_done = true;
      },
      asio::detached);
  io.run_for(10ms);
  EXPECT_FALSE(put_done);
  // The suspended Put keeps its value on offer; taking it is what lets Put return.
  EXPECT_TRUE(r.Ready());
  EXPECT_EQ(r.TryTake(), 42);
  ASSERT_TRUE(testing::RunUntil(io, [&] { return put_done; }));
}

TEST(Rendezvous, CancelledPutWithdrawsItsValue) {
  asio::io_context io;
  Rendezvous<int> r(io.get_executor());
  Await(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer t(io, 5ms);
    auto res = co_await (r.Put(1) || t.async_wait(asio::use_awaitable));
    EXPECT_EQ(res.index(), 1u);
  }());
  // Once the timer has won, the value 1 must no longer be on offer, or a later taker would receive
  // something whose Put was abandoned.
  EXPECT_FALSE(r.Ready());
  EXPECT_EQ(r.TryTake(), std::nullopt);
  // A later hand-over still works.
  int got = 0;
  Await(io, [&]() -> asio::awaitable<void> {
    auto taker = [&]() -> asio::awaitable<void> { got = co_await r.Take(); };
    co_await (r.Put(2) && taker());
  }());
  EXPECT_EQ(got, 2);
}

}  // namespace
}  // namespace common
