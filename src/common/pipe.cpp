/*
 * Connects two in-memory stream ends without copying into a buffer of its own. A writer publishes
 * a pointer to its bytes in the Direction it owns and sleeps until the peer's Read has copied them
 * all out. Both ends hold the same Shared state, and data, closing and deadlines all wake
 * sleepers, which then check the state again. Nothing here takes a lock, so operations on the two
 * ends must not run in parallel.
 */
#include "common/pipe.hpp"

#include <cstring>

#include "common/async.hpp"

namespace common {

Error ClosedPipeError() {
  return Error::New(kClosed, "io: read/write on closed pipe");
}

namespace {

struct Direction {
  explicit Direction(const asio::any_io_executor& ex) : readable(ex), writable(ex) {}
  // Borrowed from the Write in progress, which must clear it before its caller's buffer goes away.
  const char* data = nullptr;
  std::size_t size = 0;
  std::size_t off = 0;
  bool writing = false;
  Notifier readable;  // data offered, or an end closed
  Notifier writable;  // data consumed, writer slot free, or an end closed
};

struct Shared {
  explicit Shared(const asio::any_io_executor& ex) : dirs{Direction(ex), Direction(ex)} {}
  Direction dirs[2];  // dirs[i]: bytes written by end i
  bool closed[2] = {false, false};

  void WakeAll() {
    for (auto& d : dirs) {
      d.readable.NotifyAll();
      d.writable.NotifyAll();
    }
  }
};

class PipeEnd final : public ByteStream {
 public:
  PipeEnd(const asio::any_io_executor& ex, std::shared_ptr<Shared> shared, int id)
      : s_(std::move(shared)),
        id_(id),
        read_deadline_(ex, [s = s_.get(), id] { s->dirs[1 - id].readable.NotifyAll(); }),
        write_deadline_(ex, [s = s_.get(), id] { s->dirs[id].writable.NotifyAll(); }) {}

  ~PipeEnd() override { Close(); }

  asio::awaitable<IoResult> Read(asio::mutable_buffer buf) override {
    Direction& d = s_->dirs[1 - id_];
    for (;;) {
      // The order decides the result: own close, then deadline, then data, then end of stream.
      if (s_->closed[id_]) co_return IoResult{0, ClosedPipeError()};
      if (read_deadline_.Expired()) co_return IoResult{0, DeadlineError()};
      if (d.data != nullptr && d.off < d.size) {
        // With 10 bytes offered and a 4-byte buffer, this read takes 4 and the next continues at
        // offset 4.
        const std::size_t n = std::min(buf.size(), d.size - d.off);
        std::memcpy(buf.data(), d.data + d.off, n);
        d.off += n;
        // The writer is woken only when its last byte is taken, as a partial read cannot complete
        // it.
        if (d.off == d.size) d.writable.NotifyAll();
        co_return IoResult{n, {}};
      }
      if (s_->closed[1 - id_]) co_return IoResult{0, Error::Of(kEOF)};
      if (buf.size() == 0) co_return IoResult{};
      co_await d.readable.Wait();
    }
  }

  asio::awaitable<IoResult> Write(asio::const_buffer buf) override {
    Direction& d = s_->dirs[id_];
    for (;;) {
      if (auto e = WriteBlocked()) co_return IoResult{0, e};
      // One write at a time owns the direction; others wait here, so their bytes do not mix.
      if (!d.writing) break;
      co_await d.writable.Wait();
    }
    if (buf.size() == 0) co_return IoResult{};
    d.writing = true;
    d.data = static_cast<const char*>(buf.data());
    d.size = buf.size();
    d.off = 0;
    d.readable.NotifyAll();
    // Withdraw the buffer on every way out, cancellation included.
    struct Release {
      Direction& d;
      ~Release() {
        d.data = nullptr;
        d.size = d.off = 0;
        d.writing = false;
        d.writable.NotifyAll();
      }
    } release{d};
    while (d.data != nullptr && d.off < d.size) {
      // If 4 of 10 bytes were read when the deadline passes, the result is 4 with the deadline
      // error.
      if (auto e = WriteBlocked()) co_return IoResult{d.off, e};
      co_await d.writable.Wait();
    }
    // Reached when Close on this end cleared the data pointer while bytes were still unread.
    if (d.off < d.size) co_return IoResult{d.off, ClosedPipeError()};
    co_return IoResult{buf.size(), {}};
  }

  Error Close() override {
    if (!s_->closed[id_]) {
      s_->closed[id_] = true;
      // Bytes of a write still in progress must not be read once this end is closed.
      s_->dirs[id_].data = nullptr;
      s_->WakeAll();
    }
    return {};
  }

  Error SetReadDeadline(Clock::time_point t) override {
    read_deadline_.Set(t);
    // Wakes a waiting read so that it checks the new deadline.
    s_->dirs[1 - id_].readable.NotifyAll();
    return {};
  }

  Error SetWriteDeadline(Clock::time_point t) override {
    write_deadline_.Set(t);
    s_->dirs[id_].writable.NotifyAll();
    return {};
  }

 private:
  Error WriteBlocked() const {
    // Closing either end blocks writes, and is reported ahead of an expired deadline.
    if (s_->closed[id_] || s_->closed[1 - id_]) return ClosedPipeError();
    if (write_deadline_.Expired()) return DeadlineError();
    return {};
  }

  std::shared_ptr<Shared> s_;
  int id_;
  Deadline read_deadline_;
  Deadline write_deadline_;
};

}  // namespace

std::pair<ByteStreamPtr, ByteStreamPtr> MakePipe(const asio::any_io_executor& ex) {
  auto shared = std::make_shared<Shared>(ex);
  return {std::make_shared<PipeEnd>(ex, shared, 0), std::make_shared<PipeEnd>(ex, shared, 1)};
}

}  // namespace common
