// Feeds arbitrary bytes to the WebSocket client as what the server sends after the opening
// handshake, in pieces of a size taken from the input, while the client reads every message and
// writes messages of its own at the same time; whatever it sends is drained. A hang is a failure.
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
  bool read_done = false, write_done = false, drained = false, sent = false;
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
        sent = true;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        char sink[4096];
        for (;;) {
          auto [ec, n] = co_await theirs.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
          if (ec) break;
        }
        drained = true;
      },
      asio::detached);
  // The reader and a writer at the same time: pongs and close answers take turns with messages.
  asio::co_spawn(
      io,
      [conn, &read_done]() -> asio::awaitable<void> {
        // Small reads and 32 KiB ones in turn: these take the rest of a payload of 16 KiB or more
        // straight from the socket (the corpus has one: fuzz/corpus/ws/long).
        std::vector<char> buf(32768);
        for (bool small = true;; small = !small) {
          auto r = co_await conn->Read(asio::buffer(buf.data(), small ? 1000 : buf.size()));
          if (r.err) break;
        }
        read_done = true;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [conn, &write_done, &read_done]() -> asio::awaitable<void> {
        const std::string message(3000, 'w');
        while (!read_done) {
          auto r = co_await conn->Write(asio::buffer(message));
          if (r.err) break;
        }
        write_done = true;
      },
      asio::detached);
  // The input ends with the end of the connection: the reading must end, and with it the writing.
  while (!sent && !(read_done && write_done)) io.run_one();
  if (!common::testing::RunUntil(
          io, [&] { return read_done && write_done; }, std::chrono::seconds(10))) {
    __builtin_trap();
  }
  conn->Close();
  common::testing::RunUntil(
      io, [&] { return drained; }, std::chrono::seconds(1));
  return 0;
}
