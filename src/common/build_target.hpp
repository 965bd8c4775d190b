#pragma once

#include <string_view>

namespace common {

// The operating system and processor architecture this program is built for (Go-style names).
#if defined(_WIN32)
inline constexpr std::string_view kBuildOS = "windows";
#elif defined(__APPLE__)
inline constexpr std::string_view kBuildOS = "darwin";
#else
inline constexpr std::string_view kBuildOS = "linux";
#endif

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kBuildArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kBuildArch = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
inline constexpr std::string_view kBuildArch = "386";
#else
inline constexpr std::string_view kBuildArch = "unknown";
#endif

}  // namespace common
