/*
 * Turns the text of target rules into TargetRule values and decides with them whether a connection
 * may be made. ParseTargetRules splits a list and hands each item to ParseTargetRule, which keeps
 * either a normalised name or a masked network; a TargetPolicy holds the resulting allow and deny
 * lists. NameAllowed can be asked before a lookup and Allows for each address after it. Both bring
 * the requested name into the form the parser stores, so matching is plain comparison. In Allows
 * the order is fixed: deny rules, then the built-in ranges, then allow rules.
 */
#include "agent_config/target_policy.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "common/ip_address.hpp"
#include "common/strings.hpp"

namespace agent_config {

namespace asio = boost::asio;
using common::Error;

namespace {

// IPv4-mapped IPv6 addresses ("::ffff:169.254.169.254") are the IPv4 address they carry.
asio::ip::address Unmapped(const asio::ip::address& a) {
  // The test has to come first: make_address_v4 with the v4_mapped tag throws for an address that
  // is not mapped.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

std::array<std::uint8_t, 16> Bytes(const asio::ip::address& a) {
  std::array<std::uint8_t, 16> out{};
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.begin());
  } else {
    out = a.to_v6().to_bytes();
  }
  return out;
}

// Compares whole bytes first, then the bits left over. For fe80::/10 that is byte 0, then byte 1
// under the mask 0xc0. The prefix must be from 0 to 128.
bool PrefixMatches(const std::array<std::uint8_t, 16>& net, int prefix, const std::array<std::uint8_t, 16>& addr) {
  int i = 0;
  for (; prefix >= 8; prefix -= 8, ++i) {
    if (net[i] != addr[i]) return false;
  }
  // With a prefix of 128, i is 16 here, so returning now keeps the next lines from reading past
  // the array. It also makes a prefix of 0 match everything.
  if (prefix == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - prefix));
  return (net[i] & mask) == (addr[i] & mask);
}

void ClearHostBits(std::array<std::uint8_t, 16>& net, int prefix, int bits) {
  for (int bit = prefix; bit < bits; ++bit) net[bit / 8] &= static_cast<std::uint8_t>(~(0x80 >> (bit % 8)));
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The name as rules compare it: lower case, without a final dot.
std::string NormalName(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return common::AsciiLower(host);
}

// `label` is the length of the current label. Zero at a dot means a leading or doubled dot, and
// zero at the end means a final dot, so NormalName has to run before this.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  for (const char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
    if (++label > 63) return false;
  }
  return label != 0;
}

// One refused range, with `network` laid out as Bytes() returns it and `v6` telling the family.
struct BuiltIn {
  bool v6;
  std::array<std::uint8_t, 16> network;
  int prefix;
};
// Link-local (cloud metadata services live there) and the unspecified addresses.
// The link-local IPv4 range is refused as NAT64 reaches it too (64:ff9b::169.254.0.0/112).
constexpr std::array<BuiltIn, 5> kBuiltInDeny{{
    {false, {169, 254}, 16},
    {true, {0xfe, 0x80}, 10},
    {true, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0, 169, 254}, 112},
    {false, {}, 32},
    {true, {}, 128},
}};

// Returns a pointer into the constant table, or null outside the ranges. Expects an unmapped
// address: a mapped one counts as IPv6 and would miss the IPv4 entries.
const BuiltIn* BuiltInRange(const asio::ip::address& a) {
  const auto bytes = Bytes(a);
  for (const auto& b : kBuiltInDeny) {
    if (b.v6 == a.is_v6() && PrefixMatches(b.network, b.prefix, bytes)) return &b;
  }
  return nullptr;
}

}  // namespace

bool TargetRule::Covers(bool udp, std::uint16_t port) const {
  if ((protocol == Protocol::kTcp && udp) || (protocol == Protocol::kUdp && !udp)) return false;
  // Both ends are included, and the default 0 to 65535 covers every port.
  return port >= port_low && port <= port_high;
}

bool TargetRule::MatchesName(bool udp, std::string_view host, std::uint16_t port) const {
  if (!is_name || host.empty() || !Covers(udp, port)) return false;
  // ".corp.example" matches "db.corp.example" but not "corp.example", which is shorter, nor
  // "evilcorp.example", which lacks the dot. front() relies on the parser storing no empty name in
  // a name rule.
  if (name.front() == '.') return host.size() > name.size() && host.ends_with(name);
  return host == name;
}

