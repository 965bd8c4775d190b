#pragma once

// Test helpers of the agent module.

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace agent::testing {

// A new directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    for (;;) {
      const auto candidate = std::filesystem::temp_directory_path() / ("agent-test-" + std::to_string(rd()));
      std::error_code ec;
      if (std::filesystem::create_directory(candidate, ec)) {
        path = candidate.generic_string();
        return;
      }
      if (ec) throw std::filesystem::filesystem_error("temporary directory", candidate, ec);
    }
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;
};

}  // namespace agent::testing
