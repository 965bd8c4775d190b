// The built agent executable, run as a user would.
#include <gtest/gtest.h>

#include <filesystem>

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
