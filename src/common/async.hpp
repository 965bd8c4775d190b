#pragma once

// Building blocks for tasks that talk through bounded queues and one-shot signals. Everything here
// except Signal belongs to one executor thread: no locks, no cross-thread use.

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>

#include <boost/asio/experimental/concurrent_channel.hpp>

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

// One-shot event: set once from any thread, releases every waiter, before or after.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : ch_(ex, 0) {}
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Returns true for the call that actually set it.
  bool Set() {
    if (set_.exchange(true)) return false;
    ch_.close();
    return true;
  }
  bool IsSet() const { return set_.load(); }
  asio::awaitable<void> Wait() {
    if (IsSet()) co_return;
    // A closed capacity-0 channel wakes every receiver with channel_closed.
    co_await ch_.async_receive(asio::as_tuple(asio::use_awaitable));
  }

 private:
  std::atomic<bool> set_{false};
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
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
  std::size_t Size() const { return q_.size(); }
  bool Empty() const { return q_.empty(); }

  bool TryOffer(T v) {
    if (q_.size() >= Limit()) return false;
    q_.push_back(std::move(v));
    readable_.NotifyAll();
    return true;
  }

  std::optional<T> TryTake() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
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
    while (q_.empty()) co_await readable_.Wait();
  }

  asio::awaitable<T> Take() {
    for (;;) {
      co_await WaitReady();
      if (auto v = TryTake()) co_return std::move(*v);
    }
  }

  // Waits for room, then puts.
  asio::awaitable<void> Put(T v) {
    while (q_.size() >= Limit()) co_await writable_.Wait();
    q_.push_back(std::move(v));
    readable_.NotifyAll();
  }

 private:
  // A queue of capacity 0 hands one value to each taker waiting at this moment; any other queue
  // holds at most its capacity.
  std::size_t Limit() const { return cap_ > 0 ? cap_ : waiting_takers_; }

  std::size_t cap_;
  std::size_t waiting_takers_ = 0;
  std::deque<T> q_;
  Notifier readable_, writable_;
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
