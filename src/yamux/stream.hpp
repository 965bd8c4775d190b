#pragma once

#include <memory>

#include "common/async.hpp"
#include "common/byte_stream.hpp"
#include "yamux/const.hpp"
#include "yamux/ring_buffer.hpp"

namespace yamux {

class Session;

// One multiplexed stream: a flow-controlled byte stream in each direction. Close sends FIN (our
// direction ends, the peer's may go on); Reset sends RST and ends both at once. Writers take turns
// (a second Write waits for the first); all use is on the session's executor. Only the peer's FIN is
// the end of the stream: a stream that ends because its session failed or was closed fails its reads
// and writes with an error that says why.
class Stream final : public common::ByteStream, public std::enable_shared_from_this<Stream> {
 public:
  enum class State { kInit, kSynSent, kSynReceived, kEstablished, kLocalClose, kRemoteClose, kClosed, kReset };

  Stream(std::shared_ptr<Session> session, std::uint32_t id, State state);
  ~Stream() override;

  std::uint32_t StreamID() const { return id_; }
  State GetState() const { return state_; }

  boost::asio::awaitable<common::IoResult> Read(boost::asio::mutable_buffer buf) override;
  std::optional<common::IoResult> TryRead(boost::asio::mutable_buffer buf) override;
  // The received bytes in place; consuming them opens the peer's window as a read does.
  std::array<boost::asio::const_buffer, 2> Lend() override;
  void Consume(std::size_t n) override;
  boost::asio::awaitable<common::IoResult> Write(boost::asio::const_buffer buf) override;
  common::Error Close() override;
  // Ends both directions at once and tells the peer with RST.
  common::Error Reset();
  common::Error Abort() override { return Reset(); }
  boost::asio::awaitable<void> WaitReadable() override;
  // Set once the stream was reset or ended with its session.
  common::Error Failure() const override;
  // Receive storage held now (none while drained and idle).
  std::size_t BufferedCapacity() const { return recv_buf_.Capacity(); }
  common::Error SetReadDeadline(common::Clock::time_point t) override;
  common::Error SetWriteDeadline(common::Clock::time_point t) override;
  std::string RemoteAddr() const override;

 private:
  friend class Session;

  // Called by the session's receive path.
  common::Error ProcessFlags(std::uint16_t flags);
  common::Error IncreaseSendWindow(std::uint16_t flags, std::uint32_t delta);
  // Ends the stream locally without telling the peer (session end, timers); unless the peer had
  // finished sending, later reads fail with `why` once the buffered bytes are read.
  void ForceClose(const common::Error& why);
  void NotifyAll();
  // Why a write cannot go on now (empty when it can).
  common::Error WriteError() const;
  bool CanSendData() const;
  // Drops the part of the current write that the send task has not taken.
  void WithdrawWrite();

  // Flags due on the next frame we send (SYN for a new stream, ACK for an accepted one).
  std::uint16_t TakeSendFlags();
  // Grants the peer the window freed by reading, when enough is due or flags must go out.
  void MaybeSendWindowUpdate(bool force);
  void StartCloseTimer();

  std::shared_ptr<Session> session_;
  std::uint32_t id_;
  State state_;
  bool syn_due_;  // our SYN has not gone out yet
  bool ack_due_;  // the peer's SYN has not been acknowledged yet
  std::uint64_t send_window_ = kInitialStreamWindow;
  std::uint32_t recv_window_ = kInitialStreamWindow;
  RingBuffer recv_buf_;
  common::Notifier recv_notify_;
  common::Notifier send_notify_;  // window, progress of the current write, writer turns, state
  common::Error read_err_;        // why reading ended, when the peer had not finished
  common::Error write_err_;       // why writing ended, when we had not finished

  // The current write: bytes not yet taken by the send task, bytes in a write to the connection
  // that has not ended yet, and bytes written.
  bool writer_active_ = false;
  bool send_queued_ = false;  // in the session's line of streams with data to send
  const std::uint8_t* out_data_ = nullptr;
  std::size_t out_len_ = 0;
  std::size_t out_inflight_ = 0;
  std::size_t out_written_ = 0;
  common::Deadline read_deadline_;
  common::Deadline write_deadline_;
  std::unique_ptr<boost::asio::steady_timer> close_timer_;
  std::unique_ptr<boost::asio::steady_timer> open_timer_;
};

using StreamPtr = std::shared_ptr<Stream>;

}  // namespace yamux