bool TargetRule::Matches(bool udp, std::string_view host, const asio::ip::address& address, std::uint16_t port) const {
  if (is_name) return MatchesName(udp, host, port);
  return Covers(udp, port) && address.is_v6() == v6 && PrefixMatches(network, prefix, Bytes(address));
}

common::Result<TargetRule> ParseTargetRule(std::string_view text) {
  // Quotes the whole rule, including a protocol prefix that has already been cut from `rest`.
  auto fail = [&](std::string_view why) {
    return common::Fail(Error::New(fmt::format("invalid target rule {}: {}", common::Quote(text), why)));
  };
  TargetRule r;
  r.text = std::string(text);
  std::string_view rest = text;
  const std::string lowered = common::AsciiLower(rest.substr(0, 4));
  if (lowered == "tcp/" || lowered == "udp/") {
    r.protocol = lowered == "tcp/" ? TargetRule::Protocol::kTcp : TargetRule::Protocol::kUdp;
    rest.remove_prefix(4);
  }
  std::string_view host, port;
  // The number of colons decides the form: brackets mark IPv6 with an optional port, more than one
  // colon means bare IPv6, and a single colon separates the port.
  if (rest.starts_with('[')) {
    const auto end = rest.find(']');
    if (end == std::string_view::npos) return fail("missing ']'");
    host = rest.substr(1, end - 1);
    const auto after = rest.substr(end + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("expected \":PORT\" after ']'");
      port = after.substr(1);
      if (port.empty()) return fail("missing port after ':'");
    }
    if (host.find(':') == std::string_view::npos) return fail("brackets are for IPv6 addresses");
  } else if (std::count(rest.begin(), rest.end(), ':') > 1) {
    host = rest;  // a bare IPv6 address or network: no port (brackets give one)
  } else {
    const auto colon = rest.find(':');
    host = rest.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = rest.substr(colon + 1);
      if (port.empty()) return fail("missing port after ':'");
    }
  }
  if (host.empty()) return fail("missing address or host name");

  if (!port.empty()) {
    const auto dash = port.find('-');
    const auto low = common::ParsePort(port.substr(0, dash));
    // A single port is a range of one: "443" gives 443 to 443.
    const auto high = dash == std::string_view::npos ? low : common::ParsePort(port.substr(dash + 1));
    if (!low || !high) return fail("a port is a number from 0 to 65535, a range LOW-HIGH");
    if (*low > *high) return fail("the port range is reversed");
    r.port_low = *low;
    r.port_high = *high;
  }

  if (host.find('%') != std::string_view::npos) return fail("a rule cannot name a zone");
  const auto slash = host.find('/');
  if (const auto addr = common::ParseIpAddress(host.substr(0, slash))) {
    const auto a = Unmapped(*addr);
    r.v6 = a.is_v6();
    r.network = Bytes(a);
    const int bits = addr->is_v6() ? 128 : 32;
    r.prefix = r.v6 ? 128 : 32;
    if (slash != std::string_view::npos) {
      const auto len = host.substr(slash + 1);
      const auto n = common::ParsePort(len);  // decimal digits only
      if (len.empty() || !n || *n > bits) return fail(fmt::format("the prefix length is a number from 0 to {}", bits));
      r.prefix = *n;
      if (addr->is_v6() && a.is_v4()) {  // an IPv4-mapped network is kept as the IPv4 one
        if (*n < 96) return fail("an IPv4-mapped network needs a prefix of 96 or more");
        r.prefix = *n - 96;
      }
    }
    ClearHostBits(r.network, r.prefix, r.v6 ? 128 : 32);
    return r;
  }
  if (slash != std::string_view::npos) {
    // Without a dot, the part before the slash is taken for a mistyped protocol, as in "ftp/host";
    // with one, as in "db.example/24", it is taken for a host name.
    if (host.substr(0, slash).find('.') == std::string_view::npos) return fail("the protocol is \"tcp/\" or \"udp/\"");
    return fail("only an IP address can have a prefix length");
  }
  if (host.find(':') != std::string_view::npos) return fail("not an IPv6 address");
  std::string name = NormalName(host);
  // A name's last label is not a number: "10.0.0.01", "10.1" or "2130706433" were meant as addresses.
  if (const auto last = name.substr(name.rfind('.') + 1);
      !last.empty() &&
      std::all_of(last.begin(), last.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    return fail("not a valid IP address (four decimal numbers 0-255 without leading zeros, or IPv6)");
  }
  if (name.starts_with("*.")) {
    // "*.corp.example" is kept as ".corp.example". The dot is left out of the check because
    // ValidName refuses an empty first label.
    name.erase(0, 1);
    if (!ValidName(std::string_view(name).substr(1))) return fail("not a host name");
  } else if (!ValidName(name)) {
    return fail("not an address or a host name (a wildcard is a leading \"*.\")");
  }
  r.is_name = true;
  r.name = std::move(name);
  return r;
}

