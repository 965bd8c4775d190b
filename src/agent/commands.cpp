// The two commands: `run` wires one life of the agent; `register` exchanges a registration token for
// credentials once.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/url/parse.hpp>

#include "agent/agent.hpp"
#include "agent/agent_cli.hpp"
#include "agent/build_variables.hpp"
#include "agent/logging_utils.hpp"
#include "agent/metrics_server.hpp"
#include "agent/service_clients.hpp"
#include "common/build_target.hpp"
#include "common/files.hpp"
#include "common/metrics.hpp"
#include "common/side_thread.hpp"
#include "common/system_trust.hpp"
#include "credentials/credentials_storage.hpp"
#include "http/proxy_tunnel.hpp"
#include "platform/confine.hpp"
#include "platform/platform.hpp"
#include "tokens/access_token.hpp"
#include "tokens/registration_token.hpp"

namespace agent {

namespace asio = boost::asio;
using common::ErrField;
using common::Error;

namespace {

// Runs `task` on `io` until it ends (background work left on `io` is not waited for).
template <class T>
T RunToEnd(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](const std::exception_ptr& e, T value) {
    failure = e;
    if (!e) result = std::move(value);
    io.stop();
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

// Trusts the --ca-file's authorities besides the system's.
Error TrustCaFile(const SharedArgs& args, const common::Logger& logger) {
  if (args.CaFile.empty()) return {};
  if (Error err = common::AddTrustedCertificates(args.CaFile)) {
    logger.Error("Cannot use the CA file.", {ErrField(err)});
    return err;
  }
  logger.Info(fmt::format("Trusting the authorities in {} besides the system's.", args.CaFile));
  return {};
}

// What the confined agent still needs of the file system beyond the system's own: its credentials
// directory (made now if it is missing, as the wait for credentials would), the one a link there
// points into, and the trusted authorities and Kerberos configuration it was given (lists of paths
// where the variable takes them). A Kerberos credentials cache for Negotiate must lie in the
// credentials directory (KRB5CCNAME=FILE:...): Kerberos replaces the cache file when it renews it.
platform::Confinement ConfinementFor(const RunAgentCmd& cmd, const std::string& credentials) {
  platform::Confinement c;
  const std::string dir = common::DirName(credentials);
  (void)common::MakeDirectories(dir, 0700);  // a failure shows when the credentials are used
  c.read_write_dirs.push_back(dir);
  if (auto target = common::FinalTarget(credentials); target && common::DirName(*target) != dir) {
    c.read_write_dirs.push_back(common::DirName(*target));
  }
  if (!cmd.CaFile.empty()) c.read_only.push_back(cmd.CaFile);
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v != nullptr ? v : "");
  };
  if (auto f = env("SSL_CERT_FILE"); !f.empty()) c.read_only.push_back(f);
  for (const char* list : {"SSL_CERT_DIR", "KRB5_CONFIG"}) {
    const std::string paths = env(list);
    for (std::size_t start = 0; start <= paths.size();) {
      const std::size_t end = std::min(paths.find(':', start), paths.size());
      if (end > start) c.read_only.push_back(paths.substr(start, end - start));
      start = end + 1;
    }
  }
  // Kerberos configuration that SSSD keeps outside /etc.
  c.read_only.emplace_back("/var/lib/sss/pubconf");
  return c;
}

Error Confine(const RunAgentCmd& cmd, const std::string& credentials, const common::Logger& logger) {
  auto confined = platform::ConfineProcess(ConfinementFor(cmd, credentials));
  if (!confined) {
    logger.Error("Cannot confine the agent; --no-confine (AGENT_NO_CONFINE) runs it unconfined.",
                 {ErrField(confined.error())});
    return confined.error();
  }
  if (!confined->empty()) logger.Info(*confined);
  if (!cmd.ConfinementProbe.empty()) {
    for (const auto& line : platform::ProbeConfinement(cmd.ConfinementProbe)) logger.Info("Confinement probe: " + line);
  }
  return {};
}

// Cancels a run's context from any thread, until the run closes it (before its io_context goes).
class CancelGate {
 public:
  explicit CancelGate(common::ContextPtr ctx) : ctx_(std::move(ctx)) {}
  void Cancel() {
    std::lock_guard lock(mu_);
    if (ctx_) ctx_->Cancel();
  }
  void Close() {
    std::lock_guard lock(mu_);
    ctx_.reset();
  }

