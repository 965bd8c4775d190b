#include "http/proxy_tunnel.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "common/asio_error.hpp"
#include "common/async.hpp"
#include "http/curl_proxy.hpp"
#include "http/http_client.hpp"

namespace agent::http {

using common::Error;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::size_t kBridgeBufferBytes = 64 * 1024;
constexpr int kPollMilliseconds = 1000;

#ifdef _WIN32
using PollFd = WSAPOLLFD;
int PollSockets(PollFd* fds, unsigned long n, int ms) {
  return WSAPoll(fds, n, ms);
}
void CloseSocket(curl_socket_t s) {
  closesocket(s);
}
bool WouldBlock() {
  return WSAGetLastError() == WSAEWOULDBLOCK;
}
void SetNonBlocking(curl_socket_t s) {
  u_long on = 1;
  ioctlsocket(s, FIONBIO, &on);
}
constexpr int kSendFlags = 0;
constexpr int kShutdownSend = SD_SEND;
// No other socket may take the listener's port while the pair is made.
void ReservePort(curl_socket_t s) {
  BOOL on = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
}
#else
using PollFd = pollfd;
int PollSockets(PollFd* fds, nfds_t n, int ms) {
  return ::poll(fds, n, ms);
}
void CloseSocket(curl_socket_t s) {
  ::close(s);
}
bool WouldBlock() {
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}
void SetNonBlocking(curl_socket_t s) {
  ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK);
}
constexpr int kSendFlags = MSG_NOSIGNAL;
constexpr int kShutdownSend = SHUT_WR;
void ReservePort(curl_socket_t) {}  // a port bound without SO_REUSEPORT is ours alone
#endif

void SetNoDelay(curl_socket_t s) {
  int on = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

// Closed so that the peer sees a failure (a reset), not an end.
void ResetSocket(curl_socket_t s) {
  linger l{};
  l.l_onoff = 1;
  l.l_linger = 0;
  setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
  CloseSocket(s);
}

// The tunnel threads of the process: each ends within a poll interval once the process stops them.
struct TunnelThreads {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  std::atomic<bool> stopping{false};

  static TunnelThreads& Get() {
    static TunnelThreads* t = new TunnelThreads;  // never destroyed: threads may still leave
    return *t;
  }
  // false once the process stops them: no thread is started then.
  bool Enter() {
    std::lock_guard lock(mu);
    if (stopping.load()) return false;
    ++running;
    return true;
  }
  void Leave() {
    std::lock_guard lock(mu);
    if (--running == 0) cv.notify_all();
  }
};

std::string HostPort(const std::string& host, const std::string& port) {
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

int SocketFamily(curl_socket_t s) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  return addr.ss_family;
}

std::uint16_t Port(const sockaddr_in& a) {
  return ntohs(a.sin_port);
}

// Both ends of a loopback TCP connection. The accepted end is checked to be the one we connected,
// so that another local process cannot slip into the listener in between; the accept waits a few
// seconds at most.
bool LoopbackPair(curl_socket_t& ours, curl_socket_t& theirs) {
  constexpr int kAcceptMilliseconds = 5000;
  const curl_socket_t listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == CURL_SOCKET_BAD) return false;
  ReservePort(listener);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bool ok = ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listener, 1) == 0 &&
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  SetNonBlocking(listener);
  theirs = ok ? ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP) : CURL_SOCKET_BAD;
  ok = ok && theirs != CURL_SOCKET_BAD && ::connect(theirs, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  PollFd pending{};
  pending.fd = listener;
  pending.events = POLLIN;
  ok = ok && PollSockets(&pending, 1, kAcceptMilliseconds) == 1;
  ours = ok ? ::accept(listener, nullptr, nullptr) : CURL_SOCKET_BAD;
  CloseSocket(listener);
  sockaddr_in local{}, peer{};
  socklen_t local_len = sizeof local, peer_len = sizeof peer;
  ok = ok && ours != CURL_SOCKET_BAD && ::getsockname(theirs, reinterpret_cast<sockaddr*>(&local), &local_len) == 0 &&
       ::getpeername(ours, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0 && Port(local) == Port(peer);
  if (!ok) {
    if (ours != CURL_SOCKET_BAD) CloseSocket(ours);
    if (theirs != CURL_SOCKET_BAD) CloseSocket(theirs);
    ours = theirs = CURL_SOCKET_BAD;
    return false;
  }
  SetNonBlocking(ours);
  SetNoDelay(ours);
  SetNoDelay(theirs);
  return true;
}

// A host name or address that goes into a URL as it is: no character that would change the URL.
bool PlainHost(std::string_view host) {
  if (host.empty()) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) != 0 || c == '-' || c == '.' || c == '_' || c == ':';
  });
}

