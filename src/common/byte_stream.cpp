/*
 * Implements one direction's deadline timer and the loops that join partial transfers into one
 * result. Both loops add up the bytes moved, so a failure still reports how far the transfer came.
 */
#include "common/byte_stream.hpp"

namespace common {

Error DeadlineError() {
  return Error::New(kDeadlineExceeded, "i/o timeout");
}

// Shared with the timer's handler, which holds it weakly and so can run after the Deadline is
// gone.
struct Deadline::State {
  explicit State(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  Clock::time_point when{};
  std::uint64_t generation = 0;
  std::function<void()> on_expire;
};

Deadline::Deadline(const asio::any_io_executor& ex, std::function<void()> on_expire)
    : state_(std::make_shared<State>(ex)) {
  state_->on_expire = std::move(on_expire);
}

Deadline::~Deadline() {
  state_->timer.cancel();
  state_->on_expire = nullptr;
}

void Deadline::Set(Clock::time_point t) {
  auto& s = *state_;
  s.when = t;
  // Cancelling cannot recall a handler already queued with success; the new number makes such a
  // handler return without calling on_expire.
  const auto gen = ++s.generation;
  s.timer.cancel();
  if (t == Clock::time_point{}) return;
  s.timer.expires_at(t);
  s.timer.async_wait([weak = std::weak_ptr<State>(state_), gen](boost::system::error_code ec) {
    auto st = weak.lock();
    if (ec || !st || st->generation != gen || !st->on_expire) return;
    st->on_expire();
  });
}

bool Deadline::Expired() const {
  const auto& s = *state_;
  return s.when != Clock::time_point{} && Clock::now() >= s.when;
}

Clock::time_point Deadline::Get() const {
  return state_->when;
}

asio::awaitable<IoResult> ByteStream::WriteV(std::span<const asio::const_buffer> bufs) {
  std::size_t total = 0;
  for (const auto& b : bufs) {
    if (b.size() == 0) continue;
    auto r = co_await Write(b);
    total += r.n;
    if (r.err) co_return IoResult{total, r.err};
  }
  co_return IoResult{total, {}};
}

asio::awaitable<IoResult> ReadFull(ByteStream& s, asio::mutable_buffer buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto r = co_await s.Read(buf + got);
    got += r.n;
    if (r.err) {
      // With a 5-byte buffer, an end after 3 bytes is kUnexpectedEOF, while an end before the
      // first byte stays kEOF. An error that arrives with the fifth byte is dropped, because the
      // buffer is full.
      if (r.err.Is(kEOF) && got > 0 && got < buf.size()) co_return IoResult{got, Error::Of(kUnexpectedEOF)};
      if (got == buf.size()) break;
      co_return IoResult{got, r.err};
    }
  }
  co_return IoResult{got, {}};
}

}  // namespace common
