/*
 * Carries many streams over one byte connection. Start spawns a receive loop, a send loop and, if
 * enabled, a keep-alive loop; they share the session's state without locks, so the methods have to
 * run on its executor. RecvLoop decodes frames and updates streams, windows and pings. What must
 * go out is queued and wakes SendLoop, the one place that writes to the connection. Protocol
 * violations found in stream frames go through GoAwayAndClose, which sends a last frame first, and
 * other failures through ExitErr; both lead to Close, which wakes every waiter.
 */
#include "yamux/session.hpp"

#include <cassert>
#include <cstring>
#include <limits>
#include <thread>

#include <fmt/format.h>

namespace yamux {

using common::Clock;
using common::Error;
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// At this many unsent answers, HandlePing drops further ping requests.
constexpr std::size_t kMaxPendingPingAnswers = 32;
// Frames without data that may wait to be sent (window updates, flags, resets, pings): 96 KiB.
constexpr std::size_t kMaxQueuedControl = 8192;
// One batch, written to the connection as one write: at most this much data, and this many frames.
constexpr std::size_t kMaxBatchData = 256 * 1024;
constexpr std::size_t kMaxBatchFrames = 256;

Error Err(const common::ErrorKind& kind) {
  return Error::Of(kind);
}

// A ping of ours that waits for its answer.
struct PingWait {
  // The timer is both the time-out and the wake-up: cancelling it ends the wait early.
  explicit PingWait(const asio::any_io_executor& ex) : wake(ex) {}
  asio::steady_timer wake;
  bool answered = false;
};

}  // namespace

// Starts no tasks, because shared_from_this() needs a shared_ptr that already owns the session;
// Create calls Start afterwards. A client's stream ids run 1, 3, 5 and a server's 2, 4, 6.
Session::Session(const asio::any_io_executor& ex, common::ByteStreamPtr conn, Config config, bool client)
    : ex_(ex),
      conn_(std::move(conn)),
      config_(std::move(config)),
      client_(client),
      next_stream_id_(client ? 1 : 2),
      inflight_changed_(ex),
      accept_ready_(ex),
      send_wake_(ex),
      write_timer_(std::make_unique<asio::steady_timer>(ex)),
      shutdown_signal_(ex),
      done_(ex) {
  // Buffers point into batch_headers_, which must never reallocate while a batch is built.
  batch_headers_.reserve(kMaxBatchFrames);
  // A frame takes up to two buffers: its header and, for data, its payload.
  batch_bufs_.reserve(2 * kMaxBatchFrames);
  batch_data_.reserve(kMaxBatchFrames);
}

Session::~Session() = default;

// The settings are checked before the session exists, so a bad configuration leaves no task
// running.
common::Result<std::shared_ptr<Session>> Session::Create(const asio::any_io_executor& ex, common::ByteStreamPtr conn,
                                                         Config config, bool client) {
  if (auto e = VerifyConfig(config)) return common::Fail(e);
  auto s = std::make_shared<Session>(ex, std::move(conn), std::move(config), client);
  s->Start();
  return s;
}

common::Result<std::shared_ptr<Session>> Session::Server(const asio::any_io_executor& ex, common::ByteStreamPtr conn,
                                                         Config config) {
  return Create(ex, std::move(conn), std::move(config), false);
}

common::Result<std::shared_ptr<Session>> Session::Client(const asio::any_io_executor& ex, common::ByteStreamPtr conn,
                                                         Config config) {
  return Create(ex, std::move(conn), std::move(config), true);
}

// The tasks hold shared pointers to the session, so it lives until its loops have ended, even if
// the caller drops its own pointer.
void Session::Start() {
  auto self = shared_from_this();
  // Every task ends here, however it ends, so that Wait() always completes.
  auto on_end = [self](const std::exception_ptr& e) {
    // An exception that escapes one loop closes the session, so that the other loops end too and
    // the count can reach zero.
    if (e) {
      std::string what;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        what = ex.what();
      } catch (...) {
        what = "unknown exception";
      }
      self->Log(fmt::format("[ERR] yamux: session task failed: {}", what));
      self->ExitErr(Error::New(fmt::format("yamux session task failed: {}", what)));
    }
    self->LoopEnded();
  };
  // Set before the first spawn, so that a loop that ends early cannot bring the count to zero
  // while another has yet to start.
  loops_running_ = config_.enable_keepalive ? 3 : 2;
  asio::co_spawn(
      ex_, [self]() -> asio::awaitable<void> { co_await self->RecvLoop(); }, on_end);
  asio::co_spawn(
      ex_, [self]() -> asio::awaitable<void> { co_await self->SendLoop(); }, on_end);
  if (config_.enable_keepalive) {
    asio::co_spawn(
        ex_, [self]() -> asio::awaitable<void> { co_await self->KeepAlive(); }, on_end);
  }
}

