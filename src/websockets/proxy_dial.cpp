/*
 * Opens the TCP connection that a WebSocket dial runs on, either straight to the host or through a
 * proxy's tunnel, and switches off the delay of small writes on it in both cases.
 */
#include "websockets/proxy_dial.hpp"

#include <boost/asio/connect.hpp>

#include "common/asio.hpp"
#include "common/asio_error.hpp"
#include "common/tcp_stream.hpp"
#include "http/proxy_tunnel.hpp"

namespace websockets {

using common::Error;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

asio::awaitable<common::Result<tcp::socket>> Connect(const std::string& host, const std::string& port) {
  auto ex = co_await asio::this_coro::executor;
  // The lookup is waited for in a way that cancellation (the context, the handshake bound) ends.
  auto resolved = co_await common::Resolve(host, port);
  if (!resolved) co_return common::Fail(Error::Wrap(fmt::format("dial tcp {}:{}", host, port), resolved.error()));
  tcp::socket socket(ex);
  // No structured bindings of non-trivial co_await results: GCC 12 miscompiles their destruction.
  auto connected = co_await asio::async_connect(socket, *resolved, asio::as_tuple(asio::use_awaitable));
  const auto cec = std::get<0>(connected);
  if (cec) co_return common::Fail(Error::Wrap(fmt::format("dial tcp {}:{}", host, port), common::FromErrorCode(cec)));
  boost::system::error_code ec;
  // A failure to set the option is ignored, since the connection works without it, only with small
  // writes possibly held back.
  socket.set_option(tcp::no_delay(true), ec);
  co_return std::move(socket);
}

}  // namespace

asio::awaitable<common::Result<tcp::socket>> DialThrough(const std::optional<boost::urls::url>& proxy, std::string host,
                                                         std::string port, std::string user_agent) {
  if (!proxy) co_return co_await Connect(host, port);
  // The host goes to the tunnel as given, without a lookup here.
  auto socket = co_await agent::http::OpenProxyTunnel(*proxy, std::move(host), std::move(port), std::move(user_agent));
  if (!socket) co_return socket;
  boost::system::error_code ec;
  socket->set_option(tcp::no_delay(true), ec);
  co_return std::move(*socket);
}

}  // namespace websockets
