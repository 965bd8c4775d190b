// The plain (ws://) WebSocket stream: the only instantiation of Beast for a bare TCP socket.
#include "websockets/beast_conn.hpp"

namespace websockets::detail {

using PlainConn = BeastConn<asio::ip::tcp::socket>;

asio::awaitable<common::Result<std::shared_ptr<WrappedWsConn>>> ClientHandshakePlain(
    asio::ip::tcp::socket socket, ClientHandshake h, std::function<void(std::function<void()>)> set_abort) {
  auto conn = std::make_shared<PlainConn>(nullptr, std::move(socket));
  set_abort([weak = std::weak_ptr<PlainConn>(conn)] {
    if (auto c = weak.lock()) c->DropConnection();
  });
  SetClientOptions(*conn, h);
  auto [ec] = co_await conn->Ws().async_handshake(h.host_header, h.target, asio::as_tuple(asio::use_awaitable));
  set_abort(nullptr);
  if (ec) co_return common::Fail(HandshakeError(ec));
  co_return conn;
}

asio::awaitable<common::Result<std::shared_ptr<ServerWsConn>>> AcceptPlain(asio::ip::tcp::socket socket) {
  auto conn = std::make_shared<PlainConn>(nullptr, std::move(socket));
  if (auto e = co_await ServerAccept(*conn)) co_return common::Fail(e);
  co_return conn;
}

}  // namespace websockets::detail
