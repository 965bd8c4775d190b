#include "http/curl_proxy.hpp"

#include <cstdlib>

#include <boost/url/parse.hpp>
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

common::Result<std::string> CurlProxyUrl(const boost::urls::url_view& proxy) {
  const std::string scheme = common::AsciiLower(proxy.scheme());
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h") {
    return common::Fail(common::Error::New("proxy: unknown scheme: " + scheme));
  }
  boost::urls::url u(proxy);
  // The proxy resolves the names it connects to: the agent's network may not resolve outside names.
  if (scheme == "socks5") u.set_scheme("socks5h");
  return std::string(u.buffer());
}

void UseProxy(CURL* easy, const std::string& curl_proxy) {
  // Always set: libcurl's own environment rule is not the agent's.
  curl_easy_setopt(easy, CURLOPT_PROXY, curl_proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  if (curl_proxy.empty()) return;
  auto parsed = boost::urls::parse_uri(curl_proxy);
  const bool http_proxy = curl_proxy.starts_with("http:") || curl_proxy.starts_with("https:");
  if (parsed && parsed->has_userinfo()) {
    // The proxy's first answer says which schemes it takes; libcurl picks the strongest.
    curl_easy_setopt(easy, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
  } else if (http_proxy) {
    // The account's own credentials: libcurl uses them for these schemes when the user is empty.
#ifdef _WIN32
    curl_easy_setopt(easy, CURLOPT_PROXYAUTH, CURLAUTH_NEGOTIATE | CURLAUTH_NTLM);
#else
    curl_easy_setopt(easy, CURLOPT_PROXYAUTH, CURLAUTH_NEGOTIATE);
#endif
    curl_easy_setopt(easy, CURLOPT_PROXYUSERPWD, ":");
  }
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
