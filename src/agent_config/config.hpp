#pragma once

// The configuration of one relay session: the run command's settings merged with the answer of
// authentication for one connection attempt.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/url/url.hpp>

#include "agent.pb.h"
#include "agent_config/target_policy.hpp"
#include "common/error.hpp"
#include "common/url_value.hpp"
#include "tokens/types.hpp"

namespace common {
class SideThread;
}  // namespace common

namespace agent_config {

// The answer of the authentication service for one attempt.
struct ConfigFromAuth {
  tokens::SessionToken SessionToken;
  std::string RelayUrl;              // as the service sent it, not yet parsed
  std::string PlatformJwtPublicKey;  // PEM text
  // The agent's own group, from the access token, when it could be read.
  std::optional<tokens::AgentGroupId> AgentGroupId;
};

// The time limits of a relay session and its connections. Fixed by the protocol; tests shorten them.
struct SessionTimeouts {
  std::chrono::steady_clock::duration handshake = std::chrono::seconds(30);        // relay's handshake answer
  std::chrono::steady_clock::duration first_frame = std::chrono::seconds(15);      // first frame of a stream
  std::chrono::steady_clock::duration dial = std::chrono::seconds(5);              // target dial
  std::chrono::steady_clock::duration response_write = std::chrono::seconds(15);   // ConnectResponse write
  std::chrono::steady_clock::duration relay_lifetime = std::chrono::seconds(900);  // one relayed connection
  std::chrono::steady_clock::duration close_exchange = std::chrono::seconds(5);    // our CloseSession exchange
  std::chrono::steady_clock::duration close_ack_write = std::chrono::seconds(10);  // our CloseSessionAck write
  std::chrono::steady_clock::duration drain_grace = std::chrono::seconds(1);       // past the drain deadline
  // Memory that the streams of one session which have not sent their whole first frame may hold
  // between them (a first frame is a few KiB; the frame limit allows 4 MiB).
  std::size_t first_frame_memory = 16 << 20;
  // Streams of one session that may wait for their first frame at once; the relay's further
  // streams are reset. Each holds a stream, a decoder and timers for up to `first_frame`.
  std::size_t max_pending_first_frames = 1024;
};

// The run command's settings, kept for the agent's whole life.
struct ConfigFromCli {
  std::string CredentialsFile;
  tokens::RegistrationToken RegistrationToken;
  std::optional<boost::urls::url> RelayUrl;  // overrides the relay URL from authentication
  bool DnsEnabled = true;
  std::string DnsNameserver;  // "IP-ADDRESS[:PORT]" or empty
  std::string ProxyUrl;       // as given, or empty
  SessionTimeouts Timeouts;
  // What relayed connections may reach; null allows all but the built-in ranges.
  std::shared_ptr<const TargetPolicy> Policy;
  // Where platform tokens that are not remembered are verified; none: on the session's own thread.
  // It outlives every session.
  common::SideThread* VerifyOn = nullptr;

  bool HasRegistrationToken() const { return !RegistrationToken.empty(); }
};

// One relay session's configuration: made by Merge, given its version, then only read.
class Config {
 public:
  tokens::SessionToken SessionToken;
  boost::urls::url RelayUrl;
  std::string PlatformJwtPublicKey;
  std::string Nameserver;  // host:port; empty when DNS is disabled
  bool DnsEnabled = false;
  common::URLValue ProxyUrl;
  // When set, platform tokens must name this agent group.
  std::optional<tokens::AgentGroupId> AgentGroupId;
  SessionTimeouts Timeouts;
  std::shared_ptr<const TargetPolicy> Policy;  // never null after Merge
  common::SideThread* VerifyOn = nullptr;

  void SetAgentVersion(std::string version) { agentVersion = std::move(version); }
  // The handshake's self-description: version, the OS and architecture built for, capabilities.
  relay_protocol::AgentMeta GetAgentMeta() const;
  const std::vector<relay_protocol::AgentCapability>& Capabilities() const { return capabilities; }

 private:
  friend common::Result<Config> Merge(ConfigFromAuth, ConfigFromCli,
                                      const std::function<std::vector<boost::asio::ip::udp::endpoint>()>&);
  std::string agentVersion;
  std::vector<relay_protocol::AgentCapability> capabilities;
};

// Merges the answer of authentication with the run command's settings. `discover` gives the host's
// DNS servers (first used) when DNS is enabled without a nameserver.
common::Result<Config> Merge(ConfigFromAuth auth, ConfigFromCli cli,
                             const std::function<std::vector<boost::asio::ip::udp::endpoint>()>& discover);
common::Result<Config> Merge(ConfigFromAuth auth, ConfigFromCli cli);

}  // namespace agent_config
