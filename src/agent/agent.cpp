/*
 * Keeps an agent connected to its relay from start to stop. Run gets credentials from the store,
 * by registration or by waiting for the file, and hands them to keepSessionAlive, which loops over
 * establishNewSession: probe the outbound address, authenticate, merge the configuration, open the
 * session. A rate limiter spaces the attempts, and a semaphore bounds the live session and the
 * draining ones together. The context is checked after the long waits, so that a stop ends as a
 * normal return and is not logged or counted as a failure.
 */
#include "agent/agent.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/url/parse.hpp>

#include "agent/build_variables.hpp"
#include "common/build_target.hpp"
#include "common/files.hpp"
#include "common/metrics.hpp"
#include "common/tcp_stream.hpp"
#include "credentials/file_watcher.hpp"
#include "tokens/access_token.hpp"

namespace agent {

using credentials::FileWatcher;

namespace asio = boost::asio;
using common::Clock;
using common::ErrField;
using common::Error;
using namespace asio::experimental::awaitable_operators;

// --- RateLimiter, WeightedSemaphore

Clock::time_point RateLimiter::Reserve(Clock::time_point now) {
  // Slots lie on a grid of whole intervals from start_, and next_ is the offset of the next one.
  // With a 10 s interval and next_ at 10 s, a call at 23 s goes at once and sets next_ to 30 s; a
  // call at 24 s is then due at 30 s and one at 25 s at 40 s. Idle time does not save up extra
  // slots. The interval must not be zero, since it is a divisor.
  const Clock::duration t = now - start_;
  if (t >= next_) {
    next_ = interval_ * (t / interval_ + 1);
    return now;
  }
  const Clock::time_point due = start_ + next_;
  next_ += interval_;
  return due;
}

// Returns false if the context has ended before or during the wait. A slot reserved before the
// context ended stays used.
asio::awaitable<bool> RateLimiter::Wait(common::ContextPtr ctx) {
  if (ctx->IsDone()) co_return false;
  const Clock::time_point due = Reserve(Clock::now());
  if (due > Clock::now()) {
    asio::steady_timer timer(co_await asio::this_coro::executor, due);
    co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx->Wait());
  }
  co_return !ctx->IsDone();
}

// Tests and takes the permit without suspending in between, so coroutines sharing one thread
// cannot both take the last one.
bool WeightedSemaphore::TryAcquire() {
  if (free_ <= 0) return false;
  --free_;
  return true;
}

// Loops because a release wakes all waiters and another may have taken the permit first; the
// losers find none free and wait again.
asio::awaitable<bool> WeightedSemaphore::Acquire(common::ContextPtr ctx) {
  while (!TryAcquire()) {
    if (ctx->IsDone()) co_return false;
    co_await (released_.Wait() || ctx->Wait());
  }
  co_return true;
}

// There is no upper bound here, so each call must match one earlier acquire; an extra one would
// allow more sessions at once than were configured.
void WeightedSemaphore::Release() {
  ++free_;
  released_.NotifyAll();
}

// --- Outbound address

