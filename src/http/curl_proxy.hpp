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

// The connection settings every transfer shares: the connect time-out (also for the proxy's
// CONNECT) and TCP keep-alive.
void UseConnectionSettings(CURL* easy);

// Runs `easy`, already added to `multi`, until it is done or `stopped()` says so (looked at least
// once a second, and whenever curl_multi_wakeup is called): its result, or -1 when stopped.
template <class Stopped>
int PerformUntilDone(CURLM* multi, CURL* easy, Stopped&& stopped) {
  constexpr int kPollMilliseconds = 1000;
  int code = -1;
  while (code < 0 && !stopped()) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) code = msg->data.result;
    }
    if (code < 0) curl_multi_poll(multi, nullptr, 0, kPollMilliseconds, nullptr);
  }
  return code;
}

}  // namespace agent::http::detail
