// The Linux source. The parsing is plain text handling and builds everywhere (its tests run on
// Windows too); only getAdapterAddresses is this platform's.
#include <algorithm>
#include <fstream>
#include <sstream>

#include "dns_nameservers/nameservers.hpp"

namespace dns_nameservers {

namespace asio = boost::asio;

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

constexpr unsigned kRouteUp = 0x1;

}  // namespace

bool HasDefaultRoute(const std::string& route_v4, const std::string& route_v6) {
  // /proc/net/route: "Iface Destination Gateway Flags ... Mask ..." in hex; a default route has
  // destination and mask 0. Only routes of interfaces that are up are listed as up.
  std::istringstream v4(route_v4);
  std::string line;
  std::getline(v4, line);  // header
  while (std::getline(v4, line)) {
    std::istringstream f(line);
    std::string iface, dest, gw, flags, refcnt, use, metric, mask;
    if (!(f >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
    const unsigned fl = std::stoul(flags, nullptr, 16);
    if (dest == "00000000" && mask == "00000000" && (fl & kRouteUp) && iface != "lo") return true;
  }
  // /proc/net/ipv6_route: "dest plen src splen nexthop metric refcnt use flags iface", no header.
  std::istringstream v6(route_v6);
  while (std::getline(v6, line)) {
    std::istringstream f(line);
    std::string dest, plen, src, splen, nexthop, metric, refcnt, use, flags, iface;
    if (!(f >> dest >> plen >> src >> splen >> nexthop >> metric >> refcnt >> use >> flags >> iface)) continue;
    const unsigned fl = std::stoul(flags, nullptr, 16);
    if (dest == std::string(32, '0') && plen == "00" && (fl & kRouteUp) && iface != "lo" &&
        nexthop != std::string(32, '0')) {
      return true;
    }
  }
  return false;
}

std::vector<asio::ip::address> ParseResolvConf(const std::string& text) {
  std::vector<asio::ip::address> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string key, value;
    if (!(f >> key >> value) || key != "nameserver") continue;
    // A zone ("fe80::1%eth0") is allowed in the file; the address keeps none.
    if (const auto pct = value.find('%'); pct != std::string::npos) value.resize(pct);
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(value, ec);
    if (!ec) out.push_back(ip);
  }
  return out;
}

std::vector<AdapterRecord> LinuxAdapterRecords(const std::string& root) {
  const std::string base = root.empty() || root.back() != '/' ? root + "/" : root;
  AdapterRecord host;
  host.up = true;
  host.has_gateway = HasDefaultRoute(ReadFile(base + "proc/net/route"), ReadFile(base + "proc/net/ipv6_route"));
  auto servers = ParseResolvConf(ReadFile(base + "etc/resolv.conf"));
  const bool only_stub = !servers.empty() && std::all_of(servers.begin(), servers.end(), [](const auto& ip) {
    return ip == asio::ip::make_address("127.0.0.53") || ip == asio::ip::make_address("127.0.0.54");
  });
  if (only_stub) {
    auto upstream = ParseResolvConf(ReadFile(base + "run/systemd/resolve/resolv.conf"));
    if (!upstream.empty()) servers = std::move(upstream);
  }
  for (const auto& ip : servers) host.dns_servers.push_back(ToSockAddr(ip));
  return {host};
}

#ifndef _WIN32
common::Result<std::vector<AdapterRecord>> getAdapterAddresses() {
  return LinuxAdapterRecords("/");
}
#endif

}  // namespace dns_nameservers