void Session::LoopEnded() {
  if (--loops_running_ == 0) done_.Set();
}

bool Session::OnExecutor() const {
  // The thread that runs the executor, or the thread that made the session while nobody runs it
  // (set-up and tear-down before and after io_context::run).
  return common::RunningInThisThread(ex_) || std::this_thread::get_id() == owner_thread_;
}

void Session::Log(std::string_view line) const {
  if (config_.log) config_.log(line);
}

// ---- receiving ----

asio::awaitable<Error> Session::ReadFull(asio::mutable_buffer out) {
  auto* dst = static_cast<std::uint8_t*>(out.data());
  std::size_t need = out.size();
  while (need > 0) {
    // Bytes left in read_buf_ come before anything still in the connection, so they are used up
    // first.
    if (read_pos_ < read_end_) {
      const std::size_t n = std::min(need, read_end_ - read_pos_);
      std::memcpy(dst, read_buf_.data() + read_pos_, n);
      read_pos_ += n;
      dst += n;
      need -= n;
      continue;
    }
    // read_buf_ is empty at this point, so going around it keeps the bytes in order.
    if (need >= read_buf_.size()) {  // large bodies go straight to their destination
      auto r = co_await conn_->Read(asio::buffer(dst, need));
      dst += r.n;
      need -= r.n;
      // An error counts only while bytes are missing; if this read completed the request, the
      // caller gets its data.
      if (r.err && need > 0) co_return r.err;
      continue;
    }
    // Asks for more than is needed, so that several small headers can be served from one read.
    auto r = co_await conn_->Read(asio::buffer(read_buf_));
    read_pos_ = 0;
    read_end_ = r.n;
    if (r.err && r.n == 0) co_return r.err;
  }
  co_return Error();
}

// An unwanted payload still has to be read, or the next header would be taken from the middle of
// it.
asio::awaitable<Error> Session::Discard(std::size_t n) {
  std::uint8_t sink[1024];
  while (n > 0) {
    const std::size_t chunk = std::min(n, sizeof sink);
    if (auto e = co_await ReadFull(asio::buffer(sink, chunk))) co_return e;
    n -= chunk;
  }
  co_return Error();
}

// Each turn reads a 12-byte header and lets the handler take the body, so the next turn starts at
// a header again. One frame is finished before the next is read, which keeps a stream's bytes in
// order.
asio::awaitable<void> Session::RecvLoop() {
  std::uint8_t header[kHeaderSize];
  for (;;) {
    if (auto err = co_await ReadFull(asio::buffer(header))) {
      const std::string& m = err.Message();
      // The usual ends of a connection are not logged, but ExitErr still records them as the
      // cause.
      if (!shutdown_ && !err.Is(common::kEOF) && m.find("closed") == std::string::npos &&
          m.find("reset by peer") == std::string::npos) {
        Log(fmt::format("[ERR] yamux: Failed to read header: {}", m));
      }
      ExitErr(err);
      break;
    }
    const Header h = DecodeHeader(header);
    if (h.version != kProtoVersion) {
      Log(fmt::format("[ERR] yamux: Invalid protocol version: {}", h.version));
      ExitErr(Err(kInvalidVersion));
      break;
    }
    Error err;
    switch (h.type) {
      case static_cast<std::uint8_t>(FrameType::kData):
      case static_cast<std::uint8_t>(FrameType::kWindowUpdate):
        err = co_await HandleStreamMessage(h);
        break;
      case static_cast<std::uint8_t>(FrameType::kPing):
        HandlePing(h);
        break;
      case static_cast<std::uint8_t>(FrameType::kGoAway):
        err = HandleGoAway(h);
        break;
      default:
        err = Err(kInvalidMsgType);
    }
    if (err) {
      // If the handler used GoAwayAndClose, closing_ is set and SendLoop still has the final frame
      // to write; ExitErr would close the connection under it.
      if (!closing_) ExitErr(err);
      break;
    }
    // The session may have been closed from elsewhere while the handler waited for a body.
    if (shutdown_ || closing_) break;
  }
}

