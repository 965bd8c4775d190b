/*
 * Checks reads, writes, closing, deadlines and cancellation on the two connected ends of a pipe,
 * along with ReadFull on top of it. A write finishes only when the other end has read all its
 * bytes, so most tests run a reader and a writer side by side with &&. Short sleeps and timers
 * make sure that an operation is pending before it is disturbed.
 */
#include "common/byte_stream.hpp"

#include <gtest/gtest.h>

#include "common/pipe.hpp"
#include "common/test_util.hpp"

namespace common {
namespace {

using namespace std::chrono_literals;
using testing::Await;
using testing::Sleep;

// The context is declared before the two ends, so it is destroyed after them.
class PipeTest : public ::testing::Test {
 protected:
  asio::io_context io;
  ByteStreamPtr a, b;
  void SetUp() override { std::tie(a, b) = MakePipe(io.get_executor()); }
};

TEST_F(PipeTest, WriteCompletesWhenReaderHasEverything) {
  std::string got;
  bool written = false;
  Await(io, [&]() -> asio::awaitable<void> {
    auto writer = [&]() -> asio::awaitable<void> {
      auto r = co_await a->Write(asio::buffer(std::string_view("hello world")));
      EXPECT_FALSE(r.err);
      EXPECT_EQ(r.n, 11u);
      written = true;
    };
    auto reader = [&]() -> asio::awaitable<void> {
      // Four bytes at a time means at least three reads for the 11 bytes, so the writer is seen
      // waiting across several of them.
      char buf[4];
      while (got.size() < 11) {
        EXPECT_FALSE(written);  // the writer waits for the last byte to be read
        auto r = co_await b->Read(asio::buffer(buf));
        EXPECT_FALSE(r.err);
        got.append(buf, r.n);
      }
    };
    co_await (writer() && reader());
  }());
  EXPECT_EQ(got, "hello world");
  EXPECT_TRUE(written);
}

TEST_F(PipeTest, CloseEndsPendingReadAndPeerSeesEOF) {
  Await(io, [&]() -> asio::awaitable<void> {
    auto reader = [&]() -> asio::awaitable<IoResult> {
      char buf[8];
      co_return co_await a->Read(asio::buffer(buf));
    };
    auto closer = [&]() -> asio::awaitable<void> {
      // Leaves the read time to become pending, so that Close has to wake it.
      co_await Sleep(5ms);
      a->Close();
    };
    auto r = co_await (reader() && closer());
    // The end that closed sees kClosed, while its peer reads kEOF; writing fails with kClosed on
    // both.
    EXPECT_TRUE(r.err.Is(kClosed)) << r.err;
    char buf[8];
    auto peer = co_await b->Read(asio::buffer(buf));
    EXPECT_TRUE(peer.err.Is(kEOF)) << peer.err;
    auto w = co_await b->Write(asio::buffer("x", 1));
    EXPECT_TRUE(w.err.Is(kClosed)) << w.err;
    auto own = co_await a->Write(asio::buffer("x", 1));
    EXPECT_TRUE(own.err.Is(kClosed));
  }());
}

TEST_F(PipeTest, DeadlineFiresWhileReadIsPendingAndCanBeMoved) {
  Await(io, [&]() -> asio::awaitable<void> {
    char buf[8];
    a->SetReadDeadline(Clock::now() + 20ms);
    auto start = Clock::now();
    auto r = co_await a->Read(asio::buffer(buf));
    EXPECT_TRUE(r.err.Is(kDeadlineExceeded)) << r.err;
    EXPECT_EQ(r.err.Message(), "i/o timeout");
    // The lower bound leaves 5 ms of slack under the 20 ms deadline for timer and clock
    // differences.
    EXPECT_GE(Clock::now() - start, 15ms);
    // Still expired for later reads until it is moved.
    r = co_await a->Read(asio::buffer(buf));
    EXPECT_TRUE(r.err.Is(kDeadlineExceeded));
    // The write direction is unaffected, and clearing the deadline makes reads work again.
    a->SetReadDeadline({});
    auto writer = [&]() -> asio::awaitable<IoResult> { co_return co_await b->Write(asio::buffer("ok", 2)); };
    auto reader = [&]() -> asio::awaitable<IoResult> { co_return co_await a->Read(asio::buffer(buf)); };
    auto both = co_await (writer() && reader());  // no structured bindings of co_await results (GCC 12)
    auto& w = std::get<0>(both);
    auto& rr = std::get<1>(both);
    EXPECT_FALSE(w.err);
    EXPECT_EQ(rr.n, 2u);
  }());
}

TEST_F(PipeTest, DeadlineMovedIntoThePastWakesPendingWriteWithPartialCount) {
  Await(io, [&]() -> asio::awaitable<void> {
    auto writer = [&]() -> asio::awaitable<IoResult> { co_return co_await a->Write(asio::buffer("abcdef", 6)); };
    auto other = [&]() -> asio::awaitable<void> {
      // Room for two of the six bytes leaves the write pending with four unread.
      char buf[2];
      auto r = co_await b->Read(asio::buffer(buf));
      EXPECT_EQ(r.n, 2u);
      // A time already past must fail the write that is waiting now, not just later ones.
      a->SetWriteDeadline(Clock::now() - 1s);
    };
    auto w = co_await (writer() && other());
    EXPECT_TRUE(w.err.Is(kDeadlineExceeded));
    // The count covers the two bytes the reader took, so the caller knows how much arrived.
    EXPECT_EQ(w.n, 2u);
  }());
}

TEST_F(PipeTest, CancelledWriteWithdrawsItsBuffer) {
  Await(io, [&]() -> asio::awaitable<void> {
    {
      std::string data(100, 'x');
      asio::steady_timer t(io, 5ms);
      auto r = co_await (a->Write(asio::buffer(data)) || t.async_wait(asio::use_awaitable));
      // Nobody reads from b, so the write cannot complete and the timer wins.
      EXPECT_EQ(r.index(), 1u);
    }  // `data` is gone; a read must not touch it
    // With the write withdrawn, the read finds nothing and runs into this deadline; without one it
    // would wait forever.
    b->SetReadDeadline(Clock::now() + 10ms);
    char buf[8];
    auto rr = co_await b->Read(asio::buffer(buf));
    EXPECT_TRUE(rr.err.Is(kDeadlineExceeded));
  }());
}

TEST_F(PipeTest, ReadFullReportsTruncation) {
  Await(io, [&]() -> asio::awaitable<void> {
    auto writer = [&]() -> asio::awaitable<void> {
      // Returns only after the reader has all three bytes, so the close that follows cuts ReadFull
      // off at 3 of 5.
      co_await a->Write(asio::buffer("abc", 3));
      a->Close();
    };
    auto reader = [&]() -> asio::awaitable<IoResult> {
      char buf[5];
      co_return co_await ReadFull(*b, asio::buffer(buf));
    };
    auto r = co_await (writer() && reader());
    EXPECT_EQ(r.n, 3u);
    EXPECT_TRUE(r.err.Is(kUnexpectedEOF)) << r.err;
    char buf[1];
    // The stream ends before the first byte this time, so the error is plain kEOF and not
    // kUnexpectedEOF.
    auto eof = co_await ReadFull(*b, asio::buffer(buf));
    EXPECT_TRUE(eof.err.Is(kEOF));
  }());
}

}  // namespace
}  // namespace common
