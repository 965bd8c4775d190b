// The built agent executable, run as a user would.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <sys/wait.h>
#include <unistd.h>

#include "support/process.hpp"

namespace {

using testsupport::RunProcess;

std::string Agent() {
  return testsupport::BuildDir() + "/agent";
}

TEST(AgentBinary, VersionCreditsAndHelp) {
  auto v = RunProcess(Agent(), {"register", "--version"}, {{"AGENT_PROXY_URL", "not a url"}});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "Agent version 1.4.0 built at 2024-12-02T12:40:42Z\n");
  EXPECT_EQ(v.err, "");

  auto c = RunProcess(Agent(), {"--credits"}, {});
  EXPECT_EQ(c.status, 0);
  EXPECT_TRUE(c.out.starts_with("This software is made using the following open source software libraries:\n\n\n"));
  EXPECT_TRUE(c.out.ends_with("\n"));

  auto h = RunProcess(Agent(), {"-h"}, {});
  EXPECT_EQ(h.status, 0);
  EXPECT_TRUE(h.out.starts_with("Usage: agent <command> [flags]\n"));
}

TEST(AgentBinary, ParseErrorsPrintHelpThenTheErrorLine) {
  auto r = RunProcess(Agent(), {}, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("Usage: agent <command> [flags]\n"));
  EXPECT_TRUE(r.out.ends_with("\n\n"));
  EXPECT_EQ(r.err, "agent: error: expected one of \"run\", \"register\"\n");

  auto env = RunProcess(Agent(), {"run"}, {{"AGENT_DISABLE_DNS", "on"}});
  EXPECT_EQ(env.status, 1);
  EXPECT_EQ(env.err,
            "agent: error: --disable-dns: bool value must be one of \"true\", \"1\", \"yes\", \"false\", \"0\", \"no\" "
            "but got \"on\" (from envar AGENT_DISABLE_DNS=\"on\")\n");

  // A command's own error: no help, the error line last.
  auto reg = RunProcess(Agent(), {"register", "not-a-token"}, {{"AGENT_CREDENTIALS_FILE", "/nonexistent/c.json"}});
  EXPECT_EQ(reg.status, 1);
  EXPECT_EQ(reg.out, "");
  EXPECT_TRUE(
      reg.err.ends_with("\nagent: error: failed to parse registration registrationToken: token is malformed: "
                        "token contains an invalid number of segments\n"))
      << reg.err;
}

// A run that gives up is a failure for whoever started it (a service manager restarts or flags it).
TEST(AgentBinary, RunThatGivesUpExitsWithStatusOne) {
  const auto dir = std::filesystem::temp_directory_path() / ("agent-giveup-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream((dir / "blocker").string()) << "a file where the credentials directory belongs";
  auto r = RunProcess(Agent(), {"run", "--credentials-file", (dir / "blocker/agent/credentials.json").string()}, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Could not setup a watch for credentials. Exiting."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("agent: error: could not set up a watch for credentials: "), std::string::npos) << r.err;
  std::filesystem::remove_all(dir);
}

// Standard error on a pipe whose reader has gone (a log shipper restarting, `| tee` ended): the
// records are lost, the agent goes on and still stops cleanly.
TEST(AgentBinary, LogReaderGoneDoesNotEndTheAgent) {
  const auto dir = std::filesystem::temp_directory_path() / ("agent-pipe-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string creds = (dir / "agent/credentials.json").string();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // nobody will ever read
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);  // as a service manager starts it, whatever this test process does
    ::dup2(fds[1], 2);
    const std::string agent = Agent();
    ::execl(agent.c_str(), agent.c_str(), "run", "--credentials-file", creds.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  // It has written its first records (into the closed pipe) once it waits for the credentials.
  for (int i = 0; i < 100 && !std::filesystem::exists(dir / "agent"); ++i) ::usleep(20'000);
  ::usleep(200'000);
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::filesystem::remove_all(dir);
}

TEST(AgentBinary, DefaultCredentialsFileFollowsTheConfigurationDirectory) {
  const auto dir = std::filesystem::temp_directory_path() / ("agent-cwd-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto canonical = std::filesystem::canonical(dir).string();
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {"working directory", {}, canonical + "/agent/credentials.json"},
      {"home", {{"HOME", "/home/someone"}}, "/home/someone/.config/agent/credentials.json"},
      {"xdg",
       {{"HOME", "/home/someone"}, {"XDG_CONFIG_HOME", "/etc/xdg-conf"}},
       "/etc/xdg-conf/agent/credentials.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunProcess(Agent(), {"run", "--help"}, c.env, dir.string());
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("--credentials-file=\"" + c.want + "\""), std::string::npos) << r.out;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