asio::awaitable<Error> Session::HandleStreamMessage(const Header& h) {
  // The stream must exist before the lookup below, as the frame that opens it may also carry
  // credit or data. A refused stream is no error: the lookup misses and the payload is skipped.
  if (h.flags & kFlagSYN) {
    if (auto e = IncomingStream(h.stream_id)) co_return e;
  }
  auto it = streams_.find(h.stream_id);
  if (it == streams_.end()) {
    // Late frames for streams that are gone are normal; their payload is skipped.
    if (h.type == static_cast<std::uint8_t>(FrameType::kData) && h.length > 0) co_return co_await Discard(h.length);
    co_return Error();
  }
  // This copy keeps the stream alive across the waits below, during which it may be removed from
  // streams_.
  StreamPtr s = it->second;
  if (h.type == static_cast<std::uint8_t>(FrameType::kWindowUpdate)) {
    if (auto e = s->IncreaseSendWindow(h.flags, h.length)) {
      GoAwayAndClose(kGoAwayProtoErr, e);
      co_return e;
    }
    co_return Error();
  }
  if (auto e = s->ProcessFlags(h.flags)) {
    Log(fmt::format("[ERR] yamux: Failed to read stream data: {}", e.Message()));
    GoAwayAndClose(kGoAwayProtoErr, e);
    co_return e;
  }
  if (h.length == 0) co_return Error();
  // Checked before Prepare, so what the peer sends cannot grow the buffer beyond its credit. A
  // frame of exactly the remaining window passes and leaves 0.
  if (h.length > s->recv_window_) {
    Log(fmt::format("[ERR] yamux: receive window exceeded (stream: {}, remain: {}, recv: {})", h.stream_id,
                    s->recv_window_, h.length));
    GoAwayAndClose(kGoAwayProtoErr, Err(kRecvWindowExceeded));
    co_return Err(kRecvWindowExceeded);
  }
  // The body is read straight into the ring buffer, in two parts where it wraps. Commit comes only
  // after both, so a reader that runs during the waits does not see bytes that have yet to arrive.
  auto parts = s->recv_buf_.Prepare(h.length);
  for (const auto& part : parts) {
    if (part.size() == 0) continue;
    if (auto e = co_await ReadFull(part)) co_return e;
  }
  s->recv_buf_.Commit(h.length);
  // Credit is used up on arrival: a window of 262144 less a frame of 65536 leaves 196608.
  s->recv_window_ -= h.length;
  s->recv_notify_.NotifyAll();
  co_return Error();
}

// Returns an error only for what ends the session. A stream refused because of our go-away or a
// full backlog is answered with a reset, and the session goes on.
Error Session::IncomingStream(std::uint32_t id) {
  // The peer's ids have the other parity than ours; one of ours would collide with a later open.
  const bool ours = (id % 2 == 1) == client_;
  // On a client, id 3 is refused and id 4 passes; on a server it is the other way round. Id 0
  // belongs to frames about the session itself, such as pings.
  if (id == 0 || ours) {
    Log(fmt::format("[ERR] yamux: peer opened stream {}, an id it may not use", id));
    auto err = Error::New(kProtocolError, fmt::format("peer opened stream {}, an id it may not use", id));
    GoAwayAndClose(kGoAwayProtoErr, err);
    return err;
  }
  if (local_go_away_) {
    SendControl(EncodeHeader(FrameType::kWindowUpdate, kFlagRST, id, 0));
    return {};
  }
  if (streams_.contains(id)) {
    Log("[ERR] yamux: duplicate stream declared");
    GoAwayAndClose(kGoAwayProtoErr, Err(kDuplicateStream));
    return Err(kDuplicateStream);
  }
  // With a backlog of 256, the stream that arrives while 256 are waiting is the first to be reset.
  if (accept_queue_.size() >= static_cast<std::size_t>(config_.accept_backlog)) {
    Log("[WARN] yamux: backlog exceeded, forcing connection reset");
    SendControl(EncodeHeader(FrameType::kWindowUpdate, kFlagRST, id, 0));
    return {};
  }
  auto s = std::make_shared<Stream>(shared_from_this(), id, Stream::State::kSynReceived);
  // The map takes a copy before the queue takes the pointer itself; in the other order the map
  // would get an empty one.
  streams_.emplace(id, s);
  accept_queue_.push_back(std::move(s));
  accept_ready_.NotifyAll();
  return {};
}

