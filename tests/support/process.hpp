#pragma once

// Runs a program to completion with given arguments, environment and working directory, capturing
// its output. Test code only.

#include <chrono>
#include <map>
#include <optional>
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

namespace testsupport {

// A program started in the background for the length of a test; killed when this goes away.
class Daemon {
 public:
  Daemon(const std::string& program, const std::vector<std::string>& args);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  bool Running() const;

 private:
  int pid_ = -1;
};

// A program run in the background with its own environment; standard output and error go to one
// file. Killed when this goes away.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
        const std::string& log_file);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  void Signal(int sig) const;
  // The exit status once it has ended within `limit` (-1 when killed by a signal), else none.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  // Everything it wrote so far.
  std::string Output() const;
  // Waits until its output contains `text`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  int pid_ = -1;
  std::optional<int> status_;
  std::string log_file_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
unsigned short FreePort();

// Waits until something accepts TCP connections on 127.0.0.1:port.
bool WaitForPort(unsigned short port, std::chrono::milliseconds limit = std::chrono::seconds(10));

// A throw-away certificate authority and a server certificate it signed for localhost and 127.0.0.1,
// as files in a new directory.
struct TestPki {
  std::string dir, ca_file, cert_file, key_file;
};
TestPki MakeTestPki();

std::string ReadFile(const std::string& path);

}  // namespace testsupport
