#pragma once

#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/url/url.hpp>

#include "common/asio.hpp"

#include "common/error.hpp"

namespace websockets {

// A TCP connection to host:port, directly or through the proxy: http (a CONNECT tunnel, with Basic
// Proxy-Authorization from the URL's user information) or socks5 (RFC 1928, with RFC 1929
// user/password when the URL carries them). Any other proxy scheme is refused.
boost::asio::awaitable<common::Result<boost::asio::ip::tcp::socket>> DialThrough(
    const std::optional<boost::urls::url>& proxy, std::string host, std::string port, std::string user_agent);

std::string Base64(std::string_view bytes);

}  // namespace websockets
