#pragma once

// The host's own DNS servers: those of the network adapters that are up and have a gateway, in the
// system's order, or 127.0.0.1:53 when there are none. Never fails.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "common/error.hpp"

namespace dns_nameservers {

// What the filter needs of one adapter, as the system reports it.
struct AdapterRecord {
  bool up = false;           // operational status is up
  bool has_gateway = false;  // the adapter has at least one gateway
  // The DNS servers' socket addresses (the system's sockaddr bytes) in order; an empty entry stands
  // for a record without address.
  std::vector<std::vector<std::uint8_t>> dns_servers;
};

inline constexpr std::uint16_t kDnsPort = 53;

// The IP address of a socket address of this system (IPv4 or IPv6, scope dropped); none for a
// missing, short or other-family address.
std::optional<boost::asio::ip::address> sockAddressToIP(const std::vector<std::uint8_t>& sockaddr);

// An IPv6 address in fec0::/16.
bool ipIsSiteLocalAnycast(const boost::asio::ip::address& ip);

// The filter: the DNS servers of adapters that are up with a gateway, fec0::/16 and unusable
// addresses skipped, duplicates kept, each with port 53; the fallback list when none qualifies.
std::vector<boost::asio::ip::udp::endpoint> FilterDNSServers(const std::vector<AdapterRecord>& adapters);

// The fallback list: 127.0.0.1 port 53.
std::vector<boost::asio::ip::udp::endpoint> FallbackDNSServers();

// "a.b.c.d:53", or "[v6]:53" with the address in RFC 5952 form.
std::string FormatServer(const boost::asio::ip::udp::endpoint& ep);

// The system's adapters, in its order (this platform's source).
common::Result<std::vector<AdapterRecord>> getAdapterAddresses();

// Discovery on this host: getAdapterAddresses, then the filter; the fallback list on any failure.
std::vector<boost::asio::ip::udp::endpoint> GetDNSServers();

// The sizing loop around the system's adapter query: `call(buffer, &size)` fills the buffer and
// returns 0, or returns 111 (buffer overflow) with the size it needs in `size`, or another error
// code. Starts at 15000 bytes and grows only to what the system asks for. Gives the filled buffer,
// empty when the system reported size 0.
inline constexpr std::uint32_t kErrorBufferOverflow = 111;
inline constexpr std::uint32_t kInitialAdapterBufferSize = 15000;
common::Result<std::vector<std::uint8_t>> FetchAdapterBuffer(
    const std::function<std::uint32_t(std::uint8_t* buffer, std::uint32_t* size)>& call);

// Linux source, split so that it can be tested on fixtures: whether the routing tables
// (/proc/net/route, /proc/net/ipv6_route) hold a default route of an interface that is up, and the
// nameservers of a resolver configuration (resolv.conf text).
bool HasDefaultRoute(const std::string& route_v4, const std::string& route_v6);
std::vector<boost::asio::ip::address> ParseResolvConf(const std::string& text);
// The adapters as read below `root` ("/" on a live system): one record for the host, up with a
// gateway when a default route exists, listing the resolver's nameservers; where only the local
// stub resolver 127.0.0.53 is listed, the upstream servers it uses instead.
std::vector<AdapterRecord> LinuxAdapterRecords(const std::string& root);

// A socket address in this system's layout, for tests and the Linux source.
std::vector<std::uint8_t> ToSockAddr(const boost::asio::ip::address& ip, std::uint16_t port = kDnsPort);

}  // namespace dns_nameservers
