#pragma once

#include <functional>
#include <map>
#include <string>

namespace common {

// Environment variables by name.
using EnvMap = std::map<std::string, std::string, std::less<>>;

// This process's environment.
EnvMap ProcessEnvironment();

}  // namespace common
