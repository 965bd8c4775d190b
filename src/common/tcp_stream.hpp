#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "common/byte_stream.hpp"
#include "common/resolver.hpp"

namespace common {

// A ByteStream over a connected TCP socket, with Go net.Conn deadlines.
class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(asio::ip::tcp::socket socket);
  ~TcpStream() override;

  asio::awaitable<IoResult> Read(asio::mutable_buffer buf) override;
  std::optional<IoResult> TryRead(asio::mutable_buffer buf) override;
  asio::awaitable<IoResult> Write(asio::const_buffer buf) override;
  // One gathered write (a few buffers); more are written in turn.
  asio::awaitable<IoResult> WriteV(std::span<const asio::const_buffer> bufs) override;
  Error Close() override;
  // Closes with a reset (linger 0).
  Error Abort() override;
  asio::awaitable<void> WaitReadable() override;
  Error SetReadDeadline(Clock::time_point t) override;
  Error SetWriteDeadline(Clock::time_point t) override;
  std::string RemoteAddr() const override { return remote_; }

  asio::ip::tcp::socket& Socket() { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
  std::string remote_;
  bool closed_ = false;
  bool aborting_ = false;
  bool non_blocking_ = false;             // the socket's own mode, for the attempts that do not wait
  bool NonBlocking();                     // puts the socket in that mode; false if it cannot be
  boost::system::error_code wait_error_;  // how a readiness wait failed, for the read that follows
  static constexpr std::size_t kMaxDiscardOnClose = 1 << 20;
  asio::cancellation_signal read_cancel_;
  asio::cancellation_signal write_cancel_;
  Deadline read_deadline_;
  Deadline write_deadline_;
};

// Connects to host:port (names resolved), giving up after `timeout`.
asio::awaitable<Result<std::shared_ptr<TcpStream>>> DialTcp(std::string host, std::string port,
                                                            Clock::duration timeout);

}  // namespace common
