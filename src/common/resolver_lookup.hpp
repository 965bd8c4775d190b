#pragma once

// The platform's half of Resolve: looking a host name up. resolver_cares.cpp (c-ares) and
// resolver_windows.cpp (the system's resolver) each define it; Resolve does the rest.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "common/asio.hpp"
#include "common/error.hpp"

struct sockaddr;

namespace common::resolver_detail {

using Addresses = std::vector<asio::ip::address>;

// Looks `host` (a name, not an address literal) up: its addresses in the order to try them, never
// none. A cancelled wait fails with "operation aborted" and gives the lookup up: it is abandoned,
// and nothing of it touches the caller's executor afterwards.
asio::awaitable<Result<Addresses>> LookUpHost(std::string host);

// The IPv4 or IPv6 address in a socket address of `len` bytes; none for other families.
std::optional<asio::ip::address> AddressOf(const sockaddr* sa, std::size_t len);

// Counts a lookup's state among the lookups in flight for as long as it lives: whatever the system or
// a pending handler may still touch.
class InFlight {
 public:
  InFlight();
  ~InFlight();
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
};

}  // namespace common::resolver_detail
