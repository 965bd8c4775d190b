#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/async.hpp"
#include "common/error.hpp"

namespace common {

// A cancellation scope in Go's style: cancelled once, from any thread, waitable from coroutines,
// with children that end with their parent and may carry a deadline of their own.
class Context : public std::enable_shared_from_this<Context> {
 public:
  static std::shared_ptr<Context> Background(const asio::any_io_executor& ex);
  ~Context();

  std::shared_ptr<Context> WithCancel();
  // A child that cancels itself with a deadline error at `when` (or earlier, with its parent).
  std::shared_ptr<Context> WithDeadline(Clock::time_point when);
  std::shared_ptr<Context> WithTimeout(Clock::duration timeout) { return WithDeadline(Clock::now() + timeout); }

  // Cancels with "context canceled"; later calls do nothing. Safe from any thread.
  void Cancel() { CancelWith(Error::Of(kCanceled)); }
  bool IsDone() const { return done_.IsSet(); }
  // Empty until done; then "context canceled" or "context deadline exceeded".
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const {
    std::lock_guard lock(mu_);
    return deadline_;
  }
  // Completes once the context is done.
  asio::awaitable<void> Wait() { co_await done_.Wait(); }
  asio::any_io_executor Executor() const { return ex_; }
  // Children that may still be cancelled through this context (finished ones are dropped as new
  // ones come, so a long-lived parent does not grow).
  std::size_t NumChildren() const {
    std::lock_guard lock(mu_);
    return children_.size();
  }

 private:
  explicit Context(const asio::any_io_executor& ex);
  void CancelWith(const Error& err);
  void Adopt(const std::shared_ptr<Context>& child);

  asio::any_io_executor ex_;
  mutable std::mutex mu_;
  Signal done_;
  Error err_;
  std::optional<Clock::time_point> deadline_;
  std::vector<std::weak_ptr<Context>> children_;
  std::size_t prune_at_ = 16;  // children_'s size at which finished children are dropped
  std::unique_ptr<asio::steady_timer> timer_;
};

using ContextPtr = std::shared_ptr<Context>;

// The deadline error of an expired Context.
Error ContextDeadlineExceeded();

}  // namespace common
