#pragma once

// Building blocks for tasks that talk through bounded queues and one-shot signals. Everything here
// except Signal belongs to one executor thread: no locks, no cross-thread use.

#include <atomic>
#include <cassert>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "common/asio.hpp"

namespace common {

// Whether the calling thread is running `ex` (an io_context executor or a strand over one); true for
// executors it cannot tell. For debug assertions of single-threaded code.
bool RunningInThisThread(const asio::any_io_executor& ex);

// Condition-variable-like wake-up. Waiting consumes nothing, so a cancelled Wait loses nothing;
// waiters re-check their condition after every wake-up.
class Notifier {
 public:
  explicit Notifier(const asio::any_io_executor& ex) : timer_(ex, Clock::time_point::max()) {}
  void NotifyAll() { timer_.cancel(); }
  asio::awaitable<void> Wait() { co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable)); }

 private:
  asio::steady_timer timer_;
};

// One-shot event: set once from any thread, releases every waiter, before or after. Waiters wait on
// the executor given at construction. Small: an idle connection holds several.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : s_(std::make_shared<State>(ex)) {}
  ~Signal() {
    s_->gone = true;
    Wake(s_);
  }
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Returns true for the call that actually set it.
  bool Set() {
    if (s_->set.exchange(true)) return false;
    Wake(s_);
    return true;
  }
  bool IsSet() const { return s_->set.load(); }
  // Calls `f` once, on the executor's thread and never from within Set, after the signal is set
  // (soon, when it is set already). One hook per signal. Call on the executor's thread.
  void OnSet(std::function<void()> f) {
    assert(!s_->on_set);
    s_->on_set = std::move(f);
    if (s_->set.load()) asio::post(s_->ex, [s = s_] { RunOnSet(*s); });
  }
  // Completes once set (or when the wait is cancelled, or the signal destroyed).
  asio::awaitable<void> Wait() {
    const std::shared_ptr<State> s = s_;
    while (!s->set.load() && !s->gone.load()) {
      co_await s->timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    }
  }

 private:
  struct State {
    explicit State(const asio::any_io_executor& ex) : ex(ex), timer(ex, Clock::time_point::max()) {}
    asio::any_io_executor ex;
    std::atomic<bool> set{false};
    std::atomic<bool> gone{false};
    asio::steady_timer timer;      // waited on by the waiters; cancelled to wake them
    std::function<void()> on_set;  // belongs to the executor's thread
  };
  static void RunOnSet(State& s) {
    if (auto f = std::exchange(s.on_set, nullptr)) f();
  }
  // The timer belongs to the executor's thread: from any other thread the wake-up is posted there.
  static void Wake(const std::shared_ptr<State>& s) {
    asio::dispatch(s->ex, [s] {
      s->timer.cancel();
      if (s->set.load() && s->on_set) asio::post(s->ex, [s] { RunOnSet(*s); });
    });
  }

  std::shared_ptr<State> s_;
};

// Bounded first-in first-out queue. TryOffer puts without waiting and drops the value when full;
// a queue of capacity 0 accepts an offer only while a taker waits in WaitReady/Take.
template <class T>
class Queue {
 public:
  Queue(const asio::any_io_executor& ex, std::size_t capacity) : cap_(capacity), readable_(ex), writable_(ex) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  std::size_t Capacity() const { return cap_; }
  std::size_t Size() const { return q_.size() - head_; }
  bool Empty() const { return Size() == 0; }

  bool TryOffer(T v) {
    if (Size() >= Limit()) return false;
    Push(std::move(v));
    return true;
  }

  std::optional<T> TryTake() {
    if (Empty()) return std::nullopt;
    T v = std::move(q_[head_++]);
    if (head_ == q_.size()) {
      q_.clear();
      head_ = 0;
    }
    writable_.NotifyAll();
    return v;
  }

  // Waits until a value can be taken; takes nothing.
  asio::awaitable<void> WaitReady() {
    ++waiting_takers_;
    if (cap_ == 0) writable_.NotifyAll();
    struct Leave {
      std::size_t& n;
      ~Leave() { --n; }
    } leave{waiting_takers_};
    while (Empty()) co_await readable_.Wait();
  }

  asio::awaitable<T> Take() {
    for (;;) {
      co_await WaitReady();
      if (auto v = TryTake()) co_return std::move(*v);
    }
  }

  // Calls `f` right after every put, within the call that puts (an owner that takes values without
  // waiting for them); empty to stop. `f` must not put into this queue.
  void OnPut(std::function<void()> f) {
    on_put_ = std::move(f);
    ++on_put_changes_;
  }

  // Waits for room, then puts.
  asio::awaitable<void> Put(T v) {
    while (Size() >= Limit()) co_await writable_.Wait();
    Push(std::move(v));
  }

 private:
  void Push(T v) {
    // Taken values in front are dropped once they are half of the storage.
    if (head_ > 16 && head_ * 2 >= q_.size()) {
      q_.erase(q_.begin(), q_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    q_.push_back(std::move(v));
    readable_.NotifyAll();
    if (on_put_) {
      // Held here while it runs, so that it may replace or clear itself.
      auto f = std::move(on_put_);
      on_put_ = nullptr;
      const auto changes = on_put_changes_;
      f();
      if (on_put_changes_ == changes) on_put_ = std::move(f);
    }
  }

  // A queue of capacity 0 hands one value to each taker waiting at this moment; any other queue
  // holds at most its capacity.
  std::size_t Limit() const { return cap_ > 0 ? cap_ : waiting_takers_; }

  std::size_t cap_;
  std::size_t waiting_takers_ = 0;
  // Values from head_ on; emptied (keeping its storage) whenever drained. A queue that never holds a
  // value allocates nothing.
  std::vector<T> q_;
  std::size_t head_ = 0;
  Notifier readable_, writable_;
  std::function<void()> on_put_;
  std::uint64_t on_put_changes_ = 0;
};

// Hand-over of one value at a time: Put returns only once a taker has the value. A Put that is
// cancelled before the hand-over withdraws its value.
template <class T>
class Rendezvous {
 public:
  explicit Rendezvous(const asio::any_io_executor& ex) : readable_(ex), changed_(ex) {}
  Rendezvous(const Rendezvous&) = delete;
  Rendezvous& operator=(const Rendezvous&) = delete;

  asio::awaitable<void> Put(T v) {
    while (slot_) co_await changed_.Wait();
    slot_ = std::move(v);
    const std::uint64_t mine = ++put_seq_;
    readable_.NotifyAll();
    struct Withdraw {
      Rendezvous& r;
      std::uint64_t mine;
      ~Withdraw() {
        if (r.slot_ && r.put_seq_ == mine && r.taken_seq_ < mine) {
          r.slot_.reset();
          r.changed_.NotifyAll();
        }
      }
    } withdraw{*this, mine};
    while (taken_seq_ < mine) co_await changed_.Wait();
  }

  std::optional<T> TryTake() {
    if (!slot_) return std::nullopt;
    T v = std::move(*slot_);
    slot_.reset();
    taken_seq_ = put_seq_;
    changed_.NotifyAll();
    return v;
  }

  bool Ready() const { return slot_.has_value(); }

  asio::awaitable<void> WaitReady() {
    while (!slot_) co_await readable_.Wait();
  }

  asio::awaitable<T> Take() {
    for (;;) {
      co_await WaitReady();
      if (auto v = TryTake()) co_return std::move(*v);
    }
  }

 private:
  std::optional<T> slot_;
  std::uint64_t put_seq_ = 0;
  std::uint64_t taken_seq_ = 0;
  Notifier readable_, changed_;
};

}  // namespace common
