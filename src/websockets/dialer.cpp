/*
 * Opens the client's WebSocket to the relay, bounded in time and with retries, and supplies the
 * settings of the multiplexer that runs on it. DialWithRetries calls dialWebsocket once per
 * attempt and pauses between attempts as the policy says. dialWebsocket checks the URL, picks a
 * proxy, then races the connection work against cancellation and a timer. The context is shared by
 * all attempts, so cancelling it ends the loop through the error of the current or next attempt.
 */
#include "websockets/dialer.hpp"

#include <cmath>

#include "common/strings.hpp"
#include "websockets/proxy_dial.hpp"
#include "websockets/ws_transport.hpp"

namespace websockets {

using common::Clock;
using common::Error;
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// Works in floating-point seconds and applies the cap before converting back, so a high retry
// number cannot overflow the duration. With the defaults, retry 5 gives 0.1 s * 2^4 = 1.6 s, cut
// to 1 s.
Clock::duration RetryPolicy::DelayBefore(int retry) const {
  double d = std::chrono::duration<double>(initial_delay).count() * std::pow(factor, retry - 1);
  const double cap = std::chrono::duration<double>(max_delay).count();
  if (d > cap) d = cap;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(d));
}

WebSocketDialer NewWebSocketDialer(const common::URLValue& proxy_url, common::ProxyEnv env) {
  WebSocketDialer d;
  d.env = std::move(env);
  if (!proxy_url.Empty()) {
    d.proxy = proxy_url.Url();
  } else {
    // This bound also holds when the environment rule picks a proxy later on.
    d.handshake_timeout = kOpeningHandshakeTimeout;
  }
  return d;
}

asio::awaitable<common::Result<std::shared_ptr<WrappedWsConn>>> dialWebsocket(common::ContextPtr ctx,
                                                                              boost::urls::url relay_url,
                                                                              WebSocketDialer dialer) {
  if (ctx->IsDone()) co_return common::Fail(ctx->Err());
  const std::string scheme = common::AsciiLower(relay_url.scheme());
  if ((scheme != "ws" && scheme != "wss") || relay_url.has_userinfo() || relay_url.host().empty()) {
    co_return common::Fail(Error::New("malformed ws or wss URL"));
  }
  const bool tls = scheme == "wss";
  detail::ClientHandshake hs;
  // The resolver needs an IPv6 address without brackets, while the Host header keeps them:
  // "[::1]:8080" gives host "::1" and header "[::1]:8080".
  hs.host = relay_url.host_type() == boost::urls::host_type::ipv6 ? relay_url.host_ipv6_address().to_string()
                                                                  : std::string(relay_url.host());
  const std::string port = relay_url.has_port() ? std::string(relay_url.port()) : (tls ? "443" : "80");
  hs.host_header = std::string(relay_url.encoded_host_and_port());
  hs.target = std::string(relay_url.encoded_resource());
  if (hs.target.empty() || hs.target.front() != '/') hs.target = "/" + hs.target;
  hs.user_agent = dialer.user_agent;

  std::optional<boost::urls::url> proxy = dialer.proxy;
  if (!proxy) {
    auto from_env = common::ProxyForURL(relay_url, dialer.env);
    if (!from_env) co_return common::Fail(from_env.error());
    proxy = *from_env;
  }

  // Giving up (cancellation, time-out) closes the connection under way, so that no step lingers.
  std::function<void()> abort;
  // Until the handshake installs a function, abort is empty; in that phase the cancellation that
  // || sends to the losing coroutines is what ends DialThrough.
  auto set_abort = [&abort](std::function<void()> f) { abort = std::move(f); };
  auto attempt = [&]() -> asio::awaitable<common::Result<std::shared_ptr<WrappedWsConn>>> {
    auto socket = co_await DialThrough(proxy, hs.host, port, hs.user_agent);
    if (!socket) co_return common::Fail(socket.error());
    if (tls) co_return co_await detail::ClientHandshakeTls(std::move(*socket), hs, set_abort);
    co_return co_await detail::ClientHandshakePlain(std::move(*socket), hs, set_abort);
  };
  auto cancelled = [&]() -> asio::awaitable<void> {
    co_await ctx->Wait();
    if (ctx->IsDone() && abort) abort();
  };
  // Without a handshake_timeout the expiry stays at the maximum, so this branch does not win the
  // race.
  asio::steady_timer timer(co_await asio::this_coro::executor, Clock::time_point::max());
  if (dialer.handshake_timeout) timer.expires_after(*dialer.handshake_timeout);
  auto timed_out = [&]() -> asio::awaitable<bool> {
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // When another branch wins, || cancels the wait and ec is set; abort must not run then, as the
    // connection may already be the caller's.
    if (!ec && abort) abort();
    co_return !ec;
  };
  auto r = co_await (attempt() || cancelled() || timed_out());
  // The index follows the order of the operands: attempt, cancelled, timed_out.
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  if (r.index() == 1) co_return common::Fail(ctx->Err());
  co_return common::Fail(Error::New(common::kDeadlineExceeded, "websocket: opening handshake timed out"));
}

asio::awaitable<common::Result<std::shared_ptr<WrappedWsConn>>> DialWithRetries(common::ContextPtr ctx,
                                                                                boost::urls::url relay_url,
                                                                                WebSocketDialer dialer,
                                                                                RetryPolicy policy,
                                                                                std::function<void(int)> on_attempt) {
  Error last;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  // max_retries does not count the first attempt, so the default of 10 allows 11 attempts.
  for (int attempt = 0; attempt <= policy.max_retries; ++attempt) {
    if (attempt > 0) {
      // Not cut short by cancellation (at most a second); the next attempt then fails at once.
      pause.expires_after(policy.DelayBefore(attempt));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (on_attempt) on_attempt(attempt + 1);
    auto r = co_await dialWebsocket(ctx, relay_url, dialer);
    if (r) co_return r;
    last = r.error();
    // The handshake timer reports kDeadlineExceeded too, so an attempt that times out is not
    // repeated.
    if (last.Is(common::kCanceled) || last.Is(common::kDeadlineExceeded)) co_return common::Fail(last);
  }
  co_return common::Fail(Error::Make(
      nullptr, fmt::format("retries exceeded. last result: <nil>, last error: {}", last.Message()), {last}));
}

yamux::Config MultiplexerConfig(std::function<void(std::string_view)> log) {
  yamux::Config c;
  c.keepalive_interval = std::chrono::seconds(10);
  c.stream_open_timeout = std::chrono::seconds(10);
  if (log) {
    c.log = [log = std::move(log)](std::string_view line) { log("yamux" + std::string(line)); };
  }
  return c;
}

}  // namespace websockets
