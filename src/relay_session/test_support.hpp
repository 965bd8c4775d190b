#pragma once

// Fixtures for relay-session tests: connected TCP pairs and yamux session pairs. Test code only.

#include <boost/asio/ip/tcp.hpp>

#include "common/pipe.hpp"
#include "common/tcp_stream.hpp"
#include "common/test_util.hpp"
#include "yamux/session.hpp"

namespace relay_session::testing {

namespace asio = boost::asio;

// Two ends of a loopback TCP connection.
inline std::pair<std::shared_ptr<common::TcpStream>, std::shared_ptr<common::TcpStream>> TcpPair(asio::io_context& io) {
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  const auto port = std::to_string(acceptor.local_endpoint().port());
  std::shared_ptr<common::TcpStream> a, b;
  common::testing::Await(io, [&]() -> asio::awaitable<void> {
    auto accept = [&]() -> asio::awaitable<void> {
      b = std::make_shared<common::TcpStream>(co_await acceptor.async_accept(asio::use_awaitable));
    };
    auto dial = [&]() -> asio::awaitable<void> {
      a = *co_await common::DialTcp("127.0.0.1", port, std::chrono::seconds(5));
    };
    using namespace asio::experimental::awaitable_operators;
    co_await (accept() && dial());
  }());
  return {a, b};
}

// A yamux server session (the agent's side) and a client session (the relay's side) over a pipe.
struct YamuxPair {
  explicit YamuxPair(asio::io_context& io, yamux::Config config = {}) {
    config.enable_keepalive = false;
    auto [a, b] = common::MakePipe(io.get_executor());
    server = *yamux::Session::Server(io.get_executor(), a, config);
    client = *yamux::Session::Client(io.get_executor(), b, config);
  }
  ~YamuxPair() {
    server->Close();
    client->Close();
  }
  yamux::SessionPtr server, client;
};

// Opens a stream from the client side and accepts it on the server side: (server's, client's).
inline asio::awaitable<std::pair<yamux::StreamPtr, yamux::StreamPtr>> StreamPair(YamuxPair& p) {
  auto opened = co_await p.client->OpenStream();  // sends SYN
  auto c = *opened;
  auto accepted = co_await p.server->AcceptStream();
  co_return std::pair<yamux::StreamPtr, yamux::StreamPtr>(*accepted, c);
}

}  // namespace relay_session::testing
