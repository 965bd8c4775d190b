#pragma once

// The agent's life after the command line: obtaining credentials (load, register, or wait for the
// file), then keeping one relay session alive, reconnecting at most once per slot while old sessions
// drain in the background, until the run's context is cancelled.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "agent/service_clients.hpp"
#include "agent_config/config.hpp"
#include "common/async.hpp"
#include "common/context.hpp"
#include "common/logger.hpp"
#include "credentials/credentials_storage.hpp"
#include "relay_session/agent_session.hpp"

namespace agent {

using credentials::CredentialsExistButInvalidErr;
using credentials::CredentialsStore;
using credentials::NewCredentialsStore;
using credentials::UnixCredentialsStore;

// One permit per slot of a grid anchored at creation: a request at or after the next free permit is
// granted at once and the next free permit becomes the end of the request's slot; an earlier one
// waits for the next free permit, which then moves on by one interval.
class RateLimiter {
 public:
  explicit RateLimiter(common::Clock::duration interval, common::Clock::time_point start = common::Clock::now())
      : interval_(interval), start_(start) {}
  // When the caller's permit is due (now or later), and books it.
  common::Clock::time_point Reserve(common::Clock::time_point now);
  // Waits for a permit; false when the context ended first.
  boost::asio::awaitable<bool> Wait(common::ContextPtr ctx);

 private:
  common::Clock::duration interval_;
  common::Clock::time_point start_;
  common::Clock::duration next_{0};  // since start
};

// A counting semaphore for tasks of one executor thread.
class WeightedSemaphore {
 public:
  WeightedSemaphore(const boost::asio::any_io_executor& ex, int permits) : free_(permits), released_(ex) {}
  bool TryAcquire();
  // Waits for a permit; false when the context ended first.
  boost::asio::awaitable<bool> Acquire(common::ContextPtr ctx);
  void Release();
  int Free() const { return free_; }

 private:
  int free_;
  common::Notifier released_;
};

// The local address this host uses to reach `host` (a UDP socket connected to its port 80; nothing
// is sent), or none; a name that does not resolve within `limit` gives none.
boost::asio::awaitable<std::optional<boost::asio::ip::address>> GetOutboundIP(
    std::string host, common::Clock::duration limit = std::chrono::seconds(5));
// "<nil>" for none, dotted quad or RFC 5952 text otherwise.
std::string OutboundIPText(const std::optional<boost::asio::ip::address>& ip);

// The session the supervisor keeps alive: what it needs of an AgentRelaySession.
class SupervisedSession {
 public:
  virtual ~SupervisedSession() = default;
  virtual common::Signal& ClosedChan() = 0;
  virtual common::Signal& DrainedChan() = 0;
  virtual std::pair<common::Clock::duration, common::Error> CloseInfo() const = 0;
  virtual boost::asio::awaitable<common::Error> Close() = 0;
  // Tells every relayed connection to end now (a stop while the session drains in the background).
  virtual void EndConnections() = 0;
};
using SessionFactory = std::function<boost::asio::awaitable<common::Result<std::shared_ptr<SupervisedSession>>>(
    common::ContextPtr, agent_config::Config, common::Logger)>;
// Dials the relay and performs the handshake (the real thing).
SessionFactory RelaySessionFactory();

struct SupervisorSettings {
  common::Clock::duration interval = std::chrono::seconds(10);  // one connection attempt per slot
  int permits = 10;                                             // sessions live or draining at once
  // How long a stop waits, in all, for the sessions still draining once their connections were told
  // to end.
  common::Clock::duration stop_drain_limit = std::chrono::seconds(2);
};

class Agent {
 public:
  Agent(common::ContextPtr ctx, common::Logger logger, agent_config::ConfigFromCli cliConfig,
        std::shared_ptr<CredentialsStore> credentialsStore, std::shared_ptr<RegistrationClient> registrationClient,
        std::shared_ptr<AuthenticationClient> authenticationClient);

  // Obtains credentials, then supervises sessions until the context is cancelled. Gives an error
  // when it gives up (a service manager must see a failure); nothing after a stop.
  boost::asio::awaitable<common::Error> Run();

  boost::asio::awaitable<std::optional<Credentials>> doCredentialLoad();
  boost::asio::awaitable<std::optional<Credentials>> doRegistration();
  boost::asio::awaitable<common::Result<Credentials>> waitForCredentials();
  boost::asio::awaitable<void> keepSessionAlive(Credentials credentials);

  enum class Outcome { kRunning, kRetry, kStop };
  boost::asio::awaitable<std::pair<Outcome, std::shared_ptr<SupervisedSession>>> establishNewSession(
      const Credentials& credentials);

  // Adjustable before Run (tests).
  SupervisorSettings settings;
  SessionFactory newSession = RelaySessionFactory();
  // Told "READY=1" once the first session is established and "STOPPING=1" when shutting down (the
  // service manager's notification).
  std::function<void(std::string_view)> notify;

 private:
  common::ContextPtr ctx;
  common::Logger logger;
  agent_config::ConfigFromCli cliConfig;
  std::shared_ptr<CredentialsStore> credentialsStore;
  std::shared_ptr<RegistrationClient> registrationClient;
  std::shared_ptr<AuthenticationClient> authenticationClient;
  bool ready_ = false;
};

std::shared_ptr<Agent> NewAgent(common::ContextPtr ctx, common::Logger logger, agent_config::ConfigFromCli cliConfig,
                                std::shared_ptr<CredentialsStore> credentialsStore,
                                std::shared_ptr<RegistrationClient> registrationClient,
                                std::shared_ptr<AuthenticationClient> authenticationClient);

}  // namespace agent
