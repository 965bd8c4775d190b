#include "common/context.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "common/test_util.hpp"

namespace common {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParentsOrSiblings) {
  asio::io_context io;
  auto root = Context::Background(io.get_executor());
  auto a = root->WithCancel();
  auto a1 = a->WithCancel();
  auto b = root->WithCancel();
  a->Cancel();
  EXPECT_TRUE(a->IsDone());
  EXPECT_TRUE(a1->IsDone());
  EXPECT_FALSE(b->IsDone());
  EXPECT_FALSE(root->IsDone());
  EXPECT_EQ(a1->Err().Message(), "context canceled");
  EXPECT_TRUE(a1->Err().Is(kCanceled));
  EXPECT_FALSE(b->Err());
  // A child made from a done context is done at once.
  EXPECT_TRUE(a->WithCancel()->IsDone());
}

TEST(Context, DeadlineCancelsWithDeadlineError) {
  asio::io_context io;
  auto root = Context::Background(io.get_executor());
  auto ctx = root->WithTimeout(20ms);
  auto inner = ctx->WithTimeout(1h);  // the parent's deadline comes first
  ASSERT_TRUE(inner->Deadline().has_value());
  EXPECT_EQ(*inner->Deadline(), *ctx->Deadline());
  auto start = Clock::now();
  testing::Await(io, inner->Wait(), 2s);
  EXPECT_GE(Clock::now() - start, 15ms);
  EXPECT_EQ(ctx->Err().Message(), "context deadline exceeded");
  EXPECT_TRUE(inner->Err().Is(kDeadlineExceeded));
  EXPECT_FALSE(root->IsDone());
}

TEST(Context, CancelFromAnotherThreadEndsAWait) {
  asio::io_context io;
  auto root = Context::Background(io.get_executor());
  auto ctx = root->WithTimeout(10s);
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    root->Cancel();
  });
  auto start = Clock::now();
  testing::Await(io, ctx->Wait(), 5s);
  t.join();
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(ctx->Err().Is(kCanceled));
  // The cancelled deadline timer no longer keeps the io_context busy.
  io.restart();
  auto run_start = Clock::now();
  io.run_for(3s);
  EXPECT_LT(Clock::now() - run_start, 1s);
}

TEST(Context, RacingAnOperationAgainstCancellation) {
  asio::io_context io;
  auto ctx = Context::Background(io.get_executor())->WithCancel();
  asio::post(io, [&] { ctx->Cancel(); });
  auto idx = testing::Await(io, [&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer long_op(io, 10s);
    auto r = co_await (long_op.async_wait(asio::use_awaitable) || ctx->Wait());
    co_return r.index();
  }());
  EXPECT_EQ(idx, 1u);
}

// A long-lived parent that makes a child per request keeps only the children that may still be
// cancelled; cancelling it still reaches every live one.
TEST(Context, FinishedChildrenAreDropped) {
  asio::io_context io;
  auto parent = Context::Background(io.get_executor());
  std::vector<ContextPtr> live;
  for (int i = 0; i < 100000; ++i) {
    auto child = parent->WithTimeout(std::chrono::hours(1));
    if (i % 1000 == 0) live.push_back(child);  // kept and still running
    if (i % 7 == 0) child->Cancel();           // finished, though still referenced below
    if (i % 7 == 0 && i % 1000 != 0) live.push_back(child);
  }
  EXPECT_LT(parent->NumChildren(), 2 * 100 + 32);
  parent->Cancel();
  for (const auto& c : live) EXPECT_TRUE(c->IsDone());
}

}  // namespace
}  // namespace common
