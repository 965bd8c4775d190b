#pragma once

// The agent's side of one relay session: dials the relay, performs the agent handshake on the raw
// connection, starts the multiplexer as its server side and runs a BaseSession whose handler turns
// every ConnectRequest stream into a relayed connection.

#include <memory>

#include "agent.pb.h"
#include "agent_config/config.hpp"
#include "common/context.hpp"
#include "common/logger.hpp"
#include "relay_session/base_session.hpp"
#include "tokens/platform_token.hpp"
#include "websockets/dialer.hpp"

namespace relay_session {

class AgentRelaySession {
 public:
  // Builds the token validator (before any network activity), dials, performs the handshake and
  // starts the session. A stop (the context's cancellation) comes back as the context's error; a
  // time-out or any other failure as its own error.
  static boost::asio::awaitable<common::Result<std::shared_ptr<AgentRelaySession>>> NewWebsocketAgentRelaySession(
      common::ContextPtr ctx, agent_config::Config conf, common::Logger logger, websockets::DialSettings settings = {});

  // Builds the session over a running multiplexer; starts nothing.
  static std::shared_ptr<AgentRelaySession> NewAgentRelaySession(yamux::SessionPtr session,
                                                                 tokens::PlatformTokenValidator validator,
                                                                 agent_config::Config conf, common::Logger logger);

  // The handshake on the raw byte stream: AgentConnect out, AgentConnectResponse back, raced
  // against the handshake time-out and the context.
  static websockets::HandshakeFunc<relay_protocol::AgentConnectResponse> agentRelaySessionHandshake(
      const common::ContextPtr& ctx, const agent_config::Config& conf);

  // Starts the base session's tasks.
  void Start() { base_->startBackgroundTasks(); }

  // The connection handler of the base session.
  std::optional<ConnectionReference> handleConnection(common::ByteStreamPtr stream,
                                                      const google::protobuf::Message& first,
                                                      const common::Logger& logger) const;

  // The base session's operations.
  BaseSession& Base() const { return *base_; }
  boost::asio::awaitable<common::Error> Close() { return base_->Close(); }
  boost::asio::awaitable<common::Error> CloseWithErr(common::Clock::duration deadline, common::Error reason) {
    return base_->CloseWithErr(deadline, std::move(reason));
  }
  common::Signal& ClosedChan() const { return base_->ClosedChan(); }
  common::Signal& DrainedChan() const { return base_->DrainedChan(); }
  bool IsClosed() const { return base_->IsClosed(); }
  bool IsDrained() const { return base_->IsDrained(); }
  std::pair<common::Clock::duration, common::Error> CloseInfo() const { return base_->CloseInfo(); }

  const agent_config::Config& Conf() const { return *conf_; }

 private:
  AgentRelaySession() = default;

  std::shared_ptr<BaseSession> base_;
  common::Logger logger_;
  std::shared_ptr<const tokens::PlatformTokenValidator> platformTokenValidator_;
  std::shared_ptr<const agent_config::Config> conf_;
  boost::asio::any_io_executor ex_;
};

}  // namespace relay_session
