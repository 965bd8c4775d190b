#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/url/url.hpp>

#include "common/context.hpp"
#include "common/proxy_env.hpp"
#include "common/url_value.hpp"
#include "websockets/wrapped_ws_conn.hpp"
#include "yamux/session.hpp"

namespace websockets {

// Retries of the relay dial: every failed attempt is retried, up to max_retries times, after a delay
// that starts at initial_delay and doubles up to max_delay; no jitter.
struct RetryPolicy {
  int max_retries = 10;
  common::Clock::duration initial_delay = std::chrono::milliseconds(100);
  double factor = 2.0;
  common::Clock::duration max_delay = std::chrono::seconds(1);

  // The wait before retry number `retry` (1 for the first retry).
  common::Clock::duration DelayBefore(int retry) const;
};

// The WebSocket client settings of one dial.
struct WebSocketDialer {
  std::optional<boost::urls::url> proxy;  // a configured proxy, used for every connection
  common::ProxyEnv env;                   // the environment rule, used when no proxy is configured
  // Bound of the whole opening handshake (TCP, proxy, TLS, upgrade); none with a configured proxy.
  std::optional<common::Clock::duration> handshake_timeout;
  std::string user_agent = "agent";
};

inline constexpr common::Clock::duration kOpeningHandshakeTimeout = std::chrono::seconds(45);

// Settings for the optional proxy URL (absent or empty: the environment rule and the 45 s bound).
WebSocketDialer NewWebSocketDialer(const common::URLValue& proxy_url,
                                   common::ProxyEnv env = common::ProxyEnv::FromProcess());

// One attempt: opens the WebSocket (ws or wss, no user information) and wraps it.
boost::asio::awaitable<common::Result<std::shared_ptr<WrappedWsConn>>> dialWebsocket(common::ContextPtr ctx,
                                                                                     boost::urls::url relay_url,
                                                                                     WebSocketDialer dialer);

// dialWebsocket under the retry policy; cancellation or an exceeded deadline ends it at once.
// `on_attempt`, when set, is told the number of each attempt (tests).
boost::asio::awaitable<common::Result<std::shared_ptr<WrappedWsConn>>> DialWithRetries(
    common::ContextPtr ctx, boost::urls::url relay_url, WebSocketDialer dialer, RetryPolicy policy,
    std::function<void(int)> on_attempt = {});

// The multiplexer settings of the agent's relay sessions; diagnostics go to `log` as lines prefixed
// "yamux" ("yamux[ERR] yamux: keepalive failed: ...").
yamux::Config MultiplexerConfig(std::function<void(std::string_view)> log);

template <class T>
using HandshakeFunc = std::function<boost::asio::awaitable<common::Result<T>>(common::ByteStreamPtr)>;
using MuxConstructor = std::function<common::Result<yamux::SessionPtr>(common::ByteStreamPtr, yamux::Config)>;

struct DialSettings {
  RetryPolicy policy;
  common::ProxyEnv env = common::ProxyEnv::FromProcess();
  std::string user_agent = "agent";
};

// Dials the relay (with retries), runs `handshake` on the raw byte stream, then starts the
// multiplexer over the same stream with `mux`. A failed handshake closes the connection.
template <class T>
boost::asio::awaitable<common::Result<std::pair<yamux::SessionPtr, T>>> DialWebsocketYamux(
    common::ContextPtr ctx, boost::urls::url relay_url, common::URLValue proxy_url, HandshakeFunc<T> handshake,
    MuxConstructor mux, std::function<void(std::string_view)> log, DialSettings settings = {}) {
  auto dialer = NewWebSocketDialer(proxy_url, std::move(settings.env));
  dialer.user_agent = settings.user_agent;
  auto conn = co_await DialWithRetries(ctx, std::move(relay_url), std::move(dialer), settings.policy);
  if (!conn) co_return common::Fail(conn.error());
  common::ByteStreamPtr stream = *conn;
  auto answer = co_await handshake(stream);
  if (!answer) {
    stream->Close();
    co_return common::Fail(answer.error());
  }
  auto session = mux(stream, MultiplexerConfig(std::move(log)));
  if (!session) {
    stream->Close();
    co_return common::Fail(session.error());
  }
  co_return std::pair<yamux::SessionPtr, T>(*session, std::move(*answer));
}

}  // namespace websockets
