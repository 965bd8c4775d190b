#pragma once

// Joins two byte streams and copies both ways, each direction in its own task, until either ends;
// then closes both and reports the bytes copied each way. No half-close: when one direction ends,
// the whole relay ends.
//
// How the streams are closed tells the far ends how the relay ended: after an end of stream both are
// closed normally; when one side fails (an error, not the end of the stream) the other side is
// aborted (a reset), and when the relay is ended from outside (Close, or a deadline of ours) while
// both directions still run, both sides are aborted: neither end may mistake a cut transfer for a
// finished one. An idle relay holds no copy buffer: each direction waits until its source is
// readable and borrows a buffer only for the copy.

#include <atomic>
#include <cassert>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "common/async.hpp"
#include "common/byte_stream.hpp"

namespace relay_session {

class Relayer : public std::enable_shared_from_this<Relayer> {
 public:
  static std::shared_ptr<Relayer> NewRelayer(const boost::asio::any_io_executor& ex, common::ByteStreamPtr left,
                                             common::ByteStreamPtr right);

  // Start each direction once.
  void startCopyLeftToRight();
  void startCopyRightToLeft();

  // Ends the relay at `t` through both streams' deadlines: a side still in use is cut as Close cuts
  // it (one whose peer has already ended is closed normally); no effect once the relay is closing.
  // The deadlines wake their waiters later, never from within this call.
  void EndAt(common::Clock::time_point t);
  // Closes both streams (once) and waits until both copies have ended; any number of calls.
  boost::asio::awaitable<void> Close();
  // Set once both streams are closed and both copies have ended.
  common::Signal& ClosedChan() { return closed_; }
  // Waits for both copies; gives (left to right, right to left).
  boost::asio::awaitable<std::pair<std::int64_t, std::int64_t>> Wait();
  // Adds the bytes written each way to these counters as they are written (before starting).
  void CountInto(std::atomic<std::uint64_t>* left_to_right, std::atomic<std::uint64_t>* right_to_left) {
    leftToRightCounter_ = left_to_right;
    rightToLeftCounter_ = right_to_left;
  }
  // Called once, with the bytes copied each way, when both copies have ended and both streams are
  // closed (set before starting). Lets an owner wait for the end without a task of its own.
  void OnClosed(std::function<void(std::int64_t left_to_right, std::int64_t right_to_left)> f) {
    assert(!closed_.IsSet());
    onClosed_ = std::move(f);
  }
  // Whether a side was aborted because the other failed.
  bool Aborted() const { return aborted_; }

  // How a copy ended.
  enum class Ending { kOutside, kSourceEnded, kSourceFailed, kDestinationFailed };
  struct CopyResult {
    std::int64_t n = 0;
    Ending how = Ending::kSourceEnded;
  };
  // Copies until the source ends or either side fails; the count is of bytes written, also added
  // to `counter` when given.
  static boost::asio::awaitable<CopyResult> copyData(common::ByteStream& src, common::ByteStream& dst,
                                                     std::atomic<std::uint64_t>* counter = nullptr);

 private:
  Relayer(const boost::asio::any_io_executor& ex, common::ByteStreamPtr left, common::ByteStreamPtr right);
  // The task keeps the relayer alive until it ends.
  static boost::asio::awaitable<void> copyTask(std::shared_ptr<Relayer> self, bool left_to_right);
  // The closing steps, once: close or abort each side and end whatever still waits on them.
  void beginClose(Ending how, bool left_to_right);
  void start(bool left_to_right);

  boost::asio::any_io_executor ex_;
  common::ByteStreamPtr left_;
  common::ByteStreamPtr right_;
  std::atomic<std::int64_t> leftToRightCopied_{0};
  std::atomic<std::int64_t> rightToLeftCopied_{0};
  std::atomic<std::uint64_t>* leftToRightCounter_ = nullptr;
  std::atomic<std::uint64_t>* rightToLeftCounter_ = nullptr;
  common::Signal doneLeftChan_;
  common::Signal doneRightChan_;
  bool cancelOnce_ = false;  // the closing steps have begun
  bool aborted_ = false;
  common::Signal closed_;
  std::function<void(std::int64_t, std::int64_t)> onClosed_;
};

}  // namespace relay_session
