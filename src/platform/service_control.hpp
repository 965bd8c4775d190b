#pragma once

// The service manager's protocol as portable logic: control requests in, status reports out, over
// two hand-over queues between the dispatcher's threads and the translator's.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// Service states, controls and accepted-control bits as the Windows service manager numbers them.
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlPause = 2;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
inline constexpr std::uint32_t kAcceptStop = 1;
inline constexpr std::uint32_t kAcceptShutdown = 4;

struct ServiceStatus {
  std::uint32_t state = 0;
  std::uint32_t accepts = 0;
  std::uint32_t checkpoint = 0;
  std::uint32_t wait_hint = 0;
  bool operator==(const ServiceStatus&) const = default;
};

struct ChangeRequest {
  std::uint32_t cmd = 0;
  ServiceStatus current;  // the status last reported, as the dispatcher knows it
};

// A queue without buffer between threads: Put returns once a taker has the value, or false when the
// queue was closed first.
template <class T>
class HandOver {
 public:
  bool Put(T v) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !slot_; });
    if (closed_) return false;
    slot_ = std::move(v);
    const std::uint64_t mine = ++put_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return closed_ || taken_ >= mine; });
    if (taken_ >= mine) return true;
    slot_.reset();  // closed before anyone took it
    return false;
  }
  // The next value, or none once closed.
  std::optional<T> Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || slot_.has_value(); });
    if (!slot_) return std::nullopt;
    T v = std::move(*slot_);
    slot_.reset();
    taken_ = put_;
    cv_.notify_all();
    return v;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  std::uint64_t put_ = 0, taken_ = 0;
  bool closed_ = false;
};

// Speaks the service manager's protocol for the run command: running until a stop or shutdown
// request, which cancels the run.
class windowsServiceEventTranslator {
 public:
  explicit windowsServiceEventTranslator(std::function<void()> cancel) : cancel(std::move(cancel)) {}
  // Returns (service-specific exit code, exit code): always (false, 0).
  std::pair<bool, std::uint32_t> Execute(const std::vector<std::string>& args, HandOver<ChangeRequest>& r,
                                         HandOver<ServiceStatus>& changes);

 private:
  std::function<void()> cancel;
};

}  // namespace platform
