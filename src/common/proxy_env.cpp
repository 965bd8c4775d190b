/*
 * Decides whether a URL is reached directly or through a proxy. ProxyEnv::From takes the settings
 * from an environment map, and ProxyForURL picks the one for the target's scheme. Bypass then
 * tests the host and port against loopback and each NO_PROXY entry, and only a host that passes
 * through has its proxy setting parsed. An empty optional means a direct connection, which is
 * distinct from an error.
 */
#include "common/proxy_env.hpp"
#include "common/ip_address.hpp"

#include <algorithm>
#include <cstdlib>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include "common/strings.hpp"

namespace common {

namespace {

std::string FirstSet(const EnvMap& env, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    auto it = env.find(name);
    // An empty variable counts as unset, so the lower-case name still gets its turn.
    if (it != env.end() && !it->second.empty()) return it->second;
  }
  return {};
}

std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

// Splits "host:port", "[v6]:port"; false when there is no port part.
bool SplitHostPort(std::string_view s, std::string& host, std::string& port) {
  if (!s.empty() && s.front() == '[') {
    const auto close = s.find(']');
    // "[::1]:443" splits into "::1" and "443"; a bracketed host without a port returns false.
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    host = std::string(s.substr(1, close - 1));
    port = std::string(s.substr(close + 2));
    return true;
  }
  const auto colon = s.rfind(':');
  // More than one colon without brackets is taken as a bare IPv6 address, not as host and port.
  if (colon == std::string_view::npos || s.find(':') != colon) return false;
  host = std::string(s.substr(0, colon));
  port = std::string(s.substr(colon + 1));
  return true;
}

// Compares the first bits of both addresses; the caller makes sure that cidr contains a slash.
bool InCidr(const boost::asio::ip::address& ip, const std::string& cidr) {
  const auto slash = cidr.find('/');
  auto net = ParseIpAddress(cidr.substr(0, slash));
  if (!net) return false;
  int bits = 0;
  try {
    bits = std::stoi(cidr.substr(slash + 1));
  } catch (...) {
    return false;
  }
  auto a = ip;
  if (a.is_v6() && a.to_v6().is_v4_mapped() && net->is_v4())
    a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  if (a.is_v4() != net->is_v4()) return false;
  std::vector<unsigned char> x, y;
  if (a.is_v4()) {
    auto ab = a.to_v4().to_bytes(), nb = net->to_v4().to_bytes();
    x.assign(ab.begin(), ab.end()), y.assign(nb.begin(), nb.end());
  } else {
    auto ab = a.to_v6().to_bytes(), nb = net->to_v6().to_bytes();
    x.assign(ab.begin(), ab.end()), y.assign(nb.begin(), nb.end());
  }
  // Keeps the loop inside the 4 or 16 address bytes. A prefix of 0 matches every address of the
  // same family.
  if (bits < 0 || bits > static_cast<int>(x.size() * 8)) return false;
  for (int i = 0; i < bits; ++i) {
    // Bits count from the most significant: i = 10 is byte 1, bit 5.
    const int byte = i / 8, bit = 7 - i % 8;
    if (((x[byte] >> bit) & 1) != ((y[byte] >> bit) & 1)) return false;
  }
  return true;
}

// True when NO_PROXY (or loopback) says to connect directly to host:port.
bool Bypass(const std::string& raw_host, const std::string& port, const std::string& no_proxy) {
  const std::string host = AsciiLower(Trim(raw_host));
  if (host == "localhost") return true;
  const auto ip = ParseIpAddress(host);
  if (ip && ip->is_loopback()) return true;
  if (ip && ip->is_v6() && ip->to_v6().is_v4_mapped() &&
      boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip->to_v6()).is_loopback()) {
    return true;
  }
  std::size_t start = 0;
  // The last entry sets start to size + 1, which ends the loop; an empty list gives one empty
  // entry, which is skipped.
  while (start <= no_proxy.size()) {
    auto end = no_proxy.find(',', start);
    if (end == std::string::npos) end = no_proxy.size();
    std::string p = AsciiLower(Trim(std::string_view(no_proxy).substr(start, end - start)));
    start = end + 1;
    if (p.empty()) continue;
    if (p == "*") return true;
    // Tested before the port split, because an IPv6 range contains colons of its own.
    if (p.find('/') != std::string::npos) {  // a CIDR range
      if (ip && InCidr(*ip, p)) return true;
      continue;
    }
    std::string phost, pport;
    if (SplitHostPort(p, phost, pport)) {
      if (phost.empty()) continue;
    } else {
      phost = p;
      if (phost.size() > 2 && phost.front() == '[' && phost.back() == ']') phost = phost.substr(1, phost.size() - 2);
    }
    // An address entry matches only an equal address, never the tail of a host name.
    if (auto pip = ParseIpAddress(phost)) {
      if (ip && *ip == *pip && (pport.empty() || pport == port)) return true;
      continue;
    }
    // "*.corp" becomes ".corp", which matches subdomains only.
    if (phost.starts_with("*.")) phost = phost.substr(1);
    const bool match_host = phost.front() != '.';
    // The added dot makes "example.com" match relay.example.com but not badexample.com; match_host
    // also admits example.com itself.
    if (match_host) phost.insert(0, 1, '.');
    const bool hit = host.ends_with(phost) || (match_host && host == phost.substr(1));
    if (hit && (pport.empty() || pport == port)) return true;
  }
  return false;
}

