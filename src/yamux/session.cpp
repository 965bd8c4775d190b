#include "yamux/session.hpp"

#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace yamux {

using common::Clock;
using common::Error;
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kMaxPendingPingAnswers = 32;

Error Err(const common::ErrorKind& kind) {
  return Error::Of(kind);
}

// A ping of ours that waits for its answer.
struct PingWait {
  explicit PingWait(const asio::any_io_executor& ex) : wake(ex) {}
  asio::steady_timer wake;
  bool answered = false;
};

}  // namespace

Session::Session(const asio::any_io_executor& ex, common::ByteStreamPtr conn, Config config, bool client)
    : ex_(ex),
      conn_(std::move(conn)),
      config_(std::move(config)),
      client_(client),
      next_stream_id_(client ? 1 : 2),
      inflight_changed_(ex),
      accept_ready_(ex),
      send_ready_(ex),
      shutdown_signal_(ex),
      done_(ex) {}

Session::~Session() = default;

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

void Session::Start() {
  auto self = shared_from_this();
  auto on_end = [self](const std::exception_ptr& e) {
    if (e) self->ExitErr(Error::New("yamux session task failed"));
  };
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

void Session::Log(std::string_view line) const {
  if (config_.log) config_.log(line);
}

// ---- receiving ----

asio::awaitable<Error> Session::ReadFull(asio::mutable_buffer out) {
  auto* dst = static_cast<std::uint8_t*>(out.data());
  std::size_t need = out.size();
  while (need > 0) {
    if (read_pos_ < read_end_) {
      const std::size_t n = std::min(need, read_end_ - read_pos_);
      std::memcpy(dst, read_buf_.data() + read_pos_, n);
      read_pos_ += n;
      dst += n;
      need -= n;
      continue;
    }
    if (need >= read_buf_.size()) {  // large bodies go straight to their destination
      auto r = co_await conn_->Read(asio::buffer(dst, need));
      dst += r.n;
      need -= r.n;
      if (r.err && need > 0) co_return r.err;
      continue;
    }
    auto r = co_await conn_->Read(asio::buffer(read_buf_));
    read_pos_ = 0;
    read_end_ = r.n;
    if (r.err && r.n == 0) co_return r.err;
  }
  co_return Error();
}

asio::awaitable<Error> Session::Discard(std::size_t n) {
  std::uint8_t sink[1024];
  while (n > 0) {
    const std::size_t chunk = std::min(n, sizeof sink);
    if (auto e = co_await ReadFull(asio::buffer(sink, chunk))) co_return e;
    n -= chunk;
  }
  co_return Error();
}

asio::awaitable<void> Session::RecvLoop() {
  std::uint8_t header[kHeaderSize];
  for (;;) {
    if (auto err = co_await ReadFull(asio::buffer(header))) {
      const std::string& m = err.Message();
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
      if (!closing_) ExitErr(err);
      break;
    }
    if (shutdown_ || closing_) break;
  }
  LoopEnded();
}

asio::awaitable<Error> Session::HandleStreamMessage(const Header& h) {
  if (h.flags & kFlagSYN) {
    if (auto e = IncomingStream(h.stream_id)) co_return e;
  }
  auto it = streams_.find(h.stream_id);
  if (it == streams_.end()) {
    // Late frames for streams that are gone are normal; their payload is skipped.
    if (h.type == static_cast<std::uint8_t>(FrameType::kData) && h.length > 0) co_return co_await Discard(h.length);
    co_return Error();
  }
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
  if (h.length > s->recv_window_) {
    Log(fmt::format("[ERR] yamux: receive window exceeded (stream: {}, remain: {}, recv: {})", h.stream_id,
                    s->recv_window_, h.length));
    GoAwayAndClose(kGoAwayProtoErr, Err(kRecvWindowExceeded));
    co_return Err(kRecvWindowExceeded);
  }
  auto parts = s->recv_buf_.Prepare(h.length);
  for (const auto& part : parts) {
    if (part.size() == 0) continue;
    if (auto e = co_await ReadFull(part)) co_return e;
  }
  s->recv_buf_.Commit(h.length);
  s->recv_window_ -= h.length;
  s->recv_notify_.NotifyAll();
  co_return Error();
}

Error Session::IncomingStream(std::uint32_t id) {
  if (local_go_away_) {
    SendNoWait(EncodeHeader(FrameType::kWindowUpdate, kFlagRST, id, 0));
    return {};
  }
  if (streams_.contains(id)) {
    Log("[ERR] yamux: duplicate stream declared");
    GoAwayAndClose(kGoAwayProtoErr, Err(kDuplicateStream));
    return Err(kDuplicateStream);
  }
  if (accept_queue_.size() >= static_cast<std::size_t>(config_.accept_backlog)) {
    Log("[WARN] yamux: backlog exceeded, forcing connection reset");
    SendNoWait(EncodeHeader(FrameType::kWindowUpdate, kFlagRST, id, 0));
    return {};
  }
  auto s = std::make_shared<Stream>(shared_from_this(), id, Stream::State::kSynReceived);
  streams_.emplace(id, s);
  accept_queue_.push_back(std::move(s));
  accept_ready_.NotifyAll();
  return {};
}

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

void Session::HandlePing(const Header& h) {
  if (h.flags & kFlagSYN) {
    // Answered ahead of queued data; a flood of pings cannot grow the queue without bound.
    if (urgent_queue_.size() < kMaxPendingPingAnswers) {
      urgent_queue_.push_back(EncodeHeader(FrameType::kPing, kFlagACK, 0, h.length));
      send_ready_.NotifyAll();
    }
    return;
  }
  auto it = pings_.find(h.length);
  if (it != pings_.end()) {
    auto* wait = static_cast<PingWait*>(it->second);
    wait->answered = true;
    wait->wake.cancel();
    pings_.erase(it);
  }
}

// ---- sending ----

void Session::SendNoWait(const HeaderBytes& header) {
  if (shutdown_) return;
  send_queue_.push_back(Outgoing{header, {}, nullptr});
  send_ready_.NotifyAll();
}

void Session::Unqueue(SendWaiter* w) {
  for (auto it = send_queue_.begin(); it != send_queue_.end(); ++it) {
    if (it->waiter == w) {
      send_queue_.erase(it);
      return;
    }
  }
}

asio::awaitable<Error> Session::SendAndWait(const HeaderBytes& header, asio::const_buffer body, Stream* stream) {
  if (shutdown_) co_return Err(kSessionShutdown);
  SendWaiter w(ex_);
  const auto give_up = Clock::now() + config_.connection_write_timeout;
  w.wake.expires_at(give_up);
  send_queue_.push_back(Outgoing{header, body, &w});
  send_ready_.NotifyAll();
  if (stream) stream->current_send_ = &w;
  // On every way out: a frame not yet started is withdrawn; one half written leaves the connection
  // unusable (and its bytes still in use), so the session ends.
  struct Guard {
    Session* session;
    SendWaiter& w;
    Stream* stream;
    ~Guard() {
      if (stream) stream->current_send_ = nullptr;
      if (w.done) return;
      if (w.started) {
        session->ExitErr(Error::New("write abandoned while its frame was being sent"));
      } else {
        session->Unqueue(&w);
      }
    }
  } guard{this, w, stream};

  for (;;) {
    if (w.done) co_return w.err;
    if (!w.started) {
      if (shutdown_) co_return Err(kSessionShutdown);
      if (Clock::now() >= give_up) co_return Err(kConnectionWriteTimeout);
      if (stream && stream->write_deadline_.Expired()) co_return common::DeadlineError();
    } else if (Clock::now() >= give_up) {
      w.wake.expires_at(Clock::time_point::max());  // on its way: wait for the outcome
    }
    co_await w.wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> Session::SendLoop() {
  for (;;) {
    if (shutdown_) break;
    if (closing_ && urgent_queue_.empty()) {  // the final go-away is out
      Close();
      break;
    }
    if (!urgent_queue_.empty()) {
      const HeaderBytes header = urgent_queue_.front();
      urgent_queue_.pop_front();
      auto r = co_await conn_->Write(asio::buffer(header));
      if (r.err) {
        if (!shutdown_) Log(fmt::format("[ERR] yamux: Failed to write header: {}", r.err.Message()));
        ExitErr(r.err);
        break;
      }
      continue;
    }
    if (!send_queue_.empty()) {
      const Outgoing o = send_queue_.front();
      send_queue_.pop_front();
      if (o.waiter) {
        o.waiter->started = true;
        writing_ = o.waiter;
      }
      auto r = co_await conn_->Write(asio::buffer(o.header));
      Error err = r.err;
      if (err) {
        if (!shutdown_) Log(fmt::format("[ERR] yamux: Failed to write header: {}", err.Message()));
      } else if (o.body.size() > 0) {
        r = co_await conn_->Write(o.body);
        if (r.err) {
          err = r.err;
          if (!shutdown_) Log(fmt::format("[ERR] yamux: Failed to write body: {}", err.Message()));
        }
      }
      if (o.waiter) {
        writing_ = nullptr;
        o.waiter->done = true;
        o.waiter->err = err;
        o.waiter->wake.cancel();
      }
      if (err) {
        ExitErr(err);
        break;
      }
      continue;
    }
    co_await send_ready_.Wait();
  }
  LoopEnded();
}

// ---- pings and keep-alive ----

asio::awaitable<common::Result<Clock::duration>> Session::Ping() {
  if (shutdown_) co_return common::Fail(Err(kSessionShutdown));
  const std::uint32_t id = next_ping_id_++;
  PingWait wait(ex_);
  const auto start = Clock::now();
  wait.wake.expires_at(start + config_.connection_write_timeout);
  pings_[id] = &wait;
  struct Forget {
    Session* s;
    std::uint32_t id;
    ~Forget() { s->pings_.erase(id); }
  } forget{this, id};
  SendNoWait(EncodeHeader(FrameType::kPing, kFlagSYN, 0, id));
  for (;;) {
    if (wait.answered) co_return Clock::now() - start;
    if (shutdown_) co_return common::Fail(Err(kSessionShutdown));
    if (Clock::now() >= wait.wake.expiry()) co_return common::Fail(Err(kTimeout));
    co_await wait.wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> Session::KeepAlive() {
  asio::steady_timer timer(ex_);
  for (;;) {
    timer.expires_after(config_.keepalive_interval);
    co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || shutdown_signal_.Wait());
    if (shutdown_) break;
    auto rtt = co_await Ping();
    if (!rtt) {
      if (!rtt.error().Is(kSessionShutdown)) {
        Log(fmt::format("[ERR] yamux: keepalive failed: {}", rtt.error().Message()));
        ExitErr(Err(kKeepAliveTimeout));
      }
      break;
    }
  }
  LoopEnded();
}

// ---- streams ----

asio::awaitable<common::Result<StreamPtr>> Session::OpenStream() {
  for (;;) {
    if (shutdown_ || closing_) co_return common::Fail(Err(kSessionShutdown));
    if (remote_go_away_) co_return common::Fail(Err(kRemoteGoAway));
    if (inflight_.size() < static_cast<std::size_t>(config_.accept_backlog)) break;
    co_await inflight_changed_.Wait();
  }
  if (next_stream_id_ >= std::numeric_limits<std::uint32_t>::max() - 1) {
    co_return common::Fail(Err(kStreamsExhausted));
  }
  const std::uint32_t id = next_stream_id_;
  next_stream_id_ += 2;
  auto s = std::make_shared<Stream>(shared_from_this(), id, Stream::State::kInit);
  streams_.emplace(id, s);
  inflight_.emplace(id, true);
  if (config_.stream_open_timeout > Clock::duration::zero()) {
    s->open_timer_ = std::make_unique<asio::steady_timer>(ex_, config_.stream_open_timeout);
    s->open_timer_->async_wait([weak = std::weak_ptr<Stream>(s)](boost::system::error_code ec) {
      auto stream = weak.lock();
      if (ec || !stream || stream->state_ != Stream::State::kSynSent) return;
      auto session = stream->session_;
      session->Log(
          fmt::format("[ERR] yamux: aborted stream open (destination={}): {}", session->RemoteAddr(), kTimeout.name));
      session->Close();
    });
  }
  s->MaybeSendWindowUpdate(true);  // carries SYN
  co_return s;
}

asio::awaitable<common::Result<StreamPtr>> Session::AcceptStream() {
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

void Session::EstablishStream(std::uint32_t id) {
  if (inflight_.erase(id) > 0) inflight_changed_.NotifyAll();
}

void Session::CloseStream(std::uint32_t id) {
  if (inflight_.erase(id) > 0) inflight_changed_.NotifyAll();
  streams_.erase(id);
}

Error Session::GoAway() {
  if (shutdown_) return Err(kSessionShutdown);
  local_go_away_ = true;
  SendNoWait(EncodeHeader(FrameType::kGoAway, 0, 0, kGoAwayNormal));
  return {};
}

void Session::GoAwayAndClose(GoAwayCode code, const Error& err) {
  if (shutdown_ || closing_) return;
  if (!shutdown_err_) shutdown_err_ = err;
  closing_ = true;
  urgent_queue_.push_front(EncodeHeader(FrameType::kGoAway, 0, 0, code));
  send_ready_.NotifyAll();
  // A peer that does not read must not hold the session open.
  closing_timer_ = std::make_unique<asio::steady_timer>(ex_, config_.connection_write_timeout);
  closing_timer_->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (auto self = weak.lock(); self && !ec) self->Close();
  });
}

void Session::ExitErr(const Error& err) {
  if (!shutdown_ && !shutdown_err_) shutdown_err_ = err;
  Close();
}

Error Session::Close() {
  if (shutdown_) return {};
  shutdown_ = true;
  shutdown_signal_.Set();
  if (closing_timer_) closing_timer_->cancel();
  conn_->Close();
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) s->ForceClose();
  accept_queue_.clear();
  inflight_.clear();
  for (auto& o : send_queue_) {
    if (o.waiter) o.waiter->wake.cancel();
  }
  send_queue_.clear();
  urgent_queue_.clear();
  for (auto& [id, p] : pings_) static_cast<PingWait*>(p)->wake.cancel();
  send_ready_.NotifyAll();
  accept_ready_.NotifyAll();
  inflight_changed_.NotifyAll();
  return {};
}

}  // namespace yamux