// The code travels in the length field. A normal go-away only stops OpenStream, and existing
// streams go on; every other code returns an error, on which RecvLoop closes the session.
Error Session::HandleGoAway(const Header& h) {
  switch (h.length) {
    case kGoAwayNormal:
      remote_go_away_ = true;
      return {};
    case kGoAwayProtoErr:
      Log("[ERR] yamux: received protocol error go away");
      return Error::New(kProtocolError, "yamux protocol error");
    case kGoAwayInternalErr:
      Log("[ERR] yamux: received internal error go away");
      return Error::New(kProtocolError, "remote yamux internal error");
    default:
      Log("[ERR] yamux: received unexpected go away");
      return Error::New(kProtocolError, "unexpected go away received");
  }
}

// The ping's id travels in the length field, and the answer echoes it.
void Session::HandlePing(const Header& h) {
  if (h.flags & kFlagSYN) {
    // Answered ahead of queued data; a flood of pings cannot grow the queue without bound.
    if (!shutdown_ && ping_answers_.size() < kMaxPendingPingAnswers) {
      ping_answers_.push_back(EncodeHeader(FrameType::kPing, kFlagACK, 0, h.length));
      send_wake_.NotifyAll();
    }
    return;
  }
  // An answer that comes after Ping has given up finds no entry and is ignored.
  auto it = pings_.find(h.length);
  if (it != pings_.end()) {
    // Points to a local of a suspended Ping; it is valid while the entry exists, because Ping
    // erases the entry before that local goes away.
    auto* wait = static_cast<PingWait*>(it->second);
    // Set before the cancel, since Ping looks at the flag when it wakes.
    wait->answered = true;
    wait->wake.cancel();
    pings_.erase(it);
  }
}

// ---- sending ----

void Session::SendControl(const HeaderBytes& header) {
  assert(OnExecutor());
  if (shutdown_) return;
  // At the limit the session closes right here, so a caller may find shutdown_ set when this
  // returns.
  if (control_.size() >= kMaxQueuedControl) {
    // Only a connection that takes nothing for a long time while the peer keeps sending gets here.
    Log(fmt::format("[ERR] yamux: {} control frames wait to be sent, closing the session", control_.size()));
    ExitErr(Error::New(kProtocolError, "too many control frames waiting to be sent"));
    return;
  }
  control_.push_back(header);
  send_wake_.NotifyAll();
}

// send_queued_ keeps a stream in send_ready_ at most once, however often its writer calls this.
void Session::ScheduleSend(const StreamPtr& s) {
  assert(OnExecutor());
  if (shutdown_ || s->send_queued_) return;
  s->send_queued_ = true;
  send_ready_.push_back(s);
  send_wake_.NotifyAll();
}

