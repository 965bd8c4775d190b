#pragma once

// A second thread for work that needs none of the I/O thread's order (verifying a signature, say),
// so that a process with a second core can use it. Work is handed over by posting and its result
// comes back the same way; nothing is shared but what the work itself holds.

#include <atomic>
#include <cstddef>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/asio.hpp"

namespace common {

// An io_context run by a thread of its own. Work posted to it is never dropped: destroying it waits
// until everything posted so far has run (on the destroying thread when it was never started).
class SideThread {
 public:
  SideThread() : guard_(io_.get_executor()) {}
  ~SideThread();
  SideThread(const SideThread&) = delete;
  SideThread& operator=(const SideThread&) = delete;

  // Starts the thread; false when the system would not start one. On Linux it inherits the caller's
  // confinement: start it after that is in place.
  [[nodiscard]] bool Start();
  bool Running() const { return running_.load(std::memory_order_acquire); }
  // Work handed over by RunOn and not yet done.
  std::size_t Pending() const { return pending_.load(std::memory_order_relaxed); }
  asio::any_io_executor Executor() { return io_.get_executor(); }

 private:
  template <class F>
  friend asio::awaitable<std::invoke_result_t<F&>> RunOn(SideThread& side, F fn);

  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<std::size_t> pending_{0};
};

// Runs `fn()` on `side` and resumes the calling coroutine on its own executor with the result (an
// exception `fn` throws is rethrown there). The coroutine waits the work out, even when it is
// cancelled meanwhile: keep `fn` short. `fn` must own what it uses.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> RunOn(SideThread& side, F fn) {
  using R = std::invoke_result_t<F&>;
  auto initiation = [](auto handler, SideThread* side, F fn) {
    // The caller's executor counts the work as outstanding until the answer is back.
    auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    side->pending_.fetch_add(1, std::memory_order_relaxed);
    struct Uncount {  // unless handed over
      std::atomic<std::size_t>* pending;
      ~Uncount() {
        if (pending != nullptr) pending->fetch_sub(1, std::memory_order_relaxed);
      }
    } uncount{&side->pending_};
    asio::post(side->io_, [handler = std::move(handler), home = std::move(home), fn = std::move(fn),
                           &pending = side->pending_]() mutable {
      std::exception_ptr failure;
      std::optional<R> result;
      try {
        result.emplace(fn());
      } catch (...) {
        failure = std::current_exception();
      }
      pending.fetch_sub(1, std::memory_order_relaxed);
      asio::post(home, [handler = std::move(handler), failure, result = std::move(result)]() mutable {
        std::move(handler)(failure, std::move(result));
      });
    });
    uncount.pending = nullptr;
  };
  std::optional<R> done =
      co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, std::optional<R>)>(
          std::move(initiation), asio::use_awaitable, &side, std::move(fn));
  co_return std::move(*done);
}

}  // namespace common