Result<std::optional<boost::urls::url>> ParseProxy(const std::string& value) {
  auto parsed = boost::urls::parse_uri_reference(value);
  // "proxy.corp:8080" can parse with "proxy.corp" as its scheme and no host, so a successful parse
  // alone is not enough.
  if (!parsed || parsed->scheme().empty() || parsed->host().empty()) {
    // A bare "host:port" means an http proxy.
    const std::string prefixed = "http://" + value;
    auto with_scheme = boost::urls::parse_uri_reference(prefixed);
    if (with_scheme) return std::optional<boost::urls::url>(boost::urls::url(*with_scheme));
  }
  if (!parsed) {
    return Fail(Error::New(fmt::format("invalid proxy address {}: {}", Quote(value), parsed.error().message())));
  }
  return std::optional<boost::urls::url>(boost::urls::url(*parsed));
}

}  // namespace

ProxyEnv ProxyEnv::From(const EnvMap& env) {
  ProxyEnv p;
  p.http_proxy = FirstSet(env, "HTTP_PROXY", "http_proxy");
  p.https_proxy = FirstSet(env, "HTTPS_PROXY", "https_proxy");
  p.no_proxy = FirstSet(env, "NO_PROXY", "no_proxy");
  // The variable's presence is enough, whatever its value.
  p.cgi = env.contains("REQUEST_METHOD");
  return p;
}

ProxyEnv ProxyEnv::FromProcess() {
  return From(ProcessEnvironment());
}

Result<std::optional<boost::urls::url>> ProxyForURL(const boost::urls::url_view& target, const ProxyEnv& env) {
  const std::string scheme = AsciiLower(target.scheme());
  const bool secure = scheme == "https" || scheme == "wss";
  const std::string& setting = secure ? env.https_proxy : env.http_proxy;
  if (setting.empty()) return std::optional<boost::urls::url>();
  // Comes before the bypass test, so under CGI a plain http target fails even if NO_PROXY lists
  // its host.
  if (!secure && env.cgi) {
    return Fail(Error::New("refusing to use HTTP_PROXY value in CGI environment"));
  }
  // An IPv6 host is rebuilt from its address to lose the URL's brackets, which ParseIpAddress and
  // the entries do without.
  std::string host = target.host_type() == boost::urls::host_type::ipv6 ? target.host_ipv6_address().to_string()
                                                                        : std::string(target.host());
  // A default port lets an entry such as "relay.corp:443" match a URL that names no port.
  std::string port = target.has_port() ? std::string(target.port()) : (secure ? "443" : "80");
  if (Bypass(host, port, env.no_proxy)) return std::optional<boost::urls::url>();
  // Parsed last, so a malformed setting is no error for hosts that bypass it.
  return ParseProxy(setting);
}

}  // namespace common
