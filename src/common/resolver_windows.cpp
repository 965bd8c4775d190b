#ifdef _WIN32
// Name lookups through Windows' own resolver. GetAddrInfoExW goes through the DNS Client service like
// every other program's lookups: its cache, the hosts file, the Name Resolution Policy Table (split
// DNS of VPNs), LLMNR and NetBIOS names. A resolver of our own would ask the adapters' nameservers
// directly, see none of that, and read the registry and adapter list on the I/O thread.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <boost/system/error_code.hpp>

#include "common/asio_error.hpp"
#include "common/async.hpp"
#include "common/resolver.hpp"
#include "common/resolver_lookup.hpp"
#include "common/strings.hpp"
#include "common/wide_string.hpp"

// ws2_32 has it since Windows 8; mingw-w64's headers do not declare it.
extern "C" WINSOCK_API_LINKAGE int WSAAPI GetAddrInfoExCancel(LPHANDLE handle);

namespace common {

namespace {

using resolver_detail::Addresses;

Error LookupError(const std::string& host, int code) {
  // As elsewhere: a name that does not exist, or has no address, is "no such host".
  if (code == WSAHOST_NOT_FOUND || code == WSANO_DATA) return Error::New(fmt::format("lookup {}: no such host", host));
  const boost::system::error_code ec(code, boost::system::system_category());
  return Error::New(fmt::format("lookup {}: {}", host, AsciiLower(ec.message())));
}

// One lookup. The system completes it on a thread of its own, possibly long after the coroutine gave
// it up, so this state holds no I/O object of the caller's: only its executor and the waiter's
// wake-up, both forgotten when the lookup is given up. The system's reference keeps it alive until
// the completion.
class Lookup {
 public:
  Lookup() = default;
  ~Lookup() {
    if (result_ != nullptr) ::FreeAddrInfoExW(result_);
  }
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  // Starts looking `host` up; `answered` is woken on `ex` once the answer is delivered. An answer the
  // system gives at once is delivered on return.
  static std::shared_ptr<Lookup> Start(const std::string& host, asio::any_io_executor ex, Notifier* answered) {
    auto self = std::make_shared<Lookup>();
    self->overlapped_.lookup = self.get();
    self->ex_ = std::move(ex);
    self->answered_ = answered;
    self->system_ = self;
    const std::wstring name = Widen(host);
    ADDRINFOEXW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // NS_ALL: every namespace a plain getaddrinfo asks, not DNS alone (LLMNR, NetBIOS).
    const int rc =
        ::GetAddrInfoExW(name.c_str(), nullptr, NS_ALL, nullptr, &hints, &self->result_, nullptr, &self->overlapped_.ov,
                         reinterpret_cast<LPLOOKUPSERVICE_COMPLETION_ROUTINE>(&OnComplete), &self->cancel_);
    if (rc != WSA_IO_PENDING) {  // answered at once: no completion follows
      std::lock_guard lock(self->mu_);
      self->system_.reset();
      self->completed_ = true;
      self->error_ = rc;
      self->delivered_ = true;
    }
    return self;
  }

  // The executor's thread only.
  bool Delivered() const { return delivered_; }

  Result<Addresses> Answer(const std::string& host) {
    std::lock_guard lock(mu_);
    if (error_ != 0) return Fail(LookupError(host, static_cast<int>(error_)));
    Addresses out;
    // mingw-w64 misspells the tag of ai_next's type, hence the cast.
    for (auto* p = result_; p != nullptr; p = reinterpret_cast<ADDRINFOEXW*>(p->ai_next)) {
      const auto a = resolver_detail::AddressOf(p->ai_addr, p->ai_addrlen);
      if (a && std::find(out.begin(), out.end(), *a) == out.end()) out.push_back(*a);
    }
    if (out.empty()) return Fail(LookupError(host, WSANO_DATA));
    return out;
  }

  // Gives the lookup up: the system is asked to drop it, and its completion, whenever it comes, posts
  // nothing. The executor's thread only.
  void Abandon() {
    answered_ = nullptr;
    HANDLE cancel = nullptr;
    {
      std::lock_guard lock(mu_);
      ex_.reset();
      if (!completed_) cancel = cancel_;
    }
    // Outside the lock: the cancel may wait for a completion that runs meanwhile and needs the lock.
    // A lookup that completed in between has a handle the system no longer knows, which it refuses.
    // (Wine gives no handle: there the lookup runs to its end, unobserved.)
    if (cancel != nullptr) ::GetAddrInfoExCancel(&cancel);
  }

 private:
  struct Overlapped {
    OVERLAPPED ov{};  // first: the completion gets its address back
    Lookup* lookup = nullptr;
  };

  // Runs on a system thread (or within GetAddrInfoExCancel on the caller's).
  static void CALLBACK OnComplete(DWORD error, DWORD, LPWSAOVERLAPPED ov) {
    Lookup& self = *reinterpret_cast<Overlapped*>(ov)->lookup;
    std::shared_ptr<Lookup> keep;  // released after the lock: it may be the last reference
    std::lock_guard lock(self.mu_);
    keep = std::move(self.system_);
    self.completed_ = true;
    self.error_ = error;
    if (self.ex_) asio::post(*self.ex_, [keep] { keep->Deliver(); });
  }

  void Deliver() {
    delivered_ = true;
    if (answered_ != nullptr) answered_->NotifyAll();
  }

  resolver_detail::InFlight in_flight_;
  Overlapped overlapped_;
  ADDRINFOEXW* result_ = nullptr;   // written by the system
  HANDLE cancel_ = nullptr;         // written by GetAddrInfoExW
  std::shared_ptr<Lookup> system_;  // the system's reference, from the start to the completion
  std::mutex mu_;
  bool completed_ = false;                   // under mu_
  DWORD error_ = 0;                          // under mu_
  std::optional<asio::any_io_executor> ex_;  // under mu_; none once given up
  Notifier* answered_ = nullptr;             // the executor's thread only
  bool delivered_ = false;                   // the executor's thread only
};

}  // namespace

void SetNameserversForTesting(const std::string&) {}

asio::awaitable<Result<Addresses>> resolver_detail::LookUpHost(std::string host) {
  const auto ex = co_await asio::this_coro::executor;
  Notifier answered(ex);
  const auto lookup = Lookup::Start(host, ex, &answered);
  // However the wait ends (an answer, a cancellation, the frame destroyed), the lookup is given up
  // with it, before `answered` goes.
  struct GiveUp {
    std::shared_ptr<Lookup> lookup;
    ~GiveUp() { lookup->Abandon(); }
  } give_up{lookup};
  while (!lookup->Delivered()) {
    co_await answered.Wait();
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return Fail(FromErrorCode(asio::error::operation_aborted));
  }
  co_return lookup->Answer(host);
}

}  // namespace common
#endif  // _WIN32