// Whether the proxy ended its TLS session itself (a close_notify) rather than the connection
// beneath it ending. Unknown: not the proxy's.
bool ClosedByTheProxy(CURL* easy) {
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr) {
    return false;
  }
  return (SSL_get_shutdown(static_cast<SSL*>(info->internals)) & SSL_RECEIVED_SHUTDOWN) != 0;
}

// A failed tunnel ends toward the proxy as a failure too: no close_notify (which would read as the
// tunnel's end), and a reset.
void CutProxySession(CURL* easy, curl_socket_t proxy_socket) {
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info != nullptr &&
      info->backend == CURLSSLBACKEND_OPENSSL && info->internals != nullptr) {
    SSL_set_quiet_shutdown(static_cast<SSL*>(info->internals), 1);
  }
  linger l{};
  l.l_onoff = 1;
  l.l_linger = 0;
  setsockopt(proxy_socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
}

// One attempt, on a thread of its own: libcurl's calls block. The waiting coroutine may go away at
// any time; what the thread hands over then is closed instead.
struct TunnelJob {
  TunnelJob(const asio::any_io_executor& ex, detail::CurlProxy p, std::string url, std::string user_agent)
      : proxy(std::move(p)),
        url(std::move(url)),
        user_agent(std::move(user_agent)),
        multi(curl_multi_init()),
        done(std::make_shared<common::Signal>(ex)) {}
  ~TunnelJob() { curl_multi_cleanup(multi); }
  TunnelJob(const TunnelJob&) = delete;
  TunnelJob& operator=(const TunnelJob&) = delete;

  const detail::CurlProxy proxy;
  const std::string url, user_agent;
  CURLM* const multi;
  std::atomic<bool> cancel{false};

  std::mutex mu;
  bool abandoned = false;                // the coroutine is gone; guarded by mu
  std::shared_ptr<common::Signal> done;  // the coroutine's; reset by it (on its thread) when it goes
  curl_socket_t result = CURL_SOCKET_BAD;
  int family = AF_INET;
  std::string error;

  curl_socket_t keep = CURL_SOCKET_BAD;  // the socket handed over, which libcurl must not close

  bool Stopped() const { return cancel.load() || TunnelThreads::Get().stopping.load(); }
  void Run();
  // Hands `s` (or the error) to the waiting coroutine; false when it is gone (`s` is closed then).
  bool Deliver(curl_socket_t s, int fam, std::string err);
  enum class BridgeEnd { kEnded, kFailed };
  BridgeEnd Bridge(CURL* easy, curl_socket_t proxy_socket, curl_socket_t local) const;
};

int OnCloseSocket(void* user, curl_socket_t s) {
  if (s != static_cast<TunnelJob*>(user)->keep) CloseSocket(s);
  return 0;
}

bool TunnelJob::Deliver(curl_socket_t s, int fam, std::string err) {
  std::lock_guard lock(mu);
  if (abandoned) {
    if (s != CURL_SOCKET_BAD) CloseSocket(s);
    return false;
  }
  result = s;
  family = fam;
  error = std::move(err);
  done->Set();
  return true;
}

void TunnelJob::Run() {
  CURL* easy = curl_easy_init();
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(easy, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  detail::UseConnectionSettings(easy);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, OnCloseSocket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
  detail::UseAgentTrust(easy);
  detail::UseProxy(easy, proxy);

  curl_multi_add_handle(multi, easy);
  const int code = detail::PerformUntilDone(multi, easy, [this] { return Stopped(); });
  curl_socket_t active = CURL_SOCKET_BAD;
  if (code == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &active);
  if (code < 0) {
    Deliver(CURL_SOCKET_BAD, 0, "proxy: the agent is stopping");
  } else if (code != CURLE_OK || active == CURL_SOCKET_BAD) {
    const auto c = static_cast<CURLcode>(code == CURLE_OK ? CURLE_COULDNT_CONNECT : code);
    Deliver(CURL_SOCKET_BAD, 0, errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(c)));
  } else if (proxy.kind != detail::ProxyKind::kHttps) {
    // The connection to the proxy carries the target's bytes as they are: it is taken over whole.
    // (libcurl reads the proxy's answer byte by byte: nothing of the tunnel's is left with it.)
    keep = active;
    Deliver(active, SocketFamily(active), {});
  } else {
    curl_socket_t ours = CURL_SOCKET_BAD, theirs = CURL_SOCKET_BAD;
    if (!LoopbackPair(ours, theirs)) {
      Deliver(CURL_SOCKET_BAD, 0, "proxy: no loopback connection for the tunnel");
    } else if (!Deliver(theirs, AF_INET, {})) {
      CloseSocket(ours);  // nobody took the other end
      CutProxySession(easy, active);
    } else if (Bridge(easy, active, ours) == BridgeEnd::kFailed) {
      ResetSocket(ours);
      CutProxySession(easy, active);
    } else {
      CloseSocket(ours);
    }
  }
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
}