 private:
  std::mutex mu_;
  common::ContextPtr ctx_;
};

}  // namespace

common::Error RunAgentCmd::Run(const CLI&) const {
  const RunAgentCmd cmd = *this;
  common::Logger logger = setupLogger();
  asio::io_context io(1);  // one thread runs it
  const common::ContextPtr ctx = common::Context::Background(io.get_executor())->WithCancel();

  agent_config::ConfigFromCli conf;
  conf.CredentialsFile = cmd.CredentialsFile;
  conf.RegistrationToken = cmd.RegistrationToken;
  conf.RelayUrl = cmd.RelayUrl;
  conf.DnsEnabled = !cmd.DisableDns;
  conf.DnsNameserver = cmd.DnsNameserver;
  conf.ProxyUrl = cmd.ProxyUrl.HasValue() ? cmd.ProxyUrl.String() : std::string();
  if (cmd.ProxyUrl.HasValue()) logger.Info(fmt::format("Using proxy URL: {}", cmd.ProxyUrl.Redacted()));
  if (Error err = TrustCaFile(cmd, logger)) return err;
  conf.Policy = std::make_shared<const agent_config::TargetPolicy>(cmd.Allow, cmd.Deny);
  // With a second processor, platform tokens that are not remembered are verified beside the I/O
  // thread. Declared after `io`: it is gone, everything handed to it done, before `io` goes.
  std::optional<common::SideThread> verifier;
  if (platform::UsableCpus() > 1) {
    verifier.emplace();
    conf.VerifyOn = &*verifier;
  }
  logger.Info("Target policy for relayed connections.",
              {{"allow", conf.Policy->AllowText()},
               {"deny", conf.Policy->DenyText()},
               {"denied_unless_allowed", std::string(agent_config::TargetPolicy::BuiltInDenyText())}});

  std::shared_ptr<MetricsServer> metrics;
  if (!cmd.MetricsListen.empty()) {
    auto at = ParseListenAddress(cmd.MetricsListen);
    auto started = at ? MetricsServer::Start(io.get_executor(), *at,
                                             {[] {
                                                return common::ProcessMetrics().Render(
                                                    {std::string(Version), std::string(common::kBuildOS),
                                                     std::string(common::kBuildArch)});
                                              },
                                              [] { return common::ProcessMetrics().Health(); }})
                      : common::Result<std::shared_ptr<MetricsServer>>(common::Fail(at.error()));
    if (!started) {
      logger.Error("Cannot serve metrics.", {ErrField(started.error())});
      return started.error();
    }
    metrics = std::move(*started);
    logger.Info(
        fmt::format("Serving metrics at {}/metrics and health at {}/healthz.", metrics->BaseUrl(), metrics->BaseUrl()));
  }

  auto store = NewCredentialsStore(cmd.CredentialsFile);
  auto registration = NewVarnelServiceRegistrationClient(&cmd.ProxyUrl);
  auto authentication = NewVarnelServiceAuthenticationClient(std::string(Version), &cmd.ProxyUrl, logger);
  auto agent = NewAgent(ctx, logger, conf, store, registration, authentication);
  agent->notify = [](std::string_view state) { platform::NotifyServiceManager(state); };

  // The stop signals or the service manager cancel the run.
  auto gate = std::make_shared<CancelGate>(ctx);
  std::unique_ptr<platform::StopSignals> signals;
  if (platform::RunsAsService()) {
    platform::StartServiceDispatcher([gate] { gate->Cancel(); });
  } else {
    signals = std::make_unique<platform::StopSignals>(io, [gate] {
      platform::NotifyServiceManager("STOPPING=1");
      gate->Cancel();
    });
  }
  if (cmd.NoConfine) {
    logger.Info("Not confined (--no-confine).");
  } else if (Error err = Confine(cmd, store->GetCredentialsLocation(), logger)) {
    if (metrics) metrics->Stop();
    return err;
  }
  // From here on the relay runs: an output that stalls must not stall it. (A thread of its own,
  // started once the process is confined, as the verifier's is.)
  logger.WriteInBackground(true);
  if (verifier && !verifier->Start()) {
    logger.Warn("Cannot start a second thread: platform tokens are verified on the I/O thread.");
  }
  struct StopBackgroundLog {
    const common::Logger& logger;
    ~StopBackgroundLog() { logger.WriteInBackground(false); }
  } stop_background_log{logger};
  const Error err = RunToEnd(io, agent->Run());
  // No tunnel thread may still be inside libcurl while the process exits.
  if (!http::StopProxyTunnels(std::chrono::seconds(3))) {
    logger.Warn("A proxy tunnel's thread was still busy when the agent stopped.");
  }
  if (metrics) metrics->Stop();
  ctx->Cancel();
  gate->Close();
  platform::EndService(err ? 1 : 0);
  return err;
}

