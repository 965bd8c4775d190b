#pragma once

// Name lookups on c-ares, driven by the caller's executor: every lookup runs at once and on its own
// (a name whose nameserver never answers holds up no other lookup), reads /etc/hosts and the
// system's resolver configuration afresh, and a lookup that is given up on (cancelled, or the loser
// of a time limit) is really abandoned: its sockets close and nothing of it runs on.

#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "common/asio.hpp"
#include "common/error.hpp"

namespace common {

using Endpoints = std::vector<asio::ip::tcp::endpoint>;

// Resolves host (a name or an address literal) and port (a number or a service name) to the
// endpoints to try, in the order to try them. A cancelled wait fails with "operation aborted".
asio::awaitable<Result<Endpoints>> Resolve(std::string host, std::string port);

// Tests: every later lookup asks these nameservers ("ip:port,..."; empty: the system's) instead.
void SetNameserversForTesting(std::string servers);

}  // namespace common
