#include "http/http_client.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "common/asio.hpp"
#include "common/async.hpp"
#include "common/system_trust.hpp"
#include "http/curl_proxy.hpp"

namespace agent::http {

using common::Error;
using namespace common;  // asio, awaitable operators

namespace {

constexpr long kIdleConnectionSeconds = 90;
constexpr long kMaxIdleConnections = 100;
constexpr long kMaxRedirects = 10;
constexpr long kLowSpeedBytesPerSecond = 1;

// Transport errors that another attempt cannot mend.
bool Permanent(int code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_TOO_MANY_REDIRECTS:
    // Only our body callback refuses a write, for a body over the limit; it would be as large again,
    // and a registration retry would re-send its one-time token.
    case CURLE_WRITE_ERROR:
      return true;
    default:
      return false;
  }
}

// Go's name for the method in a client error ("Post").
std::string MethodWord(std::string_view method) {
  std::string out(method);
  for (std::size_t i = 1; i < out.size(); ++i)
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

// A factor in [0.5, 1]: agents cut off together spread out, yet each keeps at least half of the
// pause (full jitter could retry at once).
double Jitter() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.5, 1.0)(rng);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

bool ShouldRetry(const HttpAttempt& attempt) {
  if (attempt.curl_code != 0) return !Permanent(attempt.curl_code);
  return attempt.status == 429 || (attempt.status >= 500 && attempt.status != 501);
}

std::chrono::milliseconds RetryDelay(const HttpAttempt& attempt, int retry, const HttpRetryPolicy& policy,
                                     double jitter) {
  if (attempt.curl_code == 0 && (attempt.status == 429 || attempt.status == 503) && attempt.retry_after_seconds) {
    constexpr long kMaxDelay = 24 * 3600;  // a day: beyond that a service is not coming back by itself
    return std::chrono::seconds(std::clamp(*attempt.retry_after_seconds, 0L, kMaxDelay));
  }
  auto step = policy.backoff_base;
  for (int i = 0; i < retry && step < policy.backoff_cap; ++i) step *= 2;
  step = std::min(step, policy.backoff_cap);
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(static_cast<double>(step.count()) * jitter));
}

std::optional<long> ParseRetryAfter(std::string_view value) {
  value = Trim(value);
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  long n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size() || value.empty()) return std::nullopt;
  return n;
}

void HttpGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The connection cache (a multi handle) and settings shared by the client's requests; used by one
// request at a time.
struct HttpClient::Transport {
  explicit Transport(HttpTransportOptions o) : options(std::move(o)) {
    HttpGlobalInit();
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
  }
  ~Transport() { curl_multi_cleanup(multi); }
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  HttpTransportOptions options;
  CURLM* multi = nullptr;
  std::timed_mutex use_mu;  // one request at a time; a cancelled one stops waiting for its turn
};

namespace {

// One request and its retries, run on a worker thread.
struct Job {
  Job(const asio::any_io_executor& ex, std::shared_ptr<HttpClient::Transport> t, HttpRequest r)
      : transport(std::move(t)), request(std::move(r)), done(ex) {}

  std::shared_ptr<HttpClient::Transport> transport;
  HttpRequest request;
  std::atomic<bool> cancel{false};
  Result<HttpResponse> result;
  bool canceled = false;  // the result is the cancellation (the caller substitutes its context's error)

  std::mutex mu;
  bool abandoned = false;  // the waiting coroutine is gone: nothing may touch its executor
  common::Signal done;
  std::thread thread;

  // Per attempt.
  std::string body;
  bool body_too_large = false;
  std::optional<long> retry_after;
  bool retry_after_seen = false;

  void Run();
  HttpAttempt Attempt(HttpResponse& response, std::string& error_text);
  void Sleep(std::chrono::milliseconds d);
  std::string Prefix() const { return fmt::format("{} \"{}\"", MethodWord(request.method), request.url); }
  void Finish() {
    std::lock_guard lock(mu);
    if (!abandoned) done.Set();
  }
};

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* job = static_cast<Job*>(user);
  const std::size_t len = size * n;
  if (job->body.size() + len > job->transport->options.retry.max_body) {
    job->body_too_large = true;
    return 0;
  }
  job->body.append(data, len);
  return len;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* job = static_cast<Job*>(user);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {  // a new response (after a redirect or an interim answer)
    job->retry_after.reset();
    job->retry_after_seen = false;
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos && !job->retry_after_seen) {
    std::string name(Trim(line.substr(0, colon)));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "retry-after") {
      job->retry_after_seen = true;
      job->retry_after = ParseRetryAfter(line.substr(colon + 1));
    }
  }
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Job*>(user)->cancel.load() ? 1 : 0;
}

