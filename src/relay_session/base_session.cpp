#include "relay_session/base_session.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "relay.pb.h"
#include "relay_protocol/decoder.hpp"
#include "relay_protocol/encoder.hpp"

namespace relay_session {

namespace asio = boost::asio;
using common::Clock;
using common::Error;
using namespace asio::experimental::awaitable_operators;

namespace {

// Marks a close exchange's reference finished on every way out of its task.
struct FinishOnExit {
  ConnectionReference& ref;
  ~FinishOnExit() {
    ref.DoneChan->Set();
    ref.ErrChan->Close();
  }
};

}  // namespace

ConnectionReference ConnectionReference::Make(const asio::any_io_executor& ex, std::size_t close_capacity, int type) {
  return ConnectionReference{std::make_shared<common::Queue<Clock::duration>>(ex, close_capacity),
                             std::make_shared<common::Signal>(ex), std::make_shared<ErrorSlot>(), type};
}

std::pair<std::int64_t, std::int32_t> DurationToProto(Clock::duration d) {
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return {ns / 1'000'000'000, static_cast<std::int32_t>(ns % 1'000'000'000)};
}

Clock::duration DurationFromProto(std::int64_t seconds, std::int32_t nanos) {
  // The peer chooses the value: keep it within what the clock can add to now (100 years).
  constexpr std::int64_t kMaxSeconds = 100LL * 365 * 24 * 3600;
  seconds = std::clamp(seconds, -kMaxSeconds, kMaxSeconds);
  return std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos));
}

std::shared_ptr<BaseSession> BaseSession::NewBaseSession(yamux::SessionPtr session, HandlerFunc handler,
                                                         common::Logger logger,
                                                         agent_config::SessionTimeouts timeouts) {
  return std::shared_ptr<BaseSession>(
      new BaseSession(std::move(session), std::move(handler), std::move(logger), timeouts));
}

BaseSession::BaseSession(yamux::SessionPtr session, HandlerFunc handler, common::Logger logger,
                         agent_config::SessionTimeouts timeouts)
    : logger_(std::move(logger)),
      session_(std::move(session)),
      ex_(session_->GetExecutor()),
      timeouts_(timeouts),
      closedCh_(ex_),
      drainedCh_(ex_),
      yamuxCloseChan_(ex_, 1),
      connHandler_(std::move(handler)),
      closeRequestChan_(ex_, 1),
      closeConnectionRequestChan_(ex_, 1),
      firstFrameBudget_(
          std::make_shared<relay_protocol::BodyBudget>(relay_protocol::BodyBudget{timeouts.first_frame_memory})),
      wake_(ex_) {}

BaseSession::~BaseSession() = default;

void BaseSession::Spawn(asio::awaitable<void> task) {
  // The task keeps the session alive until it ends.
  auto kept = [](std::shared_ptr<BaseSession> keep, asio::awaitable<void> t) -> asio::awaitable<void> {
    co_await std::move(t);
  };
  asio::co_spawn(ex_, kept(shared_from_this(), std::move(task)), [log = logger_](const std::exception_ptr& e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log.Error("Relay session task failed", {{"error", ex.what()}});
    }
  });
}

void BaseSession::startBackgroundTasks() {
  if (started_) return;
  started_ = true;
  Spawn(managementLoop());
  Spawn(yamuxAcceptLoop());
}

std::pair<Clock::duration, Error> BaseSession::CloseInfo() const {
  if (!closedCh_.IsSet()) return {Clock::duration::zero(), Error()};
  return {drainDeadline_, closedErr_};
}

void BaseSession::sendCloseAsync(const ConnectionReference& ref, Clock::duration d) {
  // Never waits: a full queue, or one of capacity 0 without a taker right now, drops the offer.
  if (ref.CloseChan) ref.CloseChan->TryOffer(d);
}

void BaseSession::offerToAll(Clock::duration d) {
  for (const auto& [_, ref] : registry_) sendCloseAsync(ref, d);
}

void BaseSession::AddConnection(const ConnectionReference& ref) {
  if (drainedCh_.IsSet()) {
    sendCloseAsync(ref, Clock::duration::zero());
    return;
  }
  // Once closed, told to end at once, but still registered: the drain waits for it (the answer to
  // the relay's own close, say, which may come after ours).
  if (closedCh_.IsSet()) sendCloseAsync(ref, Clock::duration::zero());
  track(ref);
}

void BaseSession::track(const ConnectionReference& ref) {
  if (ref.DoneChan->IsSet()) return;  // finished already
  const common::Signal* key = ref.DoneChan.get();
  if (!registry_.emplace(key, ref).second) return;
  // The hook holds no reference to the connection or the session (no cycle through the signal).
  ref.DoneChan->OnSet([weak = weak_from_this(), key] {
    if (auto self = weak.lock()) {
      self->registry_.erase(key);
      self->wake_.NotifyAll();
    }
  });
}

