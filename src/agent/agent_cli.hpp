#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/url/url.hpp>

#include "agent_config/target_policy.hpp"
#include "cli/cli_parser.hpp"
#include "common/error.hpp"
#include "common/url_value.hpp"
#include "tokens/types.hpp"

namespace agent {

struct CLI;

// Flags shared by both commands.
struct SharedArgs {
  std::string CredentialsFile;
  common::URLValue ProxyUrl;
  std::string SettingsFile;  // read before parsing (see RunMain); kept for messages
  std::string CaFile;        // more trusted authorities (PEM), or empty
};

// Hidden flags for tests; of these only --relay-url takes effect, and only in run.
struct HiddenTestFlags {
  tokens::AccessToken AccessToken;
  tokens::SessionToken SessionToken;
  std::optional<boost::urls::url> RelayUrl;
  std::string RelayCertificate;
  std::string PlatformJwtPublicKey;
  std::string ConfinementProbe;  // a path the confined agent tries to create (and /bin/true to run)
};

struct RunAgentCmd : SharedArgs, HiddenTestFlags {
  tokens::RegistrationToken RegistrationToken;
  bool DisableDns = false;
  std::string DnsNameserver;
  std::vector<agent_config::TargetRule> Allow;
  std::vector<agent_config::TargetRule> Deny;
  std::string MetricsListen;  // HOST:PORT, or empty for none
  bool NoConfine = false;

  common::Error Run(const CLI& cli) const;
};

struct RegisterCmd : SharedArgs, HiddenTestFlags {
  tokens::RegistrationToken RegistrationToken;
  bool ReRegister = false;

  common::Error Run(const CLI& cli) const;
};

struct CLI {
  RunAgentCmd Run;
  RegisterCmd Register;
  bool Version = false;
  bool Credits = false;
};

inline constexpr std::string_view kProgramName = "agent";
inline constexpr std::string_view kEnvPrefix = "AGENT";

// The grammar over `cli`, with environment variables named and ${confDir} bound.
cli::App BuildApp(CLI& cli, const std::string& conf_dir);

// The settings in a settings file: "AGENT_NAME=value" lines (blank lines and "#" comments allowed),
// each the value of a variable that one of the commands reads; no file is no settings. Errors name
// the file and line.
common::Result<cli::Env> ReadSettingsFile(const std::string& path, const cli::App& app);

// The entry point's work without the process: parse, then run the selected command. Returns the
// exit status and what to print. A --settings-file's values count as environment variables that
// are not set otherwise (the command line and the environment take precedence).
cli::Exit RunMain(const std::vector<std::string>& args, const cli::Env& env, const std::string& conf_dir);

}  // namespace agent
