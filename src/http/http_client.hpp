#pragma once

// HTTP for the platform's registration and authentication services, on libcurl: POST with retries
// (the shared policy below), proxies chosen by the agent's one proxy rule, TLS with the system's
// authorities. Transfers run on a thread of their own, never on the io_context's thread, and end at
// once when the caller's context is cancelled.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/proxy_env.hpp"

namespace agent::http {

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// The retry policy both service clients use.
struct HttpRetryPolicy {
  int max_retries = 10;  // after the first attempt
  std::size_t max_body = 4 << 20;
  // The pause before a retry that the service did not time with Retry-After: backoff_base,
  // doubling per retry up to backoff_cap, then jittered.
  std::chrono::milliseconds backoff_base{100};
  std::chrono::milliseconds backoff_cap{5000};
};

// How one attempt ended, for the retry decision.
struct HttpAttempt {
  int curl_code = 0;  // 0: a response came
  long status = 0;
  std::optional<long> retry_after_seconds;  // the first Retry-After value, when a whole number
};
// Whether to try again after this attempt.
bool ShouldRetry(const HttpAttempt& attempt);
// How long to wait before retry number `retry` (0 for the first) after `attempt`: the service's
// Retry-After on 429 and 503, else the policy's back-off scaled by `jitter` (in [0.5, 1]).
std::chrono::milliseconds RetryDelay(const HttpAttempt& attempt, int retry, const HttpRetryPolicy& policy,
                                     double jitter);
// The first Retry-After value as whole seconds, when it is one.
std::optional<long> ParseRetryAfter(std::string_view value);

struct HttpTransportOptions {
  // When set, every request goes through this proxy (http, https, socks5, socks5h; its user
  // information are the proxy's credentials); otherwise proxies come from `env`. Either way
  // connections get the same connect time-out and TCP keep-alive.
  std::optional<boost::urls::url> proxy_url;
  common::ProxyEnv env = common::ProxyEnv::FromProcess();
  HttpRetryPolicy retry;
  // A transfer that moves less than a byte a second for this long is cut (and retried): a peer
  // that vanished without a reset would otherwise hold the call for ever.
  std::chrono::seconds stall_timeout{60};
};

class HttpClient {
 public:
  explicit HttpClient(HttpTransportOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `request` (again, whole, on every retry) and returns the final response. Errors read as
  // Go's client writes them: `Post "<url>": <cause>`; a cancelled context gives an error that wraps
  // the context's error.
  boost::asio::awaitable<common::Result<HttpResponse>> Do(common::ContextPtr ctx, HttpRequest request);

  struct Transport;

 private:
  std::shared_ptr<Transport> transport_;
};

// Once per process, before any thread uses libcurl.
void HttpGlobalInit();

}  // namespace agent::http
