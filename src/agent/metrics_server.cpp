/*
 * Serves /metrics and /healthz over HTTP with asio coroutines. Start binds the address and spawns
 * acceptLoop, which spawns a serve for each connection it admits; serve reads one request head,
 * lets Answer choose the reply, writes it and closes. The coroutines hold the server by
 * shared_ptr, so it lives until Stop has ended the loop and the last connection is done. They
 * change active_ without a lock, so the executor must not run them in parallel.
 */
#include "agent/metrics_server.hpp"

#include <array>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/asio_error.hpp"
#include "common/ip_address.hpp"

namespace agent {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using common::Error;

namespace {

constexpr std::size_t kMaxRequestHead = 8192;

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// The views do not own their text and must point at constants; the body is owned. extra_header is
// a complete header line with its CRLF, or empty.
struct Reply {
  std::string_view status;
  std::string_view content_type;
  std::string body;
  std::string_view extra_header;
};

// Syntax is checked first, then the path, then the method: POST /x gets 404, while POST /metrics
// gets 405.
Reply Answer(std::string_view head, const MetricsServer::Handlers& h) {
  // "METHOD SP TARGET SP HTTP/1.x"
  const auto line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const auto sp1 = line.find(' ');
  // A missing first space passes npos on, so the one test of sp2 covers both.
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || !line.substr(sp2 + 1).starts_with("HTTP/1.")) {
    return {"400 Bad Request", kPlainText, "bad request\n", {}};
  }
  const std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // A query is ignored: "/metrics?x=1" is served as "/metrics". Without a '?', find gives npos and
  // the whole target stays.
  target = target.substr(0, target.find('?'));
  if (target != "/metrics" && target != "/healthz") return {"404 Not Found", kPlainText, "not found\n", {}};
  if (method != "GET" && method != "HEAD") {
    return {"405 Method Not Allowed", kPlainText, "method not allowed\n", "Allow: GET, HEAD\r\n"};
  }
  if (target == "/metrics") return {"200 OK", "text/plain; version=0.0.4; charset=utf-8", h.metrics(), {}};
  auto [live, reason] = h.health();
  if (live) return {"200 OK", kPlainText, "ok\n", {}};
  // Line breaks become spaces, so that the reason stays on one line of the body.
  for (char& c : reason) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return {"503 Service Unavailable", kPlainText, reason + "\n", {}};
}

}  // namespace

// "[::1]:9090" gives the host ::1 and port 9090. ":9090" has an empty host and gives the
// unspecified IPv6 address, which Start also opens to IPv4 where it can.
common::Result<tcp::endpoint> ParseListenAddress(const std::string& text) {
  auto fail = [&](std::string_view why) {
    return common::Fail(Error::New(fmt::format("listen address \"{}\": {}", text, why)));
  };
  std::string_view host, port;
  const std::string_view t = text;
  if (t.starts_with('[')) {
    const auto end = t.find(']');
    // For "[::1]" nothing follows the bracket: substr gives an empty text there, not an exception,
    // and the address is refused.
    if (end == std::string_view::npos || t.substr(end + 1, 1) != ":") return fail("expected [IPv6]:PORT");
    host = t.substr(1, end - 1);
    port = t.substr(end + 2);
  } else {
    // Splitting at the last colon leaves "::1" as the host of "::1:80", which the check for a
    // colon in the host then refuses.
    const auto colon = t.rfind(':');
    if (colon == std::string_view::npos) return fail("expected HOST:PORT");
    host = t.substr(0, colon);
    port = t.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return fail("an IPv6 address goes in brackets");
  }
  const auto p = common::ParsePort(port);
  if (!p) return fail("the port is a number from 0 to 65535");
  if (host.empty()) return tcp::endpoint(tcp::v6(), *p);
  if (host == "localhost") return tcp::endpoint(asio::ip::address_v4::loopback(), *p);
  const auto addr = common::ParseIpAddress(host);
  if (!addr) return fail("the host is an IP address, \"localhost\" or empty for every address");
  return tcp::endpoint(*addr, *p);
}

MetricsServer::MetricsServer(const asio::any_io_executor& ex, Handlers handlers, Limits limits)
    : acceptor_(ex), handlers_(std::move(handlers)), limits_(limits) {}