// Fills a batch in order of priority: ping answers, control frames, then stream data. False means
// there is nothing to send. The batch before must be fully written, because its header storage is
// reused.
bool Session::BuildBatch() {
  batch_headers_.clear();
  batch_bufs_.clear();
  auto add_header = [this](const HeaderBytes& h) {
    batch_headers_.push_back(h);
    batch_bufs_.push_back(asio::buffer(batch_headers_.back()));
  };
  if (closing_) {  // only the final go-away
    add_header(closing_frame_);
    return true;
  }
  while (!ping_answers_.empty() && batch_headers_.size() < kMaxBatchFrames) {
    add_header(ping_answers_.front());
    ping_answers_.pop_front();
  }
  while (!control_.empty() && batch_headers_.size() < kMaxBatchFrames) {
    add_header(control_.front());
    control_.pop_front();
  }
  std::size_t budget = kMaxBatchData;
  while (!send_ready_.empty() && budget > 0 && batch_headers_.size() < kMaxBatchFrames) {
    StreamPtr s = std::move(send_ready_.front());
    send_ready_.pop_front();
    // The stream may have changed since it was queued. It leaves the queue, and has to be
    // scheduled again once it has both data and window.
    if (!s->CanSendData() || s->out_len_ == 0 || s->send_window_ == 0) {
      s->send_queued_ = false;
      continue;
    }
    // The checks above make n at least 1. With 300000 bytes waiting and a window of 100000, the
    // stream sends 65536 and then 34464, which leaves its window at 0.
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        {s->out_len_, s->send_window_, static_cast<std::uint64_t>(kMaxDataFrame), static_cast<std::uint64_t>(budget)}));
    add_header(EncodeHeader(FrameType::kData, s->TakeSendFlags(), s->id_, n));
    // The writer's bytes are not copied, so they must stay in place until FinishBatch lowers
    // out_inflight_.
    batch_bufs_.push_back(asio::buffer(s->out_data_, n));
    s->out_data_ += n;
    s->out_len_ -= n;
    s->send_window_ -= n;
    s->out_inflight_ += n;
    budget -= n;
    const bool more = s->out_len_ > 0 && s->send_window_ > 0;
    // Takes its own copy of the pointer, as `s` may be moved below; it also keeps the stream alive
    // until the write is over.
    batch_data_.emplace_back(s, n);
    if (more) {
      // Back to the end of the queue with send_queued_ still set, so that busy streams take turns,
      // one frame each.
      send_ready_.push_back(std::move(s));
    } else {
      s->send_queued_ = false;
    }
  }
  return !batch_bufs_.empty();
}

// After a failed write the bytes are no longer in flight either, but they do not count as written.
// The writers are woken in both cases.
void Session::FinishBatch(bool ok) {
  for (auto& [s, n] : batch_data_) {
    s->out_inflight_ -= n;
    if (ok) s->out_written_ += n;
    s->send_notify_.NotifyAll();
  }
  batch_data_.clear();
}

asio::awaitable<Error> Session::WriteBatch() {
  // Both are set before the write suspends, because the timer's handler reads them while it is
  // pending.
  batch_started_ = Clock::now();
  writing_batch_ = true;
  if (!write_timer_armed_) ArmWriteTimer(batch_started_ + config_.connection_write_timeout);
  // However the write ends (also by an exception), it is over: the writers' bytes are free again.
  struct Finish {
    Session* s;
    bool ok = false;
    ~Finish() {
      s->writing_batch_ = false;
      s->FinishBatch(ok);
    }
  } finish{this};
  auto r = co_await conn_->WriteV(batch_bufs_);
  // Stays false if WriteV throws, so the destructor then reports the batch as failed.
  finish.ok = !r.err;
  co_return r.err;
}

// A connection that takes nothing for the write time-out is dead: its pending write is ended by
// closing it, which also frees every writer's bytes in the batch. One timer serves every batch: when
// it fires it looks at the write in progress, if any, and re-arms for that write's time-out.
void Session::ArmWriteTimer(Clock::time_point at) {
  write_timer_armed_ = true;
  write_timer_->expires_at(at);
  write_timer_->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto self = weak.lock();
    if (!self) return;
    self->write_timer_armed_ = false;
    if (ec || self->shutdown_ || !self->writing_batch_) return;
    const auto due = self->batch_started_ + self->config_.connection_write_timeout;
    // With a time-out of 10 s, a timer armed at 0 s and a batch begun at 4 s, the timer fires at
    // 10 s and is set again for 14 s.
    if (Clock::now() < due) {
      self->ArmWriteTimer(due);
      return;
    }
    self->Log(fmt::format("[ERR] yamux: Failed to write header: {}", kConnectionWriteTimeout.name));
    self->ExitErr(Err(kConnectionWriteTimeout));
  });
}

asio::awaitable<void> Session::SendLoop() {
  for (;;) {
    assert(OnExecutor());
    if (shutdown_) break;
    // The queues are looked at again after each wake-up, so being woken without work does no harm.
    if (!BuildBatch()) {
      co_await send_wake_.Wait();
      continue;
    }
    // Noted before the write: closing_ may be set while an ordinary batch is on its way, and the
    // go-away then still needs a batch of its own.
    const bool final_go_away = closing_;
    if (auto err = co_await WriteBatch()) {
      if (!shutdown_) Log(fmt::format("[ERR] yamux: Failed to write header: {}", err.Message()));
      ExitErr(err);
      break;
    }
    if (final_go_away) {
      Close();
      break;
    }
  }
}

