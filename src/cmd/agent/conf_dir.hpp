#pragma once

#include <functional>
#include <optional>
#include <string>

#include "cli/cli_parser.hpp"

namespace agent {

// The user's configuration directory as the platform defines it: %AppData% on Windows; elsewhere
// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config. Empty when not available.
std::optional<std::string> UserConfigDir(const cli::Env& env, bool windows);

// The directory of the default credentials file: the user's configuration directory, else the
// working directory, else "."; then "/agent".
std::string ConfDir(const cli::Env& env, bool windows, const std::function<std::optional<std::string>()>& working_dir);

// ConfDir for this process and platform.
std::string ProcessConfDir(const cli::Env& env);

// The process environment as a map.
cli::Env ProcessEnv();

}  // namespace agent
