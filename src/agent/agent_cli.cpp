#include "agent/agent_cli.hpp"

#include <set>

#include <boost/url/parse.hpp>

#include "agent/build_variables.hpp"
#include "agent/credits.hpp"
#include "agent/metrics_server.hpp"
#include "common/files.hpp"
#include "common/strings.hpp"

namespace agent {

using cli::Flag;
using cli::FlagKind;
using common::Error;

namespace {

constexpr const char* kDescription =
    "An agent to connect your on-premise services to the cloud. Run the register command to retrieve credentials, "
    "followed by the run command to connect to the cloud and make the agent available for connections.";

Flag TextFlag(std::string name, std::string help, std::string& target) {
  Flag f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.decode = [&target](const std::string& v) {
    target = v;
    return Error();
  };
  f.reset = [&target] { target.clear(); };
  return f;
}

template <class T>
Flag TokenFlag(std::string name, std::string help, T& target) {
  return TextFlag(std::move(name), std::move(help), target.value);
}

Flag BoolFlag(std::string name, std::string help, bool& target) {
  Flag f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.kind = FlagKind::kBool;
  f.default_value = "false";
  f.decode = [&target](const std::string& v) {
    auto b = cli::ParseBool(v);
    if (!b) return b.error();
    target = *b;
    return Error();
  };
  f.reset = [&target] { target = false; };
  return f;
}

std::vector<Flag> SharedFlags(SharedArgs& a) {
  std::vector<Flag> flags;
  Flag credentials = TextFlag("credentials-file", "Location of the credentials file", a.CredentialsFile);
  credentials.default_value = "${confDir}/credentials.json";
  flags.push_back(std::move(credentials));

  Flag proxy;
  proxy.name = "proxy-url";
  proxy.help =
      "Optional proxy URL to use for outbound connections. This should be an RFC3986 URI like "
      "[scheme:][//[userinfo@]host]. Supported proxy schemes are http, https, socks5, and socks5h.";
  proxy.placeholder = "URL";
  proxy.decode = [&a](const std::string& v) { return a.ProxyUrl.Decode(v); };
  proxy.reset = [&a] { a.ProxyUrl = common::URLValue(); };
  flags.push_back(std::move(proxy));

  // Read by RunMain before the parse; declared here so that it is known and documented.
  Flag settings = TextFlag("settings-file",
                           "Optional file of AGENT_* settings (NAME=value lines), applied where neither the command "
                           "line nor the environment sets them. The Windows service keeps its settings there.",
                           a.SettingsFile);
  settings.placeholder = "FILE";
  settings.env = {"-"};
  flags.push_back(std::move(settings));

  Flag ca = TextFlag("ca-file",
                     "Optional file of PEM certificates to trust besides the system's authorities, for the relay and "
                     "the platform's services alike (for a TLS-inspecting firewall, say).",
                     a.CaFile);
  ca.placeholder = "FILE";
  flags.push_back(std::move(ca));
  return flags;
}

std::vector<Flag> HiddenFlags(HiddenTestFlags& h) {
  std::vector<Flag> flags;
  flags.push_back(TokenFlag("access-token", "", h.AccessToken));
  flags.push_back(TokenFlag("session-token", "", h.SessionToken));
  Flag relay;
  relay.name = "relay-url";
  relay.decode = [&h](const std::string& v) {
    auto parsed = boost::urls::parse_uri_reference(v);
    if (!parsed) return Error::New(fmt::format("parse {}: {}", common::Quote(v), parsed.error().message()));
    h.RelayUrl = boost::urls::url(*parsed);
    return Error();
  };
  relay.reset = [&h] { h.RelayUrl.reset(); };
  flags.push_back(std::move(relay));
  flags.push_back(TextFlag("relay-certificate", "", h.RelayCertificate));
  flags.push_back(TextFlag("platform-jwt-public-key", "", h.PlatformJwtPublicKey));
  // Test-only: from the command line alone, never from a setting.
  Flag probe = TextFlag("confinement-probe", "", h.ConfinementProbe);
  probe.env = {"-"};
  flags.push_back(std::move(probe));
  for (auto& f : flags) f.hidden = true;
  return flags;
}

Flag RulesFlag(std::string name, std::string help, std::vector<agent_config::TargetRule>& target) {
  Flag f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.placeholder = "RULES";
  f.decode = [&target](const std::string& v) {
    auto rules = agent_config::ParseTargetRules(v);
    if (!rules) return rules.error();
    target = std::move(*rules);
    return Error();
  };
  f.reset = [&target] { target.clear(); };
  return f;
}

void Append(std::vector<Flag>& to, std::vector<Flag> more) {
  for (auto& f : more) to.push_back(std::move(f));
}

}  // namespace

cli::App BuildApp(CLI& c, const std::string& conf_dir) {
  cli::App app;
  app.name = std::string(kProgramName);
  app.description = kDescription;
  app.env_prefix = std::string(kEnvPrefix);
  app.vars["confDir"] = conf_dir;

  cli::Command run;
  run.name = "run";
  run.help =
      "Run the agent and make it available for use in your cloud workflows. The register command must have "
      "previously been run to store credentials in the credentials file.";
  Append(run.flags, SharedFlags(c.Run));
  Append(run.flags, HiddenFlags(c.Run));
  run.flags.push_back(TokenFlag("registration-token",
                                "Optional registration token to register the agent at startup if it is not already "
                                "registered.",
                                c.Run.RegistrationToken));
  run.flags.push_back(BoolFlag("disable-dns",
                               "Disable forwarding DNS requests to the agent. If disabled, DNS queries will be "
                               "performed against public DNS servers in the cloud.",
                               c.Run.DisableDns));
  Flag nameserver = TextFlag("dns-nameserver",
                             "Optional DNS nameserver to use for DNS queries. If not provided, the system's default "
                             "nameserver will be used.",
                             c.Run.DnsNameserver);
  nameserver.placeholder = "IP-ADDRESS[:PORT]";
  run.flags.push_back(std::move(nameserver));
  run.flags.push_back(RulesFlag("allow",
                                "Optional comma-separated targets that relayed connections may reach; when set, no "
                                "others. A rule is an IP address or CIDR network (10.1.0.0/16, fd00::/8) or a host "
                                "name, \"*.\" for every name below one (*.corp.example), each optionally with :PORT "
                                "or :LOW-HIGH ([fd00::1]:5432 for IPv6) and a leading tcp/ or udp/. Names are checked "
                                "as asked for and every address after the lookup. Link-local addresses (cloud "
                                "metadata services) and unspecified ones are refused unless an allow rule names an "
                                "address among them.",
                                c.Run.Allow));
  run.flags.push_back(RulesFlag("deny",
                                "Optional comma-separated targets that relayed connections may not reach, as for "
                                "--allow; a deny rule that matches wins. DNS queries to the nameserver are not subject "
                                "to either.",
                                c.Run.Deny));
  Flag metrics = TextFlag("metrics-listen",
                          "Optional address to serve GET /metrics (Prometheus text format) and GET /healthz (200 "
                          "while a relay session is live, else 503 with the reason) on. Unauthenticated: keep it on "
                          "loopback or a management network.",
                          c.Run.MetricsListen);
  metrics.placeholder = "HOST:PORT";
  metrics.decode = [&c](const std::string& v) {
    if (!v.empty()) {
      if (auto parsed = ParseListenAddress(v); !parsed) return parsed.error();
    }
    c.Run.MetricsListen = v;
    return Error();
  };
  run.flags.push_back(std::move(metrics));
  run.flags.push_back(BoolFlag("no-confine",
                               "Do not confine the agent (Linux: Landlock, a seccomp allow-list, no new privileges); "
                               "for debugging.",
                               c.Run.NoConfine));

  cli::Command reg;
  reg.name = "register";
  reg.help = "Register the agent and store connection credentials in the credentials file.";
  Append(reg.flags, SharedFlags(c.Register));
  Append(reg.flags, HiddenFlags(c.Register));
  cli::Positional token;
  token.placeholder = "TOKEN";
  token.help = "Registration token.";
  token.decode = [&c](const std::string& v) {
    c.Register.RegistrationToken.value = v;
    return Error();
  };
  token.reset = [&c] { c.Register.RegistrationToken.value.clear(); };
  reg.positionals.push_back(std::move(token));
  reg.flags.push_back(BoolFlag("re-register", "Force re-registration of the agent.", c.Register.ReRegister));

  Flag version;
  version.name = "version";
  version.kind = FlagKind::kSwitch;
  version.help = "Print the agent version and exit.";
  version.env = {"-"};
  version.decode = [&c](const std::string&) {
    c.Version = true;
    return Error();
  };
  version.reset = [&c] { c.Version = false; };
  version.before_reset = [] {
    return std::optional<cli::Exit>(
        cli::Exit{0, fmt::format("Agent version {} built at {}\n", Version, BuildTimestamp), ""});
  };

  Flag credits;
  credits.name = "credits";
  credits.kind = FlagKind::kSwitch;
  credits.help = "Print open source credits and licenses and exit.";
  credits.env = {"-"};
  credits.decode = [&c](const std::string&) {
    c.Credits = true;
    return Error();
  };
  credits.reset = [&c] { c.Credits = false; };
  credits.before_reset = [] { return std::optional<cli::Exit>(cli::Exit{0, std::string(CreditsText()) + "\n", ""}); };

  app.root.flags.push_back(std::move(version));
  app.root.flags.push_back(std::move(credits));
  app.root.commands.push_back(std::move(run));
  app.root.commands.push_back(std::move(reg));
  cli::AssignEnvVars(app);
  return app;
}

namespace {

// Every variable some visible flag reads (the hidden ones are for tests, not for a file that an
// installation keeps).
void CollectEnvNames(const cli::Command& command, std::set<std::string>& names) {
  for (const auto& f : command.flags) {
    if (f.hidden) continue;
    for (const auto& e : f.env) {
      if (e != "-") names.insert(e);
    }
  }
  for (const auto& sub : command.commands) CollectEnvNames(sub, names);
}

// The value of --settings-file on the command line (the last one given), before any "--".
std::optional<std::string> SettingsFileArgument(const std::vector<std::string>& args) {
  std::optional<std::string> found;
  constexpr std::string_view kFlag = "--settings-file";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a == kFlag && i + 1 < args.size()) {
      found = args[++i];
    } else if (a.starts_with(std::string(kFlag) + "=")) {
      found = a.substr(kFlag.size() + 1);
    }
  }
  return found;
}

}  // namespace

