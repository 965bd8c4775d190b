/*
 * Works out the directory for the agent's files: the user's configuration directory from the
 * environment, else the working directory, else ".", with "/agent" appended. ProcessEnv copies the
 * process's environment into a map, and the path functions read that map rather than the
 * environment itself, so ConfDir can be tried with made-up values for either platform.
 */
#include "agent/conf_dir.hpp"

#include <filesystem>
#include <system_error>

#if defined(_WIN32)
#include <stdlib.h>
#else
extern char** environ;
#endif

namespace agent {

namespace {

// An unset variable reads as empty, so callers treat both alike.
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
  // It does not fall back to HOME: ConfDir then goes on to the working directory.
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
    auto p = std::filesystem::current_path(ec);
    if (ec) return std::nullopt;
    return p.string();
  });
}

cli::Env ProcessEnv() {
  cli::Env env;
#if defined(_WIN32)
  char** entries = _environ;
#else
  char** entries = environ;
#endif
  for (char** e = entries; e && *e; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    // Windows keeps entries such as "=C:=C:\dir", whose name would be empty.
    if (eq == std::string::npos || eq == 0) continue;
    env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

}  // namespace agent
