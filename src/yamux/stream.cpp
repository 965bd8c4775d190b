/*
 * Runs one stream of a session: its open and close states, its receive window and the writer's
 * turn at sending. Frames from the peer drive ProcessFlags and IncreaseSendWindow, which change
 * the state or the send window and wake the coroutines waiting in Read, WaitReadable and Write;
 * these loop and check everything again after each wake-up. Reading frees buffer space, which is
 * granted back to the peer as window. Writing leaves the caller's buffer in place for the
 * session's send task to take from. There are no locks: state, windows and buffers are shared with
 * the session on its one executor.
 */
#include "yamux/stream.hpp"

#include <algorithm>
#include <cassert>
#include <limits>

#include <fmt/format.h>

#include "common/asio_error.hpp"
#include "yamux/session.hpp"

namespace yamux {

using common::Error;
using common::IoResult;
namespace asio = boost::asio;

// The initial state decides which flag is owed: SYN for a stream in kInit, ACK for one in
// kSynReceived. The deadlines hold no error themselves; expiry just wakes the waiters, which then
// ask Expired().
Stream::Stream(std::shared_ptr<Session> session, std::uint32_t id, State state)
    : session_(std::move(session)),
      id_(id),
      state_(state),
      syn_due_(state == State::kInit),
      ack_due_(state == State::kSynReceived),
      recv_notify_(session_->ex_),
      send_notify_(session_->ex_),
      read_deadline_(session_->ex_, [this] { recv_notify_.NotifyAll(); }),
      write_deadline_(session_->ex_, [this] { send_notify_.NotifyAll(); }) {}

Stream::~Stream() = default;

std::string Stream::RemoteAddr() const {
  return session_->RemoteAddr();
}

// Hands out the owed SYN or ACK once and advances the state as if it were sent, so the caller must
// put the result in a frame. In kInit the first call gives kFlagSYN and moves to kSynSent; a
// second call gives 0.
std::uint16_t Stream::TakeSendFlags() {
  std::uint16_t flags = 0;
  if (syn_due_) {
    syn_due_ = false;
    flags |= kFlagSYN;
    if (state_ == State::kInit) state_ = State::kSynSent;
  }
  if (ack_due_) {
    ack_due_ = false;
    flags |= kFlagACK;
    if (state_ == State::kSynReceived) state_ = State::kEstablished;
  }
  return flags;
}

void Stream::MaybeSendWindowUpdate(bool force) {
  if (session_->shutdown_ || state_ == State::kClosed || state_ == State::kReset) return;
  // The grant tops up buffered bytes plus open window to the maximum. With max 1000, 100 bytes
  // buffered and recv_window_ 400, delta is 500, which reaches max / 2 and is sent; recv_window_
  // becomes 900. The two together must not exceed max, or the unsigned subtraction wraps.
  const std::uint32_t max = session_->config_.max_stream_window_size;
  const std::uint64_t buffered = recv_buf_.Size();
  // Once the peer has closed its side it sends no more data: no window to grant, flags only.
  const std::uint32_t delta =
      state_ == State::kRemoteClose ? 0 : static_cast<std::uint32_t>(max - buffered - recv_window_);
  // This return must come before TakeSendFlags, or an owed SYN or ACK would be taken and lost.
  if (!force && delta < max / 2) return;
  const std::uint16_t flags = TakeSendFlags();
  // A forced call still sends a small grant when it has a flag to carry; without one there is
  // nothing worth a frame.
  if (delta < max / 2 && flags == 0) return;
  recv_window_ += delta;
  session_->SendControl(EncodeHeader(FrameType::kWindowUpdate, flags, id_, delta));
}

asio::awaitable<IoResult> Stream::Read(asio::mutable_buffer buf) {
  assert(session_->OnExecutor());
  auto keep = shared_from_this();
  for (;;) {
    // The order of the checks is the contract: a reset hides bytes still buffered, while those
    // bytes are delivered ahead of a close error, end of stream or an expired deadline.
    if (state_ == State::kReset) co_return IoResult{0, Error::Of(kConnectionReset)};
    if (!recv_buf_.Empty() && buf.size() > 0) {
      const std::size_t n = recv_buf_.Read(buf.data(), buf.size());
      MaybeSendWindowUpdate(false);
      co_return IoResult{n, {}};
    }
    // read_err_ is set when the stream was forced closed before the peer finished, so a cut-off
    // stream is not mistaken for a clean end.
    if (state_ == State::kClosed && read_err_) co_return IoResult{0, read_err_};
    if (state_ == State::kRemoteClose || state_ == State::kClosed) co_return IoResult{0, Error::Of(common::kEOF)};
    if (read_deadline_.Expired()) co_return IoResult{0, common::DeadlineError()};
    if (buf.size() == 0) co_return IoResult{};
    recv_buf_.Release();  // an idle stream holds no receive storage
    co_await recv_notify_.Wait();
  }
}

// An empty result means "use Read", not end of stream.
std::optional<IoResult> Stream::TryRead(asio::mutable_buffer buf) {
  assert(session_->OnExecutor());
  // Only buffered bytes; every other case is Read's.
  if (state_ == State::kReset || recv_buf_.Empty() || buf.size() == 0) return std::nullopt;
  const std::size_t n = recv_buf_.Read(buf.data(), buf.size());
  MaybeSendWindowUpdate(false);
  return IoResult{n, {}};
}

std::array<asio::const_buffer, 2> Stream::Lend() {
  assert(session_->OnExecutor());
  if (state_ == State::kReset) return {};
  // At most half the window at a time: taking that much sends the window update at once, so the
  // peer sends on while these bytes are written.
  return recv_buf_.Peek(std::max<std::size_t>(session_->config_.max_stream_window_size / 2, 1));
}

// Second half of Lend: the lent bytes stay in the buffer, and count against the window, until they
// are consumed here.
void Stream::Consume(std::size_t n) {
  assert(session_->OnExecutor());
  recv_buf_.Consume(n);
  MaybeSendWindowUpdate(false);
}

// Returns in the cases where Read would not wait, without saying which one it was; the caller
// finds out by reading.
asio::awaitable<void> Stream::WaitReadable() {
  assert(session_->OnExecutor());
  auto keep = shared_from_this();
  for (;;) {
    if (!recv_buf_.Empty() || state_ == State::kReset || state_ == State::kRemoteClose || state_ == State::kClosed ||
        read_deadline_.Expired()) {
      co_return;
    }
    recv_buf_.Release();
    co_await recv_notify_.Wait();
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
  }
}

// The stream's own ending is reported before the session's, and both before the deadline. An empty
// error means that writing may go on.
Error Stream::WriteError() const {
  switch (state_) {
    case State::kReset:
      return Error::Of(kConnectionReset);
    case State::kClosed:
      return write_err_ ? write_err_ : Error::Of(kStreamClosed);
    case State::kLocalClose:
      return Error::Of(kStreamClosed);
    default:
      break;
  }
  if (session_->shutdown_) return session_->StreamEndError();
  if (write_deadline_.Expired()) return common::DeadlineError();
  return {};
}

// Data may go out before the peer's ACK arrives, and also after its FIN, which ends just the
// peer's direction.
bool Stream::CanSendData() const {
  return state_ == State::kSynSent || state_ == State::kSynReceived || state_ == State::kEstablished ||
         state_ == State::kRemoteClose;
}

void Stream::WithdrawWrite() {
  // Leaves out_inflight_ and out_written_ alone, so Write can still wait for and count the bytes
  // already taken.
  out_len_ = 0;
}

asio::awaitable<IoResult> Stream::Write(asio::const_buffer buf) {
  assert(session_->OnExecutor());
  auto keep = shared_from_this();
  // Writers take turns: two at once would count the same window twice.
  while (writer_active_) {
    // Checked before each wait, so writers in line also fail when the stream ends or the deadline
    // passes.
    if (auto e = WriteError()) co_return IoResult{0, e};
    co_await send_notify_.Wait();
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return IoResult{0, common::FromErrorCode(asio::error::operation_aborted)};
    }
  }
  if (auto e = WriteError()) co_return IoResult{0, e};
  if (buf.size() == 0) co_return IoResult{};

