#include "support/devplatform/http_server.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

namespace devplatform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct HttpServer::Impl {
  Impl(const asio::any_io_executor& ex, Handler h) : acceptor(ex), handler(std::move(h)) {}
  tcp::acceptor acceptor;
  Handler handler;
  std::string host;
  bool stopped = false;
};

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> Serve(std::shared_ptr<HttpServer> keep, HttpServer::Impl* impl, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    auto [rec, rn] = co_await http::async_read(stream, buffer, req, kUse);
    if (rec) co_return;
    HttpIn in;
    in.method = std::string(req.method_string());
    in.target = std::string(req.target());
    for (const auto& f : req) {
      std::string name(f.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      in.headers.emplace(std::move(name), std::string(f.value()));
    }
    in.body = std::move(req.body());
    HttpOut out = impl->handler(in);
    if (out.delay.count() > 0) {
      asio::steady_timer t(stream.get_executor(), out.delay);
      co_await t.async_wait(kUse);
    }
    if (out.hang_up) co_return;
    http::response<http::string_body> res{static_cast<http::status>(out.status), req.version()};
    for (const auto& [k, v] : out.headers) res.set(k, v);
    res.body() = std::move(out.body);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, kUse);
    if (wec || !res.keep_alive()) co_return;
  }
}

asio::awaitable<void> AcceptLoop(std::shared_ptr<HttpServer> keep, HttpServer::Impl* impl) {
  while (!impl->stopped) {
    auto accepted = co_await impl->acceptor.async_accept(kUse);  // no structured binding: GCC 12
    if (const auto ec = std::get<0>(accepted)) {
      if (impl->stopped || ec == asio::error::operation_aborted) co_return;
      continue;
    }
    tcp::socket socket = std::move(std::get<1>(accepted));
    asio::co_spawn(impl->acceptor.get_executor(), Serve(keep, impl, std::move(socket)), asio::detached);
  }
}

}  // namespace

common::Result<std::shared_ptr<HttpServer>> HttpServer::Start(const asio::any_io_executor& ex, const std::string& host,
                                                              std::uint16_t port, Handler handler) {
  auto impl = std::make_unique<Impl>(ex, std::move(handler));
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(host, ec);
  if (ec) return common::Fail(common::Error::New("bad listen address " + host));
  const tcp::endpoint ep(addr, port);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return common::Fail(common::Error::New(fmt::format("listen on {}:{}: {}", host, port, ec.message())));
  impl->host = host;
  auto server = std::shared_ptr<HttpServer>(new HttpServer(std::move(impl)));
  asio::co_spawn(ex, AcceptLoop(server, server->impl_.get()), asio::detached);
  return server;
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::~HttpServer() = default;

std::uint16_t HttpServer::Port() const {
  return impl_->acceptor.local_endpoint().port();
}

std::string HttpServer::BaseUrl() const {
  const bool v6 = impl_->host.find(':') != std::string::npos;
  return fmt::format("http://{}{}{}:{}", v6 ? "[" : "", impl_->host, v6 ? "]" : "", Port());
}

boost::asio::any_io_executor HttpServer::Executor() const {
  return impl_->acceptor.get_executor();
}

void HttpServer::Stop() {
  impl_->stopped = true;
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

HttpOut JsonReply(int status, std::string body) {
  HttpOut out;
  out.status = status;
  out.headers.emplace_back("Content-Type", "application/json");
  out.body = std::move(body);
  return out;
}

}  // namespace devplatform
