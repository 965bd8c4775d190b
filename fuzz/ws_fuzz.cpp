// Feeds arbitrary bytes to the WebSocket client as what the server sends after the opening
// handshake, in pieces of a size taken from the input, while the client reads every message and
// writes one of its own between reads; whatever it answers is drained.
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/test_util.hpp"
#include "websockets/ws_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  namespace asio = boost::asio;
  using Socket = asio::local::stream_protocol::socket;
  const std::size_t piece = (data[0] % 64) + 1;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  asio::io_context io;
  Socket ours(io), theirs(io);
  asio::local::connect_pair(ours, theirs);
  auto conn = std::make_shared<websockets::detail::ClientConn<Socket>>(nullptr, std::move(ours));
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (std::size_t at = 0; at < input.size(); at += piece) {
          auto [ec, n] = co_await asio::async_write(theirs, asio::buffer(input.substr(at, piece)),
                                                    asio::as_tuple(asio::use_awaitable));
          if (ec) break;
        }
        boost::system::error_code ec;
        theirs.shutdown(asio::socket_base::shutdown_send, ec);
        char sink[4096];
        for (;;) {
          auto [rec, n] = co_await theirs.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
          if (rec) break;
        }
      },
      asio::detached);
  asio::co_spawn(
      io,
      [conn, &done]() -> asio::awaitable<void> {
        char buf[1000];
        for (int i = 0;; ++i) {
          auto r = co_await conn->Read(asio::buffer(buf));
          if (r.err) break;
          if (i % 2 == 0) co_await conn->Write(asio::buffer(buf, r.n));
        }
        done = true;
      },
      asio::detached);
  common::testing::RunUntil(io, [&] { return done; }, std::chrono::seconds(5));
  conn->Close();
  io.run_for(std::chrono::milliseconds(1));
  return 0;
}