common::Result<cli::Env> ReadSettingsFile(const std::string& path, const cli::App& app) {
  auto text = common::ReadWholeFile(path);
  // None there yet: no settings (the service names its file whether an administrator wrote one).
  if (!text && text.error().Is(common::kNotExist)) return cli::Env{};
  if (!text) return common::Fail(Error::Wrap("settings file", text.error()));
  // What it says steers the agent (its proxy, its credentials): a file others may change is refused.
  if (Error err = common::CheckOnlyTrustedMayChange(path)) return common::Fail(Error::Wrap("settings file", err));
  std::set<std::string> known;
  CollectEnvNames(app.root, known);
  cli::Env out;
  std::size_t line_no = 0;
  std::string_view rest = *text;
  while (!rest.empty()) {
    ++line_no;
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line_no == 1 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);  // Notepad's byte order mark
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#') continue;
    line.remove_prefix(first);
    const auto eq = line.find('=');
    std::string name(line.substr(0, eq));
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    if (eq == std::string_view::npos || !known.contains(name)) {
      return common::Fail(Error::New(
          fmt::format("settings file {}, line {}: expected AGENT_NAME=value with a known name", path, line_no)));
    }
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    out[name] = std::string(value);
  }
  return out;
}

cli::Exit RunMain(const std::vector<std::string>& args, const cli::Env& process_env, const std::string& conf_dir) {
  CLI c;
  cli::App app = BuildApp(c, conf_dir);
  cli::Env env = process_env;
  if (const auto settings = SettingsFileArgument(args)) {
    auto from_file = ReadSettingsFile(*settings, app);
    if (!from_file) return cli::Exit{1, "", cli::FormatError(kProgramName, from_file.error().Message())};
    for (auto& [name, value] : *from_file) env.emplace(name, std::move(value));  // the environment wins
  }
  auto outcome = cli::Parse(app, args, env);
  if (outcome.exit) return *outcome.exit;
  Error err;
  if (outcome.command == std::vector<std::string>{"run"}) {
    err = c.Run.Run(c);
  } else if (outcome.command == std::vector<std::string>{"register"}) {
    err = c.Register.Run(c);
  }
  if (err) return cli::Exit{1, "", cli::FormatError(kProgramName, err.Message())};
  return cli::Exit{0, "", ""};
}

}  // namespace agent