common::Error RegisterCmd::Run(const CLI&) const {
  common::Logger logger = setupLogger();
  asio::io_context io(1);
  const common::ContextPtr ctx = common::Context::Background(io.get_executor())->WithCancel();
  if (ProxyUrl.HasValue()) logger.Info(fmt::format("Using proxy URL: {}", ProxyUrl.Redacted()));
  if (Error err = TrustCaFile(*this, logger)) {
    ctx->Cancel();
    return err;
  }
  auto client = NewVarnelServiceRegistrationClient(&ProxyUrl);
  auto gate = std::make_shared<CancelGate>(ctx);
  struct CloseGate {
    std::shared_ptr<CancelGate> g;
    ~CloseGate() { g->Close(); }
  } close_gate{gate};
  platform::StopSignals signals(io, [gate] { gate->Cancel(); });

  logger.Info("Checking for existing credentials.");
  const UnixCredentialsStore store(CredentialsFile);
  auto existing = store.LoadCredentials();  // any failure counts as none
  if (existing && !ReRegister) {
    logger.Info("Existing credentials found.");
    if (existing->RegistrationToken.value == RegistrationToken.value) {
      logger.Info(
          "Existing credentials were retrieved with the same registration token. You can force a re-registration "
          "anyway with --re-register.");
    } else {
      logger.Info(
          "Existing credentials were retrieved with a different registration token. Force re-registration with "
          "--re-register.");
    }
    ctx->Cancel();
    return {};
  }
  if (existing) {
    logger.Info(
        "Existing credentials found. Since --re-register was specified, the agent will re-register and overwrite "
        "these credentials on success.");
  } else {
    logger.Info("No existing credentials found. Attempting registration.");
  }

  auto validated = tokens::RegistrationTokenValidator().Validate(RegistrationToken);
  if (!validated) {
    logger.Error("The provided registration token is not a valid registration token.", {ErrField(validated.error())});
    ctx->Cancel();
    return validated.error();
  }
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (validated->ExpiresAt && now > *validated->ExpiresAt) {
    logger.Warn("The provided registration token may have expired. Attempting registration anyway.");
  }
  // The token works once: a registration whose credentials cannot be kept would lose it.
  if (Error err = store.CheckCanStore()) {
    logger.Error("Cannot write credentials to file. The registration token was not used.", {ErrField(err)});
    ctx->Cancel();
    return err;
  }
  const auto url = boost::urls::parse_uri_reference(validated->Url);
  logger.Info(fmt::format("Attempting to register the agent with {}.",
                          url ? std::string(url->encoded_host_and_port()) : validated->Url));

  auto registered = RunToEnd(io, client->Register(ctx, *validated));
  if (!registered) {
    logger.Error("Failed to register the agent.", {ErrField(registered.error())});
    ctx->Cancel();
    return registered.error();
  }
  if (auto claims = tokens::ExtractClaims(registered->AccessToken); claims) {
    logger.Info(fmt::format("Registered as agent '{}' ({}) in group '{}' ({})", claims->AgentInstance.Name,
                            claims->AgentInstance.Id.value, claims->AgentGroup.Name, claims->AgentGroup.Id.value));
  } else {
    logger.Info("Registered successfully.");
  }
  logger.Info(fmt::format("Writing Credentials to {}.", CredentialsFile));
  if (Error err = store.StoreCredentials(*registered)) {
    logger.Error("Failed to write credentials to file. You will need to retry with a new registration token.",
                 {ErrField(err)});
    ctx->Cancel();
    return err;
  }
  logger.Info("Agent registration complete.");
  ctx->Cancel();
  return {};
}

}  // namespace agent