// ---- pings and keep-alive ----

asio::awaitable<common::Result<Clock::duration>> Session::Ping() {
  if (shutdown_) co_return common::Fail(Err(kSessionShutdown));
  const std::uint32_t id = next_ping_id_++;
  PingWait wait(ex_);
  const auto start = Clock::now();
  wait.wake.expires_at(start + config_.connection_write_timeout);
  // Registered before the ping is queued, so that its answer finds the entry. The map holds a
  // plain pointer into this coroutine, which is why Forget erases it on every way out; if
  // HandlePing has done so already, the second erase does nothing.
  pings_[id] = &wait;
  struct Forget {
    Session* s;
    std::uint32_t id;
    ~Forget() { s->pings_.erase(id); }
  } forget{this, id};
  SendControl(EncodeHeader(FrameType::kPing, kFlagSYN, 0, id));
  for (;;) {
    // The answer is checked first, so it counts even if the deadline or a close came at the same
    // moment.
    if (wait.answered) co_return Clock::now() - start;
    if (shutdown_) co_return common::Fail(Err(kSessionShutdown));
    // Cancelling a timer leaves its expiry unchanged, so an early wake-up is not taken for a
    // time-out.
    if (Clock::now() >= wait.wake.expiry()) co_return common::Fail(Err(kTimeout));
    co_await wait.wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> Session::KeepAlive() {
  asio::steady_timer timer(ex_);
  for (;;) {
    timer.expires_after(config_.keepalive_interval);
    // Waiting for the shutdown signal as well lets this loop end at once on Close, instead of
    // holding done_ back for the rest of an interval.
    co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || shutdown_signal_.Wait());
    if (shutdown_) break;
    auto rtt = co_await Ping();
    if (!rtt) {
      // A session closed during the ping already has its cause; only another failure, such as no
      // answer in time, is a keep-alive failure.
      if (!rtt.error().Is(kSessionShutdown)) {
        Log(fmt::format("[ERR] yamux: keepalive failed: {}", rtt.error().Message()));
        ExitErr(Err(kKeepAliveTimeout));
      }
      break;
    }
  }
}

// ---- streams ----

asio::awaitable<common::Result<StreamPtr>> Session::OpenStream() {
  assert(OnExecutor());
  for (;;) {
    // All of these are checked again after each wait, since the session may have closed, or the
    // peer sent a go-away, while this open waited for a free place.
    if (shutdown_ || closing_) co_return common::Fail(Err(kSessionShutdown));
    if (remote_go_away_) co_return common::Fail(Err(kRemoteGoAway));
    if (inflight_.size() < static_cast<std::size_t>(config_.accept_backlog)) break;
    co_await inflight_changed_.Wait();
  }
  // Stops before adding 2 could wrap: 0xFFFFFFFD is the last odd id given out and 0xFFFFFFFC the
  // last even one.
  if (next_stream_id_ >= std::numeric_limits<std::uint32_t>::max() - 1) {
    co_return common::Fail(Err(kStreamsExhausted));
  }
  const std::uint32_t id = next_stream_id_;
  next_stream_id_ += 2;
  auto s = std::make_shared<Stream>(shared_from_this(), id, Stream::State::kInit);
  // Registered before the SYN is queued, so that the peer's answer finds the stream.
  streams_.emplace(id, s);
  inflight_.emplace(id, true);
  if (config_.stream_open_timeout > Clock::duration::zero()) {
    s->open_timer_ = std::make_unique<asio::steady_timer>(ex_, config_.stream_open_timeout);
    // The stream owns this timer, so the handler holds only a weak pointer and does not keep the
    // stream alive.
    s->open_timer_->async_wait([weak = std::weak_ptr<Stream>(s)](boost::system::error_code ec) {
      auto stream = weak.lock();
      // Nothing to do if the timer was cancelled, the stream is gone or it no longer waits for its
      // acknowledgement. Otherwise one unanswered open ends the whole session, not just this
      // stream.
      if (ec || !stream || stream->state_ != Stream::State::kSynSent) return;
      auto session = stream->session_;
      session->Log(
          fmt::format("[ERR] yamux: aborted stream open (destination={}): {}", session->RemoteAddr(), kTimeout.name));
      session->ExitErr(Error::New(kTimeout, "stream open timeout"));
    });
  }
  s->MaybeSendWindowUpdate(true);  // carries SYN
  co_return s;
}

// One arrival wakes all waiting callers; those that find the queue empty again go back to waiting.
asio::awaitable<common::Result<StreamPtr>> Session::AcceptStream() {
  assert(OnExecutor());
  for (;;) {
    if (shutdown_) co_return common::Fail(Err(kSessionShutdown));
    if (!accept_queue_.empty()) {
      StreamPtr s = std::move(accept_queue_.front());
      accept_queue_.pop_front();
      s->MaybeSendWindowUpdate(true);  // carries ACK, exactly once
      co_return s;
    }
    co_await accept_ready_.Wait();
  }
}

// Frees the place of an acknowledged open, so that a waiting OpenStream can go on. Ids that are
// not in inflight_ change nothing.
void Session::EstablishStream(std::uint32_t id) {
  if (inflight_.erase(id) > 0) inflight_changed_.NotifyAll();
}

// A stream that ends before it was acknowledged must free its place too. Others who hold a pointer
// to it keep the object itself.
void Session::CloseStream(std::uint32_t id) {
  if (inflight_.erase(id) > 0) inflight_changed_.NotifyAll();
  streams_.erase(id);
}

// The session stays open for the streams it has; from here on IncomingStream resets new ones.
Error Session::GoAway() {
  assert(OnExecutor());
  if (shutdown_) return Err(kSessionShutdown);
  local_go_away_ = true;
  SendControl(EncodeHeader(FrameType::kGoAway, 0, 0, kGoAwayNormal));
  return {};
}

// Does not close at once: SendLoop does so after writing the frame, or the timer below does. From
// now on BuildBatch sends nothing but that frame.
void Session::GoAwayAndClose(GoAwayCode code, const Error& err) {
  if (shutdown_ || closing_) return;
  if (!shutdown_err_) shutdown_err_ = err;
  closing_ = true;
  closing_frame_ = EncodeHeader(FrameType::kGoAway, 0, 0, code);
  send_wake_.NotifyAll();
  // A peer that does not read must not hold the session open.
  closing_timer_ = std::make_unique<asio::steady_timer>(ex_, config_.connection_write_timeout);
  closing_timer_->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (auto self = weak.lock(); self && !ec) self->Close();
  });
}

