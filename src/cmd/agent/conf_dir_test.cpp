/*
 * Runs the directory rule over a table of made-up environments, with the platform and working
 * directory passed in, so the Windows rows run on every host. A second test, built only on
 * Windows, changes the real process environment and reads it back through ProcessEnv.
 */
#include "cmd/agent/conf_dir.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

namespace agent {
namespace {

// Two rows set HOME and still expect the working directory: a relative XDG_CONFIG_HOME does not
// fall through to HOME, and the Windows rule does not read HOME at all.
TEST(ConfDir, FollowsThePlatformRuleThenTheWorkingDirectory) {
  auto wd = [] { return std::optional<std::string>("/work/dir"); };
  auto no_wd = [] { return std::optional<std::string>(); };
  struct Case {
    const char* name;
    cli::Env env;
    bool windows;
    bool has_wd;
    std::string want;
  } cases[] = {
      {"xdg", {{"XDG_CONFIG_HOME", "/xdg"}, {"HOME", "/home/u"}}, false, true, "/xdg/agent"},
      {"home", {{"HOME", "/home/u"}}, false, true, "/home/u/.config/agent"},
      {"empty xdg", {{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}}, false, true, "/home/u/.config/agent"},
      {"relative xdg", {{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/home/u"}}, false, true, "/work/dir/agent"},
      {"nothing set", {}, false, true, "/work/dir/agent"},
      {"no working directory", {}, false, false, "./agent"},
      {"windows AppData",
       {{"AppData", "C:\\Users\\u\\AppData\\Roaming"}},
       true,
       true,
       "C:\\Users\\u\\AppData\\Roaming/agent"},
      {"windows without AppData", {{"HOME", "/home/u"}}, true, true, "/work/dir/agent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two lambdas have different types, so both arms are converted to one std::function type
    // for the conditional to compile.
    EXPECT_EQ(ConfDir(c.env, c.windows,
                      c.has_wd ? std::function<std::optional<std::string>()>(wd)
                               : std::function<std::optional<std::string>()>(no_wd)),
              c.want);
  }
}

#ifdef _WIN32
// Windows compares variable names without regard to case, and keeps them in UTF-16: the directory
// comes from APPDATA whatever its case, and a value outside the ANSI code page arrives whole.
TEST(ConfDir, WindowsEnvironmentNamesIgnoreCaseAndValuesStayWhole) {
  ASSERT_TRUE(::SetEnvironmentVariableW(L"APPDATA", L"C:\\Users\\J\u00f6rg\\AppData\\Roaming"));
  ASSERT_TRUE(::SetEnvironmentVariableW(L"Agent_Proxy_Url", L"http://proxy:3128"));
  const cli::Env env = ProcessEnv();
  // The one UTF-16 unit U+00F6 set above comes back as the two UTF-8 bytes C3 B6.
  EXPECT_EQ(UserConfigDir(env, true), "C:\\Users\\J\xc3\xb6rg\\AppData\\Roaming");
  // Stored as "Agent_Proxy_Url" but looked up in capitals, the form that EnvVarName produces. The
  // assertion stops the test before a missing entry is dereferenced.
  ASSERT_NE(env.find("AGENT_PROXY_URL"), env.end());
  EXPECT_EQ(env.find("AGENT_PROXY_URL")->second, "http://proxy:3128");
}
#endif

}  // namespace
}  // namespace agent
