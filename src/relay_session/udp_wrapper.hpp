#pragma once

// A UDP target as a byte stream of frames, one UDPWrapper frame per datagram each way, so that a
// relayed stream (which has no message boundaries) can carry datagrams.

#include <memory>
#include <string>

#include "common/byte_stream.hpp"
#include "relay_session/target_dial.hpp"

namespace relay_session {

class UDPWrapper final : public common::ByteStream, public std::enable_shared_from_this<UDPWrapper> {
 public:
  // Datagrams from the target are read into a buffer of this size: the largest a UDP datagram holds.
  static constexpr std::size_t kReadBufferSize = 65535;

  static std::shared_ptr<UDPWrapper> New(std::shared_ptr<UdpStream> conn);
  ~UDPWrapper() override;

  // The next bytes of the frames made from the target's datagrams; the socket is read again only
  // once the previous frame has been handed out.
  boost::asio::awaitable<common::IoResult> Read(boost::asio::mutable_buffer buf) override;
  // Hands frame bytes to the unwrap task; returns once it has taken them all.
  boost::asio::awaitable<common::IoResult> Write(boost::asio::const_buffer buf) override;
  boost::asio::awaitable<void> WaitReadable() override;
  // Closes the pipe's reading end, then its writing end, then the socket.
  common::Error Close() override;
  common::Error SetReadDeadline(common::Clock::time_point t) override { return conn_->SetReadDeadline(t); }
  common::Error SetWriteDeadline(common::Clock::time_point t) override { return conn_->SetWriteDeadline(t); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  std::string LocalAddr() const { return conn_->LocalAddr(); }
  // Whether the unwrap task has ended (tests).
  bool UnwrapEnded() const { return *unwrap_ended_; }

 private:
  explicit UDPWrapper(std::shared_ptr<UdpStream> conn);
  static boost::asio::awaitable<void> unwrapWrites(std::shared_ptr<UdpStream> conn, common::ByteStreamPtr pipe_out,
                                                   std::shared_ptr<bool> ended);

  std::shared_ptr<UdpStream> conn_;
  std::string readBuffer_;
  std::size_t readPos_ = 0;
  common::ByteStreamPtr writePipeOut_;
  common::ByteStreamPtr writePipeIn_;
  std::shared_ptr<bool> unwrap_ended_ = std::make_shared<bool>(false);
  bool closed_ = false;
};

// A UDP socket comes back wrapped (its unwrap task started); anything else unchanged.
common::ByteStreamPtr MaybeWrapUDPConn(common::ByteStreamPtr conn);

}  // namespace relay_session
