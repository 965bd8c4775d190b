#ifndef _WIN32
// Name lookups on c-ares (Linux). Every lookup has a channel of its own, driven by the caller's
// executor, and reads /etc/hosts and the resolver configuration afresh.

#include <ares.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/generic/datagram_protocol.hpp>
#include <boost/asio/generic/stream_protocol.hpp>

#include "common/asio_error.hpp"
#include "common/async.hpp"
#include "common/resolver.hpp"
#include "common/resolver_lookup.hpp"

namespace common {

namespace {

using resolver_detail::Addresses;

std::mutex g_test_servers_mu;
std::string g_test_servers;

void LibraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// One lookup with a channel of its own, so that giving it up (destroying the channel) touches no
// other lookup. The channel's sockets are Asio sockets, created through c-ares' socket hooks, so
// that their readiness is waited for on the executor like any other socket's.
class Lookup : public std::enable_shared_from_this<Lookup> {
 public:
  explicit Lookup(const asio::any_io_executor& ex) : ex_(ex), timer_(ex), finished_(ex) {}
  ~Lookup() { Destroy(); }
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  Error Start(const std::string& host) {
    LibraryInit();
    host_ = host;
    ares_options opts{};
    opts.sock_state_cb = &Lookup::OnSocketState;
    opts.sock_state_cb_data = this;
    if (const int rc = ares_init_options(&channel_, &opts, ARES_OPT_SOCK_STATE_CB); rc != ARES_SUCCESS) {
      channel_ = nullptr;
      return Error::New(fmt::format("lookup {}: {}", host, ares_strerror(rc)));
    }
    {
      std::lock_guard lock(g_test_servers_mu);
      if (!g_test_servers.empty()) ares_set_servers_ports_csv(channel_, g_test_servers.c_str());
    }
    static const ares_socket_functions kFunctions = {&Lookup::OpenSocket, &Lookup::CloseSocket, &Lookup::ConnectSocket,
                                                     &Lookup::RecvFrom, &Lookup::SendV};
    ares_set_socket_functions(channel_, &kFunctions, this);
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    ares_getaddrinfo(channel_, host.c_str(), nullptr, &hints, &Lookup::OnResult, this);
    ArmTimer();
    return {};
  }

  // Waits for the answer. A cancelled wait gives up the lookup (the caller destroys it).
  asio::awaitable<Result<Addresses>> Wait() {
    while (!done_) {
      co_await finished_.Wait();
      if (done_) break;
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        co_return Fail(FromErrorCode(asio::error::operation_aborted));
    }
    if (status_ != ARES_SUCCESS) {
      const bool not_found = status_ == ARES_ENOTFOUND || status_ == ARES_ENODATA || status_ == ARES_ENONAME;
      co_return Fail(
          Error::New(fmt::format("lookup {}: {}", host_, not_found ? "no such host" : ares_strerror(status_))));
    }
    co_return std::move(result_);
  }

  // Ends the lookup: closes its sockets (their waits end) and drops its state.
  void Destroy() {
    if (channel_ == nullptr) return;
    ares_channel ch = channel_;
    channel_ = nullptr;  // handlers that still run see the lookup gone
    ares_destroy(ch);    // closes every socket through CloseSocket; a pending answer is dropped
    timer_.cancel();
    sockets_.clear();
  }

 private:
  struct Socket {
    explicit Socket(const asio::any_io_executor& ex) : dgram(ex), stream(ex) {}
    asio::generic::datagram_protocol::socket dgram;
    asio::generic::stream_protocol::socket stream;
    bool is_stream = false;
    bool want_read = false, want_write = false;
    bool reading = false, writing = false;
    std::uint64_t id = 0;  // tells this socket from a later one that got the same handle
    ares_socket_t Handle() { return is_stream ? stream.native_handle() : dgram.native_handle(); }
  };

  static Lookup& Self(void* data) { return *static_cast<Lookup*>(data); }

  static ares_socket_t OpenSocket(int domain, int type, int protocol, void* data) {
    Lookup& self = Self(data);
    auto s = std::make_unique<Socket>(self.ex_);
    boost::system::error_code ec;
    s->is_stream = type == SOCK_STREAM;
    s->id = ++self.next_id_;
    if (s->is_stream) {
      s->stream.open(asio::generic::stream_protocol(domain, protocol), ec);
    } else {
      s->dgram.open(asio::generic::datagram_protocol(domain, protocol), ec);
    }
    // c-ares leaves the socket as it comes when it does not create it: a blocking connect (TCP to a
    // nameserver that drops the SYN) would hold the io thread.
    if (!ec) {
      if (s->is_stream) {
        s->stream.non_blocking(true, ec);
      } else {
        s->dgram.non_blocking(true, ec);
      }
    }
    if (ec) {
      errno = ec.value();
      return ARES_SOCKET_BAD;
    }
    const ares_socket_t h = s->Handle();
    self.sockets_[h] = std::move(s);
    return h;
  }

