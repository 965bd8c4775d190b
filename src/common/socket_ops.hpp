#pragma once

// Helpers shared by the socket-backed byte streams (TCP, UDP).

#include <tuple>

#ifndef _WIN32
#include <poll.h>
#endif

#include <boost/asio/socket_base.hpp>

#include "common/asio.hpp"

namespace common {

// Runs one socket operation bound to `own`, so that a deadline can cancel it alone, while the calling
// coroutine's own cancellation still reaches it.
template <class Op>
asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> Cancellable(asio::cancellation_signal& own, Op op) {
  auto state = co_await asio::this_coro::cancellation_state;
  auto parent = state.slot();
  if (parent.is_connected()) parent.assign([&own](asio::cancellation_type t) { own.emit(t); });
  struct Clear {
    asio::cancellation_slot slot;
    ~Clear() {
      if (slot.is_connected()) slot.clear();
    }
  } clear{parent};
  co_return co_await op(asio::bind_cancellation_slot(own.slot(), asio::as_tuple(asio::use_awaitable)));
}

// Whether a read would not wait now: bytes, the end or an error are there. Readiness that was
// signalled while nobody waited is not signalled again, so a readiness wait looks first. A poll, not
// a peek: a peek at a reset socket takes the pending error away and the read then sees a clean end.
template <class Socket>
bool ReadableNow(Socket& socket) {
#ifdef _WIN32
  WSAPOLLFD p{};
  p.fd = socket.native_handle();
  p.events = POLLRDNORM;
  return ::WSAPoll(&p, 1, 0) != 0;  // ready, or failed: the read then reports why
#else
  pollfd p{};
  p.fd = socket.native_handle();
  p.events = POLLIN;
  return ::poll(&p, 1, 0) != 0;
#endif
}

}  // namespace common
