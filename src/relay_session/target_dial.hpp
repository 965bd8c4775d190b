#pragma once

// Dialling a relayed connection's target inside the agent's network.

#include <memory>
#include <string>

#include <boost/asio/ip/udp.hpp>

#include "agent_config/target_policy.hpp"
#include "common/byte_stream.hpp"

namespace relay_session {

// A connected UDP socket as a byte stream: each Read takes one datagram (cut to the buffer), each
// Write sends one. Deadlines as for TCP.
class UdpStream final : public common::ByteStream {
 public:
  explicit UdpStream(boost::asio::ip::udp::socket socket);
  ~UdpStream() override;

  boost::asio::awaitable<common::IoResult> Read(boost::asio::mutable_buffer buf) override;
  boost::asio::awaitable<common::IoResult> Write(boost::asio::const_buffer buf) override;
  boost::asio::awaitable<void> WaitReadable() override;
  common::Error Close() override;
  common::Error SetReadDeadline(common::Clock::time_point t) override;
  common::Error SetWriteDeadline(common::Clock::time_point t) override;
  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const;
  boost::asio::any_io_executor Executor() { return socket_.get_executor(); }

 private:
  boost::asio::ip::udp::socket socket_;
  std::string remote_;
  bool closed_ = false;
  boost::asio::cancellation_signal read_cancel_;
  boost::asio::cancellation_signal write_cancel_;
  common::Deadline read_deadline_;
  common::Deadline write_deadline_;
};

// Splits "host:port" or "[v6]:port" (Go's rule); errors name the address.
common::Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& address);

// Connects to `address` over the network kind: "tcp", "tcp4", "tcp6" give a TCP stream, "udp",
// "udp4", "udp6" a connected UDP socket (UdpStream); gives up after `timeout`. Errors read like
// "dial tcp 10.0.0.1:80: connect: connection refused". With a policy, a name it denies is not
// looked up, and only the addresses it allows are dialled; when none is, the error is
// agent_config::kTargetNotAllowed ("<address> is not allowed by the agent's target policy").
boost::asio::awaitable<common::Result<common::ByteStreamPtr>> DialTarget(
    std::string net, std::string address, common::Clock::duration timeout,
    const agent_config::TargetPolicy* policy = nullptr);

}  // namespace relay_session
