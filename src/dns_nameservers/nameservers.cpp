/*
 * Turns the system's adapter records into DNS endpoints. GetDNSServers gets the records from
 * getAdapterAddresses, and FilterDNSServers decodes each raw socket address and keeps the usable
 * ones; the loopback fallback stands in when the query fails or nothing is left. Addresses travel
 * as byte vectors in the platform's sockaddr layout, which ToSockAddr writes and sockAddressToIP
 * reads back. FetchAdapterBuffer only sizes and fills a buffer for the query handed to it.
 */
#include "dns_nameservers/nameservers.hpp"

#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <fmt/format.h>

namespace dns_nameservers {

namespace asio = boost::asio;

std::optional<asio::ip::address> sockAddressToIP(const std::vector<std::uint8_t>& sa) {
  // The family is read only from a whole sockaddr; the length is then checked again for that
  // family, so an IPv6 record cut to the size of a sockaddr gives none.
  if (sa.size() < sizeof(sockaddr)) return std::nullopt;
  sockaddr base{};
  std::memcpy(&base, sa.data(), sizeof base);
  if (base.sa_family == AF_INET && sa.size() >= sizeof(sockaddr_in)) {
    sockaddr_in in{};
    std::memcpy(&in, sa.data(), sizeof in);
    asio::ip::address_v4::bytes_type b;
    // Both sides hold the address in network byte order, so the bytes are copied without swapping.
    std::memcpy(b.data(), &in.sin_addr, 4);
    return asio::ip::address(asio::ip::address_v4(b));
  }
  if (base.sa_family == AF_INET6 && sa.size() >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, sa.data(), sizeof in6);
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    return asio::ip::address(asio::ip::address_v6(b));  // no scope: the zone is dropped
  }
  return std::nullopt;
}

std::vector<std::uint8_t> ToSockAddr(const asio::ip::address& ip, std::uint16_t port) {
  std::vector<std::uint8_t> out;
  if (ip.is_v4()) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    const auto b = ip.to_v4().to_bytes();
    std::memcpy(&in.sin_addr, b.data(), 4);
    out.resize(sizeof in);
    std::memcpy(out.data(), &in, sizeof in);
  } else {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    const auto b = ip.to_v6().to_bytes();
    std::memcpy(&in6.sin6_addr, b.data(), 16);
    in6.sin6_scope_id = ip.to_v6().scope_id();
    out.resize(sizeof in6);
    std::memcpy(out.data(), &in6, sizeof in6);
  }
  return out;
}

bool ipIsSiteLocalAnycast(const asio::ip::address& ip) {
  // Must come first: to_v6 throws for an IPv4 address.
  if (!ip.is_v6()) return false;
  const auto b = ip.to_v6().to_bytes();
  return b[0] == 0xfe && b[1] == 0xc0;
}

std::vector<asio::ip::udp::endpoint> FallbackDNSServers() {
  return {asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), kDnsPort)};
}

std::vector<asio::ip::udp::endpoint> FilterDNSServers(const std::vector<AdapterRecord>& adapters) {
  std::vector<asio::ip::udp::endpoint> out;
  for (const auto& a : adapters) {
    if (!a.up || !a.has_gateway) continue;
    for (const auto& sa : a.dns_servers) {
      const auto ip = sockAddressToIP(sa);
      if (!ip || ipIsSiteLocalAnycast(*ip)) continue;
      out.emplace_back(*ip, kDnsPort);
    }
  }
  // Also reached with no adapters at all, so the result is never empty.
  if (out.empty()) return FallbackDNSServers();
  return out;
}

std::string FormatServer(const asio::ip::udp::endpoint& ep) {
  const auto ip = ep.address();
  if (ip.is_v4()) return fmt::format("{}:{}", ip.to_string(), ep.port());
  // Without scope: the text form has no zone.
  const asio::ip::address_v6 plain(ip.to_v6().to_bytes());
  return fmt::format("[{}]:{}", plain.to_string(), ep.port());
}

common::Result<std::vector<std::uint8_t>> FetchAdapterBuffer(
    const std::function<std::uint32_t(std::uint8_t* buffer, std::uint32_t* size)>& call) {
  std::uint32_t size = kInitialAdapterBufferSize;
  for (;;) {
    std::vector<std::uint8_t> buf(size);
    // Kept apart because the call overwrites size with what it needs.
    const auto len = static_cast<std::uint32_t>(buf.size());
    const std::uint32_t code = call(buf.data(), &size);
    if (code == 0) {
      if (size == 0) return std::vector<std::uint8_t>{};
      // Keeps its allocated length even when the call reports a smaller size.
      return buf;
    }
    if (code == kErrorBufferOverflow) {
      // Each retry needs a strictly larger size: 15000 answered with 20000 goes round again, while
      // 15000 answered with 15000 would repeat the same call for ever and fails instead.
      if (size > len) continue;
      return common::Fail(common::Error::Make(
          nullptr,
          fmt::format("unexpected buffer overflowed because buffer was large enough: buffer size variable {} is "
                      "equal or lower to the buffer current length {}",
                      size, len),
          {common::Error::New("unexpected buffer overflowed because buffer was large enough")}));
    }
    return common::Fail(common::Error::Wrap("getting adapters addresses",
                                            common::Error::New(common::kSystem, fmt::format("error code {}", code))));
  }
}

std::vector<asio::ip::udp::endpoint> GetDNSServers() {
  auto adapters = getAdapterAddresses();
  if (!adapters) return FallbackDNSServers();
  return FilterDNSServers(*adapters);
}

}  // namespace dns_nameservers
