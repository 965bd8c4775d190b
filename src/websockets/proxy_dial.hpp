#pragma once

#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/url/url.hpp>

#include "common/asio.hpp"

#include "common/error.hpp"

namespace websockets {

// A TCP connection to host:port, directly or through the proxy (http, https, socks5, socks5h, with
// the authentications the service requests use: see http/proxy_tunnel.hpp).
boost::asio::awaitable<common::Result<boost::asio::ip::tcp::socket>> DialThrough(
    const std::optional<boost::urls::url>& proxy, std::string host, std::string port, std::string user_agent);

}  // namespace websockets
