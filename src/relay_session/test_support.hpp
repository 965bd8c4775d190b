#pragma once

// Fixtures for relay-session tests: connected TCP pairs and yamux session pairs. Test code only.

#include <functional>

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

// Wraps a stream and calls `hook` with the number of each operation (read, read without waiting,
// write, readiness wait)
// before doing it; an error from the hook fails that operation instead.
class HookedStream final : public common::ByteStream {
 public:
  using Hook = std::function<common::Error(int n)>;
  HookedStream(common::ByteStreamPtr inner, Hook hook) : inner_(std::move(inner)), hook_(std::move(hook)) {}
  asio::awaitable<common::IoResult> Read(asio::mutable_buffer buf) override {
    if (auto e = hook_(++ops_)) co_return common::IoResult{0, e};
    co_return co_await inner_->Read(buf);
  }
  std::optional<common::IoResult> TryRead(asio::mutable_buffer buf) override {
    if (auto e = hook_(++ops_)) return common::IoResult{0, e};
    return inner_->TryRead(buf);
  }
  // Lending moves nothing by itself: the write that follows is the step that can fail.
  std::array<asio::const_buffer, 2> Lend() override { return inner_->Lend(); }
  void Consume(std::size_t n) override { inner_->Consume(n); }
  asio::awaitable<common::IoResult> Write(asio::const_buffer buf) override {
    if (auto e = hook_(++ops_)) co_return common::IoResult{0, e};
    co_return co_await inner_->Write(buf);
  }
  asio::awaitable<common::IoResult> WriteV(std::span<const asio::const_buffer> bufs) override {
    if (auto e = hook_(++ops_)) co_return common::IoResult{0, e};
    co_return co_await inner_->WriteV(bufs);
  }
  asio::awaitable<void> WaitReadable() override {
    if (hook_(++ops_)) co_return;  // the failure shows in the read that follows
    co_await inner_->WaitReadable();
  }
  common::Error Close() override { return inner_->Close(); }
  common::Error Abort() override { return inner_->Abort(); }
  common::Error SetReadDeadline(common::Clock::time_point t) override { return inner_->SetReadDeadline(t); }
  common::Error SetWriteDeadline(common::Clock::time_point t) override { return inner_->SetWriteDeadline(t); }
  int Ops() const { return ops_; }

 private:
  common::ByteStreamPtr inner_;
  Hook hook_;
  int ops_ = 0;
};

// A yamux server session (the agent's side) and a client session (the relay's side) over a pipe.
struct YamuxPair {
  // `hook`, when set, sees every operation of the server's connection.
  explicit YamuxPair(asio::io_context& io, yamux::Config config = {}, HookedStream::Hook hook = {}) {
    config.enable_keepalive = false;
    auto [a, b] = common::MakePipe(io.get_executor());
    if (hook) a = std::make_shared<HookedStream>(a, std::move(hook));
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
