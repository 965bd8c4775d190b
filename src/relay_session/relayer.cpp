#include "relay_session/relayer.hpp"

#include "relay_session/buffer_pool.hpp"

namespace relay_session {

namespace asio = boost::asio;
using common::Clock;

std::shared_ptr<Relayer> Relayer::NewRelayer(const asio::any_io_executor& ex, common::ByteStreamPtr left,
                                             common::ByteStreamPtr right) {
  return std::shared_ptr<Relayer>(new Relayer(ex, std::move(left), std::move(right)));
}

Relayer::Relayer(const asio::any_io_executor& ex, common::ByteStreamPtr left, common::ByteStreamPtr right)
    : ex_(ex), left_(std::move(left)), right_(std::move(right)), doneLeftChan_(ex), doneRightChan_(ex), closed_(ex) {}

void Relayer::startCopyLeftToRight() {
  start(true);
}

void Relayer::startCopyRightToLeft() {
  start(false);
}

void Relayer::start(bool left_to_right) {
  asio::co_spawn(ex_, copyTask(shared_from_this(), left_to_right), asio::detached);
}

asio::awaitable<Relayer::CopyResult> Relayer::copyData(common::ByteStream& src, common::ByteStream& dst,
                                                       std::atomic<std::uint64_t>* counter) {
  CopyResult res;
  auto& pool = BufferPool::ForThisThread();
  for (;;) {
    // Bytes the source can lend go to the destination from where they are. Otherwise a buffer is
    // borrowed for a read that does not wait and given back after the write; when nothing is there
    // it goes back before the readiness wait, so an idle direction holds none.
    auto lent = src.Lend();
    std::optional<BufferPool::Lease> buf;
    common::IoResult r;
    if (lent[0].size() == 0) {
      buf.emplace(pool);
      if (auto now = src.TryRead(asio::buffer(buf->data(), buf->size()))) {
        r = std::move(*now);
      } else {
        buf.reset();
        co_await src.WaitReadable();
        lent = src.Lend();
        if (lent[0].size() == 0) {
          buf.emplace(pool);
          r = co_await src.Read(asio::buffer(buf->data(), buf->size()));
        }
      }
    }
    // What goes to the destination: the lent bytes, or what the read brought.
    std::array<asio::const_buffer, 2> out = lent;
    if (lent[0].size() == 0 && r.n > 0) out[0] = asio::buffer(buf->data(), r.n);
    if (out[0].size() > 0) {
      // A lend ends also when the write does not (an exception), so the source is left usable.
      struct EndLend {
        common::ByteStream* src;
        ~EndLend() {
          if (src) src->Consume(0);
        }
      } end_lend{lent[0].size() > 0 ? &src : nullptr};
      auto w = co_await dst.WriteV(out);
      if (lent[0].size() > 0) src.Consume(w.n);
      end_lend.src = nullptr;
      res.n += static_cast<std::int64_t>(w.n);
      if (counter) counter->fetch_add(w.n, std::memory_order_relaxed);
      if (w.err) {
        res.how = w.err.Is(common::kDeadlineExceeded) ? Ending::kOutside : Ending::kDestinationFailed;
        co_return res;
      }
    }
    if (r.err) {
      // Our own deadline is a decision to stop, not a failure of the source.
      res.how = r.err.Is(common::kEOF)                ? Ending::kSourceEnded
                : r.err.Is(common::kDeadlineExceeded) ? Ending::kOutside
                                                      : Ending::kSourceFailed;
      co_return res;
    }
  }
}

asio::awaitable<void> Relayer::copyTask(std::shared_ptr<Relayer> self, bool left_to_right) {
  Relayer& r = *self;
  common::ByteStream& src = left_to_right ? *r.left_ : *r.right_;
  common::ByteStream& dst = left_to_right ? *r.right_ : *r.left_;
  CopyResult res{0, Ending::kSourceFailed};
  try {
    res = co_await copyData(src, dst, left_to_right ? r.leftToRightCounter_ : r.rightToLeftCounter_);
  } catch (const std::exception&) {
    // Counted as a failure of the source; the count so far is lost with the frame.
    res = CopyResult{0, Ending::kSourceFailed};
  }
  (left_to_right ? r.leftToRightCopied_ : r.rightToLeftCopied_).store(res.n);
  (left_to_right ? r.doneLeftChan_ : r.doneRightChan_).Set();
  r.beginClose(res.how, left_to_right);
  // The closing steps ran synchronously above (here or earlier): once both copies are over, all is.
  if (r.doneLeftChan_.IsSet() && r.doneRightChan_.IsSet()) {
    r.closed_.Set();
    if (auto f = std::exchange(r.onClosed_, nullptr)) f(r.leftToRightCopied_.load(), r.rightToLeftCopied_.load());
  }
}

void Relayer::EndAt(Clock::time_point t) {
  if (cancelOnce_) return;
  left_->SetDeadline(t);
  right_->SetDeadline(t);
}

asio::awaitable<void> Relayer::Close() {
  auto self = shared_from_this();
  beginClose(Ending::kOutside, true);
  co_await closed_.Wait();
}

void Relayer::beginClose(Ending how, bool left_to_right) {
  if (cancelOnce_) return;
  cancelOnce_ = true;
  // A failed source: the destination is aborted; a failed destination: the source is. Ended from
  // outside, no direction has seen its end (that would have ended the relay first): both are cut.
  bool abort_left = false, abort_right = false;
  if (how == Ending::kSourceFailed) (left_to_right ? abort_right : abort_left) = true;
  if (how == Ending::kDestinationFailed) (left_to_right ? abort_left : abort_right) = true;
  if (how == Ending::kOutside) abort_left = abort_right = true;
  // A stream that has failed while no copy was waiting on it (its session dropped, say) still
  // counts: the other side must not see a clean end.
  if (left_->Failure()) abort_right = true;
  if (right_->Failure()) abort_left = true;
  aborted_ = abort_left || abort_right;
  abort_left ? left_->Abort() : left_->Close();
  abort_right ? right_->Abort() : right_->Close();
  // Closing a stream ends our direction only (a FIN); a deadline in the past ends whatever still
  // waits on either side, also a read the peer would never end.
  const auto past = Clock::time_point(Clock::duration(1));
  left_->SetDeadline(past);
  right_->SetDeadline(past);
}

asio::awaitable<std::pair<std::int64_t, std::int64_t>> Relayer::Wait() {
  auto self = shared_from_this();
  co_await doneLeftChan_.Wait();
  co_await doneRightChan_.Wait();
  co_return std::pair<std::int64_t, std::int64_t>(leftToRightCopied_.load(), rightToLeftCopied_.load());
}

}  // namespace relay_session
