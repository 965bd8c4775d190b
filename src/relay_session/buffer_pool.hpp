#pragma once

// Copy buffers lent to relayed connections while data flows, so that an idle connection holds none.
// One pool per thread (the relay runs on one thread); at most kMaxIdle buffers are kept.

#include <cstddef>
#include <memory>
#include <vector>

namespace relay_session {

class BufferPool {
 public:
  static constexpr std::size_t kBufferSize = 64 * 1024;
  static constexpr std::size_t kMaxIdle = 64;

  using Buffer = std::unique_ptr<std::byte[]>;

  // A buffer of kBufferSize bytes, returned to the pool when `Lease` ends.
  class Lease {
   public:
    explicit Lease(BufferPool& pool) : pool_(&pool), buf_(pool.Take()) {}
    ~Lease() {
      if (buf_) pool_->Give(std::move(buf_));
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    std::byte* data() const { return buf_.get(); }
    static constexpr std::size_t size() { return kBufferSize; }

   private:
    BufferPool* pool_;
    Buffer buf_;
  };

  static BufferPool& ForThisThread() {
    thread_local BufferPool pool;
    return pool;
  }

  std::size_t Idle() const { return idle_.size(); }
  std::size_t Lent() const { return lent_; }

 private:
  Buffer Take() {
    ++lent_;
    if (idle_.empty()) return std::make_unique_for_overwrite<std::byte[]>(kBufferSize);
    Buffer b = std::move(idle_.back());
    idle_.pop_back();
    return b;
  }
  void Give(Buffer b) {
    --lent_;
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(b));
  }

  std::vector<Buffer> idle_;
  std::size_t lent_ = 0;
};

}  // namespace relay_session
