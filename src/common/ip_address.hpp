#pragma once

// IP address literals, read the same way on every platform.

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace common {

// The address that `text` spells exactly: dotted-quad IPv4 ("10.0.0.1") or IPv6 in RFC 4291 text
// form, optionally with a zone ("fe80::1%eth0"; the zone is kept where the system knows it). No
// brackets, no port, no shortened IPv4 forms. Asio's own parser on Windows (WSAStringToAddress)
// also takes "[::1]:53", "1.2.3.4:80" and the like, which are not addresses.
std::optional<boost::asio::ip::address> ParseIpAddress(std::string_view text);

// A port number as written in an address: decimal digits only, 0 to 65535 ("010" is 10). Not a
// service name, not hexadecimal or octal, nothing cut to 16 bits.
std::optional<std::uint16_t> ParsePort(std::string_view text);

}  // namespace common
