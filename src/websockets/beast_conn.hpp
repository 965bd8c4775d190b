#pragma once

// Private to ws_plain.cpp and ws_tls.cpp: the server side over a Beast WebSocket stream (the
// development relay and tests) and the client's opening handshake. Nothing else includes Beast.

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/asio_error.hpp"
#include "websockets/ws_client.hpp"
#include "websockets/ws_frame.hpp"
#include "websockets/ws_transport.hpp"

namespace websockets::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = boost::asio::ssl;
using common::Error;

template <class NextLayer>
class BeastConn final : public ServerWsConn {
 public:
  template <class... Args>
  explicit BeastConn(std::shared_ptr<ssl::context> tls, Args&&... args)
      : tls_(std::move(tls)), ws_(std::forward<Args>(args)...) {
    ws_.read_message_max(kMaxIncomingMessage);
    // Each message goes out as one frame, written through a buffer that holds a whole batch of the
    // multiplexer (256 KiB of data and its headers): a 4 KiB buffer costs a system call per 4 KiB of
    // relayed data. Framing within a message is invisible to the peer.
    ws_.write_buffer_bytes(kWriteBufferBytes);
    ws_.auto_fragment(false);
    ws_.binary(true);
  }

  websocket::stream<NextLayer>& Ws() { return ws_; }
  std::multimap<std::string, std::string> headers;
  std::string target;

  asio::awaitable<Error> SendClose(int code, std::string reason) override {
    auto [ec] = co_await ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                                         asio::as_tuple(asio::use_awaitable));
    co_return ec ? Translate(ec) : Error();
  }
  void DropConnection() override {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).close(ec);
  }
  asio::awaitable<Error> SendPing(std::string payload) override {
    auto [ec] = co_await ws_.async_ping(websocket::ping_data(payload.c_str()), asio::as_tuple(asio::use_awaitable));
    co_return ec ? Translate(ec) : Error();
  }
  const std::multimap<std::string, std::string>& HandshakeHeaders() const override { return headers; }
  std::string HandshakeTarget() const override { return target; }
  std::string RemoteAddr() const override {
    boost::system::error_code ec;
    auto ep = beast::get_lowest_layer(ws_).remote_endpoint(ec);
    return ec ? std::string("<unknown>") : ep.address().to_string() + ":" + std::to_string(ep.port());
  }

  // Close frames and connections lost without one become close errors; the rest is converted as is.
  Error Translate(const boost::system::error_code& ec) {
    if (ec == websocket::error::closed)
      return NewCloseError(ws_.reason().code, std::string(ws_.reason().reason.data(), ws_.reason().reason.size()));
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == asio::error::connection_reset ||
        ec == asio::error::broken_pipe) {
      return NewCloseError(1006, "unexpected EOF");
    }
    return common::FromErrorCode(ec);
  }

 protected:
  asio::awaitable<common::IoResult> ReadSome(asio::mutable_buffer b) override {
    auto [ec, n] = co_await ws_.async_read_some(b, asio::as_tuple(asio::use_awaitable));
    co_return common::IoResult{n, ec ? Translate(ec) : Error()};
  }
  asio::awaitable<Error> SendMessage(std::span<const asio::const_buffer> bufs) override {
    auto [ec, n] = co_await ws_.async_write(bufs, asio::as_tuple(asio::use_awaitable));
    co_return ec ? Translate(ec) : Error();
  }
  Error CloseNetwork() override {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).close(ec);
    return common::FromErrorCode(ec);
  }

 private:
  static constexpr std::size_t kWriteBufferBytes = 256 * 1024 + 4096;

  std::shared_ptr<ssl::context> tls_;  // outlives ws_ (TLS only)
  websocket::stream<NextLayer> ws_;
};

// The error of an opening handshake that did not switch protocols; network errors stay as they are.
inline Error HandshakeError(const boost::system::error_code& ec) {
  if (ec.category() == websocket::make_error_code(websocket::error::upgrade_declined).category() ||
      ec == http::error::bad_version || ec == http::error::bad_status || ec == http::error::bad_field ||
      ec == http::error::bad_value || ec == http::error::bad_line_ending || ec == http::error::bad_reason) {
    return Error::New("websocket: bad handshake");
  }
  return common::FromErrorCode(ec);
}

// Runs the opening handshake of the client side on the connection's stream: the upgrade request, then
// the server's answer, which must switch to the WebSocket protocol with the answer our key asks for
// and nothing we did not offer. Bytes behind the answer are the first frames.
template <class Conn>
asio::awaitable<Error> ClientOpen(Conn& conn, const ClientHandshake& h) {
  const std::string key = NewHandshakeKey();
  if (key.empty()) co_return Error::New("websocket: no random bytes for the handshake key");
  http::request<http::empty_body> req{http::verb::get, h.target, 11};
  req.set(http::field::host, h.host_header);
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::sec_websocket_key, key);
  req.set(http::field::sec_websocket_version, "13");
  req.set(http::field::user_agent, h.user_agent);
  auto [wec, wn] = co_await http::async_write(conn.Next(), req, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return common::FromErrorCode(wec);
  // No larger than the connection's receive buffer, which takes over what is read behind the answer.
  beast::flat_buffer buffer(Conn::kReadBufferBytes);
  http::response_parser<http::empty_body> parser;
  auto [rec, rn] = co_await http::async_read_header(conn.Next(), buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return HandshakeError(rec);
  const auto& res = parser.get();
  const std::string accept = HandshakeAccept(key);
  const bool upgraded = res.result() == http::status::switching_protocols &&
                        http::token_list(res[http::field::upgrade]).exists("websocket") &&
                        http::token_list(res[http::field::connection]).exists("upgrade") && !accept.empty() &&
                        res[http::field::sec_websocket_accept] == accept &&
                        res.count(http::field::sec_websocket_extensions) == 0 &&
                        res.count(http::field::sec_websocket_protocol) == 0;
  if (!upgraded) co_return Error::New("websocket: bad handshake");
  const auto rest = buffer.data();
  if (!conn.Prime({static_cast<const std::uint8_t*>(rest.data()), rest.size()})) {
    co_return Error::New("websocket: bad handshake");
  }
  co_return Error();
}

// Reads the client's request (keeping its header fields), then accepts the upgrade.
template <class Conn>
asio::awaitable<Error> ServerAccept(Conn& conn) {
  beast::flat_buffer buffer;
  http::request<http::empty_body> req;
  auto [rec, rn] = co_await http::async_read(conn.Ws().next_layer(), buffer, req, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return common::FromErrorCode(rec);
  // A client waits for the answer before it sends frames; bytes behind the request would otherwise
  // be lost with this buffer without a word.
  if (buffer.size() != 0) co_return Error::New("websocket: the client sent data before the upgrade was accepted");
  for (const auto& field : req) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    conn.headers.emplace(std::move(name), std::string(field.value()));
  }
  conn.target = std::string(req.target());
  if (!websocket::is_upgrade(req)) co_return Error::New("not a websocket upgrade request");
  auto [aec] = co_await conn.Ws().async_accept(req, asio::as_tuple(asio::use_awaitable));
  if (aec) co_return common::FromErrorCode(aec);
  co_return Error();
}

}  // namespace websockets::detail
