#pragma once

// Private to ws_plain.cpp, ws_tls.cpp and the fuzz target: the client side of a WebSocket connection
// over a connected stream (a socket, or TLS over one), after the opening handshake.
//
// Frames are parsed straight from one large receive buffer: a read from the network takes as many
// frames as it holds, and every header and payload in it is served without another system call or a
// trip through the scheduler; a long payload that has not arrived yet is read straight into the
// reader's buffer instead. Each outgoing message is one masked frame, written with one call.

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/asio_error.hpp"
#include "websockets/wrapped_ws_conn.hpp"
#include "websockets/ws_frame.hpp"

namespace websockets::detail {

template <class Stream>
class ClientConn final : public WrappedWsConn {
  // A bare socket, not a layer (TLS) over one.
  static constexpr bool kBare = !requires(Stream & s) { s.next_layer(); };

 public:
  // Received bytes are parsed from here, several frames per read. 64 KiB rather than more: with many
  // streams uploading, a larger batch per read (all of it handed on before the next read) made the
  // relay fall into a slower state that kept itself going, at three times the CPU per byte, whenever
  // the agent shared its core.
  static constexpr std::size_t kReadBufferBytes = 64 * 1024;
  // Room for a whole batch of the multiplexer (256 KiB of data and its headers) and the frame header;
  // a larger message gets a buffer of its own for as long as it is written.
  static constexpr std::size_t kWriteBufferBytes = 256 * 1024 + 4096;
  // Payload read straight into the reader's buffer when at least this much is wanted and due. Less
  // goes through the receive buffer, where the same read also takes the frames behind it.
  static constexpr std::size_t kDirectReadBytes = 16 * 1024;

  // `keep` is whatever the stream refers to and must outlive it (the TLS context).
  template <class... Args>
  explicit ClientConn(std::shared_ptr<void> keep, Args&&... args)
      : keep_(std::move(keep)),
        stream_(std::forward<Args>(args)...),
        rbuf_(std::make_unique_for_overwrite<std::uint8_t[]>(kReadBufferBytes)),
        wake_{boost::asio::steady_timer(stream_.get_executor(), boost::asio::steady_timer::time_point::max()),
              boost::asio::steady_timer(stream_.get_executor(), boost::asio::steady_timer::time_point::max())} {
#ifndef _WIN32
    // Writes are tried at once and wait for readiness only when the socket has no room. Windows'
    // sockets complete through their port instead.
    if constexpr (kBare) {
      boost::system::error_code ec;
      stream_.non_blocking(true, ec);
      non_blocking_ = !ec;
    }
#endif
  }

  Stream& Next() {
    return stream_;
  }

  // Hands over the bytes that came behind the opening handshake's answer: the first frames. False if
  // they do not fit the receive buffer.
  bool Prime(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > kReadBufferBytes - rend_) return false;
    std::memcpy(rbuf_.get() + rend_, bytes.data(), bytes.size());
    rend_ += bytes.size();
    return true;
  }

  // Ends the network connection at once (an opening handshake given up on, a close).
  void DropConnection() {
    boost::system::error_code ec;
    Lowest().close(ec);
  }