  static int CloseSocket(ares_socket_t h, void* data) {
    Lookup& self = Self(data);
    self.sockets_.erase(h);  // closing the socket ends its waits
    return 0;
  }

  static int ConnectSocket(ares_socket_t h, const sockaddr* addr, ares_socklen_t len, void*) {
    return ::connect(h, addr, len);
  }

  static ares_ssize_t RecvFrom(ares_socket_t h, void* buf, std::size_t len, int flags, sockaddr* from,
                               ares_socklen_t* from_len, void*) {
    return ::recvfrom(h, buf, len, flags, from, from_len);
  }

  static ares_ssize_t SendV(ares_socket_t h, const iovec* vec, int count, void*) {
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(vec);
    msg.msg_iovlen = static_cast<std::size_t>(count);
    return ::sendmsg(h, &msg, MSG_NOSIGNAL);
  }

  static void OnSocketState(void* data, ares_socket_t h, int readable, int writable) {
    Lookup& self = Self(data);
    auto it = self.sockets_.find(h);
    if (it == self.sockets_.end()) return;
    it->second->want_read = readable != 0;
    it->second->want_write = writable != 0;
    self.Watch(h);
  }

  static void OnResult(void* data, int status, int, ares_addrinfo* info) {
    Lookup& self = Self(data);
    self.status_ = status;
    if (status == ARES_SUCCESS && info != nullptr) {
      for (const ares_addrinfo_node* n = info->nodes; n != nullptr; n = n->ai_next) {
        if (auto a = resolver_detail::AddressOf(n->ai_addr, static_cast<std::size_t>(n->ai_addrlen))) {
          self.result_.push_back(*a);
        }
      }
      if (self.result_.empty()) self.status_ = ARES_ENODATA;
    }
    if (info != nullptr) ares_freeaddrinfo(info);
    self.done_ = true;
    self.finished_.NotifyAll();
  }

  // Starts the readiness waits the socket needs and does not have yet.
  void Watch(ares_socket_t h) {
    auto it = sockets_.find(h);
    if (it == sockets_.end()) return;
    Socket& s = *it->second;
    auto start = [&](asio::socket_base::wait_type type, bool& pending) {
      pending = true;
      auto handler = [self = shared_from_this(), h, id = s.id, type](const boost::system::error_code& ec) {
        self->OnReady(h, id, type, ec);
      };
      if (s.is_stream) {
        s.stream.async_wait(type, handler);
      } else {
        s.dgram.async_wait(type, handler);
      }
    };
    if (s.want_read && !s.reading) start(asio::socket_base::wait_read, s.reading);
    if (s.want_write && !s.writing) start(asio::socket_base::wait_write, s.writing);
  }

  void OnReady(ares_socket_t h, std::uint64_t id, asio::socket_base::wait_type type,
               const boost::system::error_code& ec) {
    if (channel_ == nullptr) return;  // given up
    auto it = sockets_.find(h);
    if (it == sockets_.end() || it->second->id != id) return;  // c-ares closed it
    (type == asio::socket_base::wait_read ? it->second->reading : it->second->writing) = false;
    if (ec == asio::error::operation_aborted) return;
    const bool read = type == asio::socket_base::wait_read;
    ares_process_fd(channel_, read ? h : ARES_SOCKET_BAD, read ? ARES_SOCKET_BAD : h);
    if (channel_ == nullptr) return;
    Watch(h);  // still wanted: wait again
    ArmTimer();
  }

  // c-ares' own time-outs (a nameserver that does not answer, the next try) run on a timer.
  void ArmTimer() {
    if (channel_ == nullptr || done_) return;
    timeval tv{};
    if (ares_timeout(channel_, nullptr, &tv) == nullptr) return;
    timer_.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->channel_ == nullptr || self->done_) return;
      ares_process_fd(self->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      self->ArmTimer();
    });
  }

  resolver_detail::InFlight in_flight_;
  asio::any_io_executor ex_;
  ares_channel channel_ = nullptr;
  std::string host_;
  std::map<ares_socket_t, std::unique_ptr<Socket>> sockets_;
  asio::steady_timer timer_;
  Notifier finished_;
  std::uint64_t next_id_ = 0;
  bool done_ = false;
  int status_ = ARES_SUCCESS;
  Addresses result_;
};

}  // namespace

void SetNameserversForTesting(const std::string& servers) {
  std::lock_guard lock(g_test_servers_mu);
  g_test_servers = servers;
}

asio::awaitable<Result<resolver_detail::Addresses>> resolver_detail::LookUpHost(std::string host) {
  auto lookup = std::make_shared<Lookup>(co_await asio::this_coro::executor);
  // However the wait ends (an answer, a cancellation, the frame destroyed), the lookup ends with it.
  struct GiveUp {
    std::shared_ptr<Lookup> lookup;
    ~GiveUp() { lookup->Destroy(); }
  } give_up{lookup};
  if (Error err = lookup->Start(host)) co_return Fail(err);
  co_return co_await lookup->Wait();
}

}  // namespace common
#endif  // !_WIN32
