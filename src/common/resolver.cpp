/*
 * Turns a host and a port text into TCP endpoints, rejecting a bad port before any lookup. Address
 * literals are answered directly; other names go to the platform's LookUpHost, whose addresses
 * keep their order and all get the parsed port. The platform lookups share AddressOf for
 * converting socket addresses and InFlight for counting live state.
 */
#include "common/resolver.hpp"

#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "common/ip_address.hpp"
#include "common/resolver_lookup.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace common {

namespace resolver_detail {

namespace {
// Atomic because a lookup's state may be released on a system thread while another thread reads
// the count.
std::atomic<std::size_t> g_in_flight{0};
}  // namespace

InFlight::InFlight() {
  ++g_in_flight;
}
InFlight::~InFlight() {
  --g_in_flight;
}

std::optional<asio::ip::address> AddressOf(const sockaddr* sa, std::size_t len) {
  if (sa == nullptr) return std::nullopt;
  // The length check keeps the cast from reading past a short buffer, which yields no address.
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &in->sin_addr, b.size());
    return asio::ip::address_v4(b);
  }
  if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &in6->sin6_addr, b.size());
    // Without its scope id, a link-local address would not say which interface to use.
    return asio::ip::address_v6(b, in6->sin6_scope_id);
  }
  return std::nullopt;
}

}  // namespace resolver_detail

std::size_t LookupsInFlightForTesting() {
  return resolver_detail::g_in_flight.load();
}

asio::awaitable<Result<Endpoints>> Resolve(std::string host, std::string port) {
  const auto parsed = ParsePort(port);
  if (!parsed) co_return Fail(Error::New(fmt::format("address {}: invalid port", port)));
  const std::uint16_t number = *parsed;
  // Address literals need no lookup (a resolver may ask its nameservers about some of them).
  if (const auto literal = ParseIpAddress(host)) co_return Endpoints{asio::ip::tcp::endpoint(*literal, number)};
  // The resolvers take C strings: a NUL would make them look up another name, the part before it.
  if (host.find('\0') != std::string::npos) co_return Fail(Error::New(fmt::format("lookup {}: no such host", host)));
  // host is moved from here, so later failures rely on the lookup's own error text.
  auto addresses = co_await resolver_detail::LookUpHost(std::move(host));
  if (!addresses) co_return Fail(addresses.error());
  Endpoints endpoints;
  endpoints.reserve(addresses->size());
  for (const auto& a : *addresses) endpoints.emplace_back(a, number);
  co_return endpoints;
}

}  // namespace common
