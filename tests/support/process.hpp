#pragma once

// Runs a program to completion with given arguments, environment and working directory, capturing
// its output. Test code only.

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
  int status = -1;  // exit status, or -1 when killed or not started
  std::string out;
  std::string err;
};

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, const std::string& cwd = "",
                         std::chrono::milliseconds limit = std::chrono::seconds(30));

// The directory holding the built programs (set by the build).
std::string BuildDir();

}  // namespace testsupport
