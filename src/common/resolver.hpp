#pragma once

// Name lookups through the platform's resolver, driven by the caller's executor: every lookup runs at
// once and on its own (a name whose nameserver never answers holds up no other lookup), and a lookup
// that is given up on (cancelled, the loser of a time limit, its coroutine destroyed) is really
// abandoned: nothing of it runs on or touches the caller afterwards.
//   Linux: c-ares, reading /etc/hosts and the resolver configuration afresh for every lookup.
//   Windows: GetAddrInfoExW, that is the DNS Client service (its cache, the hosts file, the Name
//   Resolution Policy Table of split-DNS VPNs, LLMNR and NetBIOS names), overlapped and cancellable.

#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "common/asio.hpp"
#include "common/error.hpp"

namespace common {

using Endpoints = std::vector<asio::ip::tcp::endpoint>;

// Resolves host (a name or an address literal) and port (decimal, 0-65535) to the endpoints to try,
// in the order to try them. Address literals are answered without a lookup. A cancelled wait fails
// with "operation aborted".
asio::awaitable<Result<Endpoints>> Resolve(std::string host, std::string port);

// Tests: every later lookup asks these nameservers ("ip:port,..."; empty: the system's) instead.
// c-ares only: on Windows lookups always go to the system's resolver, and this does nothing.
void SetNameserversForTesting(const std::string& servers);

// Tests: lookups whose state still lives, given-up ones included until the resolver lets go of them.
std::size_t LookupsInFlightForTesting();

}  // namespace common
