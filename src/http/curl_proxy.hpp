#pragma once

// libcurl settings that the service requests and the relay tunnel share: one proxy implementation
// (schemes, authentication) and one trust policy for every outbound connection.

#include <optional>
#include <string>

#include <curl/curl.h>
#include <boost/url/url_view.hpp>

#include "common/error.hpp"

namespace agent::http::detail {

enum class ProxyKind { kHttp, kHttps, kSocks };

struct CurlProxy {
  ProxyKind kind = ProxyKind::kHttp;
  bool has_user = false;
  std::string url;  // as libcurl takes it
};

// The libcurl form of a proxy URL: http, https, socks5 (names resolved by the proxy, as socks5h)
// and socks5h, in any letter case; the port defaults to the scheme's (80, 443, 1080). Anything else
// is refused with "proxy: unknown scheme: <scheme>".
common::Result<CurlProxy> CurlProxyUrl(const boost::urls::url_view& proxy);

// Sends the connection through `proxy` (from CurlProxyUrl; none: direct). With user information in
// the URL the proxy may ask for Basic, Digest or NTLM (on Windows also Negotiate, which SSPI does
// with the given user) and gets the strongest it offers; without, an HTTP proxy may still
// authenticate the account the agent runs as (Negotiate from the Kerberos credentials cache; on
// Windows Negotiate and NTLM through SSPI).
void UseProxy(CURL* easy, const std::optional<CurlProxy>& proxy);

// The agent's trust for the server and for an HTTPS proxy alike: the system's authorities plus the
// added ones, and SSL_CERT_FILE / SSL_CERT_DIR when set.
void UseAgentTrust(CURL* easy);

}  // namespace agent::http::detail