  writer_active_ = true;
  out_data_ = static_cast<const std::uint8_t*>(buf.data());
  out_len_ = buf.size();
  out_written_ = 0;
  // Ends the turn on every way out, also when the coroutine is destroyed without being resumed.
  struct Turn {
    // The raw pointer is good because keep is declared earlier and so is destroyed after this
    // object.
    Stream* s;
    ~Turn() {
      s->WithdrawWrite();
      s->out_data_ = nullptr;
      s->writer_active_ = false;
      s->send_notify_.NotifyAll();
    }
  } turn{this};

  Error err;
  bool restore_throw = false;
  bool prev_throw = true;
  for (;;) {
    // The first error sticks; later passes just wait for the bytes in flight.
    if (!err) {
      err = WriteError();
      if (!err && (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
        err = common::FromErrorCode(asio::error::operation_aborted);
      }
      if (err) {
        // What has not started is withdrawn; bytes in a write to the connection are still in use
        // and that write ends soon (it is bounded by the connection write time-out), so wait for it,
        // also when cancelled.
        WithdrawWrite();
        if (out_inflight_ > 0) {
          // With throwing left on, the next co_await in a cancelled coroutine would throw and
          // release the buffer while the connection still reads from it. The caller's setting is
          // put back after the loop.
          prev_throw = co_await asio::this_coro::throw_if_cancelled();
          co_await asio::this_coro::throw_if_cancelled(false);
          restore_throw = true;
        }
      }
    }
    // On failure the count can be partial: of 100 bytes with 60 written and 40 withdrawn, the
    // result is 60 and the error.
    if (out_inflight_ == 0 && (err || out_len_ == 0)) break;
    // With no window the writer just waits; IncreaseSendWindow puts the stream in line when a
    // grant arrives.
    if (!err && out_len_ > 0 && send_window_ > 0) session_->ScheduleSend(keep);
    co_await send_notify_.Wait();
  }
  if (restore_throw) co_await asio::this_coro::throw_if_cancelled(prev_throw);
  if (out_written_ == buf.size()) err = {};  // everything went out before the failure or cancellation
  co_return IoResult{out_written_, err};
}

// Closes the sending side only: reading goes on in kLocalClose until the peer's FIN. If that came
// first, the stream is finished at once. Repeated calls send no second FIN.
Error Stream::Close() {
  assert(session_->OnExecutor());
  bool close_stream = false;
  switch (state_) {
    case State::kInit:
    case State::kSynSent:
    case State::kSynReceived:
    case State::kEstablished:
      break;
    case State::kRemoteClose:
      close_stream = true;
      break;
    case State::kLocalClose:
    case State::kClosed:
    case State::kReset:
      return {};
  }
  // An owed SYN or ACK travels with the FIN, so a stream closed before its SYN went out sends both
  // in one frame.
  const std::uint16_t flags = TakeSendFlags() | kFlagFIN;
  state_ = close_stream ? State::kClosed : State::kLocalClose;
  session_->SendControl(EncodeHeader(FrameType::kWindowUpdate, flags, id_, 0));
  NotifyAll();
  if (close_stream) {
    close_timer_.reset();
    session_->CloseStream(id_);
  } else {
    StartCloseTimer();
  }
  return {};
}

Error Stream::Reset() {
  assert(session_->OnExecutor());
  if (state_ == State::kClosed || state_ == State::kReset) return {};
  const std::uint16_t flags = TakeSendFlags() | kFlagRST;
  state_ = State::kReset;
  session_->SendControl(EncodeHeader(FrameType::kWindowUpdate, flags, id_, 0));
  NotifyAll();
  close_timer_.reset();
  open_timer_.reset();
  session_->CloseStream(id_);
  return {};
}

void Stream::StartCloseTimer() {
  const auto timeout = session_->config_.stream_close_timeout;
  if (timeout <= common::Clock::duration::zero()) return;
  close_timer_ = std::make_unique<asio::steady_timer>(session_->ex_, timeout);
  // The weak pointer keeps the timer from holding the stream alive. The state is checked besides
  // ec because a handler already queued when the timer is dropped still runs without an error.
  close_timer_->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto s = weak.lock();
    if (ec || !s || s->state_ == State::kClosed || s->state_ == State::kReset) return;
    // The peer never closed its side: drop the stream and tell the peer.
    s->ForceClose(Error::New(kTimeout, "stream close timeout: the peer did not close its side"));
    s->session_->CloseStream(s->id_);
    s->session_->SendControl(EncodeHeader(FrameType::kWindowUpdate, kFlagRST, s->id_, 0));
  });
}