 protected:
  boost::asio::awaitable<common::IoResult> ReadSome(boost::asio::mutable_buffer buf) override {
    // A read cancelled while it answers a ping ends at the next step, with what is owed still due
    // (a coroutine once cancelled would throw at its next wait).
    auto state = co_await boost::asio::this_coro::cancellation_state;
    auto cancelled = [&state] { return state.cancelled() != boost::asio::cancellation_type::none; };
    // What a read cut short by its cancellation still owed the server goes out first.
    if (pending_pong_ && !writing_ && !read_failed_) co_await SendPendingPong();
    for (;;) {
      if (read_failed_) {
        if (close_due_ && !cancelled()) co_await SendCloseDue();
        co_return common::IoResult{0, read_failed_};
      }
      if (cancelled()) co_return common::IoResult{0, Aborted()};
      if (frame_left_ > 0) {
        if (rbeg_ == rend_) {
          // A large piece of payload with nothing buffered goes from the network straight into the
          // reader's buffer (the multiplexer's receive ring): one copy fewer of every byte. On a bare
          // socket whatever comes behind it in the same read (the next headers) lands in the receive
          // buffer, so that this costs no extra read; over TLS a read fills the first buffer only.
          // No more is read at once than through the receive buffer.
          const std::uint64_t direct =
              std::min<std::uint64_t>({frame_left_, static_cast<std::uint64_t>(buf.size()), kReadBufferBytes});
          if (direct >= kDirectReadBytes) {
            rbeg_ = rend_ = 0;
            const std::size_t behind = std::max<std::size_t>(kReadBufferBytes - direct, kDirectReadBytes / 4);
            const std::array<boost::asio::mutable_buffer, 2> parts{boost::asio::buffer(buf.data(), direct),
                                                                   boost::asio::buffer(rbuf_.get(), behind)};
            auto [ec, n] = co_await stream_.async_read_some(parts, boost::asio::as_tuple(boost::asio::use_awaitable));
            if (n > 0) {
              const std::size_t mine = std::min<std::size_t>(n, direct);
              rend_ = n - mine;
              frame_left_ -= mine;
              co_return common::IoResult{mine, {}};
            }
            if (!ec) ec = boost::asio::error::eof;
            co_return common::IoResult{0, Translate(ec)};
          }
          if (auto err = co_await Fill()) co_return common::IoResult{0, err};
          continue;
        }
        const std::size_t n =
            std::min<std::uint64_t>({frame_left_, static_cast<std::uint64_t>(rend_ - rbeg_), buf.size()});
        std::memcpy(buf.data(), rbuf_.get() + rbeg_, n);
        rbeg_ += n;
        frame_left_ -= n;
        co_return common::IoResult{n, {}};
      }
      const auto parsed = ParseServerFrameHeader({rbuf_.get() + rbeg_, rend_ - rbeg_});
      if (parsed.fault != nullptr) {
        Fail(1002, parsed.fault);
        continue;
      }
      const FrameHeader& h = parsed.header;
      // A control frame is handled once it is whole (at most 139 bytes, the buffer always has room).
      const std::size_t whole = IsControl(h.opcode) ? h.size + h.length : h.size;
      if (parsed.need > 0 || rend_ - rbeg_ < whole) {
        if (auto err = co_await Fill()) co_return common::IoResult{0, err};
        continue;
      }
      if (IsControl(h.opcode)) {
        // Whatever the frame asks for is recorded before anything waits, so that a read cancelled
        // while answering loses nothing: a later read or write sends what is still due. (A pong
        // left due by a writer cancelled behind its message waits for the next read or message.)
        std::string payload(reinterpret_cast<const char*>(rbuf_.get() + rbeg_ + h.size), h.length);
        rbeg_ += whole;
        if (h.opcode == kOpPing) {
          // Only the latest ping needs an answer. While a message is being written the writer sends
          // it behind the message, and the reading goes on.
          pending_pong_ = std::move(payload);
          ++pong_seq_;
          if (!writing_) co_await SendPendingPong();
        } else if (h.opcode == kOpClose) {
          const auto close = ParseClosePayload({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
          if (close.fault != nullptr) {
            Fail(1002, close.fault);
          } else {
            read_failed_ = NewCloseError(close.code, close.text);
            payload.resize(close.code == 1005 ? 0 : 2);
            close_due_ = std::move(payload);
          }
        }
        continue;
      }
      if (h.opcode == kOpContinuation ? !in_message_ : in_message_) {
        Fail(1002, "websocket: a data frame out of order");
        continue;
      }
      if (h.opcode != kOpContinuation) message_bytes_ = 0;
      if (h.length > kMaxIncomingMessage - message_bytes_) {
        Fail(1009, "websocket: message too big");
        continue;
      }
      message_bytes_ += h.length;
      rbeg_ += h.size;
      frame_left_ = h.length;
      in_message_ = !h.fin;
      if (h.length == 0 && h.fin) co_return common::IoResult{0, {}};  // an empty message ends
    }
  }

  boost::asio::awaitable<common::Error> SendMessage(std::span<const boost::asio::const_buffer> bufs) override {
    if (!co_await LockWrite(kWriterRole)) co_return Aborted();
    Unlock unlock{this};
    // Nothing follows a close, ours or the server's, nor a protocol fault; a close still owed goes
    // out now.
    if (read_failed_) {
      co_await WriteCloseDue();
      co_return read_failed_;
    }
    if (close_sent_) co_return common::Error::New("websocket: close sent");
    if (write_failed_) co_return write_failed_;
    if (!HaveKey()) co_return NoKey();
    std::size_t total = 0;
    for (const auto& b : bufs) total += b.size();
    if (wcap_ < kMaxClientHeader + total) {
      wcap_ = std::max(kWriteBufferBytes, kMaxClientHeader + total);
      wbuf_ = std::make_unique_for_overwrite<std::uint8_t[]>(wcap_);
    }
    const auto key = NextKey();
    const std::size_t h = WriteClientFrameHeader(wbuf_.get(), kOpBinary, total, key);
    std::size_t at = 0;
    for (const auto& b : bufs) {
      MaskCopy(wbuf_.get() + h + at, static_cast<const std::uint8_t*>(b.data()), b.size(), key, at);
      at += b.size();
    }
    auto err = co_await WriteAll(boost::asio::const_buffer(wbuf_.get(), h + total));
    if (wcap_ > kWriteBufferBytes) {
      wbuf_.reset();
      wcap_ = 0;
    }
    // A fault the reader met ended the connection under this write: the fault is the reason.
    if (err && read_failed_) co_return read_failed_;
    // Pings that came while the message went out, the latest of them. (Once cancelled, they stay
    // due: the message itself went out.)
    auto state = co_await boost::asio::this_coro::cancellation_state;
    while (!err && pending_pong_ && !write_failed_ && state.cancelled() == boost::asio::cancellation_type::none) {
      if (auto perr = co_await WritePong()) break;
    }
    co_return err;
  }

  common::Error CloseNetwork() override {
    boost::system::error_code ec;
    Lowest().close(ec);
    return common::FromErrorCode(ec);
  }

 private:
  enum Role { kReaderRole = 0, kWriterRole = 1 };

  struct Unlock {
    ClientConn* self;
    ~Unlock() { self->UnlockWrite(); }
  };

  auto& Lowest() {
    if constexpr (kBare) {
      return stream_;
    } else {
      return stream_.next_layer();
    }
  }

  static common::Error Aborted() {
    return common::FromErrorCode(boost::asio::error::operation_aborted);
  }

  static common::Error Translate(const boost::system::error_code& ec) {
    return IsLostConnection(ec) ? NewCloseError(1006, "unexpected EOF") : common::FromErrorCode(ec);
  }

  // Masking keys come from the system's generator, 64 at a time. False when it has none to give
  // (then nothing can be sent).
  bool HaveKey() {
    if (key_at_ < key_pool_.size()) return true;
    if (!RefillKeys(key_pool_)) return false;
    key_at_ = 0;
    return true;
  }
  static common::Error NoKey() {
    return common::Error::New("websocket: no random bytes for the masking key");
  }
  std::array<std::uint8_t, 4> NextKey() {
    std::array<std::uint8_t, 4> key;
    std::memcpy(key.data(), key_pool_.data() + key_at_, 4);
    key_at_ += 4;
    return key;
  }

  // Reads more from the network behind what is buffered. A failure is the connection's end as the
  // peer would report it; a cancelled read leaves everything as it was.
  boost::asio::awaitable<common::Error> Fill() {
    if (rbeg_ == rend_) {
      rbeg_ = rend_ = 0;
    } else if (rbeg_ > 0 && kReadBufferBytes - rend_ < kReadBufferBytes / 4) {
      std::memmove(rbuf_.get(), rbuf_.get() + rbeg_, rend_ - rbeg_);
      rend_ -= rbeg_;
      rbeg_ = 0;
    }
    // Through the scheduler even when bytes are there: the work that the bytes read so far made
    // (the copies toward the targets) runs in between, and reading everything there is first only
    // makes the traffic burstier.
    const boost::asio::mutable_buffer room(rbuf_.get() + rend_, kReadBufferBytes - rend_);
    auto [ec, n] = co_await stream_.async_read_some(room, boost::asio::as_tuple(boost::asio::use_awaitable));
    rend_ += n;
    if (n > 0) co_return common::Error();
    if (!ec) ec = boost::asio::error::eof;
    co_return Translate(ec);
  }

  // A protocol fault fails the connection: reading ends with the fault, the server is told with a
  // close frame of the code, and the connection ends after it (at once if a message is being
  // written: what the server sends can no longer be read, so nothing waits for it).
  void Fail(int code, const char* fault) {
    read_failed_ = common::Error::New(fault);
    if (writing_) {
      boost::system::error_code ec;
      Lowest().close(ec);
      return;
    }
    close_due_ = std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    end_after_close_ = true;
  }

  // Sends the close frame the reading owes (the answer to the server's, or the one for a fault), then
  // ends what we send (the server closes the connection first) or, after a fault, the connection.
  boost::asio::awaitable<void> SendCloseDue() {
    if (!co_await LockWrite(kReaderRole)) co_return;  // still due
    Unlock unlock{this};
    co_await WriteCloseDue();
  }

  // Writes the close frame the reading owes (the caller holds the turn). One that surely did not go
  // out at all stays due; otherwise what we send ends (the server closes the connection first), or
  // after a fault the connection.
  boost::asio::awaitable<void> WriteCloseDue() {
    if (!close_due_) co_return;
    if (!write_failed_ && !close_sent_ && HaveKey()) {
      std::array<std::uint8_t, kMaxClientHeader + 125> frame;
      const std::size_t n = Frame(frame.data(), kOpClose, *close_due_);
      auto err = co_await WriteAll(boost::asio::const_buffer(frame.data(), n));
      if (err && !write_failed_) co_return;
      if (!err) close_sent_ = true;
    }
    close_due_.reset();
    boost::system::error_code ec;
    if (end_after_close_) {
      Lowest().close(ec);
    } else {
      Lowest().shutdown(boost::asio::socket_base::shutdown_send, ec);
    }
  }

  boost::asio::awaitable<void> SendPendingPong() {
    if (!co_await LockWrite(kReaderRole)) co_return;  // still due
    Unlock unlock{this};
    co_await WritePong();
  }

  // Writes the answer to the latest ping (the caller holds the turn to write). It stays due until it
  // went out, unless a later ping replaced it.
  boost::asio::awaitable<common::Error> WritePong() {
    if (write_failed_ || close_sent_ || !pending_pong_) co_return common::Error();
    if (!HaveKey()) co_return NoKey();
    const std::uint64_t seq = pong_seq_;
    std::array<std::uint8_t, kMaxClientHeader + 125> frame;
    const std::size_t n = Frame(frame.data(), kOpPong, *pending_pong_);
    auto err = co_await WriteAll(boost::asio::const_buffer(frame.data(), n));
    if (!err && seq == pong_seq_) pending_pong_.reset();
    co_return err;
  }

  std::size_t Frame(std::uint8_t* out, std::uint8_t opcode, const std::string& payload) {
    const auto key = NextKey();
    const std::size_t h = WriteClientFrameHeader(out, opcode, payload.size(), key);
    MaskCopy(out + h, reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size(), key);
    return h + payload.size();
  }

  // Writes the whole frame. Once part of a frame may have gone out and the rest did not, nothing can
  // follow it: every later write fails. Only a bare socket outside Windows tells for sure that nothing
  // went out (a TLS layer takes bytes in before it reports; a cancelled send on Windows leaves the
  // socket in doubt).
  boost::asio::awaitable<common::Error> WriteAll(boost::asio::const_buffer b) {
    std::size_t done = 0;
#ifndef _WIN32
    if constexpr (kBare) {
      if (non_blocking_) {
        boost::system::error_code ec;
        done = stream_.send(b, 0, ec);
        if (ec && ec != boost::asio::error::would_block && ec != boost::asio::error::try_again &&
            ec != boost::asio::error::interrupted) {
          write_failed_ = Translate(ec);
          co_return write_failed_;
        }
      }
    }
#endif
    if (done < b.size()) {
      // A coroutine already cancelled would throw at the write below, after a part went out.
      auto state = co_await boost::asio::this_coro::cancellation_state;
      if (state.cancelled() != boost::asio::cancellation_type::none) {
        auto err = Aborted();
        if (done > 0) write_failed_ = err;
        co_return err;
      }
      auto [ec, n] =
          co_await boost::asio::async_write(stream_, b + done, boost::asio::as_tuple(boost::asio::use_awaitable));
      done += n;
      if (ec) {
        auto err = Translate(ec);
#ifndef _WIN32
        if (kBare && done == 0) co_return err;
#endif
        write_failed_ = err;
        co_return err;
      }
    }
    co_return common::Error();
  }

  // The reader (answering control frames) and the writer take turns, each for one frame (and the
  // writer for the pongs due behind its message). A turn given up goes straight to the side that
  // waits for it, so that neither can take it back before the other had it.
  // False for a coroutine cancelled before or while it waits: one already cancelled would throw at
  // its next wait (and leave itself waiting here).
  boost::asio::awaitable<bool> LockWrite(Role role) {
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) co_return false;
    if (!writing_) {
      writing_ = true;
      co_return true;
    }
    waiting_[role] = true;
    co_await wake_[role].async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    const bool ours = !waiting_[role];  // handed over, else cancelled
    waiting_[role] = false;
    if (ours && state.cancelled() != boost::asio::cancellation_type::none) {
      UnlockWrite();  // cancelled after it was handed over: passed on
      co_return false;
    }
    co_return ours;
  }
  void UnlockWrite() {
    for (int r = 0; r < 2; ++r) {
      if (waiting_[r]) {
        waiting_[r] = false;
        wake_[r].cancel();
        return;  // `writing_` stays: the turn is the waiter's
      }
    }
    writing_ = false;
  }

  std::shared_ptr<void> keep_;
  Stream stream_;
  bool non_blocking_ = false;

  // Receive buffer: unread bytes in [rbeg_, rend_).
  std::unique_ptr<std::uint8_t[]> rbuf_;
  std::size_t rbeg_ = 0, rend_ = 0;
  std::uint64_t frame_left_ = 0;     // payload bytes of the current data frame not yet read
  bool in_message_ = false;          // a data message has begun and its final frame is still to come
  std::uint64_t message_bytes_ = 0;  // payload of the current data message so far
  common::Error read_failed_;        // once set, every read gives it: a close, a protocol fault

  std::unique_ptr<std::uint8_t[]> wbuf_;
  std::size_t wcap_ = 0;
  bool writing_ = false;
  bool close_sent_ = false;
  std::optional<std::string> pending_pong_;  // the payload of the latest ping, while unanswered
  std::uint64_t pong_seq_ = 0;               // pings seen
  std::optional<std::string> close_due_;     // the payload of a close frame we owe the server
  bool end_after_close_ = false;             // the connection ends after it (a fault)
  common::Error write_failed_;
  std::array<boost::asio::steady_timer, 2> wake_;
  std::array<bool, 2> waiting_{};
  std::array<std::uint8_t, 256> key_pool_;
  std::size_t key_at_ = key_pool_.size();
};

}  // namespace websockets::detail
