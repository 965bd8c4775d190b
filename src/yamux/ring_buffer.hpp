#pragma once

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <boost/asio/buffer.hpp>

namespace yamux {

// A byte FIFO that grows by doubling up to what it is asked to hold. It keeps its storage while in
// use, so a stream's receive path does not allocate per frame, and gives it back on Release once
// drained, so an idle stream holds none; the next use allocates the size it had at once.
// Reads may happen between Prepare and Commit. Bytes can also be lent in place (Peek) and taken
// later (Consume): while lent, growing keeps the old storage until they are taken, so the lent spans
// stay valid and unchanged whatever is received meanwhile.
class RingBuffer {
 public:
  std::size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }

  // Makes room for `n` more bytes and returns up to two spans to fill; Commit(n) afterwards.
  std::array<boost::asio::mutable_buffer, 2> Prepare(std::size_t n) {
    if (n == 0) return {};
    Reserve(size_ + n);
    const std::size_t cap = cap_;
    if (cap == 0) return {};  // not reached: Reserve made room
    preparing_ = true;
    const std::size_t tail = (head_ + size_) % cap;
    const std::size_t first = std::min(n, cap - tail);
    return {boost::asio::buffer(data_.get() + tail, first), boost::asio::buffer(data_.get(), n - first)};
  }
  // Frees the storage when nothing is buffered (and nothing is being received into it).
  void Release() {
    if (size_ != 0 || preparing_ || lent_ || !data_) return;
    data_.reset();
    cap_ = 0;
    head_ = 0;
  }
  std::size_t Capacity() const { return cap_; }
  void Commit(std::size_t n) {
    size_ += n;
    preparing_ = false;
  }

  std::size_t Read(void* out, std::size_t n) {
    assert(!lent_ && "no read while bytes are lent");
    n = std::min(n, size_);
    if (n == 0) return 0;
    CopyOut(out, n);
    Consume(n);
    return n;
  }

  // The first buffered bytes (at most `max`) in order, in place (the second span is empty unless
  // they wrap), lent until Consume.
  std::array<boost::asio::const_buffer, 2> Peek(std::size_t max = SIZE_MAX) {
    const std::size_t n = std::min(size_, max);
    if (n == 0) return {};
    lent_ = true;
    const std::size_t first = std::min(n, cap_ - head_);
    return {boost::asio::buffer(data_.get() + head_, first), boost::asio::buffer(data_.get(), n - first)};
  }
  // Takes the first `n` buffered bytes (at most Size()) and ends a lend.
  void Consume(std::size_t n) {
    n = std::min(n, size_);
    // The tail stays put: bytes being received into Prepare()'s spans land where Commit() expects.
    if (n > 0) head_ = (head_ + n) % cap_;
    size_ -= n;
    lent_ = false;
    retired_.clear();
  }

 private:
  // Copies the first `n` buffered bytes (at most Size()) without taking them.
  void CopyOut(void* out, std::size_t n) const {
    const std::size_t first = std::min(n, cap_ - head_);
    std::memcpy(out, data_.get() + head_, first);
    std::memcpy(static_cast<std::uint8_t*>(out) + first, data_.get(), n - first);
  }
  void Reserve(std::size_t want) {
    if (want <= cap_) return;
    std::size_t cap = std::max<std::size_t>({cap_, hint_, 4096});
    while (cap < want) cap *= 2;
    auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
    const std::size_t n = size_;
    if (n > 0) CopyOut(grown.get(), n);
    if (lent_) retired_.push_back(std::move(data_));  // lent bytes still in use there
    data_ = std::move(grown);
    cap_ = hint_ = cap;
    head_ = 0;
    size_ = n;
  }

  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t cap_ = 0;
  std::size_t hint_ = 0;                                  // the size it had, allocated at once when it is needed again
  bool preparing_ = false;                                // Prepare()'s spans are being filled
  bool lent_ = false;                                     // Peek()'s spans are in use
  std::vector<std::unique_ptr<std::uint8_t[]>> retired_;  // storage outgrown while lent
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace yamux