HttpAttempt Job::Attempt(HttpResponse& response, std::string& error_text) {
  auto& t = *transport;
  body.clear();
  body_too_large = false;
  retry_after.reset();
  retry_after_seen = false;
  CURL* easy = curl_easy_init();
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    // A named POST (not a custom method) lets a 301/302/303 turn into a GET without the body, as
    // browsers and Go do; a custom method would survive the redirect, bodiless.
    if (request.method == "POST") {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // An abandoned name lookup is left to finish on its own instead of being waited for.
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
  detail::UseAgentTrust(easy);
  std::optional<boost::urls::url> chosen = t.options.proxy_url;
  if (!chosen) {
    auto target = boost::urls::parse_uri(request.url);
    if (target) {
      auto from_env = common::ProxyForURL(*target, t.options.env);
      if (!from_env) {
        curl_slist_free_all(headers);
        curl_easy_cleanup(easy);
        error_text = from_env.error().Message();
        return HttpAttempt{CURLE_COULDNT_RESOLVE_PROXY, 0, {}};
      }
      chosen = *from_env;
    }
  }
  std::optional<detail::CurlProxy> proxy;
  if (chosen) {
    auto curl_proxy = detail::CurlProxyUrl(*chosen);
    if (!curl_proxy) {
      curl_slist_free_all(headers);
      curl_easy_cleanup(easy);
      error_text = curl_proxy.error().Message();
      return HttpAttempt{CURLE_UNSUPPORTED_PROTOCOL, 0, {}};
    }
    proxy = std::move(*curl_proxy);
  }
  detail::UseConnectionSettings(easy);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
  // Keep-alive only notices a dead peer after minutes, and not at all while the peer's kernel still
  // acknowledges; a stalled transfer is cut here instead.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytesPerSecond);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(t.options.stall_timeout.count()));
  detail::UseProxy(easy, proxy);

  curl_multi_add_handle(t.multi, easy);
  const int code = detail::PerformUntilDone(t.multi, easy, [this] { return cancel.load(); });
  HttpAttempt attempt;
  if (code == CURLE_OK) {
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &attempt.status);
    attempt.retry_after_seconds = retry_after;
    response.status = attempt.status;
    response.body = std::move(body);
  } else {
    attempt.curl_code = code < 0 ? CURLE_ABORTED_BY_CALLBACK : code;
    if (code == CURLE_UNSUPPORTED_PROTOCOL) {
      const auto colon = request.url.find(':');
      error_text = fmt::format("unsupported protocol scheme \"{}\"",
                               colon == std::string::npos ? std::string() : request.url.substr(0, colon));
    } else if (body_too_large) {
      error_text = "response body too large";
    } else if (long verify = 0; code == CURLE_PEER_FAILED_VERIFICATION &&
                                curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify) == CURLE_OK &&
                                verify != 0) {
      // libcurl quotes OpenSSL's terse text, which does not say that the server is not trusted.
      error_text = "SSL certificate problem: " + common::DescribeVerifyResult(verify);
    } else {
      error_text =
          errbuf[0] != '\0' ? std::string(Trim(errbuf)) : curl_easy_strerror(static_cast<CURLcode>(attempt.curl_code));
    }
  }
  curl_multi_remove_handle(t.multi, easy);
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  return attempt;
}

void Job::Sleep(std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (!cancel.load()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    curl_multi_poll(transport->multi, nullptr, 0, static_cast<int>(std::min<long long>(left.count(), 1000)), nullptr);
  }
}

void Job::Run() {
  std::unique_lock use(transport->use_mu, std::defer_lock);
  while (!use.try_lock_for(std::chrono::milliseconds(50))) {
    if (cancel.load()) {
      canceled = true;
      return;
    }
  }
  const int attempts = transport->options.retry.max_retries + 1;
  std::string last_error;
  for (int i = 0; i < attempts; ++i) {
    if (cancel.load()) {
      canceled = true;
      return;
    }
    HttpResponse response;
    std::string error_text;
    const HttpAttempt attempt = Attempt(response, error_text);
    if (cancel.load()) {
      canceled = true;
      return;
    }
    if (!ShouldRetry(attempt)) {
      if (attempt.curl_code != 0) {
        result = Fail(Error::New(fmt::format("{}: {}", Prefix(), error_text)));
      } else {
        result = std::move(response);
      }
      return;
    }
    last_error = attempt.curl_code != 0 ? error_text : std::string();
    if (i + 1 < attempts) Sleep(RetryDelay(attempt, i, transport->options.retry, Jitter()));
  }
  std::string message =
      fmt::format("{}: {} {} giving up after {} attempt(s)", Prefix(), request.method, request.url, attempts);
  if (!last_error.empty()) message += ": " + last_error;
  result = Fail(Error::New(std::move(message)));
}

}  // namespace

HttpClient::HttpClient(HttpTransportOptions options) : transport_(std::make_shared<Transport>(std::move(options))) {}

HttpClient::~HttpClient() = default;

asio::awaitable<Result<HttpResponse>> HttpClient::Do(common::ContextPtr ctx, HttpRequest request) {
  const std::string prefix = fmt::format("{} \"{}\"", MethodWord(request.method), request.url);
  if (auto parsed = boost::urls::parse_uri(request.url); !parsed) {
    co_return Fail(Error::New(fmt::format("parse \"{}\": {}", request.url, parsed.error().message())));
  }
  if (ctx->IsDone()) co_return Fail(Error::Wrap(prefix, ctx->Err()));
  auto job = std::make_shared<Job>(co_await asio::this_coro::executor, transport_, std::move(request));
  // However this coroutine ends (also destroyed unresumed), the transfer stops and its thread is
  // joined before the job's executor can go away.
  struct Stop {
    std::shared_ptr<Job> job;
    ~Stop() {
      {
        std::lock_guard lock(job->mu);
        job->abandoned = true;
      }
      job->cancel = true;
      curl_multi_wakeup(job->transport->multi);
      if (job->thread.joinable()) job->thread.join();
    }
  } stop{job};
  job->thread = std::thread([job] {
    job->Run();
    job->Finish();
  });
  co_await (job->done.Wait() || ctx->Wait());
  if (!job->done.IsSet()) {
    job->cancel = true;
    curl_multi_wakeup(job->transport->multi);
    // Wait for the worker (it ends promptly now), also when this coroutine is being cancelled.
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    while (!job->done.IsSet()) co_await job->done.Wait();
    co_await asio::this_coro::throw_if_cancelled(throws);
  }
  if (!job->done.IsSet() || job->canceled) {
    // Stopped by the context, or this coroutine was cancelled by its caller.
    co_return Fail(Error::Wrap(prefix, ctx->IsDone() ? ctx->Err() : Error::Of(kCanceled)));
  }
  co_return std::move(job->result);
}

}  // namespace agent::http
