#include "websockets/proxy_dial.hpp"

#include <array>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "common/asio.hpp"
#include "common/asio_error.hpp"
#include "common/ip_address.hpp"
#include "common/strings.hpp"
#include "common/tcp_stream.hpp"

namespace websockets {

using common::Error;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::size_t kMaxConnectResponse = 16 * 1024;

asio::awaitable<common::Result<tcp::socket>> Connect(const std::string& host, const std::string& port) {
  auto ex = co_await asio::this_coro::executor;
  // The lookup is waited for in a way that cancellation (the context, the handshake bound) ends.
  auto resolved = co_await common::Resolve(host, port);
  if (!resolved) co_return common::Fail(Error::Wrap(fmt::format("dial tcp {}:{}", host, port), resolved.error()));
  tcp::socket socket(ex);
  // No structured bindings of non-trivial co_await results: GCC 12 miscompiles their destruction.
  auto connected = co_await asio::async_connect(socket, *resolved, asio::as_tuple(asio::use_awaitable));
  const auto cec = std::get<0>(connected);
  if (cec) co_return common::Fail(Error::Wrap(fmt::format("dial tcp {}:{}", host, port), common::FromErrorCode(cec)));
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  co_return std::move(socket);
}

std::string HostPort(const std::string& host, const std::string& port) {
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

std::string ProxyHost(const boost::urls::url& p) {
  return p.host_type() == boost::urls::host_type::ipv6 ? p.host_ipv6_address().to_string() : std::string(p.host());
}

asio::awaitable<Error> HttpConnect(tcp::socket& s, const boost::urls::url& proxy, const std::string& target,
                                   const std::string& user_agent) {
  std::string req = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\n", target, target, user_agent);
  if (proxy.has_userinfo()) {
    req += "Proxy-Authorization: Basic " + Base64(proxy.user() + ":" + proxy.password()) + "\r\n";
  }
  req += "\r\n";
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(req), asio::as_tuple(asio::use_awaitable));
  if (wec) co_return common::FromErrorCode(wec);
  // One byte at a time: whatever follows the answer belongs to the tunnel.
  std::string resp;
  char c = 0;
  while (!resp.ends_with("\r\n\r\n")) {
    if (resp.size() >= kMaxConnectResponse) co_return Error::New("proxy: response header too long");
    auto [rec, rn] = co_await asio::async_read(s, asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
    if (rec) co_return common::FromErrorCode(rec);
    resp.push_back(c);
  }
  // "HTTP/1.1 407 Proxy Authentication Required": the code, then the text after its blank.
  const auto line_end = resp.find("\r\n");
  const std::string line = resp.substr(0, line_end);
  const auto sp = line.find(' ');
  if (!line.starts_with("HTTP/") || sp == std::string::npos) co_return Error::New("proxy: malformed response");
  const std::string status = line.substr(sp + 1);
  if (status.starts_with("200")) co_return Error();
  const auto blank = status.find(' ');
  co_return Error::New(blank == std::string::npos ? status : status.substr(blank + 1));
}

const char* SocksReplyText(std::uint8_t code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown code";
  }
}

asio::awaitable<common::Result<std::string>> ReadExact(tcp::socket& s, std::size_t n) {
  std::string out(n, '\0');
  auto r = co_await asio::async_read(s, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
  if (std::get<0>(r)) co_return common::Fail(Error::Wrap("socks5", common::FromErrorCode(std::get<0>(r))));
  co_return out;
}

asio::awaitable<Error> WriteAll(tcp::socket& s, const std::string& bytes) {
  auto r = co_await asio::async_write(s, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  co_return common::FromErrorCode(std::get<0>(r));
}

// Written as straight-line code on purpose: GCC 12 miscompiles co_await inside switch cases.
asio::awaitable<Error> Socks5Connect(tcp::socket& s, const boost::urls::url& proxy, const std::string& host,
                                     const std::string& port) {
  const bool with_auth = proxy.has_userinfo();
  const std::string greeting = with_auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (auto e = co_await WriteAll(s, greeting)) co_return e;
  auto method = co_await ReadExact(s, 2);
  if (!method) co_return method.error();
  if ((*method)[0] != 5) co_return Error::New("socks5: unexpected protocol version");
  const auto chosen = static_cast<std::uint8_t>((*method)[1]);
  if (chosen != 0x00 && !(chosen == 0x02 && with_auth))
    co_return Error::New("socks5: no acceptable authentication methods");
  if (chosen == 0x02) {
    const std::string user = proxy.user(), pass = proxy.password();
    if (user.size() > 255 || pass.size() > 255) co_return Error::New("socks5: user name or password too long");
    std::string auth{1, static_cast<char>(user.size())};
    auth += user;
    auth.push_back(static_cast<char>(pass.size()));
    auth += pass;
    if (auto e = co_await WriteAll(s, auth)) co_return e;
    auto status = co_await ReadExact(s, 2);
    if (!status) co_return status.error();
    if ((*status)[1] != 0) co_return Error::New("socks5: username/password authentication failed");
  }

  std::string req("\x05\x01\x00", 3);
  const auto ip = common::ParseIpAddress(host);
  if (ip && ip->is_v4()) {
    req.push_back(1);
    for (auto b : ip->to_v4().to_bytes()) req.push_back(static_cast<char>(b));
  } else if (ip) {
    req.push_back(4);
    for (auto b : ip->to_v6().to_bytes()) req.push_back(static_cast<char>(b));
  } else {
    if (host.size() > 255) co_return Error::New("socks5: host name too long");
    req.push_back(3);
    req.push_back(static_cast<char>(host.size()));
    req += host;
  }
  const int p = std::stoi(port);
  req.push_back(static_cast<char>(p >> 8));
  req.push_back(static_cast<char>(p & 0xff));
  if (auto e = co_await WriteAll(s, req)) co_return e;
  // VER REP RSV ATYP, then the first byte of the bound address (its length for a name).
  auto reply = co_await ReadExact(s, 5);
  if (!reply) co_return reply.error();
  const auto rep = static_cast<std::uint8_t>((*reply)[1]);
  if (rep != 0) {
    co_return Error::New(fmt::format("socks5: connect to {} failed: {}", HostPort(host, port), SocksReplyText(rep)));
  }
  const auto atyp = static_cast<std::uint8_t>((*reply)[3]);
  std::size_t rest = 0;
  if (atyp == 1) {
    rest = 4 - 1 + 2;
  } else if (atyp == 4) {
    rest = 16 - 1 + 2;
  } else if (atyp == 3) {
    rest = static_cast<std::uint8_t>((*reply)[4]) + 2;
  } else {
    co_return Error::New("socks5: unknown address type in reply");
  }
  auto bound = co_await ReadExact(s, rest);  // the proxy's bound address: not needed
  if (!bound) co_return bound.error();
  co_return Error();
}

}  // namespace

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v =
        (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
    for (int k = 3; k >= 0; --k) out.push_back(kAlphabet[(v >> (6 * k)) & 0x3F]);
  }
  if (i < bytes.size()) {
    std::uint32_t v = std::uint8_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= std::uint8_t(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 0x3F]);
    out.push_back(kAlphabet[(v >> 12) & 0x3F]);
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 0x3F] : '=');
    out.push_back('=');
  }
  return out;
}

asio::awaitable<common::Result<tcp::socket>> DialThrough(const std::optional<boost::urls::url>& proxy, std::string host,
                                                         std::string port, std::string user_agent) {
  if (!proxy) co_return co_await Connect(host, port);
  const std::string scheme = common::AsciiLower(proxy->scheme());
  if (scheme != "http" && scheme != "socks5") co_return common::Fail(Error::New("proxy: unknown scheme: " + scheme));
  const std::string proxy_port = proxy->has_port() ? std::string(proxy->port()) : (scheme == "http" ? "80" : "1080");
  auto socket = co_await Connect(ProxyHost(*proxy), proxy_port);
  if (!socket) co_return socket;
  // No co_await inside ?: (GCC 12 miscompiles it).
  Error err;
  if (scheme == "http") {
    err = co_await HttpConnect(*socket, *proxy, HostPort(host, port), user_agent);
  } else {
    err = co_await Socks5Connect(*socket, *proxy, host, port);
  }
  if (err) co_return common::Fail(err);
  co_return std::move(*socket);
}

}  // namespace websockets
