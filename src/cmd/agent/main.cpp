#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "agent/agent_cli.hpp"
#include "agent/conf_dir.hpp"
#include "agent/http_client.hpp"
#include "common/resource_limits.hpp"

int main(int argc, char** argv) {
#ifdef SIGXFSZ
  // A file-size limit makes a write fail with an error instead of ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
#endif
#ifdef SIGPIPE
  // A log reader that went away (standard error on a pipe) costs the record, not the process.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  common::RaiseOpenFileLimit();
  agent::HttpGlobalInit();
  const auto env = agent::ProcessEnv();
  const std::string conf_dir = agent::ProcessConfDir(env);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto result = agent::RunMain(args, env, conf_dir);
  std::fwrite(result.out.data(), 1, result.out.size(), stdout);
  std::fflush(stdout);
  std::fwrite(result.err.data(), 1, result.err.size(), stderr);
  std::fflush(stderr);
  return result.status;
}
