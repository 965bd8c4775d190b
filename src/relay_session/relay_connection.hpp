#pragma once

// One relayed connection: checks the platform token of a ConnectRequest, applies the DNS rule,
// dials the target, answers with ConnectResponse and relays until either side ends, the
// connection's lifetime runs out or the session tells it to close.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent_config/config.hpp"
#include "common/logger.hpp"
#include "relay.pb.h"
#include "relay_session/base_session.hpp"
#include "relay_session/relayer.hpp"
#include "tokens/platform_token.hpp"

namespace relay_session {

// What happens to relayed connections; each callback may be absent.
struct RelayObserver {
  std::function<void(const std::string& net, const std::string& address)> OnStart;
  std::function<void(std::int64_t out, std::int64_t back, const std::string& net, const std::string& address,
                     common::Clock::duration took)>
      OnResult;
  std::function<void(const std::string& net, const std::string& address, const std::string& error)> OnFailed;

  void ObserveStart(const std::string& net, const std::string& address) const {
    if (OnStart) OnStart(net, address);
  }
  void ObserveResult(std::int64_t out, std::int64_t back, const std::string& net, const std::string& address,
                     common::Clock::duration took) const {
    if (OnResult) OnResult(out, back, net, address, took);
  }
  void ObserveFailed(const std::string& net, const std::string& address, const std::string& error) const {
    if (OnFailed) OnFailed(net, address, error);
  }
};

// An observer that logs each event.
RelayObserver NewAgentRelayObserver(const common::Logger& logger);

class AgentRelayConnection : public std::enable_shared_from_this<AgentRelayConnection> {
 public:
  AgentRelayConnection(const boost::asio::any_io_executor& ex, common::Logger logger,
                       std::shared_ptr<const tokens::PlatformTokenValidator> validator);

  // The connection's reference with the session (type 1).
  ConnectionReference Reference() const { return ref_; }

  // The connection's set-up; a relay that starts carries the rest of its life without a task.
  boost::asio::awaitable<void> RunAsAgentRelayConnection(common::ByteStreamPtr stream,
                                                         relay_protocol::ConnectRequest request,
                                                         std::shared_ptr<const agent_config::Config> conf);

 private:
  boost::asio::any_io_executor ex_;
  common::Logger logger_;
  ConnectionReference ref_;
  std::shared_ptr<const tokens::PlatformTokenValidator> platformTokenValidator_;
  std::optional<common::Clock::time_point> endBy_;  // the earliest end the session asked for
  std::weak_ptr<Relayer> relayer_;                  // once the relay runs
};

// Verifications handed to the configured side thread and not yet done, beyond which the I/O thread
// verifies too (and so reads the relay's next requests later, as it does without a side thread).
inline constexpr std::size_t kMaxWaitingVerifications = 32;

// Starts a relayed connection for the stream and its ConnectRequest in a task of its own and
// returns its reference at once.
ConnectionReference NewAgentRelayConnectHandler(common::ByteStreamPtr stream, relay_protocol::ConnectRequest request,
                                                std::shared_ptr<const tokens::PlatformTokenValidator> validator,
                                                std::shared_ptr<const agent_config::Config> conf,
                                                const common::Logger& logger, const boost::asio::any_io_executor& ex);

}  // namespace relay_session