// The first bad item fails the whole list. Blank text is an empty list, but a blank item is an
// error, so a trailing comma is refused.
common::Result<std::vector<TargetRule>> ParseTargetRules(std::string_view text) {
  std::vector<TargetRule> rules;
  if (Trim(text).empty()) return rules;
  std::size_t start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    // After a trailing comma, start equals the text's size, where substr still returns an empty
    // view instead of throwing.
    const auto item = Trim(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (item.empty()) {
      return common::Fail(Error::New(fmt::format("invalid target rules {}: an empty rule", common::Quote(text))));
    }
    auto rule = ParseTargetRule(item);
    if (!rule) return common::Fail(rule.error());
    rules.push_back(std::move(*rule));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return rules;
}

TargetPolicy::TargetPolicy(std::vector<TargetRule> allow, std::vector<TargetRule> deny)
    : allow_(std::move(allow)), deny_(std::move(deny)) {}

// Address rules cannot match here. Allow rules are not asked, because an address rule among them
// may still match once the name is resolved.
bool TargetPolicy::NameAllowed(bool udp, std::string_view asked, std::uint16_t port) const {
  const std::string host = NormalName(asked);
  return std::none_of(deny_.begin(), deny_.end(), [&](const TargetRule& r) { return r.MatchesName(udp, host, port); });
}

bool TargetPolicy::Allows(bool udp, std::string_view asked, const asio::ip::address& address,
                          std::uint16_t port) const {
  const std::string host = NormalName(asked);
  const auto a = Unmapped(address);
  for (const auto& r : deny_) {
    if (r.Matches(udp, host, a, port)) return false;
  }
  if (const BuiltIn* range = BuiltInRange(a)) {
    // Only an allow rule that names an address inside the range opens it again.
    return std::any_of(allow_.begin(), allow_.end(), [&](const TargetRule& r) {
      return !r.is_name && r.v6 == range->v6 && r.prefix >= range->prefix &&
             PrefixMatches(range->network, range->prefix, r.network) && r.Matches(udp, host, a, port);
    });
  }
  // No allow rules means no restriction beyond the refusals above.
  if (allow_.empty()) return true;
  return std::any_of(allow_.begin(), allow_.end(), [&](const TargetRule& r) { return r.Matches(udp, host, a, port); });
}

namespace {
std::string Join(const std::vector<TargetRule>& rules) {
  std::string out;
  for (const auto& r : rules) {
    // Testing `out` for the first item works because parsed rules have text; an empty one is
    // refused.
    if (!out.empty()) out += ',';
    out += r.text;
  }
  return out;
}
}  // namespace

std::string TargetPolicy::AllowText() const {
  return allow_.empty() ? "any" : Join(allow_);
}
std::string TargetPolicy::DenyText() const {
  return deny_.empty() ? "none" : Join(deny_);
}
// Written by hand, so it has to change together with kBuiltInDeny.
std::string_view TargetPolicy::BuiltInDenyText() {
  return "169.254.0.0/16,fe80::/10,64:ff9b::169.254.0.0/112,0.0.0.0,::";
}

common::Error TargetNotAllowedError(const std::string& target) {
  return Error::New(kTargetNotAllowed, target + " is not allowed by the agent's target policy");
}

}  // namespace agent_config