template <class T>
asio::awaitable<bool> BaseSession::putOrDrained(common::Queue<T>& q, T value) {
  if (drainedCh_.IsSet()) co_return false;
  auto r = co_await (q.Put(std::move(value)) || drainedCh_.Wait());
  if (r.index() != 0) co_return false;
  wake_.NotifyAll();
  co_return true;
}

asio::awaitable<Error> BaseSession::CloseWithErr(Clock::duration deadline, Error reason) {
  auto self = shared_from_this();
  if (closedCh_.IsSet()) co_return closedErr_;
  logger_.Trace(fmt::format("Closing session: {}", reason));
  if (closeRequestChan_.TryOffer(closeRequest{deadline, std::move(reason)})) wake_.NotifyAll();
  co_await closedCh_.Wait();
  // A wait that ended by our caller's cancellation must not read as "closed without a reason".
  if (!closedCh_.IsSet()) throw boost::system::system_error(asio::error::operation_aborted);
  co_return closedErr_;
}

asio::awaitable<Error> BaseSession::Close() {
  return CloseWithErr(Clock::duration::zero(), ErrClosed("agent_shutting_down"));
}

void BaseSession::CloseConnectionsWith(int type) {
  if (closeConnectionRequestChan_.TryOffer(type)) {
    wake_.NotifyAll();
    return;
  }
  // One request already waits: this one follows it instead of being lost.
  Spawn([](std::shared_ptr<BaseSession> self, int type) -> asio::awaitable<void> {
    co_await self->putOrDrained(self->closeConnectionRequestChan_, type);
  }(shared_from_this(), type));
}

asio::awaitable<void> BaseSession::yamuxAcceptLoop() {
  for (;;) {
    auto stream = co_await session_->AcceptStream();
    if (!stream) {
      if (yamuxCloseChan_.TryOffer(stream.error())) wake_.NotifyAll();
      co_return;
    }
    common::ByteStreamPtr s = *stream;
    if (pendingFirstFrames_ >= timeouts_.max_pending_first_frames) {
      // Streams that have not said what they are would otherwise pile up without bound.
      if (!pendingLimitLogged_) {
        logger_.Warn(
            fmt::format("Resetting new streams: {} are still waiting for their first message", pendingFirstFrames_));
        pendingLimitLogged_ = true;
      }
      s->Abort();
      continue;
    }
    ++pendingFirstFrames_;
    Spawn(handleIncomingConnection(std::move(s)));
  }
}

asio::awaitable<void> BaseSession::handleIncomingConnection(common::ByteStreamPtr stream) {
  auto self = shared_from_this();
  // The deadline stays in place for whatever runs next on the stream.
  Error decoded;
  std::optional<relay_protocol::Decoder> dec;
  {
    struct Pending {
      BaseSession* s;
      ~Pending() {
        // The warning comes again only once the flood has eased.
        if (--s->pendingFirstFrames_ <= s->timeouts_.max_pending_first_frames / 2) s->pendingLimitLogged_ = false;
      }
    } pending{this};
    stream->SetReadDeadline(Clock::now() + timeouts_.first_frame);
    dec.emplace(relay_protocol::NewDecoder(*stream, firstFrameBudget_));
    decoded = co_await dec->Decode();
  }
  if (decoded) {
    logger_.Error("Error decoding message", {common::ErrField(decoded)});
    // A reset, not a close: what the relay still sends on the stream would otherwise be kept
    // until the close completes, and the relay learns that nothing here reads it.
    stream->Abort();
    co_return;
  }
  const google::protobuf::Message& msg = *dec->Message;
  if (msg.GetDescriptor() == relay_protocol::CloseSession::descriptor()) {
    relay_protocol::CloseSession cs;
    cs.CopyFrom(msg);
    const Clock::duration deadline = cs.has_draindeadline()
                                         ? DurationFromProto(cs.draindeadline().seconds(), cs.draindeadline().nanos())
                                         : Clock::duration::zero();
    co_await respondToCloseSession(std::move(stream), cs.reason(), deadline);
    co_return;
  }
  if (closedCh_.IsSet()) {
    // A stream opened before the relay saw our go-away: refused with a reset, rather than started
    // and then cut, so the relay never takes it for a connection that was served.
    logger_.Debug(fmt::format("Refusing {}: the session is closing", msg.GetDescriptor()->name()));
    stream->Abort();
    co_return;
  }
  auto ref = connHandler_(stream, msg, logger_);
  if (ref) {
    AddConnection(*ref);
    co_return;
  }
  logger_.Warn(fmt::format("Unhandled connection type for message {}", msg.GetDescriptor()->name()));
  stream->Close();
}

