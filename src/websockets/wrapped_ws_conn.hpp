#pragma once

#include <map>
#include <span>
#include <string>

#include "common/byte_stream.hpp"

namespace websockets {

// The adapter's closed error ("closed").
inline constexpr common::ErrorKind ErrWsClosed{"closed"};
// A WebSocket close: the peer's close frame, or 1006 when the connection ended without one.
inline constexpr common::ErrorKind kWsCloseError{"websocket close"};

struct CloseInfo {
  int code = 0;
  std::string text;
};

// "websocket: close 1000 (normal): text", carrying the code (as<CloseInfo>).
common::Error NewCloseError(int code, std::string text);

// Normal closure (1000), going away (1001) and abnormal closure (1006) become one error that wraps
// both ErrWsClosed and the close error, "closed: <close error>"; everything else stays as it is.
common::Error RewriteWebsocketCloseForYamux(const common::Error& err);

// Largest incoming message accepted: well above the largest legitimate frame (a 4 MiB relay
// message, or a batch of multiplexer frames).
inline constexpr std::size_t kMaxIncomingMessage = 8 * 1024 * 1024;

// A WebSocket connection as a byte stream: reads hand out the payload of the incoming messages in
// order, straight into the reader's buffer (a read never mixes two messages), each write (or
// gathered write) goes out as one binary message, and Close ends the network connection once,
// without a close frame. One reader and one writer at a time; Close from anywhere.
// Deadlines are not supported on this stream.
class WrappedWsConn : public common::ByteStream {
 public:
  ~WrappedWsConn() override = default;

  boost::asio::awaitable<common::IoResult> Read(boost::asio::mutable_buffer buf) final;
  boost::asio::awaitable<common::IoResult> Write(boost::asio::const_buffer buf) final;
  boost::asio::awaitable<common::IoResult> WriteV(std::span<const boost::asio::const_buffer> bufs) final;
  common::Error Close() final;
  common::Error SetReadDeadline(common::Clock::time_point) final;
  common::Error SetWriteDeadline(common::Clock::time_point) final;
  bool IsClosed() const { return done_; }

 protected:
  // Reads some payload of the current (or next) data message, never past its end; 0 bytes at the end
  // of an empty message. Errors are already translated (close frames and lost connections as close
  // errors).
  virtual boost::asio::awaitable<common::IoResult> ReadSome(boost::asio::mutable_buffer buf) = 0;
  virtual boost::asio::awaitable<common::Error> SendMessage(std::span<const boost::asio::const_buffer> bufs) = 0;
  virtual common::Error CloseNetwork() = 0;

 private:
  bool done_ = false;
};

// The server side of a WebSocket connection, for the development relay and tests.
class ServerWsConn : public WrappedWsConn {
 public:
  // Sends a close frame with the code and reason (the close handshake is not awaited).
  virtual boost::asio::awaitable<common::Error> SendClose(int code, std::string reason) = 0;
  // Ends the TCP connection without a close frame.
  virtual void DropConnection() = 0;
  virtual boost::asio::awaitable<common::Error> SendPing(std::string payload) = 0;
  // Header fields of the client's opening handshake (names in lower case).
  virtual const std::multimap<std::string, std::string>& HandshakeHeaders() const = 0;
  virtual std::string HandshakeTarget() const = 0;
};

}  // namespace websockets
