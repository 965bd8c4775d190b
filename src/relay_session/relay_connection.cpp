#include "relay_session/relay_connection.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/metrics.hpp"
#include "common/side_thread.hpp"
#include "relay_protocol/encoder.hpp"
#include "relay_session/target_dial.hpp"
#include "relay_session/udp_wrapper.hpp"

namespace relay_session {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using common::Clock;

RelayObserver NewAgentRelayObserver(const common::Logger& logger) {
  RelayObserver o;
  o.OnStart = [logger](const std::string& net, const std::string& address) {
    logger.Info(fmt::format("Relaying {} connection to {}", net, address));
  };
  o.OnResult = [logger](std::int64_t out, std::int64_t back, const std::string&, const std::string& address,
                        Clock::duration) {
    logger.Info(fmt::format("Relayed {} bytes out and {} bytes back on connection to {}", out, back, address));
  };
  o.OnFailed = [logger](const std::string& net, const std::string& address, const std::string& error) {
    logger.Error(fmt::format("Failed to relay {} connection to {}: {}", net, address, error));
  };
  return o;
}

AgentRelayConnection::AgentRelayConnection(const asio::any_io_executor& ex, common::Logger logger,
                                           std::shared_ptr<const tokens::PlatformTokenValidator> validator)
    : ex_(ex),
      logger_(std::move(logger)),
      ref_(ConnectionReference::Make(ex, 10, kConnectionTypeRelay)),
      platformTokenValidator_(std::move(validator)) {}

namespace {

// A token is looked up among the remembered ones here; one that is not is verified on `side`
// when it runs (an RSA verification is the largest single cost of a set-up).
asio::awaitable<common::Result<tokens::ValidatedPlatformToken>> ValidateToken(
    std::shared_ptr<const tokens::PlatformTokenValidator> validator, const std::string& token,
    common::SideThread* side) {
  if (side == nullptr || !side->Running() || side->Pending() >= kMaxWaitingVerifications) {
    co_return validator->Validate(token);
  }
  if (auto known = validator->Recall(token)) co_return std::move(*known);
  auto verify = [validator, token] { return validator->Validate(token); };
  auto verified = co_await common::RunOn(*side, std::move(verify));
  co_return verified;
}

asio::awaitable<common::Error> WriteResponse(common::ByteStream& stream, bool established, std::string reason,
                                             Clock::duration write_timeout) {
  stream.SetWriteDeadline(Clock::now() + write_timeout);
  relay_protocol::ConnectResponse resp;
  resp.set_established(established);
  if (!reason.empty()) resp.set_reason(std::move(reason));
  auto enc = relay_protocol::NewEncoder(stream);
  co_return co_await enc.Encode(resp);
}

}  // namespace

asio::awaitable<void> AgentRelayConnection::RunAsAgentRelayConnection(
    common::ByteStreamPtr stream, relay_protocol::ConnectRequest request,
    std::shared_ptr<const agent_config::Config> conf) {
  auto self = shared_from_this();
  // The session's drain times, folded as they come into the time by which the connection must end
  // (a later, longer one does not put it back); once the relay runs, it ends through its streams'
  // deadlines.
  ref_.CloseChan->OnPut([weak = weak_from_this()] {
    auto c = weak.lock();
    if (!c) return;
    bool sooner = false;
    while (auto d = c->ref_.CloseChan->TryTake()) {
      const auto t = Clock::now() + *d;
      if (!c->endBy_ || t < *c->endBy_) {
        c->endBy_ = t;
        sooner = true;
      }
    }
    if (auto r = c->relayer_.lock(); r && sooner) r->EndAt(*c->endBy_);
  });
  // On every way out before the relay starts: done, then the stream closed (a target, once dialled,
  // is closed before). A started relay does the same when it ends.
  struct Finish {
    ConnectionReference& ref;
    common::ByteStreamPtr& stream;
    bool handed_over = false;
    ~Finish() {
      if (handed_over) return;
      ref.CloseChan->OnPut(nullptr);
      ref.DoneChan->Set();
      ref.ErrChan->Close();
      stream->Close();
    }
  } finish{ref_, stream};
  const auto& timeouts = conf->Timeouts;
  auto& metrics = common::ProcessMetrics();
  using Outcome = common::Metrics::ConnectionOutcome;
  const auto network = request.is_dns() ? common::Metrics::Network::kUdp : common::Metrics::NetworkOf(request.net());

  auto validated = co_await ValidateToken(platformTokenValidator_, request.platform_token(), conf->VerifyOn);
  if (!validated) {
    metrics.TokenRejected();
    metrics.CountConnection(network, Outcome::kTokenRejected);
    logger_.Error("Connect attempt with invalid token.", {common::ErrField(validated.error())});
    (void)co_await WriteResponse(*stream, false, "Invalid platform token: " + validated.error().Message(),
                                 timeouts.response_write);
    ref_.ErrChan->Offer(validated.error());
    co_return;
  }
  const auto& claims = validated->Claims;
  const common::Logger ctxLog = logger_.With({{"organisation_id", claims.OrganizationId},
                                              {"workspace_id", claims.WorkspaceId},
                                              {"workflow_id", claims.WorkflowId},
                                              {"execution_id", claims.ExecutionId},
                                              {"connector_name", claims.ConnectorName},
                                              {"connector_version", claims.ConnectorVersion}});

  std::string address = request.address();
  if (request.is_dns()) {
    if (!conf->DnsEnabled) {
      logger_.Error("Received DNS request but DNS is disabled, ignoring.");
      co_return;
    }
    address = conf->Nameserver;
  }
  const std::string& net = request.net();
  RelayObserver observer = NewAgentRelayObserver(ctxLog);

  // A connection the session told to end at once (while its token was verified, say) dials nothing.
  const auto toldToEnd = [this] { return endBy_ && *endBy_ <= Clock::now(); };
  const auto refuseClosing = [&]() -> asio::awaitable<void> {
    metrics.CountConnection(network, Outcome::kDialFailed);
    (void)co_await WriteResponse(*stream, false, "Error connecting: the agent session is closing",
                                 timeouts.response_write);
    ref_.ErrChan->Offer(ErrClosed("agent session closing"));
  };
  if (toldToEnd()) {
    co_await refuseClosing();
    co_return;
  }

  // The configured nameserver is the agent's own choice, not the platform's: no policy for it.
  auto dialled = co_await DialTarget(net, address, timeouts.dial, request.is_dns() ? nullptr : conf->Policy.get());
  if (!dialled) {
    if (dialled.error().Is(agent_config::kTargetNotAllowed)) {
      metrics.CountConnection(network, Outcome::kPolicyDenied);
      ctxLog.Warn(fmt::format("Refused {} connection to {}: not allowed by the agent's target policy", net, address),
                  {{"target", address}, {"network", net}});
    } else {
      metrics.CountConnection(network, Outcome::kDialFailed);
      observer.ObserveFailed(net, address, dialled.error().Message());
    }
    (void)co_await WriteResponse(*stream, false, "Error connecting: " + dialled.error().Message(),
                                 timeouts.response_write);
    ref_.ErrChan->Offer(dialled.error());
    co_return;
  }
  common::ByteStreamPtr target = MaybeWrapUDPConn(std::move(*dialled));
  struct CloseTarget {
    common::ByteStreamPtr& target;
    bool handed_over = false;
    ~CloseTarget() {
      if (!handed_over) target->Close();
    }
  } close_target{target};

  // The session may have told the connection to end while the target was dialled: one told to end
  // at once is refused, never answered established and then cut.
  if (toldToEnd()) {
    target->Abort();
    co_await refuseClosing();
    co_return;
  }

  if (auto err = co_await WriteResponse(*stream, true, "", timeouts.response_write)) {
    ctxLog.Error("Error sending connection established message.", {common::ErrField(err)});
    // Neither side may read this as a finished exchange: the relay may have part of the frame.
    target->Abort();
    stream->Abort();
    ref_.ErrChan->Offer(err);
    co_return;
  }

  metrics.CountConnection(network, Outcome::kEstablished);
  metrics.ConnectionOpened(network);
  // From here the relay itself carries the connection: no task waits while it is idle. The end's
  // steps run when the relay reports its end, and also if it never does (its tasks destroyed with
  // the executor, say), so the gauge, the session's registry and both streams are always settled.
  struct RelayEnd {
    std::shared_ptr<AgentRelayConnection> conn;
    common::ByteStreamPtr stream, target;
    common::Metrics::Network network;
    ~RelayEnd() {
      conn->ref_.CloseChan->OnPut(nullptr);
      common::ProcessMetrics().ConnectionClosed(network);
      target->Close();
      conn->ref_.DoneChan->Set();
      conn->ref_.ErrChan->Close();
      stream->Close();
    }
  };
  // Built in place: a copy's end would run the steps too.
  std::shared_ptr<RelayEnd> relay_end(new RelayEnd{self, stream, target, network});
  finish.handed_over = close_target.handed_over = true;
  auto relayer = Relayer::NewRelayer(ex_, stream, target);
  relayer->CountInto(&metrics.BytesToTarget(), &metrics.BytesFromTarget());
  const auto start = Clock::now();
  auto end = start + timeouts.relay_lifetime;
  if (endBy_ && *endBy_ < end) end = *endBy_;
  stream->SetDeadline(end);
  target->SetDeadline(end);
  observer.ObserveStart(net, address);
  relayer->OnClosed([relay_end = std::move(relay_end), observer = std::move(observer), net = std::string(net),
                     address = std::move(address), start](std::int64_t out, std::int64_t back) {
    observer.ObserveResult(out, back, net, address, Clock::now() - start);
  });
  relayer_ = relayer;
  relayer->startCopyRightToLeft();
  relayer->startCopyLeftToRight();
}

ConnectionReference NewAgentRelayConnectHandler(common::ByteStreamPtr stream, relay_protocol::ConnectRequest request,
                                                std::shared_ptr<const tokens::PlatformTokenValidator> validator,
                                                std::shared_ptr<const agent_config::Config> conf,
                                                const common::Logger& logger, const asio::any_io_executor& ex) {
  auto conn = std::make_shared<AgentRelayConnection>(ex, logger, std::move(validator));
  auto run = [](std::shared_ptr<AgentRelayConnection> c, common::ByteStreamPtr s, relay_protocol::ConnectRequest r,
                std::shared_ptr<const agent_config::Config> conf) -> asio::awaitable<void> {
    co_await c->RunAsAgentRelayConnection(std::move(s), std::move(r), std::move(conf));
  };
  asio::co_spawn(ex, run(conn, std::move(stream), std::move(request), std::move(conf)), asio::detached);
  return conn->Reference();
}

}  // namespace relay_session
