#pragma once

// What the platform may reach through the agent: the operator's allow and deny rules over the
// targets of relayed connections, and the addresses refused unless an allow rule names them.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "common/error.hpp"

namespace agent_config {

// One rule: an IPv4 or IPv6 address or network ("10.1.0.0/16", "fd00::/8"), or a host name with an
// optional leading "*." ("db.corp.example", "*.corp.example" for every name below corp.example),
// each optionally followed by ":PORT" or ":LOW-HIGH" (IPv6 in brackets: "[fd00::1]:5432") and
// optionally preceded by "tcp/" or "udp/".
struct TargetRule {
  enum class Protocol { kAny, kTcp, kUdp };
  Protocol protocol = Protocol::kAny;
  bool is_name = false;
  // An address rule: the network (host bits cleared); IPv4 in the first four bytes.
  bool v6 = false;
  std::array<std::uint8_t, 16> network{};
  int prefix = 0;
  // A name rule: lower case, without a final dot; "*.x" is kept as ".x".
  std::string name;
  std::uint16_t port_low = 0;
  std::uint16_t port_high = 65535;
  std::string text;  // as written

  // Whether the rule covers this target. `name` is the name that was asked for, in lower case
  // without a final dot (empty when the target was an address); `address` the address that is
  // dialled, IPv4-mapped ones as IPv4.
  bool Matches(bool udp, std::string_view name, const boost::asio::ip::address& address, std::uint16_t port) const;
  bool MatchesName(bool udp, std::string_view name, std::uint16_t port) const;
  // Whether the protocol and the port are the rule's.
  bool Covers(bool udp, std::uint16_t port) const;
};

// Reads one rule; errors name it.
common::Result<TargetRule> ParseTargetRule(std::string_view text);
// Reads a comma-separated list of rules (blanks around them ignored); empty text is no rules.
common::Result<std::vector<TargetRule>> ParseTargetRules(std::string_view text);

class TargetPolicy {
 public:
  TargetPolicy() = default;
  TargetPolicy(std::vector<TargetRule> allow, std::vector<TargetRule> deny);

  // Before the lookup: false when a deny rule names the host (`host` as requested, not an address).
  bool NameAllowed(bool udp, std::string_view host, std::uint16_t port) const;
  // For each address the agent would dial. A deny rule that matches the name or the address
  // refuses it; link-local and unspecified addresses are refused unless an allow rule names them
  // (an address rule inside those ranges, not a wider one that contains them); otherwise, when
  // there are allow rules, one must match the name or the address.
  bool Allows(bool udp, std::string_view host, const boost::asio::ip::address& address, std::uint16_t port) const;

  // The policy in force, for the log: the rules as written and the addresses refused built in.
  std::string AllowText() const;
  std::string DenyText() const;
  static std::string_view BuiltInDenyText();

 private:
  std::vector<TargetRule> allow_;
  std::vector<TargetRule> deny_;
};

// The error of a refused target: "<target> is not allowed by the agent's target policy".
inline constexpr common::ErrorKind kTargetNotAllowed{"target not allowed"};
common::Error TargetNotAllowedError(const std::string& target);

}  // namespace agent_config
