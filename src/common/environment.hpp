#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace common {

// Orders environment variable names as the platform compares them: on Windows without regard to
// (ASCII) case, so that "AppData" finds APPDATA; elsewhere exactly.
struct EnvNameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

// Environment variables by name.
using EnvMap = std::map<std::string, std::string, EnvNameLess>;

// This process's environment (on Windows its wide form, as UTF-8).
EnvMap ProcessEnvironment();

}  // namespace common