// The first error is kept, so a read or write that fails because of the closing does not hide the
// cause.
void Session::ExitErr(const Error& err) {
  if (!shutdown_ && !shutdown_err_) shutdown_err_ = err;
  Close();
}

Error Session::Close() {
  assert(OnExecutor());
  if (shutdown_) return {};
  // Set before anything is closed or woken, so that a nested call returns at once and woken tasks
  // see the end.
  shutdown_ = true;
  shutdown_signal_.Set();
  if (closing_timer_) closing_timer_->cancel();
  write_timer_->cancel();
  // Ends the pending read and write, without which the loops could not finish.
  conn_->Close();
  const Error why = StreamEndError();
  // Walking a local map keeps the iteration valid even if closing a stream touches streams_.
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) s->ForceClose(why);
  accept_queue_.clear();
  inflight_.clear();
  for (auto& s : send_ready_) s->send_queued_ = false;
  send_ready_.clear();
  control_.clear();
  ping_answers_.clear();
  // The entries stay in place; each woken Ping sees shutdown_ and erases its own.
  for (auto& [id, p] : pings_) static_cast<PingWait*>(p)->wake.cancel();
  send_wake_.NotifyAll();
  accept_ready_.NotifyAll();
  inflight_changed_.NotifyAll();
  return {};
}

// The text given to streams names the cause, for example "session shutdown: keepalive timeout".
Error Session::StreamEndError() const {
  if (shutdown_err_) {
    auto message = fmt::format("{}: {}", kSessionShutdown.name, shutdown_err_.Message());
    // The connection's end of stream is the session's failure here, not this stream's clean end.
    if (shutdown_err_.Is(common::kEOF)) return Error::New(kSessionShutdown, std::move(message));
    return Error::Make(&kSessionShutdown, std::move(message), {shutdown_err_});
  }
  return Err(kSessionShutdown);
}

}  // namespace yamux