// Flags are applied in the order ACK, FIN, RST, since one frame can carry several: ACK with FIN
// takes kSynSent through kEstablished to kRemoteClose.
Error Stream::ProcessFlags(std::uint16_t flags) {
  bool close_stream = false;
  if (flags & kFlagACK) {
    if (state_ == State::kSynSent) state_ = State::kEstablished;
    open_timer_.reset();
    // Done in any state, because a stream closed locally before its ACK arrived is already in
    // kLocalClose.
    session_->EstablishStream(id_);
  }
  if (flags & kFlagFIN) {
    switch (state_) {
      case State::kSynSent:
      case State::kSynReceived:
      case State::kEstablished:
        state_ = State::kRemoteClose;
        NotifyAll();
        break;
      case State::kLocalClose:
        state_ = State::kClosed;
        close_stream = true;
        NotifyAll();
        break;
      default:
        session_->Log(fmt::format("[ERR] yamux: unexpected FIN flag in state {}", static_cast<int>(state_)));
        return Error::Of(kUnexpectedFlag);
    }
  }
  if (flags & kFlagRST) {
    state_ = State::kReset;
    close_stream = true;
    NotifyAll();
  }
  if (close_stream) {
    close_timer_.reset();
    open_timer_.reset();
    session_->CloseStream(id_);
  }
  return {};
}

