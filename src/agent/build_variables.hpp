#pragma once

#include <string_view>

namespace agent {

// Fixed when the executable is built.
extern const std::string_view Version;
extern const std::string_view BuildTimestamp;
// Only the exact text "true" makes log records carry the caller's source position.
extern const std::string_view ShowLogLineNums;

// The operating system and processor architecture the agent was built for (Go-style names).
extern const std::string_view BuildOS;
extern const std::string_view BuildArch;

}  // namespace agent
