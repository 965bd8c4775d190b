#pragma once

// Helpers for tests that drive coroutines on an io_context. Test code only.

#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>

#include "common/asio.hpp"

// ASSERT_TRUE for coroutine bodies (gtest's returns with `return`).
#define CO_ASSERT_TRUE(cond)                     \
  if (!(cond)) {                                 \
    ADD_FAILURE() << "assertion failed: " #cond; \
    co_return;                                   \
  }

namespace common::testing {

// Whether this Windows program runs under wine. Wine's sockets cannot show one thing a Windows host
// does: a reset that arrives while no read waits on the socket reaches the next read as a clean end
// (the wine server takes the pending error from the host socket itself and keeps only a flag that
// polls show). An abort does send a reset. Tests that read a reset after it arrived are skipped
// there with this reason.
inline constexpr const char* kWineLosesLateResets =
    "under wine a reset that arrives while no read waits reaches the next read as a clean end";
inline bool RunningUnderWine() {
#ifdef _WIN32
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// Sets or removes an environment variable of this process (tests only).
inline void SetEnv(const char* name, const char* value) {
#ifdef _WIN32
  ::_putenv_s(name, value);
#else
  ::setenv(name, value, 1);
#endif
}
inline void UnsetEnv(const char* name) {
#ifdef _WIN32
  ::_putenv_s(name, "");  // an empty value removes it
#else
  ::unsetenv(name);
#endif
}

// Runs the io_context until `done()` or the time limit; returns whether `done()` became true.
template <class Pred>
bool RunUntil(asio::io_context& io, Pred done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = Clock::now() + limit;
  io.restart();
  while (!done()) {
    if (Clock::now() >= end) return false;
    io.run_one_for(std::chrono::milliseconds(10));
    if (io.stopped()) io.restart();
  }
  return true;
}

// Spawns the coroutine, runs the io_context until it completes and returns its value (rethrowing
// its exception). Fails the calling test by throwing when the limit passes.
template <class T>
T Await(asio::io_context& io, asio::awaitable<T> aw, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::optional<T> value;
  std::exception_ptr error;
  bool finished = false;
  asio::co_spawn(io, std::move(aw), [&](const std::exception_ptr& e, T v) {
    error = e;
    if (!e) value.emplace(std::move(v));
    finished = true;
  });
  if (!RunUntil(
          io, [&] { return finished; }, limit))
    throw std::runtime_error("coroutine did not finish in time");
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

inline void Await(asio::io_context& io, asio::awaitable<void> aw,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::exception_ptr error;
  bool finished = false;
  asio::co_spawn(io, std::move(aw), [&](const std::exception_ptr& e) {
    error = e;
    finished = true;
  });
  if (!RunUntil(
          io, [&] { return finished; }, limit))
    throw std::runtime_error("coroutine did not finish in time");
  if (error) std::rethrow_exception(error);
}

// Waits for `d` on the coroutine's executor.
inline asio::awaitable<void> Sleep(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace common::testing
