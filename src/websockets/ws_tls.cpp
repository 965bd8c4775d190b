// The TLS (wss://) WebSocket stream: our client over OpenSSL, and the server side (the only
// instantiation of Beast over OpenSSL).
#include <openssl/ssl.h>

#include "common/ip_address.hpp"
#include "common/system_trust.hpp"
#include "websockets/beast_conn.hpp"

namespace websockets::detail {

using TlsConn = BeastConn<ssl::stream<asio::ip::tcp::socket>>;
using TlsClientConn = ClientConn<ssl::stream<asio::ip::tcp::socket>>;

namespace {

bool IsIpLiteral(const std::string& host) {
  return common::ParseIpAddress(host).has_value();
}

}  // namespace

asio::awaitable<common::Result<std::shared_ptr<WrappedWsConn>>> ClientHandshakeTls(
    asio::ip::tcp::socket socket, ClientHandshake h, std::function<void(std::function<void()>)> set_abort) {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  common::UseSystemTrust(tls->native_handle(), h.host);
  auto conn = std::make_shared<TlsClientConn>(tls, std::move(socket), *tls);
  set_abort([weak = std::weak_ptr<TlsClientConn>(conn)] {
    if (auto c = weak.lock()) c->DropConnection();
  });
  auto& stream = conn->Next();
  if (!IsIpLiteral(h.host)) SSL_set_tlsext_host_name(stream.native_handle(), h.host.c_str());
  stream.set_verify_mode(ssl::verify_peer);
  // The name check where OpenSSL verifies the chain; on Windows UseSystemTrust's verification takes
  // the place of OpenSSL's, this callback included, and checks the name itself.
  stream.set_verify_callback(ssl::host_name_verification(h.host));
  auto [tec] = co_await stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (tec) {
    set_abort(nullptr);
    // The handshake's own error only says that verification failed, not why. (Asio's name check
    // refuses without a reason, which OpenSSL records as "unspecified": nothing to add then.)
    const long verify = SSL_get_verify_result(stream.native_handle());
    if (verify != X509_V_OK && verify != X509_V_ERR_UNSPECIFIED) {
      co_return common::Fail(common::Error::Make(nullptr, "tls handshake: " + common::DescribeVerifyResult(verify),
                                                 {common::FromErrorCode(tec)}));
    }
    co_return common::Fail(common::Error::Wrap("tls handshake", common::FromErrorCode(tec)));
  }
  auto err = co_await ClientOpen(*conn, h);
  set_abort(nullptr);
  if (err) co_return common::Fail(err);
  co_return conn;
}

asio::awaitable<common::Result<std::shared_ptr<ServerWsConn>>> AcceptTls(asio::ip::tcp::socket socket,
                                                                         TlsServerConfig cfg) {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  tls->use_certificate_chain(asio::buffer(cfg.certificate_chain_pem), ec);
  if (!ec) tls->use_private_key(asio::buffer(cfg.private_key_pem), ssl::context::pem, ec);
  if (ec) co_return common::Fail(common::Error::Wrap("tls configuration", common::FromErrorCode(ec)));
  auto conn = std::make_shared<TlsConn>(tls, std::move(socket), *tls);
  auto [hec] =
      co_await conn->Ws().next_layer().async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return common::Fail(common::Error::Wrap("tls handshake", common::FromErrorCode(hec)));
  if (auto e = co_await ServerAccept(*conn)) co_return common::Fail(e);
  co_return conn;
}

}  // namespace websockets::detail
