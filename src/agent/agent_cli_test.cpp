#include "agent/agent_cli.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "agent/credits.hpp"
#include "common/files.hpp"
#include "support/temp_dir.hpp"

namespace agent {
namespace {

const std::string kConfDir = "/home/u/.config/agent";
const std::string kVersionLine = "Agent version 1.4.0 built at 2024-12-02T12:40:42Z\n";

std::string RootHelp() {
  CLI c;
  auto app = BuildApp(c, kConfDir);
  cli::Parse(app, {"--help"}, {});  // adds the help flag
  return cli::Help(app, {});
}

std::string CommandHelp(const std::string& name) {
  CLI c;
  auto app = BuildApp(c, kConfDir);
  return cli::Parse(app, {name, "--help"}, {}).exit->out;
}

// Parses without running; returns the record and the outcome.
std::pair<CLI, cli::Outcome> ParseOnly(const std::vector<std::string>& args, const cli::Env& env = {}) {
  CLI c;
  auto app = BuildApp(c, kConfDir);
  auto out = cli::Parse(app, args, env);
  return {c, out};
}

TEST(AgentCli, OutcomesOfTheEntryPoint) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    cli::Env env;
    int status;
    std::string out;  // exact, or prefix when ends with "..."
    std::string err;
  } cases[] = {
      {"no arguments", {}, {}, 1, RootHelp() + "\n", "agent: error: expected one of \"run\", \"register\"\n"},
      {"version", {"--version"}, {}, 0, kVersionLine, ""},
      {"version after run", {"run", "--version"}, {}, 0, kVersionLine, ""},
      {"version after register without token, bad env",
       {"register", "--version"},
       {{"AGENT_PROXY_URL", "bad"}},
       0,
       kVersionLine,
       ""},
      {"version then a bad value",
       {"--version", "run", "--proxy-url", "bad"},
       {},
       1,
       CommandHelp("run") + "\n",
       "agent: error: --proxy-url: invalid URL\n"},
      {"version before credits", {"--version", "--credits"}, {}, 0, kVersionLine, ""},
      {"credits before version", {"--credits", "--version"}, {}, 0, std::string(CreditsText()) + "\n", ""},
      {"help before version", {"--help", "--version"}, {}, 0, RootHelp(), ""},
      {"short help in a command", {"run", "-h"}, {}, 0, CommandHelp("run"), ""},
      {"register without token",
       {"register"},
       {},
       1,
       CommandHelp("register") + "\n",
       "agent: error: expected \"<TOKEN>\"\n"},
      {"unknown flag", {"run", "--bogus"}, {}, 1, CommandHelp("run") + "\n", "agent: error: unknown flag --bogus\n"},
      {"unknown command", {"walk"}, {}, 1, RootHelp() + "\n", "agent: error: unexpected argument walk\n"},
      {"extra argument",
       {"register", "tok", "more"},
       {},
       1,
       CommandHelp("register") + "\n",
       "agent: error: unexpected argument more\n"},
      {"proxy without scheme",
       {"run", "--proxy-url", "localhost:8080"},
       {},
       1,
       CommandHelp("run") + "\n",
       "agent: error: --proxy-url: invalid URL\n"},
      {"proxy without host",
       {"run", "--proxy-url=http://"},
       {},
       1,
       CommandHelp("run") + "\n",
       "agent: error: --proxy-url: invalid URL\n"},
      {"empty proxy env",
       {"run"},
       {{"AGENT_PROXY_URL", ""}},
       1,
       CommandHelp("run") + "\n",
       "agent: error: --proxy-url: invalid URL (from envar AGENT_PROXY_URL=\"\")\n"},
      {"empty disable-dns env",
       {"run"},
       {{"AGENT_DISABLE_DNS", ""}},
       1,
       CommandHelp("run") + "\n",
       "agent: error: --disable-dns: bool value must be one of \"true\", \"1\", \"yes\", \"false\", \"0\", \"no\" but "
       "got \"\" (from envar AGENT_DISABLE_DNS=\"\")\n"},
      {"disable-dns on, register runs",
       {"register", "tok"},
       {{"AGENT_DISABLE_DNS", "on"}},
       1,
       CommandHelp("register") + "\n",
       "agent: error: --disable-dns: bool value must be one of \"true\", \"1\", \"yes\", \"false\", \"0\", \"no\" but "
       "got \"on\" (from envar AGENT_DISABLE_DNS=\"on\")\n"},
      {"bogus re-register while run runs",
       {"run"},
       {{"AGENT_RE_REGISTER", "bogus"}},
       1,
       CommandHelp("run") + "\n",
       "agent: error: --re-register: bool value must be one of \"true\", \"1\", \"yes\", \"false\", \"0\", \"no\" but "
       "got \"bogus\" (from envar AGENT_RE_REGISTER=\"bogus\")\n"},
      {"register returns an error",
       {"register", "tok"},
       {},
       1,
       "",
       "agent: error: failed to parse registration registrationToken: token is malformed: token contains an invalid "
       "number of segments\n"},
      {"version cannot come from the environment",
       {"register", "tok"},
       {{"AGENT_VERSION", "1"}, {"AGENT_CREDITS", "true"}},
       1,
       "",
       "agent: error: failed to parse registration registrationToken: token is malformed: token contains an invalid "
       "number of segments\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunMain(c.args, c.env, kConfDir);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(AgentCli, PrecedenceCommandLineThenEnvironmentThenDefault) {
  {
    auto [c, out] = ParseOnly({"run"});
    ASSERT_FALSE(out.exit);
    EXPECT_EQ(c.Run.CredentialsFile, kConfDir + "/credentials.json");
    EXPECT_FALSE(c.Run.DisableDns);
    EXPECT_FALSE(c.Run.ProxyUrl.HasValue());
    EXPECT_FALSE(c.Run.RelayUrl.has_value());
  }
  {
    auto [c, out] = ParseOnly({"run"}, {{"AGENT_CREDENTIALS_FILE", ""}, {"AGENT_DISABLE_DNS", "YES"}});
    ASSERT_FALSE(out.exit);
    EXPECT_EQ(c.Run.CredentialsFile, "");
    EXPECT_TRUE(c.Run.DisableDns);
  }
  {
    auto [c, out] = ParseOnly({"run", "--credentials-file", "/cli.json", "--disable-dns=false"},
                              {{"AGENT_CREDENTIALS_FILE", "/env.json"}, {"AGENT_DISABLE_DNS", "1"}});
    ASSERT_FALSE(out.exit);
    EXPECT_EQ(c.Run.CredentialsFile, "/cli.json");
    EXPECT_FALSE(c.Run.DisableDns);
  }
  {
    // Both commands' variables are decoded whichever command runs.
    auto [c, out] =
        ParseOnly({"run", "--disable-dns"}, {{"AGENT_RE_REGISTER", "1"}, {"AGENT_PROXY_URL", "socks5://p:1080"}});
    ASSERT_FALSE(out.exit);
    EXPECT_TRUE(c.Run.DisableDns);
    EXPECT_TRUE(c.Register.ReRegister);
    EXPECT_EQ(c.Run.ProxyUrl.String(), "socks5://p:1080");
    EXPECT_EQ(c.Register.ProxyUrl.String(), "socks5://p:1080");
  }
  {
    auto [c, out] = ParseOnly({"register", "the-token", "--re-register", "--relay-url", "ws://relay.local/x"},
                              {{"AGENT_REGISTRATION_TOKEN", "env-token"}});
    ASSERT_FALSE(out.exit);
    EXPECT_EQ(out.command, std::vector<std::string>{"register"});
    EXPECT_EQ(c.Register.RegistrationToken.value, "the-token");
    EXPECT_TRUE(c.Register.ReRegister);
    EXPECT_EQ(c.Run.RegistrationToken.value, "env-token");
    ASSERT_TRUE(c.Register.RelayUrl.has_value());
    EXPECT_EQ(c.Register.RelayUrl->buffer(), "ws://relay.local/x");
  }
}

TEST(AgentCli, SettingsFile) {
  testing::TempDir dir;
  const std::string file = dir.path + "/agent.env";
  auto read = [&](const std::string& text) {
    EXPECT_FALSE(common::WriteFileAtomically(file, text, 0600));
    CLI c;
    const auto app = BuildApp(c, kConfDir);
    return ReadSettingsFile(file, app);
  };
  // Comments, blank lines, Windows line ends and Notepad's byte order mark; the value is taken as
  // it stands, "=" and spaces in it included.
  auto got = read(
      "\xEF\xBB\xBF# proxy for the service\r\n\r\nAGENT_PROXY_URL=http://u:p=w@proxy:3128\r\n"
      "  AGENT_DISABLE_DNS = yes\n");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (cli::Env{{"AGENT_PROXY_URL", "http://u:p=w@proxy:3128"}, {"AGENT_DISABLE_DNS", "yes"}}));
  // A name no command reads (a typo would otherwise be ignored), a test-only one (a relay URL from
  // a file would send the session elsewhere), or a line without "=".
  for (const char* bad : {"AGENT_PROXY=http://p\n", "PATH=C:\\\n", "AGENT_PROXY_URL\n", "AGENT_RELAY_URL=wss://r/\n"}) {
    auto r = read(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "settings file " + file + ", line 1: expected AGENT_NAME=value with a known name");
  }

  // In the entry point: applied before the parse (the file's bad value fails it), under the
  // environment (whose good value wins: what fails then is the token, before anything goes out),
  // and a bad file stops the run.
  ASSERT_FALSE(common::WriteFileAtomically(file, "AGENT_RE_REGISTER=maybe\n", 0600));
  auto r = RunMain({"register", "--settings-file", file, "not-a-token"}, {}, kConfDir);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("--re-register"), std::string::npos) << r.err;
  r = RunMain({"register", "--settings-file", file, "not-a-token"}, {{"AGENT_RE_REGISTER", "true"}}, kConfDir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find("--re-register"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("registrationToken"), std::string::npos) << r.err;
  ASSERT_FALSE(common::WriteFileAtomically(dir.path + "/bad.env", "AGENT_PROXY=x\n", 0600));
  r = RunMain({"register", "--settings-file=" + dir.path + "/bad.env", "TOKEN"}, {}, kConfDir);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("settings file"), std::string::npos) << r.err;
#ifndef _WIN32
  // A file that others may change is refused (on Windows the same rule reads the access list).
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  auto refused = read("AGENT_DISABLE_DNS=true\n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "settings file: " + file + ": other users may change it");
#endif
  // No file: no settings.
  CLI c;
  EXPECT_EQ(ReadSettingsFile(dir.path + "/none.env", BuildApp(c, kConfDir)).value(), cli::Env{});
  // The environment's valid proxy wins over the file's bad one: what fails is the token.
  r = RunMain({"register", "--settings-file", file, "not-a-token"}, {{"AGENT_PROXY_URL", "http://proxy:3128"}},
              kConfDir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find("proxy"), std::string::npos) << r.err;
}

TEST(AgentCli, EnvironmentVariableNames) {
  CLI c;
  auto app = BuildApp(c, kConfDir);
  std::map<std::string, std::vector<std::string>> names;
  for (const auto& f : app.root.flags) names[f.name] = f.env;
  EXPECT_TRUE(names["version"].empty());
  EXPECT_TRUE(names["credits"].empty());
  const std::map<std::string, std::string> want = {
      {"credentials-file", "AGENT_CREDENTIALS_FILE"},
      {"proxy-url", "AGENT_PROXY_URL"},
      {"access-token", "AGENT_ACCESS_TOKEN"},
      {"session-token", "AGENT_SESSION_TOKEN"},
      {"relay-url", "AGENT_RELAY_URL"},
      {"relay-certificate", "AGENT_RELAY_CERTIFICATE"},
      {"platform-jwt-public-key", "AGENT_PLATFORM_JWT_PUBLIC_KEY"},
      {"registration-token", "AGENT_REGISTRATION_TOKEN"},
      {"disable-dns", "AGENT_DISABLE_DNS"},
      {"dns-nameserver", "AGENT_DNS_NAMESERVER"},
      {"re-register", "AGENT_RE_REGISTER"},
      {"ca-file", "AGENT_CA_FILE"},
      {"allow", "AGENT_ALLOW"},
      {"deny", "AGENT_DENY"},
      {"metrics-listen", "AGENT_METRICS_LISTEN"},
      {"no-confine", "AGENT_NO_CONFINE"},
  };
  int seen = 0;
  for (const auto& cmd : app.root.commands) {
    for (const auto& f : cmd.flags) {
      SCOPED_TRACE(cmd.name + " --" + f.name);
      if (f.name == "settings-file" || f.name == "confinement-probe") {
        EXPECT_TRUE(f.env.empty()) << "named on the command line only";
        continue;
      }
      ASSERT_EQ(f.env.size(), 1u);
      EXPECT_EQ(f.env[0], want.at(f.name));
      ++seen;
    }
  }
  EXPECT_EQ(seen, 15 + 9);
}

TEST(AgentCli, HelpListsVisibleFlagsWithDefaultsPlaceholdersAndVariables) {
  const std::string run = CommandHelp("run");
  for (const char* want :
       {"Usage: agent run [flags]", "Run the agent and make it available for use in your cloud workflows.",
        "--credentials-file=\"/home/u/.config/agent/credentials.json\"", "Location of the credentials file",
        "($AGENT_CREDENTIALS_FILE)", "--proxy-url=URL", "Supported proxy", "($AGENT_PROXY_URL)",
        "--registration-token=STRING", "--disable-dns", "false; $AGENT_DISABLE_DNS",
        "--dns-nameserver=IP-ADDRESS[:PORT]", "-h, --help", "--version", "--credits"}) {
    EXPECT_NE(run.find(want), std::string::npos) << want << "\n" << run;
  }
  for (const char* hidden : {"access-token", "session-token", "relay-url", "relay-certificate", "platform-jwt"}) {
    EXPECT_EQ(run.find(hidden), std::string::npos) << hidden;
  }
  const std::string reg = CommandHelp("register");
  for (const char* want : {"Usage: agent register <TOKEN> [flags]", "<TOKEN>", "Registration token.", "--re-register",
                           "Force re-registration of the agent.", "$AGENT_RE_REGISTER"}) {
    EXPECT_NE(reg.find(want), std::string::npos) << want << "\n" << reg;
  }
  const std::string root = RootHelp();
  for (const char* want :
       {"Usage: agent <command> [flags]", "An agent to connect your on-premise services", "run [flags]",
        "register <TOKEN> [flags]", "Register the agent and store connection credentials in the credentials file."}) {
    EXPECT_NE(root.find(want), std::string::npos) << want << "\n" << root;
  }
}

TEST(AgentCli, CreditsNameEveryLinkedLibrary) {
  const std::string_view text = CreditsText();
  EXPECT_TRUE(text.starts_with("This software is made using the following open source software libraries:\n\n\n"));
  for (const char* want : {"Boost\nVersion: 1.81", "License: BSL-1.0, https://", "Protocol Buffers\nVersion: 3.21",
                           "License: BSD-3-Clause, ", "OpenSSL\nVersion: 3.", "License: Apache-2.0, ",
                           "JSON for Modern C++\nVersion: 3.11", "{fmt}\nVersion: 9.", "libcurl\nVersion: 7.88",
                           "License: curl, https://curl.se/"}) {
    EXPECT_NE(text.find(want), std::string_view::npos) << want;
  }
  EXPECT_FALSE(text.ends_with("\n"));
}

}  // namespace
}  // namespace agent
