/*
 * Builds the configuration path from an environment map, a platform flag and a working-directory
 * callback, so either platform's rule can run on any host. ConfDir asks UserConfigDir first and
 * calls the callback only when that gives nothing; ProcessConfDir supplies the real platform and
 * directory. The path is only composed here, not created.
 */
#include "cmd/agent/conf_dir.hpp"

#include <filesystem>
#include <system_error>

#include "common/environment.hpp"

namespace agent {

namespace {

// Unset and empty variables look the same to callers.
std::string Get(const cli::Env& env, const char* name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

}  // namespace

std::optional<std::string> UserConfigDir(const cli::Env& env, bool windows) {
  if (windows) {
    std::string dir = Get(env, "AppData");
    if (dir.empty()) return std::nullopt;
    return dir;
  }
  std::string dir = Get(env, "XDG_CONFIG_HOME");
  if (dir.empty()) {
    dir = Get(env, "HOME");
    if (dir.empty()) return std::nullopt;
    return dir + "/.config";
  }
  // HOME is not tried in this case: ConfDir goes straight on to the working directory. front()
  // needs the non-empty string that the branch above ensures.
  if (dir.front() != '/') return std::nullopt;  // a relative path is not a valid setting
  return dir;
}

std::string ConfDir(const cli::Env& env, bool windows, const std::function<std::optional<std::string>()>& working_dir) {
  std::string base;
  if (auto dir = UserConfigDir(env, windows)) {
    base = *dir;
  } else if (auto wd = working_dir()) {
    base = *wd;
  } else {
    base = ".";
  }
  // The separator is "/" on Windows too.
  return base + "/agent";
}

std::string ProcessConfDir(const cli::Env& env) {
#if defined(_WIN32)
  constexpr bool kWindows = true;
#else
  constexpr bool kWindows = false;
#endif
  return ConfDir(env, kWindows, []() -> std::optional<std::string> {
    std::error_code ec;
    // The error_code overload reports a failure, such as a deleted working directory, without
    // throwing, so ConfDir can fall back to ".".
    auto p = std::filesystem::current_path(ec);
    if (ec) return std::nullopt;
    const std::u8string utf8 = p.u8string();  // string() would be the ANSI code page's on Windows
    return std::string(utf8.begin(), utf8.end());
  });
}

cli::Env ProcessEnv() {
  return common::ProcessEnvironment();
}

}  // namespace agent
