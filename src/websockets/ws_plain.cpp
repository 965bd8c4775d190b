// The plain (ws://) WebSocket stream: our client over a bare TCP socket, and the server side (the only
// instantiation of Beast for a bare TCP socket).
//
// The server's reads go through a buffer: Beast reads each frame header with a read of its own (into
// a small buffer) and then the payload, three system calls for a 32 KiB message; one read into
// 256 KiB takes several messages at once. (Over TLS the records are buffered by the TLS layer already.)
#include <boost/beast/core/buffered_read_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "websockets/beast_conn.hpp"

namespace boost::beast {

using BufferedSocket = buffered_read_stream<asio::ip::tcp::socket, flat_buffer>;

// The WebSocket close tears down the socket beneath; what is still buffered is discarded with it.
inline void teardown(role_type role, BufferedSocket& stream, error_code& ec) {
  websocket::teardown(role, stream.next_layer(), ec);
}
template <class TeardownHandler>
void async_teardown(role_type role, BufferedSocket& stream, TeardownHandler&& handler) {
  websocket::async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace boost::beast

namespace websockets::detail {

using PlainConn = BeastConn<boost::beast::BufferedSocket>;
constexpr std::size_t kReadBufferBytes = 256 * 1024;

namespace {

// The connection must outlive its reads (as for every connection here): the buffered stream's
// pending read refers to it.
std::shared_ptr<PlainConn> MakePlainConn(asio::ip::tcp::socket socket) {
  auto conn = std::make_shared<PlainConn>(nullptr, std::move(socket));
  // A read asks for the room the buffer has (at least 512 bytes): the room is made at once.
  conn->Ws().next_layer().buffer().reserve(kReadBufferBytes);
  conn->Ws().next_layer().capacity(kReadBufferBytes);
  return conn;
}

}  // namespace

asio::awaitable<common::Result<std::shared_ptr<WrappedWsConn>>> ClientHandshakePlain(
    asio::ip::tcp::socket socket, ClientHandshake h, std::function<void(std::function<void()>)> set_abort) {
  using Conn = ClientConn<asio::ip::tcp::socket>;
  auto conn = std::make_shared<Conn>(nullptr, std::move(socket));
  set_abort([weak = std::weak_ptr<Conn>(conn)] {
    if (auto c = weak.lock()) c->DropConnection();
  });
  auto err = co_await ClientOpen(*conn, h);
  set_abort(nullptr);
  if (err) co_return common::Fail(err);
  co_return conn;
}

asio::awaitable<common::Result<std::shared_ptr<ServerWsConn>>> AcceptPlain(asio::ip::tcp::socket socket) {
  auto conn = MakePlainConn(std::move(socket));
  if (auto e = co_await ServerAccept(*conn)) co_return common::Fail(e);
  co_return conn;
}

}  // namespace websockets::detail
