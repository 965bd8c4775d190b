#include "http/curl_proxy.hpp"

#include <cstdlib>

#include <boost/url/url.hpp>

#include "common/strings.hpp"
#include "common/system_trust.hpp"

namespace agent::http::detail {

namespace {

// libcurl checks the host name itself after the handshake, for an HTTPS proxy as for the server.
// Elsewhere libcurl has loaded the system's authorities already; the added ones join them.
CURLcode UseSystemTrustForCurl(CURL*, void* ssl_ctx, void*) {
#ifdef _WIN32
  common::UseSystemTrust(static_cast<ssl_ctx_st*>(ssl_ctx), "");
#else
  common::AddTrustedAuthorities(static_cast<ssl_ctx_st*>(ssl_ctx));
#endif
  return CURLE_OK;
}

}  // namespace

common::Result<CurlProxy> CurlProxyUrl(const boost::urls::url_view& proxy) {
  const std::string scheme = common::AsciiLower(proxy.scheme());
  CurlProxy out;
  const char* port = "80";
  if (scheme == "http") {
    out.kind = ProxyKind::kHttp;
  } else if (scheme == "https") {
    out.kind = ProxyKind::kHttps;
    port = "443";
  } else if (scheme == "socks5" || scheme == "socks5h") {
    out.kind = ProxyKind::kSocks;
    port = "1080";
  } else {
    return common::Fail(common::Error::New("proxy: unknown scheme: " + scheme));
  }
  boost::urls::url u(proxy);
  // The proxy resolves the names it connects to: the agent's network may not resolve outside names.
  u.set_scheme(out.kind == ProxyKind::kSocks ? "socks5h" : scheme);
  // libcurl's own default would be 1080 for every scheme but https.
  if (!u.has_port()) u.set_port(port);
  out.has_user = u.has_userinfo();
  out.url = std::string(u.buffer());
  return out;
}

void UseProxy(CURL* easy, const std::optional<CurlProxy>& proxy) {
  // Always set: libcurl's own environment rule is not the agent's.
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy ? proxy->url.c_str() : "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  if (!proxy || proxy->kind == ProxyKind::kSocks) return;
  if (proxy->has_user) {
    // The proxy's first answer says which schemes it takes; libcurl picks the strongest. GSS-API
    // would ignore the given user for the credentials cache's, so Negotiate is left out there.
#ifdef _WIN32
    curl_easy_setopt(easy, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
#else
    curl_easy_setopt(easy, CURLOPT_PROXYAUTH, CURLAUTH_ANY & ~CURLAUTH_NEGOTIATE);
#endif
    return;
  }
  // The account's own credentials: libcurl uses them for these schemes when the user is empty. A
  // libcurl without them keeps no authentication at all rather than an empty Basic one.
#ifdef _WIN32
  const unsigned long own = CURLAUTH_NEGOTIATE | CURLAUTH_NTLM;
#else
  const unsigned long own = CURLAUTH_NEGOTIATE;
#endif
  if (curl_easy_setopt(easy, CURLOPT_PROXYAUTH, own) == CURLE_OK) {
    curl_easy_setopt(easy, CURLOPT_PROXYUSERPWD, ":");
  }
}

void UseConnectionSettings(CURL* easy) {
  constexpr long kConnectTimeoutSeconds = 30;
  constexpr long kKeepAliveSeconds = 30;
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
}

void UseAgentTrust(CURL* easy) {
  // Windows judges the chain, as it does the relay connection's; the authorities added with
  // --ca-file are trusted everywhere.
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, UseSystemTrustForCurl);
  if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0') {
    curl_easy_setopt(easy, CURLOPT_CAINFO, f);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, f);
  }
  if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr && *d != '\0') {
    curl_easy_setopt(easy, CURLOPT_CAPATH, d);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, d);
  }
}

}  // namespace agent::http::detail