// Carries bytes both ways between the loopback end and libcurl's session with the proxy.
//  - The proxy ends the tunnel: what it sent is passed on, then the loopback end is shut for
//    sending (an end the other side reads), and closed once that side has closed too.
//  - The other side shuts its sending: the proxy's bytes are still passed on until the proxy ends
//    (the tunnel inside TLS has no half-close of its own), while they keep coming.
//  - Any failure, on either side, or the process stopping: kFailed, and the caller resets the
//    loopback end, so that a cut tunnel never reads as a finished one.
TunnelJob::BridgeEnd TunnelJob::Bridge(CURL* easy, curl_socket_t proxy_socket, curl_socket_t local) const {
  // After one side's end, how long the other may stay silent before the tunnel is given up.
  constexpr auto kLingerAfterEnd = std::chrono::seconds(30);
  auto up = std::make_unique_for_overwrite<char[]>(kBridgeBufferBytes);
  auto down = std::make_unique_for_overwrite<char[]>(kBridgeBufferBytes);
  std::size_t up_off = 0, up_len = 0, down_off = 0, down_len = 0;
  bool proxy_ended = false, local_ended = false;
  std::optional<std::chrono::steady_clock::time_point> give_up;
  for (;;) {
    if (TunnelThreads::Get().stopping.load()) return BridgeEnd::kFailed;
    if (give_up && std::chrono::steady_clock::now() >= *give_up) {
      return local_ended && proxy_ended ? BridgeEnd::kEnded : BridgeEnd::kFailed;
    }
    bool moved = false;
    // From the proxy. libcurl's TLS layer may hold decrypted bytes that no poll shows: ask first.
    if (!proxy_ended && down_len == 0) {
      std::size_t n = 0;
      const CURLcode rc = curl_easy_recv(easy, down.get(), kBridgeBufferBytes, &n);
      if (rc != CURLE_OK && rc != CURLE_AGAIN) return BridgeEnd::kFailed;
      if (rc == CURLE_OK && n == 0) {
        // libcurl reads a TLS session that the proxy's connection ended without a close_notify as
        // an end too; for the tunnel that is a cut.
        if (!ClosedByTheProxy(easy)) return BridgeEnd::kFailed;
        proxy_ended = true;
        up_len = 0;  // nowhere to go any more
        if (local_ended) return BridgeEnd::kEnded;
        // Nothing more to pass on: the other side reads the end, then closes.
        ::shutdown(local, kShutdownSend);
        give_up = std::chrono::steady_clock::now() + kLingerAfterEnd;
      } else if (rc == CURLE_OK) {
        down_off = 0;
        down_len = n;
        moved = true;
      }
    }
    if (down_len > 0) {
      const auto n = ::send(local, down.get() + down_off, static_cast<int>(down_len), kSendFlags);
      if (n < 0 && !WouldBlock()) return BridgeEnd::kFailed;
      if (n > 0) {
        down_off += static_cast<std::size_t>(n);
        down_len -= static_cast<std::size_t>(n);
        moved = true;
        if (give_up) give_up = std::chrono::steady_clock::now() + kLingerAfterEnd;
      }
    }
    // Toward the proxy. After the proxy's end, what still arrives is read and dropped until the
    // other side closes (closing with unread bytes would reset and cost that side the end).
    if (!local_ended && up_len == 0) {
      const auto n = ::recv(local, up.get(), static_cast<int>(kBridgeBufferBytes), 0);
      if (n < 0 && !WouldBlock()) return BridgeEnd::kFailed;
      if (n == 0) {
        local_ended = true;
        if (proxy_ended) return BridgeEnd::kEnded;
        give_up = std::chrono::steady_clock::now() + kLingerAfterEnd;
      } else if (n > 0 && proxy_ended) {
        moved = true;
      } else if (n > 0) {
        up_off = 0;
        up_len = static_cast<std::size_t>(n);
        moved = true;
      }
    }
    if (up_len > 0 && !proxy_ended) {
      std::size_t n = 0;
      const CURLcode rc = curl_easy_send(easy, up.get() + up_off, up_len, &n);
      if (rc != CURLE_OK && rc != CURLE_AGAIN) return BridgeEnd::kFailed;
      if (rc == CURLE_OK && n > 0) {
        up_off += n;
        up_len -= n;
        moved = true;
      }
    }
    if (moved) continue;
    // Nothing moved: wait for either side. The proxy is read from only when there is room for what
    // it sends (else its waiting bytes would end every wait at once), which also serves a TLS write
    // that waits for a read; it is not watched after its end, when its socket would report the
    // hang-up at once for ever.
    std::array<PollFd, 2> fds{};
    fds[0].fd = local;
    fds[0].events = static_cast<short>((!local_ended && up_len == 0 ? POLLIN : 0) | (down_len > 0 ? POLLOUT : 0));
    fds[1].fd = proxy_socket;
    fds[1].events = static_cast<short>((down_len == 0 ? POLLIN : 0) | (up_len > 0 ? POLLOUT : 0));
    const unsigned watched = proxy_ended ? 1 : 2;
    const int ready = PollSockets(fds.data(), watched, kPollMilliseconds);
    if (ready < 0 && !WouldBlock()) return BridgeEnd::kFailed;
    if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) return BridgeEnd::kFailed;
    // Hung up with nothing more to read from it: the other side has closed.
    if ((fds[0].revents & POLLHUP) != 0 && (local_ended || (fds[0].revents & POLLIN) == 0)) {
      return down_len == 0 && proxy_ended ? BridgeEnd::kEnded : BridgeEnd::kFailed;
    }
    if (watched == 2 && (fds[1].revents & (POLLERR | POLLNVAL)) != 0) return BridgeEnd::kFailed;
  }
}

}  // namespace