// Flags are applied first, so they have taken effect even when the overflow check rejects the
// grant; send_window_ then keeps its old value.
Error Stream::IncreaseSendWindow(std::uint16_t flags, std::uint32_t delta) {
  if (auto e = ProcessFlags(flags)) return e;
  const std::uint64_t window = send_window_ + delta;
  if (window > std::numeric_limits<std::uint32_t>::max()) {
    session_->Log(fmt::format("[ERR] yamux: send window overflow (stream: {})", id_));
    return Error::New(kProtocolError, "send window overflow");
  }
  send_window_ = window;
  if (delta > 0) {
    if (out_len_ > 0) session_->ScheduleSend(shared_from_this());
    send_notify_.NotifyAll();
  }
  return {};
}

void Stream::ForceClose(const Error& why) {
  // Both are read before the state changes, so only a side that had not finished gets the error.
  // After a close time-out in kLocalClose, Read reports the time-out while Write still reports
  // kStreamClosed.
  const bool peer_finished = state_ == State::kRemoteClose || state_ == State::kClosed;
  const bool we_finished = state_ == State::kLocalClose || state_ == State::kClosed;
  if (state_ != State::kReset) {
    if (!peer_finished && !read_err_) read_err_ = why;
    if (!we_finished && !write_err_) write_err_ = why;
    state_ = State::kClosed;
  }
  close_timer_.reset();
  open_timer_.reset();
  NotifyAll();
}

// Empty when neither side was cut short; a reset outranks stored errors.
Error Stream::Failure() const {
  if (state_ == State::kReset) return Error::Of(kConnectionReset);
  if (read_err_) return read_err_;
  return write_err_;
}

void Stream::NotifyAll() {
  recv_notify_.NotifyAll();
  send_notify_.NotifyAll();
}

Error Stream::SetReadDeadline(common::Clock::time_point t) {
  read_deadline_.Set(t);
  // Wakes a waiting reader so that it checks the new deadline at once.
  recv_notify_.NotifyAll();
  return {};
}

Error Stream::SetWriteDeadline(common::Clock::time_point t) {
  write_deadline_.Set(t);
  send_notify_.NotifyAll();
  return {};
}

}  // namespace yamux
