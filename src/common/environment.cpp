#include "common/environment.hpp"

#include <string_view>

#if defined(_WIN32)
#include <stdlib.h>
#else
extern char** environ;
#endif

namespace common {

EnvMap ProcessEnvironment() {
  EnvMap env;
#if defined(_WIN32)
  char** entries = _environ;
#else
  char** entries = environ;
#endif
  for (char** e = entries; e && *e; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

}  // namespace common
