/*
 * Sets up the agent's end of a relay session. The token validator is built first, then the dialer
 * connects, runs the handshake on the raw stream and puts a yamux session on top. That session
 * goes to a BaseSession, whose handler passes ConnectRequest streams to the connect handler. The
 * handshake exchange runs as its own task and reports through queues, so that the waiting side can
 * give up on a time-out or a cancelled context.
 */
#include "relay_session/agent_session.hpp"

#include "relay_protocol/decoder.hpp"
#include "relay_protocol/encoder.hpp"
#include "relay_session/relay_connection.hpp"

namespace relay_session {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using common::Clock;
using common::Error;

std::shared_ptr<AgentRelaySession> AgentRelaySession::NewAgentRelaySession(yamux::SessionPtr session,
                                                                           tokens::PlatformTokenValidator validator,
                                                                           agent_config::Config conf,
                                                                           common::Logger logger) {
  // The constructor is private, so std::make_shared cannot be used here.
  auto s = std::shared_ptr<AgentRelaySession>(new AgentRelaySession());
  s->logger_ = logger;
  s->platformTokenValidator_ = std::make_shared<const tokens::PlatformTokenValidator>(std::move(validator));
  s->conf_ = std::make_shared<const agent_config::Config>(std::move(conf));
  // Read before the session is moved into the base session below.
  s->ex_ = session->GetExecutor();
  // The handler holds what it needs, not the session: the base session must not keep its owner alive.
  HandlerFunc handler = [validator = s->platformTokenValidator_, conf = s->conf_, ex = s->ex_](
                            common::ByteStreamPtr stream, const google::protobuf::Message& first,
                            const common::Logger& log) -> std::optional<ConnectionReference> {
    // An empty result tells the base session that the message is not handled here; it then logs a
    // warning and closes the stream.
    if (first.GetDescriptor() != relay_protocol::ConnectRequest::descriptor()) return std::nullopt;
    relay_protocol::ConnectRequest request;
    // CopyFrom on a generic Message needs both sides to be of the same type, which the descriptor
    // check above ensures.
    request.CopyFrom(first);
    return NewAgentRelayConnectHandler(std::move(stream), std::move(request), validator, conf, log, ex);
  };
  // The timeouts come from the stored copy, because conf has already been moved from.
  s->base_ = BaseSession::NewBaseSession(std::move(session), std::move(handler), std::move(logger), s->conf_->Timeouts);
  return s;
}

// Makes the same decision as the handler lambda, for callers that hold the session itself.
std::optional<ConnectionReference> AgentRelaySession::handleConnection(common::ByteStreamPtr stream,
                                                                       const google::protobuf::Message& first,
                                                                       const common::Logger& logger) const {
  if (first.GetDescriptor() != relay_protocol::ConnectRequest::descriptor()) return std::nullopt;
  relay_protocol::ConnectRequest request;
  request.CopyFrom(first);
  return NewAgentRelayConnectHandler(std::move(stream), std::move(request), platformTokenValidator_, conf_, logger,
                                     ex_);
}

namespace {

// The handshake task's single report.
struct HandshakeOutcome {
  // One slot in each queue is enough: the task makes a single offer, to one of the two, and
  // TryOffer does not wait for a reader.
  explicit HandshakeOutcome(const asio::any_io_executor& ex) : answer(ex, 1), error(ex, 1) {}
  common::Queue<relay_protocol::AgentConnectResponse> answer;
  common::Queue<Error> error;
};

// Takes its arguments by value, so the stream and the queues stay alive even after runHandshake
// has returned.
asio::awaitable<void> handshakeTask(common::ByteStreamPtr conn, relay_protocol::AgentConnect hello,
                                    std::shared_ptr<HandshakeOutcome> out) {
  auto enc = relay_protocol::NewEncoder(*conn);
  if (auto err = co_await enc.Encode(hello)) {
    out->error.TryOffer(err);
    co_return;
  }
  auto dec = relay_protocol::NewDecoder(*conn);
  if (auto err = co_await dec.Decode()) {
    out->error.TryOffer(err);
    co_return;
  }
  // Descriptors from the generated pool are unique for each type, so comparing pointers compares
  // types.
  if (dec.Message->GetDescriptor() != relay_protocol::AgentConnectResponse::descriptor()) {
    out->error.TryOffer(Error::New(
        fmt::format("unexpected message type during agent handshake: *{}", dec.Message->GetDescriptor()->full_name())));
    co_return;
  }
  // The type of the reply is what counts; a default response is reported, not the decoded
  // contents.
  out->answer.TryOffer(relay_protocol::AgentConnectResponse());
}

asio::awaitable<common::Result<relay_protocol::AgentConnectResponse>> runHandshake(common::ContextPtr ctx,
                                                                                   relay_protocol::AgentConnect hello,
                                                                                   Clock::duration timeout,
                                                                                   common::ByteStreamPtr conn) {
  auto ex = co_await asio::this_coro::executor;
  auto out = std::make_shared<HandshakeOutcome>(ex);
  // The task runs on its own: when we give up it may still wait on the connection, which the
  // dialer then closes; its report goes into a queue nobody reads.
  asio::co_spawn(ex, handshakeTask(conn, hello, out), asio::detached);
  asio::steady_timer timer(ex, timeout);
  // Looks at the results first and waits only when there are none. The order decides ties: an
  // answer that arrived together with a cancellation or the time-out still wins, and a reported
  // error comes before both.
  for (;;) {
    if (auto answer = out->answer.TryTake()) co_return std::move(*answer);
    if (auto err = out->error.TryTake()) co_return common::Fail(std::move(*err));
    if (ctx->IsDone()) co_return common::Fail(ctx->Err());
    if (Clock::now() >= timer.expiry()) {
      co_return common::Fail(Error::New("timed out waiting for relay handshake response"));
    }
    // The first wait to finish cancels the others. Its result is not used, as the checks at the
    // top of the loop find out what happened.
    co_await (out->answer.WaitReady() || out->error.WaitReady() || ctx->Wait() ||
              timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
}

}  // namespace

websockets::HandshakeFunc<relay_protocol::AgentConnectResponse> AgentRelaySession::agentRelaySessionHandshake(
    const common::ContextPtr& ctx, const agent_config::Config& conf) {
  relay_protocol::AgentConnect hello;
  hello.set_session_token(conf.SessionToken.value);
  *hello.mutable_agent_meta() = conf.GetAgentMeta();
  // Copied out, as is the hello message, so that the returned function does not refer to conf.
  const Clock::duration timeout = conf.Timeouts.handshake;
  // Not a coroutine lambda: the coroutine gets its values as parameters, not through captures.
  return
      [ctx, hello, timeout](common::ByteStreamPtr conn) { return runHandshake(ctx, hello, timeout, std::move(conn)); };
}

asio::awaitable<common::Result<std::shared_ptr<AgentRelaySession>>> AgentRelaySession::NewWebsocketAgentRelaySession(
    common::ContextPtr ctx, agent_config::Config conf, common::Logger logger, websockets::DialSettings settings) {
  // A bad public key fails here, before a connection is opened.
  auto validator = tokens::NewPlatformTokenValidatorFromPem(conf.PlatformJwtPublicKey, conf.AgentGroupId);
  if (!validator) co_return common::Fail(validator.error());
  auto ex = co_await asio::this_coro::executor;
  auto mux = [ex](common::ByteStreamPtr stream, yamux::Config config) {
    // The agent dials but takes the multiplexer's server role, so the relay must run as the
    // client; two equal roles would assign clashing stream numbers.
    return yamux::Session::Server(ex, std::move(stream), std::move(config));
  };
  // The dial still reads conf, so conf is moved into the session only after this has finished.
  auto dialled = co_await websockets::DialWebsocketYamux<relay_protocol::AgentConnectResponse>(
      ctx, conf.RelayUrl, conf.ProxyUrl, agentRelaySessionHandshake(ctx, conf), mux, logger.LineSink(),
      std::move(settings));
  if (!dialled) co_return common::Fail(dialled.error());
  auto session = NewAgentRelaySession(dialled->first, std::move(*validator), std::move(conf), std::move(logger));
  // Construction starts no tasks, so without this call incoming streams would not be accepted.
  session->Start();
  co_return session;
}

}  // namespace relay_session
