/*
 * Reads address and port literals strictly: Boost.URL decides what counts as an address, and the
 * system's parser is asked only to resolve an IPv6 zone.
 */
#include "common/ip_address.hpp"

#include <string>

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>

namespace common {

std::optional<boost::asio::ip::address> ParseIpAddress(std::string_view text) {
  if (auto v4 = boost::urls::parse_ipv4_address(text)) {
    return boost::asio::ip::address_v4(v4->to_bytes());
  }
  const auto zone = text.find('%');
  const std::string_view bare = text.substr(0, zone);
  auto v6 = boost::urls::parse_ipv6_address(bare);
  if (!v6) return std::nullopt;
  boost::asio::ip::address_v6 address(v6->to_bytes());
  if (zone == std::string_view::npos) return address;
  // An empty zone, as in "fe80::1%", is refused here, before the system's parser sees it.
  if (zone + 1 == text.size()) return std::nullopt;
  // The zone: the system's parser knows the interface names and numbers.
  boost::system::error_code ec;
  auto scoped = boost::asio::ip::make_address_v6(std::string(text), ec);
  // The system's result counts only when its 16 bytes equal the strict parse, so it can add
  // nothing but the scope.
  if (ec || scoped.to_bytes() != address.to_bytes()) return std::nullopt;
  return scoped;
}

std::optional<std::uint16_t> ParsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps value at or below 65535 * 10 + 9 = 655359, so long input
    // cannot overflow it.
    if (value > 65535) return std::nullopt;  // (leading zeros are fine)
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace common