common::Result<std::shared_ptr<MetricsServer>> MetricsServer::Start(const asio::any_io_executor& ex,
                                                                    const tcp::endpoint& at, Handlers handlers,
                                                                    Limits limits) {
  auto server = std::make_shared<MetricsServer>(ex, std::move(handlers), limits);
  boost::system::error_code ec;
  auto& a = server->acceptor_;
  a.open(at.protocol(), ec);
  const bool any = at.address().is_v6() && at.address().is_unspecified();
  // No IPv6 here: every IPv4 address then (the logged address says so).
  if (ec && any) return Start(ex, tcp::endpoint(tcp::v4(), at.port()), std::move(server->handlers_), limits);
  // Every address: IPv6 and IPv4 on one socket where the system allows it.
  if (!ec && any) a.set_option(asio::ip::v6_only(false), ec);
#ifndef _WIN32
  // On POSIX systems this lets a restarted agent bind while old connections linger in TIME_WAIT.
  // On Windows the option would allow binding a port already in use.
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (!ec) a.bind(at, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  // Each step ran only if the ones before it succeeded, so ec holds the first failure.
  if (ec) {
    return common::Fail(Error::Wrap(
        fmt::format("listen on {}", at.address().is_v6() ? fmt::format("[{}]:{}", at.address().to_string(), at.port())
                                                         : fmt::format("{}:{}", at.address().to_string(), at.port())),
        common::FromErrorCode(ec)));
  }
  asio::co_spawn(
      ex, [s = server]() { return s->acceptLoop(); }, asio::detached);
  return server;
}

// Asks the socket, so a requested port 0 shows as the port the system chose. The result is empty
// once the acceptor is closed.
std::string MetricsServer::BaseUrl() const {
  boost::system::error_code ec;
  const auto ep = acceptor_.local_endpoint(ec);
  if (ec) return {};
  if (ep.address().is_v6()) return fmt::format("http://[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("http://{}:{}", ep.address().to_string(), ep.port());
}

// The pending accept fails and acceptLoop returns; connections already admitted go on until they
// finish or reach their time limits.
void MetricsServer::Stop() {
  boost::system::error_code ec;
  acceptor_.close(ec);
}

asio::awaitable<void> MetricsServer::acceptLoop() {
  auto self = shared_from_this();
  for (;;) {
    // (Not unpacked in place: GCC 12 mishandles a structured binding of a socket from co_await.)
    auto accepted = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    const auto ec = std::get<0>(accepted);
    if (ec) {
      if (!acceptor_.is_open()) co_return;
      // Out of descriptors and the like: wait a little rather than spin.
      asio::steady_timer pause(acceptor_.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!acceptor_.is_open()) co_return;
      continue;
    }
    tcp::socket socket = std::move(std::get<1>(accepted));
    // With a limit of 2 and two connections being served, a third peer is disconnected without a
    // reply.
    if (active_ >= limits_.connections) continue;  // the socket closes here
    ++active_;
    // The coroutine takes parameters, not captures: parameters are kept in its frame, while
    // captures would go with the lambda object.
    asio::co_spawn(
        acceptor_.get_executor(),
        [](std::shared_ptr<MetricsServer> s, tcp::socket sock) -> asio::awaitable<void> {
          // Gives the slot back however serve ends, an exception included.
          struct Done {
            std::size_t& active;
            ~Done() { --active; }
          } done{s->active_};
          co_await s->serve(std::move(sock));
        }(self, std::move(socket)),
        asio::detached);
  }
}

asio::awaitable<void> MetricsServer::serve(tcp::socket socket) {
  asio::steady_timer timer(socket.get_executor(), limits_.head);
  // If the buffer fills before the blank line comes, the read ends with not_found, which becomes
  // the 431 reply below.
  asio::streambuf in(kMaxRequestHead);
  auto read = co_await (asio::async_read_until(socket, in, "\r\n\r\n", asio::as_tuple(asio::use_awaitable)) ||
                        timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (read.index() != 0) co_return;  // too slow
  const auto [ec, n] = std::get<0>(read);
  Reply reply;
  bool head_only = false;
  if (ec) {
    // A head longer than the limit, or a peer that went away.
    if (ec != asio::error::not_found) co_return;
    reply = Reply{"431 Request Header Fields Too Large", kPlainText, "request head too large\n", {}};
  } else {
    // n counts up to the end of the blank line; bytes that arrived after it are left out.
    const std::string head(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + n);
    reply = Answer(head, handlers_);
    head_only = head.starts_with("HEAD ");
  }
  const std::size_t length = reply.body.size();  // for HEAD too, as GET would send
  if (head_only) reply.body.clear();
  std::string out = fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n",
                                reply.status, reply.content_type, length, reply.extra_header);
  out += reply.body;
  // Starts a new period for the write, so that a peer that does not read cannot hold its slot for
  // good.
  timer.expires_after(limits_.io);
  (void)co_await (asio::async_write(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable)) ||
                  timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

}  // namespace agent
