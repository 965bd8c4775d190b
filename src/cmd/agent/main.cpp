#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "agent/agent_cli.hpp"
#include "cmd/agent/conf_dir.hpp"
#include "common/resource_limits.hpp"
#include "common/tls_init.hpp"
#include "http/http_client.hpp"

#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>

#include "common/wide_string.hpp"
#endif

namespace {

// The arguments as UTF-8. Windows hands `main` the ANSI code page's rendering of the command line,
// which loses every character outside it (a user or folder named in Cyrillic, say): the wide
// command line is the one to read there.
std::vector<std::string> Arguments(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  std::vector<std::string> args;
  int n = 0;
  if (wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n)) {
    for (int i = 1; i < n; ++i) args.push_back(common::Narrow(wide[i]));
    ::LocalFree(wide);
  }
  return args;
#else
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
#endif
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // What we print is UTF-8.
  ::SetConsoleOutputCP(CP_UTF8);
#endif
#ifdef SIGXFSZ
  // A file-size limit makes a write fail with an error instead of ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
#endif
#ifdef SIGPIPE
  // A log reader that went away (standard error on a pipe) costs the record, not the process.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  common::RaiseOpenFileLimit();
  common::InitTlsLibrary();
  agent::http::HttpGlobalInit();
  const auto env = agent::ProcessEnv();
  const std::string conf_dir = agent::ProcessConfDir(env);
  const auto result = agent::RunMain(Arguments(argc, argv), env, conf_dir);
  std::fwrite(result.out.data(), 1, result.out.size(), stdout);
  std::fflush(stdout);
  std::fwrite(result.err.data(), 1, result.err.size(), stderr);
  std::fflush(stderr);
  return result.status;
}