bool StopProxyTunnels(std::chrono::milliseconds limit) {
  auto& threads = TunnelThreads::Get();
  std::unique_lock lock(threads.mu);
  threads.stopping = true;
  return threads.cv.wait_for(lock, limit, [&] { return threads.running == 0; });
}

asio::awaitable<common::Result<tcp::socket>> OpenProxyTunnel(boost::urls::url_view proxy, std::string host,
                                                             std::string port, std::string user_agent) {
  auto curl_proxy = detail::CurlProxyUrl(proxy);
  if (!curl_proxy) co_return common::Fail(curl_proxy.error());
  if (!PlainHost(host)) co_return common::Fail(Error::New("proxy: the host to tunnel to is not a plain name: " + host));
  HttpGlobalInit();
  auto ex = co_await asio::this_coro::executor;
  auto job = std::make_shared<TunnelJob>(ex, std::move(*curl_proxy), "http://" + HostPort(host, port) + "/",
                                         std::move(user_agent));
  // However this coroutine ends (also destroyed unresumed), the attempt stops, and a socket handed
  // over but not taken is closed. The signal is released here, on the executor's thread.
  struct Abandon {
    std::shared_ptr<TunnelJob> job;
    ~Abandon() {
      std::lock_guard lock(job->mu);
      job->abandoned = true;
      if (job->result != CURL_SOCKET_BAD) CloseSocket(job->result);
      job->result = CURL_SOCKET_BAD;
      job->done.reset();
      job->cancel = true;
      curl_multi_wakeup(job->multi);
    }
  } abandon{job};
  const auto signal = job->done;
  if (!TunnelThreads::Get().Enter()) co_return common::Fail(Error::New("proxy: the agent is stopping"));
  try {
    // The job goes before the thread counts as gone: nothing of libcurl's runs after that.
    std::thread([job]() mutable {
      job->Run();
      job.reset();
      TunnelThreads::Get().Leave();
    }).detach();
  } catch (...) {
    TunnelThreads::Get().Leave();
    throw;
  }
  while (!signal->IsSet()) {
    co_await signal->Wait();
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) break;
  }
  std::lock_guard lock(job->mu);
  if (!signal->IsSet()) co_return common::Fail(Error::Of(common::kCanceled));
  if (job->result == CURL_SOCKET_BAD) co_return common::Fail(Error::New(job->error));
  tcp::socket socket(ex);
  boost::system::error_code ec;
  socket.assign(job->family == AF_INET6 ? tcp::v6() : tcp::v4(), job->result, ec);
  if (ec) co_return common::Fail(Error::Wrap("proxy: taking over the tunnel", common::FromErrorCode(ec)));
  job->result = CURL_SOCKET_BAD;
  co_return std::move(socket);
}

}  // namespace agent::http
