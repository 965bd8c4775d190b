// Feeds arbitrary bytes to a yamux server session (as what the peer sends), served in chunks of a size
// taken from the input, while an acceptor reads from, writes to and closes every stream the bytes open.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/test_util.hpp"
#include "relay_protocol/test_stream.hpp"
#include "yamux/session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  namespace asio = boost::asio;
  const std::size_t chunk = (data[0] % 32) + 1;
  auto stream = std::make_shared<relay_protocol::testing::ScriptedStream>(
      std::string(reinterpret_cast<const char*>(data + 1), size - 1), chunk);
  asio::io_context io;
  yamux::Config config;
  config.enable_keepalive = false;
  config.accept_backlog = 8;
  auto session = *yamux::Session::Server(io.get_executor(), stream, config);
  asio::co_spawn(
      io,
      [session]() -> asio::awaitable<void> {
        for (int i = 0;; ++i) {
          auto s = co_await session->AcceptStream();
          if (!s) co_return;
          char buf[300];
          auto r = co_await (*s)->Read(asio::buffer(buf));
          if (i % 2 == 0) co_await (*s)->Write(asio::buffer(buf, r.n));
          if (i % 3 == 0) {
            (*s)->Reset();
          } else {
            (*s)->Close();
          }
        }
      },
      asio::detached);
  common::testing::RunUntil(
      io, [&] { return session->DoneSignal().IsSet(); }, std::chrono::seconds(5));
  session->Close();
  io.run_for(std::chrono::milliseconds(1));
  return 0;
}
