/*
 * Tests SideThread and RunOn with real threads: where the work runs, where its answer or exception
 * arrives, and what cancellation and destruction do to work still waiting. Each test runs its own
 * io_context on the test thread, so plain counters changed by the coroutines need no lock.
 * Promises hold the side thread's work back where a test needs it unfinished.
 */
#include "common/side_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "common/async.hpp"
#include "common/test_util.hpp"

namespace common {
namespace {

using namespace std::chrono_literals;
using testing::Await;
using testing::Sleep;

TEST(SideThread, WorkRunsBesideAndItsAnswerComesBackHome) {
  asio::io_context io;
  SideThread side;
  EXPECT_FALSE(side.Running());
  ASSERT_TRUE(side.Start());
  EXPECT_TRUE(side.Running());
  const auto home = std::this_thread::get_id();
  Await(io, [&]() -> asio::awaitable<void> {
    // Many at once, each resumed on its own thread with its own answer (moved, not copied).
    int sum = 0;
    // The coroutines reach the captures through this lambda object, so it has to outlive them all;
    // the wait for `finished` below sees to that.
    auto one = [&](int i) -> asio::awaitable<void> {
      auto got =
          co_await RunOn(side, [i] { return std::make_pair(std::this_thread::get_id(), std::make_unique<int>(i)); });
      EXPECT_NE(got.first, home);
      EXPECT_EQ(std::this_thread::get_id(), home);
      EXPECT_TRUE(RunningInThisThread(io.get_executor()));
      sum += *got.second;
    };
    auto ex = co_await asio::this_coro::executor;
    int finished = 0;
    for (int i = 1; i <= 200; ++i) asio::co_spawn(ex, one(i), [&](const std::exception_ptr&) { ++finished; });
    while (finished < 200) co_await Sleep(1ms);
    // 1 + 2 + ... + 200 = 20100, so a lost or repeated answer would show.
    EXPECT_EQ(sum, 200 * 201 / 2);
    // RunOn lowers the count before it posts the answer home, so it is zero by the time the last
    // coroutine has resumed.
    EXPECT_EQ(side.Pending(), 0u);

    // What the work throws is thrown where it is awaited.
    bool thrown = false;
    try {
      co_await RunOn(side, []() -> int { throw std::runtime_error("side failure"); });
    } catch (const std::runtime_error& e) {
      thrown = std::string(e.what()) == "side failure";
    }
    EXPECT_TRUE(thrown);
    EXPECT_EQ(side.Pending(), 0u);
  }());
}

TEST(SideThread, AWaiterThatLosesARaceWaitsTheWorkOut) {
  asio::io_context io;
  SideThread side;
  ASSERT_TRUE(side.Start());
  // The work ends only when released, after the other branch has won.
  std::promise<void> release;
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto won = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::size_t> winner;
  asio::co_spawn(
      io,
      [](SideThread& side, std::shared_future<void> released, std::shared_ptr<std::atomic<bool>> done,
         std::shared_ptr<std::atomic<bool>> won) -> asio::awaitable<std::size_t> {
        auto slow = RunOn(side, [released, done] {
          released.wait();
          done->store(true);
          return 1;
        });
        // Finishes without suspending, which makes the race cancel the other branch.
        auto quick = [](std::shared_ptr<std::atomic<bool>> won) -> asio::awaitable<void> {
          won->store(true);
          co_return;
        };
        auto raced = co_await (std::move(slow) || quick(won));
        co_return raced.index();
      }(side, release.get_future().share(), done, won),
      [&](const std::exception_ptr&, std::size_t index) { winner = index; });
  while (!won->load()) io.run_one();
  // Handles all that is ready, the cancellation included; the slow work still blocks on `release`,
  // so the race must stay open.
  io.poll();
  EXPECT_FALSE(winner.has_value()) << "the race ended while its losing branch's work still ran";
  release.set_value();
  // Returns only after the answer is back, since RunOn keeps outstanding work on this context
  // meanwhile.
  io.run();
  // The second operand finished first, so its index wins although the slow work also succeeds.
  EXPECT_EQ(winner, 1u);
  EXPECT_TRUE(done->load());
}

TEST(SideThread, NothingHandedOverIsDroppedWhenItGoes) {
  for (const bool started : {true, false}) {
    SCOPED_TRACE(started ? "started" : "never started");
    asio::io_context io;
    auto side = std::make_unique<SideThread>();
    // Held until it is on its way out, so that all the work is still waiting then.
    std::promise<void> hold;
    // One thread runs the queue in order, so this first item holds up everything posted after it.
    asio::post(side->Executor(), [held = hold.get_future()] { held.wait(); });
    if (started) {
      ASSERT_TRUE(side->Start());
    }
    int answered = 0;
    for (int i = 0; i < 50; ++i) {
      asio::co_spawn(
          io,
          [](SideThread& on, int& answered) -> asio::awaitable<void> {
            answered += co_await RunOn(on, [] { return 1; });
          }(*side, answered),
          asio::detached);
    }
    io.poll();  // every task has handed its work over
    EXPECT_EQ(side->Pending(), 50u);
    // The test thread is about to block in the destructor, either joining or running the queue
    // itself, so another thread must release the work.
    std::thread release([&] {
      std::this_thread::sleep_for(20ms);
      hold.set_value();
    });
    side.reset();
    release.join();
    // The answers are posted to `io`, which nobody has run since, so no coroutine has resumed yet.
    EXPECT_EQ(answered, 0);
    io.run();
    EXPECT_EQ(answered, 50);
  }
}

}  // namespace
}  // namespace common
