#pragma once

// A TCP connection through a proxy, established by libcurl: the same proxy schemes and
// authentication as the service requests (see curl_proxy.hpp), for connections that speak their
// own protocol over it (the relay's WebSocket).

#include <chrono>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/url/url_view.hpp>

#include "common/asio.hpp"
#include "common/error.hpp"

namespace agent::http {

// A connected socket whose bytes reach host:port through `proxy`. For an http or SOCKS proxy it is
// the connection to the proxy itself, past the CONNECT or SOCKS exchange. For an https proxy the
// tunnel runs inside libcurl's TLS session with the proxy; the socket is then one end of a loopback
// connection whose bytes a thread of the tunnel's own carries through that session, until either
// side ends. Cancelling the wait abandons the attempt at once.
boost::asio::awaitable<common::Result<boost::asio::ip::tcp::socket>> OpenProxyTunnel(boost::urls::url_view proxy,
                                                                                     std::string host, std::string port,
                                                                                     std::string user_agent);

// Stops the tunnels' threads (an https proxy's tunnels end as failures) and waits up to `limit`
// for them to leave libcurl (each looks once a second); later tunnels fail at once. Called once the
// agent's run is over, before the process exits; false when some thread was still busy.
bool StopProxyTunnels(std::chrono::milliseconds limit);

}  // namespace agent::http
