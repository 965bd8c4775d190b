#pragma once

// The relay side of the development platform: accepts an agent's WebSocket, checks its AgentConnect
// against the session token it issued, runs the multiplexer as the client side, opens streams with
// ConnectRequest frames carrying freshly signed platform tokens, and exchanges CloseSession either way.

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/async.hpp"
#include "common/byte_stream.hpp"
#include "websockets/ws_transport.hpp"
#include "yamux/session.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace devplatform {

struct RelayOptions {
  std::string listen_host = "127.0.0.1";
  std::uint16_t listen_port = 0;  // 0: any free port
  std::string session_token;      // empty: a random one
  std::string agent_group_id = "dev-agent-group";
  std::optional<websockets::detail::TlsServerConfig> tls;
  std::function<void(std::string_view)> log;  // one line per event
  // How the relay answers an agent's AgentConnect (tests of the agent's handshake).
  enum class Handshake { kAnswer, kSilent, kWrongType, kHangUp };
  Handshake handshake = Handshake::kAnswer;
  // Whether the agent's own CloseSession is acknowledged.
  bool ack_agent_close = true;
};

// One connected agent.
struct AgentLink {
  std::shared_ptr<websockets::ServerWsConn> ws;
  yamux::SessionPtr session;
  std::string agent_version, os, arch;
  std::vector<int> capabilities;
  std::vector<std::string> close_reasons;  // CloseSession requests the agent sent
};

struct ConnectOutcome {
  yamux::StreamPtr stream;  // carries the relayed bytes when established
  bool established = false;
  std::string reason;
};

class DevRelay : public std::enable_shared_from_this<DevRelay> {
 public:
  static common::Result<std::shared_ptr<DevRelay>> Start(const boost::asio::any_io_executor& ex, RelayOptions options);
  ~DevRelay();

  std::string Url() const;
  const std::string& SessionToken() const { return options_.session_token; }
  std::string PublicKeyPem() const;
  // A platform token signed with the relay's key; `overrides` replaces claims (JSON object text; a
  // null value removes the claim). `alg` and `key` (default: the relay's) allow broken tokens.
  std::string SignPlatformToken(const std::string& overrides_json = "{}", const std::string& alg = "RS256",
                                EVP_PKEY* key = nullptr) const;

  // Waits until an agent has completed the handshake (or returns the current one).
  boost::asio::awaitable<std::shared_ptr<AgentLink>> WaitForAgent();
  std::shared_ptr<AgentLink> CurrentAgent() const { return agent_; }

  // Opens a stream to the agent, sends ConnectRequest and reads the answer. Without a token, a fresh
  // valid one is signed.
  boost::asio::awaitable<common::Result<ConnectOutcome>> Connect(std::string net, std::string address,
                                                                 bool is_dns = false,
                                                                 std::optional<std::string> token = {});
  // Asks the agent to close its session, allowing `drain` for its connections; returns the ack's type.
  boost::asio::awaitable<common::Result<std::string>> CloseSession(std::string reason, common::Clock::duration drain);

  // Accepts on host:port and relays every connection to `target` through the agent.
  boost::asio::awaitable<common::Result<std::uint16_t>> Forward(std::string listen_host, std::uint16_t listen_port,
                                                                std::string target);

  // Receives datagrams on host:port and relays those of each sender over a UDP connection of its own
  // through the agent to `target`, or to the agent's nameserver when `dns`; the answers go back to
  // the sender. A sender's connection ends after `idle` without an answer, a DNS one after its answer.
  // (New senders wait for each other's connection to be set up: a tool for trying, not a load.)
  boost::asio::awaitable<common::Result<std::uint16_t>> ForwardUdp(
      std::string listen_host, std::uint16_t listen_port, std::string target, bool dns,
      common::Clock::duration idle = std::chrono::seconds(30));

  // Graceful end: stops accepting, asks the connected agent to close its session with `drain` for
  // its connections, waits for the ack and for the agent's streams to end (at most drain + 2 s),
  // then stops.
  boost::asio::awaitable<void> Shutdown(common::Clock::duration drain);
  void Stop();
  int rejected_handshakes = 0;

 private:
  DevRelay(const boost::asio::any_io_executor& ex, RelayOptions options);
  boost::asio::awaitable<void> AcceptLoop();
  boost::asio::awaitable<void> ServeAgent(boost::asio::ip::tcp::socket socket);
  boost::asio::awaitable<void> AnswerAgentStreams(std::shared_ptr<AgentLink> link);
  void Log(std::string_view line) const;

  boost::asio::any_io_executor ex_;
  RelayOptions options_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<EVP_PKEY> key_;
  std::shared_ptr<AgentLink> agent_;
  common::Notifier agent_changed_;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::acceptor>> forwards_;
  std::vector<std::shared_ptr<boost::asio::ip::udp::socket>> udp_forwards_;
  bool stopped_ = false;
};

// Copies both ways until either side ends, then closes both; returns the byte counts (a to b, b to a).
boost::asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> Pump(common::ByteStreamPtr a, common::ByteStreamPtr b);

}  // namespace devplatform