asio::awaitable<std::optional<asio::ip::address>> GetOutboundIP(std::string host, Clock::duration limit) {
  std::string port = "80";
  // The timer limits the name lookup, the one step here that waits on the network; index 1 of the
  // result means that the timer won.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto resolved = co_await (common::Resolve(host, port) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (resolved.index() != 0) co_return std::nullopt;
  const auto& endpoints = std::get<0>(resolved);
  if (!endpoints || endpoints->empty()) co_return std::nullopt;
  const auto ep = endpoints->front();
  asio::ip::udp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  // The socket must be of the same family as the resolved address, or the connect below would
  // fail.
  socket.open(ep.address().is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
  if (ec) co_return std::nullopt;
  // Connecting a datagram socket sends nothing; it only picks the route and the local address.
  socket.connect(asio::ip::udp::endpoint(ep.address(), 80), ec);
  if (ec) co_return std::nullopt;
  const auto local = socket.local_endpoint(ec);
  if (ec) co_return std::nullopt;
  co_return local.address();
}

// A missing address becomes this fixed text, which establishNewSession passes on to the
// authentication client as the private address.
std::string OutboundIPText(const std::optional<asio::ip::address>& ip) {
  return ip ? ip->to_string() : "<nil>";
}

// --- Sessions

namespace {

// Adapts a relay session to the interface that keepSessionAlive works with, and shares ownership
// of it, so the session lives at least as long as this object.
class RelaySession : public SupervisedSession {
 public:
  explicit RelaySession(std::shared_ptr<relay_session::AgentRelaySession> s) : s_(std::move(s)) {}
  common::Signal& ClosedChan() override { return s_->ClosedChan(); }
  common::Signal& DrainedChan() override { return s_->DrainedChan(); }
  std::pair<Clock::duration, Error> CloseInfo() const override { return s_->CloseInfo(); }
  asio::awaitable<Error> Close() override { return s_->Close(); }
  void EndConnections() override { s_->Base().CloseConnectionsWith(relay_session::kConnectionTypeRelay); }

 private:
  std::shared_ptr<relay_session::AgentRelaySession> s_;
};

// "host" or "host:port" of a URL, as it is written in it.
std::string HostAndPort(const boost::urls::url_view& u) {
  return std::string(u.encoded_host_and_port());
}

}  // namespace

// The returned function captures nothing and takes its arguments by value, so they live in the
// coroutine's own frame and the caller need not keep its copies.
SessionFactory RelaySessionFactory() {
  return [](common::ContextPtr ctx, agent_config::Config conf,
            common::Logger logger) -> asio::awaitable<common::Result<std::shared_ptr<SupervisedSession>>> {
    // Every argument a named value: GCC 12 mishandles temporaries (also defaulted ones) in a co_await.
    websockets::DialSettings settings;
    auto s = co_await relay_session::AgentRelaySession::NewWebsocketAgentRelaySession(ctx, conf, logger, settings);
    if (!s) co_return common::Fail(s.error());
    co_return std::make_shared<RelaySession>(*s);
  };
}

// --- Agent

Agent::Agent(common::ContextPtr c, common::Logger l, agent_config::ConfigFromCli cli,
             std::shared_ptr<CredentialsStore> store, std::shared_ptr<RegistrationClient> reg,
             std::shared_ptr<AuthenticationClient> auth)
    : ctx(std::move(c)),
      logger(std::move(l)),
      cliConfig(std::move(cli)),
      credentialsStore(std::move(store)),
      registrationClient(std::move(reg)),
      authenticationClient(std::move(auth)) {}

std::shared_ptr<Agent> NewAgent(common::ContextPtr ctx, common::Logger logger, agent_config::ConfigFromCli cliConfig,
                                std::shared_ptr<CredentialsStore> credentialsStore,
                                std::shared_ptr<RegistrationClient> registrationClient,
                                std::shared_ptr<AuthenticationClient> authenticationClient) {
  return std::make_shared<Agent>(std::move(ctx), std::move(logger), std::move(cliConfig), std::move(credentialsStore),
                                 std::move(registrationClient), std::move(authenticationClient));
}

namespace {

// Whether `err` is, or wraps, the error of `ctx` (which then has ended): a stop, not a failure.
bool IsStop(const common::ContextPtr& ctx, const Error& err) {
  // The kind may be null and is tested before it is dereferenced. An unrelated error that arrives
  // while the context has ended is still not taken for a stop.
  const Error ctx_err = ctx->Err();
  return ctx_err && ctx_err.Kind() != nullptr && err.Is(*ctx_err.Kind());
}

}  // namespace

// Tries the sources of credentials in order of preference. The result is an error only if the
// watch for the credentials file fails; a stop gives an empty one.
asio::awaitable<Error> Agent::Run() {
  logger.Info("Starting agent.");
  std::optional<Credentials> credentials = co_await doCredentialLoad();
  if (credentials && cliConfig.HasRegistrationToken() &&
      cliConfig.RegistrationToken.value != credentials->RegistrationToken.value) {
    logger.Info(
        "Registration token provided does not match the one in the credentials file. Attempting to re-register using "
        "this new token.");
    auto renewed = co_await doRegistration();
    // doRegistration returns nothing for a stop as well as for a failure, so the context is
    // checked first; otherwise a stop would be logged as a failed registration.
    if (ctx->IsDone()) co_return Error();
    if (renewed) {
      credentials = std::move(renewed);
    } else {
      logger.Warn("Registration with new token failed. Continuing with existing credentials.");
    }
  }
  // After a failed re-registration the old credentials are still set, so this does not register a
  // second time. If registering fails here, the agent falls through to waiting for a file.
  if (!credentials && cliConfig.HasRegistrationToken()) {
    logger.Info("No credentials found, but registration token provided. Attempting to register.");
    credentials = co_await doRegistration();
    if (ctx->IsDone()) co_return Error();
  }
  if (!credentials) {
    auto waited = co_await waitForCredentials();
    if (!waited) {
      if (IsStop(ctx, waited.error())) co_return Error();
      logger.Error("Could not setup a watch for credentials. Exiting.", {ErrField(waited.error())});
      co_return Error::Wrap("could not set up a watch for credentials", waited.error());
    }
    credentials = std::move(*waited);
  }
  // Returns only when the context has ended; lost sessions and failed attempts are retried inside.
  co_await keepSessionAlive(std::move(*credentials));
  co_return Error();
}

// Each kind of load failure yields an empty result, and the kinds differ just in how they are
// logged: a missing file is normal on a first start, an invalid one is a warning, anything else an
// error.
asio::awaitable<std::optional<Credentials>> Agent::doCredentialLoad() {
  const std::string location = credentialsStore->GetCredentialsLocation();
  logger.Info(fmt::format("Trying to load credentials from {}.", location));
  auto loaded = credentialsStore->LoadCredentials();
  if (!loaded) {
    const Error& err = loaded.error();
    if (err.Is(CredentialsExistButInvalidErr)) {
      logger.Warn(fmt::format("Invalid credentials found in {}, they are being ignored. {}", location, err.Message()));
    } else if (err.Is(common::kNotExist)) {
      logger.Info(fmt::format("Credentials file at {} does not exist.", location));
    } else {
      logger.Error(fmt::format("Failed to load credentials from {}.", location), {ErrField(err)});
    }
    co_return std::nullopt;
  }
  logger.Info(fmt::format("Loaded credentials from {}.", location));
  co_return std::move(*loaded);
}

asio::awaitable<std::optional<Credentials>> Agent::doRegistration() {
  // The token is checked locally first, so a malformed one fails without a request being sent.
  auto validated = tokens::RegistrationTokenValidator().Validate(cliConfig.RegistrationToken);
  if (!validated) {
    logger.Error("Failed to validate registration token!", {ErrField(validated.error())});
    co_return std::nullopt;
  }
  auto registered = co_await registrationClient->Register(ctx, std::move(*validated));
  if (!registered) {
    if (IsStop(ctx, registered.error())) co_return std::nullopt;  // a stop is no failure
    logger.Error("Failed to register!", {ErrField(registered.error())});
    co_return std::nullopt;
  }
  // A failed store does not undo the registration: the credentials are still returned and serve
  // for as long as this process runs.
  if (Error err = credentialsStore->StoreCredentials(*registered)) {
    logger.Error("Failed to store credentials! The agent will not be able to restart without re-registration!",
                 {ErrField(err)});
  }
  logger.Info("Successfully registered.");
  co_return std::move(*registered);
}

// Waits until a loadable credentials file appears. It fails if the directory cannot be made, the
// watch breaks or the context ends, and in the last case the error is the context's own, which
// lets Run recognise a stop.
asio::awaitable<common::Result<Credentials>> Agent::waitForCredentials() {
  const std::string location = credentialsStore->GetCredentialsLocation();
  logger.Info(fmt::format("Waiting for credentials at {}.", location));
  common::ProcessMetrics().SetHealth(false, "waiting for credentials at " + location);
  // The directory has to exist before the watch on a file inside it is set up; mode 0700 keeps it
  // to its owner.
  if (Error err = common::MakeDirectories(common::DirName(location), 0700)) {
    logger.Error(fmt::format("Failed to create directory for credentials at {}.", location), {ErrField(err)});
    co_return common::Fail(err);
  }
  auto watched = FileWatcher::Watch(ctx, location);
  if (!watched) {
    logger.Error(fmt::format("Failed to watch for credentials at {}.", location), {ErrField(watched.error())});
    co_return common::Fail(watched.error());
  }
  const std::shared_ptr<FileWatcher>& watcher = *watched;
  // Closes the watcher on each way out, including the destruction of a suspended coroutine.
  struct CloseOnExit {
    std::shared_ptr<FileWatcher> w;
    ~CloseOnExit() { w->Close(); }
  } close_on_exit{watcher};
  // A file that appeared before the watch began raised no event: look once.
  if (!common::StatPath(location)) {
    if (auto loaded = co_await doCredentialLoad()) co_return std::move(*loaded);
  }
  for (;;) {
    co_await (watcher->ChangeCh().WaitReady() || ctx->Wait());
    if (ctx->IsDone()) co_return common::Fail(ctx->Err());
    auto change = watcher->ChangeCh().TryTake();
    // A wakeup need not leave a change to take, so an empty take simply waits again.
    if (!change) continue;
    if (change->err) {
      logger.Error(fmt::format("Failed to watch for credentials at {}.", location), {ErrField(change->err)});
      co_return common::Fail(change->err);
    }
    // A file that cannot be loaded yet, for instance one half written, is logged by
    // doCredentialLoad, and the loop waits for the next change.
    if (auto loaded = co_await doCredentialLoad()) co_return std::move(*loaded);
  }
}

// Each turn takes one permit before connecting. It goes back at once if the attempt fails or the
// closed session has nothing to drain, and otherwise when draining ends. With 2 permits, one live
// and one draining session use them up, and a further connection waits.
asio::awaitable<void> Agent::keepSessionAlive(Credentials credentials) {
  const auto ex = co_await asio::this_coro::executor;
  RateLimiter limiter(settings.interval);
  // Shared, because the detached coroutines below may release their permits after this one has
  // returned.
  auto semaphore = std::make_shared<WeightedSemaphore>(ex, settings.permits);
  // Sessions the relay closed that still finish their connections in the background.
  std::vector<std::weak_ptr<SupervisedSession>> draining;
  bool told_draining = false;
  for (;;) {
    // This is also the pause between retries: the failure and reconnect paths come back here
    // without a delay of their own.
    if (!co_await limiter.Wait(ctx)) break;
    if (!semaphore->TryAcquire()) {
      logger.Warn("Too many draining sessions in the background. Waiting for one to finish.");
      if (!co_await semaphore->Acquire(ctx)) break;
    }
    auto established = co_await establishNewSession(credentials);
    if (established.first == Outcome::kStop) break;
    if (established.first == Outcome::kRetry) {
      semaphore->Release();
      continue;
    }
    const std::shared_ptr<SupervisedSession> session = established.second;
    // Readiness is announced once, for the first session; reconnects do not repeat it. READY=1 is
    // the systemd notification for a service that has finished starting.
    if (!ready_) {
      ready_ = true;
      if (notify) notify("READY=1");
    }
    co_await (session->ClosedChan().Wait() || ctx->Wait());
    common::ProcessMetrics().SessionDown();
    // Tests the session and not the context: if both ended together, the close is handled as the
    // relay's, and the context check at the end of the loop body does the stopping.
    if (!session->ClosedChan().IsSet()) {
      common::ProcessMetrics().SetHealth(false, "the agent is stopping");
      logger.Info("Received shutdown signal. Closing session.");
      // The draining sessions are told first, so that they end while the live one closes.
      for (const auto& w : draining) {
        if (const auto s = w.lock(); s && !s->DrainedChan().IsSet()) s->EndConnections();
      }
      // Keeps the loop after the main one from telling the same sessions a second time.
      told_draining = true;
      co_await session->Close();
      co_await session->DrainedChan().Wait();
      break;
    }
    const auto [drain, reason] = session->CloseInfo();
    common::ProcessMetrics().SetHealth(false, "the relay session closed" + (reason ? ": " + reason.Message() : ""));
    logger.Info("Session closed.", {ErrField(reason)});
    // No drain time means there are no connections to wait for, so the permit is free for the
    // reconnect straight away.
    if (drain <= Clock::duration::zero()) {
      semaphore->Release();
    } else {
      // The old session finishes its connections in the background, holding its permit until then.
      std::erase_if(draining, [](const std::weak_ptr<SupervisedSession>& w) { return w.expired(); });
      draining.push_back(session);
      // The lambda takes its values as parameters, which are copied into the coroutine frame.
      // Captures would belong to the temporary lambda and dangle once this statement is over.
      asio::co_spawn(
          ex,
          [](std::shared_ptr<SupervisedSession> s, std::shared_ptr<WeightedSemaphore> sem) -> asio::awaitable<void> {
            co_await s->DrainedChan().Wait();
            sem->Release();
          }(session, semaphore),
          asio::detached);
    }
    if (ctx->IsDone()) break;
    logger.Info("Reconnecting...");
  }
  // A stop ends the connections of draining sessions too, now and as cut (reset), rather than
  // leaving them to the end of the process, which would close them as if they had finished.
  // All are told first, then waited for together under one limit.
  std::vector<std::shared_ptr<SupervisedSession>> ending;
  for (const auto& w : draining) {
    auto s = w.lock();
    // An expired or already drained session has nothing left to end, so it takes no part in the
    // wait.
    if (!s || s->DrainedChan().IsSet()) continue;
    if (!told_draining) s->EndConnections();
    ending.push_back(std::move(s));
  }
  // One absolute deadline serves all the waits: with a limit of 5 s, three sessions take at most
  // about 5 s together and not 15, since a timer set to a past time fires at once.
  const auto deadline = Clock::now() + settings.stop_drain_limit;
  for (const auto& s : ending) {
    asio::steady_timer limit(ex, deadline);
    co_await (s->DrainedChan().Wait() || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  logger.Info("Agent shutting down.");
}

// Makes one attempt and sorts its outcome: kStop when the context has ended, kRetry for other
// failures, and kRunning with the session. The pointer is null in the first two cases.
asio::awaitable<std::pair<Agent::Outcome, std::shared_ptr<SupervisedSession>>> Agent::establishNewSession(
    const Credentials& credentials) {
  using Result = std::pair<Outcome, std::shared_ptr<SupervisedSession>>;
  logger.Info("Establishing a new agent session.");
  // The parsed URL is a view into the credentials' text, which the caller keeps alive. If parsing
  // fails, the host is empty and the address probe is skipped, but authentication is still tried.
  const auto auth_url = boost::urls::parse_uri_reference(credentials.AuthenticationUrl);
  // An address literal counts as much as a name (IPv6 without its brackets).
  const std::string auth_host = auth_url ? std::string(auth_url->host_address()) : std::string();
  // The claims serve only the log line, so an unreadable access token does not end the attempt.
  if (auto claims = tokens::ExtractClaims(credentials.AccessToken); !claims) {
    logger.Info(fmt::format("Authenticating with {}...", credentials.AuthenticationUrl));
  } else {
    logger.Info(fmt::format("Authenticating as agent '{}' ({}) in group '{}' ({}) with {}", claims->AgentInstance.Name,
                            claims->AgentInstance.Id.value, claims->AgentGroup.Name, claims->AgentGroup.Id.value,
                            auth_url ? HostAndPort(*auth_url) : credentials.AuthenticationUrl));
  }
  boost::system::error_code host_ec;
  const std::string hostname = asio::ip::host_name(host_ec);
  std::optional<asio::ip::address> ip;
  if (!auth_host.empty()) {
    // The address is extra information: a failed probe leaves ip empty and the attempt goes on.
    auto probed = co_await (GetOutboundIP(auth_host) || ctx->Wait());
    if (probed.index() == 0) ip = std::get<0>(probed);
  }
  // Losing the race to the context also leaves ip empty, so without this check a stop would go on
  // to send an authentication request.
  if (ctx->IsDone()) co_return Result{Outcome::kStop, nullptr};

  // Arguments as named values: GCC 12 mishandles temporaries inside a co_await expression.
  std::string private_ip = OutboundIPText(ip);
  std::string host = host_ec ? std::string() : hostname;
  std::string os(common::kBuildOS);
  auto auth = co_await authenticationClient->Authenticate(ctx, credentials, std::move(private_ip), std::move(host),
                                                          std::move(os));
  auto& metrics = common::ProcessMetrics();
  if (!auth) {
    // Checked before the metrics are touched, so a stop is not counted as a failed authentication
    // or session.
    if (IsStop(ctx, auth.error())) co_return Result{Outcome::kStop, nullptr};
    metrics.Authentication(false);
    metrics.SessionFailed();
    metrics.SetHealth(false, "authentication failed: " + auth.error().Message());
    logger.Error("Failed to authenticate.", {ErrField(auth.error())});
    co_return Result{Outcome::kRetry, nullptr};
  }
  metrics.Authentication(true);
  auto conf = agent_config::Merge(std::move(*auth), cliConfig);
  if (!conf) {
    if (IsStop(ctx, conf.error())) co_return Result{Outcome::kStop, nullptr};
    metrics.SessionFailed();
    metrics.SetHealth(false, "the authentication answer was not usable: " + conf.error().Message());
    logger.Error("Failed to read config", {ErrField(conf.error())});
    co_return Result{Outcome::kRetry, nullptr};
  }
  conf->SetAgentVersion(std::string(Version));
  // Reads the relay URL while conf still holds it; the next statement moves the configuration out.
  logger.Info(fmt::format("Authenticated. Connecting to {}...", HostAndPort(conf->RelayUrl)));
  agent_config::Config config = std::move(*conf);
  auto session = co_await newSession(ctx, std::move(config), logger);
  if (!session) {
    if (IsStop(ctx, session.error())) co_return Result{Outcome::kStop, nullptr};
    metrics.SessionFailed();
    metrics.SetHealth(false, "connecting to the relay failed: " + session.error().Message());
    logger.Error("Failed to connect.", {ErrField(session.error())});
    co_return Result{Outcome::kRetry, nullptr};
  }
  // Success is recorded only here, after both authentication and the connection have worked;
  // keepSessionAlive records the matching SessionDown when the session ends.
  metrics.SessionEstablished();
  metrics.SetHealth(true, "ok");
  logger.Info("Connected and established a new agent session.");
  co_return Result{Outcome::kRunning, std::move(*session)};
}

}  // namespace agent