asio::awaitable<void> BaseSession::respondToCloseSession(common::ByteStreamPtr stream, std::string reason,
                                                         Clock::duration deadline) {
  // Tracked while draining, so the session waits for the acknowledgement to go out.
  auto ref = ConnectionReference::Make(ex_, 0, kConnectionTypeSession);
  const FinishOnExit finish{ref};
  AddConnection(ref);
  logger_.Trace(fmt::format("Received close session message: {}", reason));
  co_await CloseWithErr(deadline, ErrRemoteSessionClosed(Error::New(reason)));
  stream->SetWriteDeadline(Clock::now() + timeouts_.close_ack_write);
  auto enc = relay_protocol::NewEncoder(*stream);
  (void)co_await enc.Encode(relay_protocol::CloseSessionAck());
  logger_.Trace("Sent close ack to peer");
  stream->Close();
}

ConnectionReference BaseSession::sendCloseSessionToPeer(Clock::duration deadline, const Error& reason) {
  auto ref = ConnectionReference::Make(ex_, 0, kConnectionTypeSession);
  Spawn([](std::shared_ptr<BaseSession> self, ConnectionReference ref, Clock::duration deadline,
           std::string reason) -> asio::awaitable<void> {
    const FinishOnExit finish{ref};
    self->logger_.Trace("Sending close message to peer");
    auto opened = co_await self->session_->OpenStream();
    if (!opened) co_return;
    const yamux::StreamPtr& stream = *opened;
    stream->SetDeadline(Clock::now() + self->timeouts_.close_exchange);
    relay_protocol::CloseSession msg;
    msg.set_reason(reason);
    const auto [secs, nanos] = DurationToProto(deadline);
    msg.mutable_draindeadline()->set_seconds(secs);
    msg.mutable_draindeadline()->set_nanos(nanos);
    auto enc = relay_protocol::NewEncoder(*stream);
    if (auto err = co_await enc.Encode(msg)) {
      self->logger_.Trace("Failed to send close message to peer", {common::ErrField(err)});
      stream->Close();
      co_return;
    }
    // The acknowledgement's type is not checked.
    auto dec = relay_protocol::NewDecoder(*stream);
    if (!co_await dec.Decode()) self->logger_.Trace("Received close ack from peer");
    stream->Close();
  }(shared_from_this(), ref, deadline, reason.Message()));
  return ref;
}

asio::awaitable<void> BaseSession::managementLoop() {
  auto self = shared_from_this();
  try {
    const closeRequest close = co_await managementLoopRunning();
    // The peer may open no further streams; the result does not matter.
    session_->GoAway();
    if (!IsRemoteClose(close.reason)) {
      // Registered, so that draining waits for the exchange.
      track(sendCloseSessionToPeer(close.deadline, close.reason));
    }
    closedErr_ = close.reason;
    drainDeadline_ = close.deadline;
    closedCh_.Set();
    offerToAll(close.deadline);
    co_await managementLoopClosing(close.deadline);
  } catch (const std::exception& e) {
    logger_.Error("Relay session management failed", {{"error", e.what()}});
    // Whoever waits for the close must not wait forever.
    if (!closedCh_.IsSet()) {
      closedErr_ = Error::New(std::string("relay session management failed: ") + e.what());
      closedCh_.Set();
    }
  }
  session_->Close();
  co_await session_->Wait();
  drainedCh_.Set();
}

asio::awaitable<BaseSession::closeRequest> BaseSession::managementLoopRunning() {
  for (;;) {
    if (auto err = yamuxCloseChan_.TryTake())
      co_return closeRequest{Clock::duration::zero(), ErrYamuxSessionClosed(*err)};
    if (auto req = closeRequestChan_.TryTake()) co_return std::move(*req);
    if (auto type = closeConnectionRequestChan_.TryTake()) {
      for (const auto& [_, ref] : registry_) {
        if (ref.Type == *type) sendCloseAsync(ref, Clock::duration::zero());
      }
      continue;
    }
    co_await wake_.Wait();
  }
}

asio::awaitable<void> BaseSession::managementLoopClosing(Clock::duration deadline) {
  asio::steady_timer drain(ex_);
  drain.expires_after(deadline + timeouts_.drain_grace);
  for (;;) {
    // Connections registered from now on are told to end at once, and waited for like the others.
    if (registry_.empty()) co_return;
    if (auto req = closeRequestChan_.TryTake()) {
      // A close queued while the running phase ended: its deadline restarts the drain timer.
      drain.expires_after(req->deadline + timeouts_.drain_grace);
      offerToAll(req->deadline);
      continue;
    }
    if (auto type = closeConnectionRequestChan_.TryTake()) {
      for (const auto& [_, ref] : registry_) {
        if (ref.Type == *type) sendCloseAsync(ref, Clock::duration::zero());
      }
      continue;
    }
    if (Clock::now() >= drain.expiry()) {
      if (!registry_.empty()) logger_.Warn("Session deadline exceeded with outstanding connections");
      co_return;
    }
    co_await (wake_.Wait() || drain.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
}

}  // namespace relay_session
