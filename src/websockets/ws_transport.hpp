#pragma once

// The seam between the dialer and the two WebSocket stream types (plain and TLS), each compiled in a
// translation unit of its own so that nothing else includes Beast.

#include <boost/asio/ip/tcp.hpp>

#include "websockets/wrapped_ws_conn.hpp"

namespace websockets::detail {

struct ClientHandshake {
  std::string host;         // host name or IP, without port or brackets (TLS name check, SNI)
  std::string host_header;  // Host header: host and port as in the URL
  std::string target;       // path and query
  std::string user_agent;
};

// Runs the opening handshake (TLS first for the TLS kind) on a connected socket. The socket lives in
// `*socket_out` while the handshake runs, so that the caller can close it to abort.
boost::asio::awaitable<common::Result<std::shared_ptr<WrappedWsConn>>> ClientHandshakePlain(
    boost::asio::ip::tcp::socket socket, ClientHandshake h, std::function<void(std::function<void()>)> set_abort);
boost::asio::awaitable<common::Result<std::shared_ptr<WrappedWsConn>>> ClientHandshakeTls(
    boost::asio::ip::tcp::socket socket, ClientHandshake h, std::function<void(std::function<void()>)> set_abort);

struct TlsServerConfig {
  std::string certificate_chain_pem;
  std::string private_key_pem;
};

// Server side: reads the client's opening handshake and accepts it.
boost::asio::awaitable<common::Result<std::shared_ptr<ServerWsConn>>> AcceptPlain(boost::asio::ip::tcp::socket socket);
boost::asio::awaitable<common::Result<std::shared_ptr<ServerWsConn>>> AcceptTls(boost::asio::ip::tcp::socket socket,
                                                                                TlsServerConfig tls);

}  // namespace websockets::detail
