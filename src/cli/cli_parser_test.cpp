/*
 * Checks the parser's text helpers against fixed tables, then drives Parse over one hand-built
 * app. The app's hook and decoder write into local variables, so a test sees what Parse did both
 * in the returned Outcome and in those locals. The same app and locals serve every Parse call in
 * turn, so the order of the calls matters to the expected counts.
 */
#include "cli/cli_parser.hpp"

#include <gtest/gtest.h>

namespace agent::cli {
namespace {

// Letters, digits and separators are separate classes: "ipv6" splits around the digit. In a run of
// capitals the last one starts the next word, so "HTTPServer" gives HTTP and SERVER. For "a--b"
// the word "__" is kept and joined with "_" on both sides, which makes four underscores.
TEST(EnvVarName, SplitsWordsAtCharacterClassChanges) {
  struct Case {
    const char* flag;
    const char* want;
  } cases[] = {
      {"credentials-file", "AGENT_CREDENTIALS_FILE"},
      {"platform-jwt-public-key", "AGENT_PLATFORM_JWT_PUBLIC_KEY"},
      {"re-register", "AGENT_RE_REGISTER"},
      {"dns.nameserver", "AGENT_DNS_NAMESERVER"},
      {"HTTPServer", "AGENT_HTTP_SERVER"},
      {"proxyURL", "AGENT_PROXY_URL"},
      {"ipv6-addr", "AGENT_IPV_6_ADDR"},
      {"a--b", "AGENT_A____B"},  // only a lone "_" word is dropped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    EXPECT_EQ(EnvVarName("AGENT", c.flag), c.want);
  }
}

TEST(ParseBool, AcceptsOnlyTheSixWordsInAnyCase) {
  for (const char* t : {"true", "TRUE", "1", "yes", "Yes"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (const char* f : {"false", "False", "0", "no", "NO"}) EXPECT_EQ(ParseBool(f), false) << f;
  for (const char* bad : {"on", "off", "", "y", "2", "truee"}) EXPECT_FALSE(ParseBool(bad).has_value()) << bad;
}

// The indent equals the length of "agent: error: ", 14 columns, so it changes with the app name.
TEST(FormatError, IndentsContinuationLinesUnderTheMessage) {
  EXPECT_EQ(FormatError("agent", "one"), "agent: error: one\n");
  EXPECT_EQ(FormatError("agent", "one\ntwo\nthree"),
            "agent: error: one\n"
            "              two\n"
            "              three\n");
}

// A small grammar: flags of a parent are valid after a child command, and a value is decoded when
// matched, before any hook runs.
TEST(Parse, ParentFlagsApplyInChildrenAndValuesDecodeBeforeHooks) {
  int hook_runs = 0;
  std::string name;
  App app;
  app.name = "tool";
  app.env_prefix = "TOOL";
  Flag hook;
  hook.name = "hook";
  hook.kind = FlagKind::kSwitch;
  hook.before_reset = [&] {
    ++hook_runs;
    return std::optional<Exit>(Exit{0, "hooked\n", ""});
  };
  // Flags are copied into the command, so each must be filled in before it is pushed; the copied
  // lambdas still refer to the locals above.
  app.root.flags.push_back(hook);
  Command sub;
  sub.name = "sub";
  Flag n;
  n.name = "name";
  n.decode = [&](const std::string& v) {
    if (v == "bad") return common::Error::New("bad name");
    name = v;
    return common::Error();
  };
  n.reset = [&] { name.clear(); };
  sub.flags.push_back(n);
  app.root.commands.push_back(sub);
  // Gives --name the variable TOOL_NAME, which the environment cases below rely on.
  AssignEnvVars(app);

  auto ok = Parse(app, {"sub", "--hook"}, {});
  ASSERT_TRUE(ok.exit.has_value());
  EXPECT_EQ(ok.exit->out, "hooked\n");
  EXPECT_EQ(hook_runs, 1);

  // The hook's flag comes first here, yet the count stays at 1: the bad value of a later argument
  // ends the parse before hooks run.
  auto bad = Parse(app, {"--hook", "sub", "--name=bad"}, {});
  ASSERT_TRUE(bad.exit.has_value());
  EXPECT_EQ(bad.exit->status, 1);
  EXPECT_EQ(bad.exit->err, "tool: error: --name: bad name\n");
  EXPECT_EQ(hook_runs, 1);

  // --name belongs to "sub", so it is unknown until that command has been matched.
  auto before_command = Parse(app, {"--name", "x", "sub"}, {});
  EXPECT_EQ(before_command.exit->err, "tool: error: unknown flag --name\n");

  // The environment value is applied after matching; "x" wins because the command line is applied
  // again afterwards.
  auto selected = Parse(app, {"sub", "--name", "x"}, {{"TOOL_NAME", "from-env"}});
  ASSERT_FALSE(selected.exit.has_value());
  EXPECT_EQ(selected.command, std::vector<std::string>{"sub"});
  EXPECT_EQ(name, "x");

  // name still holds "x" from the call before, so this also shows that an old value does not
  // survive a new parse.
  auto from_env = Parse(app, {"sub"}, {{"TOOL_NAME", "from-env"}});
  ASSERT_FALSE(from_env.exit.has_value());
  EXPECT_EQ(name, "from-env");

  auto missing_value = Parse(app, {"sub", "--name"}, {});
  EXPECT_EQ(missing_value.exit->err, "tool: error: --name: expected string value but got EOL\n");
}

}  // namespace
}  // namespace agent::cli
