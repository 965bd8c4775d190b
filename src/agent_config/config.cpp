/*
 * Builds a relay session's configuration from the authentication reply and the command-line
 * settings, and describes the agent for the handshake. Merge settles the relay URL, DNS and proxy
 * in turn and fails on a URL that does not parse. It leaves the agent version empty, so
 * SetAgentVersion must run before GetAgentMeta.
 */
#include "agent_config/config.hpp"

#include <boost/url/parse.hpp>

#include "common/build_target.hpp"
#include "common/ip_address.hpp"
#include "dns_nameservers/nameservers.hpp"

namespace agent_config {

relay_protocol::AgentMeta Config::GetAgentMeta() const {
  relay_protocol::AgentMeta meta;
  meta.set_agent_version(agentVersion);
  meta.set_os(std::string(common::kBuildOS));
  meta.set_arch(std::string(common::kBuildArch));
  for (auto c : capabilities) meta.add_capabilities(c);
  return meta;
}

namespace {

// "host" or "[v6]" or a bare IPv6 address without a port get port 53; "host:port" and "[v6]:port"
// stay as they are.
std::string WithDnsPort(const std::string& server) {
  // Must come first, since a bare IPv6 address contains colons and would otherwise pass as
  // "host:port". "::1" becomes "[::1]:53", and "::1:53" also parses as an address, giving
  // "[::1:53]:53".
  if (const auto ip = common::ParseIpAddress(server); ip && ip->is_v6()) return "[" + server + "]:53";
  if (server.starts_with('[') && server.ends_with(']')) return server + ":53";
  if (server.find(':') == std::string::npos) return server + ":53";
  return server;
}

}  // namespace

common::Result<Config> Merge(ConfigFromAuth auth, ConfigFromCli cli,
                             const std::function<std::vector<boost::asio::ip::udp::endpoint>()>& discover) {
  Config c;
  // A command-line URL wins outright; the service's URL is then not even parsed.
  if (cli.RelayUrl) {
    c.RelayUrl = *cli.RelayUrl;
  } else {
    auto parsed = boost::urls::parse_uri_reference(auth.RelayUrl);
    if (!parsed) return common::Fail(common::Error::New("invalid relay URL: " + auth.RelayUrl));
    c.RelayUrl = *parsed;
  }

  // With DNS disabled, capabilities and Nameserver stay empty and discover is not called.
  if (cli.DnsEnabled) {
    c.capabilities = {relay_protocol::CAPABILITY_DNS};
    if (!cli.DnsNameserver.empty()) {
      c.Nameserver = WithDnsPort(cli.DnsNameserver);
    } else {
      const auto servers = discover();
      // Only the first discovered server is used; if there is none, the local resolver address is
      // assumed.
      c.Nameserver = servers.empty() ? "127.0.0.1:53" : dns_nameservers::FormatServer(servers.front());
    }
  }

  if (!cli.ProxyUrl.empty()) {
    auto parsed = boost::urls::parse_uri_reference(cli.ProxyUrl);
    if (!parsed) return common::Fail(common::Error::New("invalid proxy URL: " + cli.ProxyUrl));
    c.ProxyUrl = common::URLValue(boost::urls::url(*parsed));
  }

  c.SessionToken = std::move(auth.SessionToken);
  c.PlatformJwtPublicKey = std::move(auth.PlatformJwtPublicKey);
  c.AgentGroupId = std::move(auth.AgentGroupId);
  c.DnsEnabled = cli.DnsEnabled;
  c.Timeouts = cli.Timeouts;
  c.Policy = cli.Policy ? cli.Policy : std::make_shared<const TargetPolicy>();
  c.VerifyOn = cli.VerifyOn;
  return c;
}

common::Result<Config> Merge(ConfigFromAuth auth, ConfigFromCli cli) {
  return Merge(std::move(auth), std::move(cli), dns_nameservers::GetDNSServers);
}

}  // namespace agent_config
