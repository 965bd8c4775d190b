#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <boost/asio/buffer.hpp>

namespace yamux {

// A byte FIFO that grows by doubling up to what it is asked to hold and keeps its storage, so a
// stream's receive path does not allocate per frame. Reads may happen between Prepare and Commit.
class RingBuffer {
 public:
  std::size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }

  // Makes room for `n` more bytes and returns up to two spans to fill; Commit(n) afterwards.
  std::array<boost::asio::mutable_buffer, 2> Prepare(std::size_t n) {
    Reserve(size_ + n);
    const std::size_t cap = data_.size();
    const std::size_t tail = (head_ + size_) % cap;
    const std::size_t first = std::min(n, cap - tail);
    return {boost::asio::buffer(data_.data() + tail, first), boost::asio::buffer(data_.data(), n - first)};
  }
  void Commit(std::size_t n) { size_ += n; }

  std::size_t Read(void* out, std::size_t n) {
    n = std::min(n, size_);
    if (n == 0) return 0;
    const std::size_t cap = data_.size();
    const std::size_t first = std::min(n, cap - head_);
    std::memcpy(out, data_.data() + head_, first);
    std::memcpy(static_cast<std::uint8_t*>(out) + first, data_.data(), n - first);
    // The tail stays put: bytes being received into Prepare()'s spans land where Commit() expects.
    head_ = (head_ + n) % cap;
    size_ -= n;
    return n;
  }

 private:
  void Reserve(std::size_t want) {
    if (want <= data_.size()) return;
    std::size_t cap = std::max<std::size_t>(data_.size(), 4096);
    while (cap < want) cap *= 2;
    std::vector<std::uint8_t> grown(cap);
    const std::size_t n = size_;
    Read(grown.data(), n);
    data_.swap(grown);
    head_ = 0;
    size_ = n;
  }

  std::vector<std::uint8_t> data_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace yamux
