#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "common/async.hpp"

namespace common {

// Waits for an operation that ignores cancellation (a name lookup on Boost 1.81's resolver, for one):
// `start` gets a callback to call once, on the caller's executor, with the result. A cancelled wait
// returns nullopt at once; the operation goes on in the background and its result is dropped.
template <class T>
asio::awaitable<std::optional<T>> AwaitDetached(std::function<void(std::function<void(T)>)> start) {
  struct State {
    explicit State(const asio::any_io_executor& ex) : done(ex) {}
    std::optional<T> result;
    Notifier done;
  };
  auto st = std::make_shared<State>(co_await asio::this_coro::executor);
  start([st](T v) {
    st->result.emplace(std::move(v));
    st->done.NotifyAll();
  });
  while (!st->result) {
    co_await st->done.Wait();
    if (st->result) break;
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
  }
  co_return std::move(st->result);
}

}  // namespace common
