#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/buffer.hpp>

#include "common/asio.hpp"
#include "common/error.hpp"

namespace common {

// The outcome of one read or write: bytes moved and the error, if any (both may be set).
struct IoResult {
  std::size_t n = 0;
  Error err;
};

// A two-way byte stream with Go net.Conn semantics: one reader and one writer may be active at a
// time; Close unblocks both; a deadline that has passed fails pending and later operations with a
// deadline error until it is moved. A zero time point means no deadline.
class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads at least one byte (for a non-empty buffer) or fails; end of stream is kEOF.
  virtual asio::awaitable<IoResult> Read(asio::mutable_buffer buf) = 0;
  // Reads what is there without waiting: bytes (or how the stream failed) when a Read would not
  // wait, nothing when it would or when the stream cannot tell; Read and WaitReadable then serve.
  // Spares a copy loop the readiness wait (and its system call) while bytes keep coming.
  virtual std::optional<IoResult> TryRead(asio::mutable_buffer) { return std::nullopt; }
  // Bytes a Read would return now, lent in place without taking them: up to two spans in order (the
  // first empty when there are none), nothing when a Read would wait or fail or the stream cannot
  // lend. They stay where they are, unchanged, until Consume(n) takes the first n of them (at most
  // all); no Read or TryRead may come in between. Spares a copy loop the copy into a buffer.
  virtual std::array<asio::const_buffer, 2> Lend() { return {}; }
  virtual void Consume(std::size_t) {}
  // Writes all bytes or fails.
  virtual asio::awaitable<IoResult> Write(asio::const_buffer buf) = 0;
  // Writes the buffers in order as one write where the stream has such a notion (a WebSocket
  // message); the default writes them one after another. The count is the total written.
  virtual asio::awaitable<IoResult> WriteV(std::span<const asio::const_buffer> bufs);
  virtual Error Close() = 0;
  // Ends the stream at once in a way the peer sees as a failure, not as a finished transfer (a TCP
  // reset, a stream reset). The default is Close, for streams without such a notion.
  virtual Error Abort() { return Close(); }
  // Completes once a Read would not wait: bytes are there, the stream has ended or failed, or the
  // read deadline has passed. Takes no buffer, so an idle reader holds none. The default completes
  // at once.
  virtual asio::awaitable<void> WaitReadable() { co_return; }
  // Why the stream has failed, when it has (an error, not its end); empty otherwise. Lets a user
  // that stops using a stream tell a broken one from a healthy one.
  virtual Error Failure() const { return {}; }
  virtual Error SetReadDeadline(Clock::time_point t) = 0;
  virtual Error SetWriteDeadline(Clock::time_point t) = 0;
  virtual Error SetDeadline(Clock::time_point t) {
    if (auto e = SetReadDeadline(t)) return e;
    return SetWriteDeadline(t);
  }
  // The peer's address for diagnostics, when the stream has one.
  virtual std::string RemoteAddr() const { return "<unknown>"; }
};

using ByteStreamPtr = std::shared_ptr<ByteStream>;

// The error of an operation whose deadline has passed.
Error DeadlineError();

// One direction's deadline: a time point and a timer that calls `on_expire` when it passes.
// Implementations wake their pending operation from `on_expire` and test Expired() before and after
// every wait.
class Deadline {
 public:
  Deadline(const asio::any_io_executor& ex, std::function<void()> on_expire);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void Set(Clock::time_point t);
  bool Expired() const;
  Clock::time_point Get() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Reads until `buf` is full. An end of stream after some bytes is kUnexpectedEOF.
asio::awaitable<IoResult> ReadFull(ByteStream& s, asio::mutable_buffer buf);

}  // namespace common
