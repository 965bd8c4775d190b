#include "common/logger.hpp"

#include <cstdio>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include "common/test_util.hpp"

namespace common {
namespace {

// Renders records through a sink into a temporary file and returns what was written.
template <class Sink, class... Args>
std::string Capture(LogLevel threshold, const std::function<void(const Logger&)>& body, Args... sink_args) {
  std::FILE* f = std::tmpfile();
  EXPECT_NE(f, nullptr);
  {
    Logger log(std::make_shared<Sink>(f, sink_args...), threshold);
    body(log);
  }
  std::string out;
  EXPECT_EQ(std::fseek(f, 0, SEEK_SET), 0);
  char buf[4096];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    out.append(buf, n);
    if (n < sizeof buf) break;
  }
  std::fclose(f);
  return out;
}

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(s.substr(start, nl - start));
  EXPECT_EQ(start, s.size()) << "output must end with a line end";
  return out;
}

TEST(Logger, JsonLinesKeepMemberOrderAndDropTrace) {
  const std::string out = Capture<JsonLogSink>(LogLevel::kDebug, [](const Logger& base) {
    const Logger log = base.With({{"organisation_id", "org"}, {"workspace_id", "ws \"1\""}});
    log.Trace("never written");
    log.Debug("Debug line.");
    log.Error("Connect attempt with invalid token.", {ErrField(Error::New("token is expired"))});
    base.Info("Relaying tcp connection to 10.0.0.1:80");
  });
  const auto lines = Lines(out);
  ASSERT_EQ(lines.size(), 3u) << out;
  const auto second = nlohmann::ordered_json::parse(lines[1]);
  std::vector<std::string> keys;
  for (const auto& [k, v] : second.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "organisation_id", "workspace_id", "error", "message"}));
  EXPECT_EQ(second["level"], "error");
  EXPECT_EQ(second["workspace_id"], "ws \"1\"");
  EXPECT_EQ(second["error"], "token is expired");
  EXPECT_EQ(second["message"], "Connect attempt with invalid token.");
  EXPECT_TRUE(std::regex_match(second["time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))")))
      << second["time"];
  const auto third = nlohmann::ordered_json::parse(lines[2]);
  EXPECT_EQ(third.size(), 3u) << "the base logger carries no fields of its copies";
  EXPECT_EQ(nlohmann::json::parse(lines[0])["level"], "debug");
}

TEST(Logger, ConsoleLineLayout) {
  const std::string out = Capture<ConsoleLogSink>(LogLevel::kInfo, [](const Logger& log) {
    log.Debug("below the threshold");
    log.With("connector_name", "http")
        .Warn("Session deadline exceeded with outstanding connections", {ErrField(Error::New("a \"quoted\"\nline"))});
  });
  const auto lines = Lines(out);
  ASSERT_EQ(lines.size(), 1u) << out;
  const std::regex layout(
      "\x1b\\[90m\\d\\d:\\d\\d:\\d\\d\x1b\\[0m \x1b\\[31mWRN\x1b\\[0m \x1b\\[36m>\x1b\\[0m "
      "\x1b\\[36mconnector_name=\x1b\\[0m\x1b\\[90m\"http\"\x1b\\[0m "
      "\x1b\\[31merror=\"a \\\\\"quoted\\\\\"\\\\nline\"\x1b\\[0m "
      "Session deadline exceeded with outstanding connections");
  EXPECT_TRUE(std::regex_match(lines[0], layout)) << lines[0];
}

// Text from outside (a relay-supplied address) cannot start a line of its own or steer the terminal.
TEST(Logger, ConsoleEscapesControlCharactersInTheMessage) {
  const std::string out = Capture<ConsoleLogSink>(LogLevel::kInfo, [](const Logger& log) {
    log.Info("Relaying tcp connection to x\n12:00:00 INF > forged\x1b[2J");
  });
  const auto lines = Lines(out);
  ASSERT_EQ(lines.size(), 1u) << out;
  EXPECT_TRUE(lines[0].ends_with("Relaying tcp connection to x\\n12:00:00 INF > forged\\x1b[2J")) << lines[0];
}

// With the caller on, records name the log call: the console after the level tag, JSON (the event
// log's text) right after "level".
TEST(Logger, CallerWhenTurnedOn) {
  int line = 0;
  const std::string out = Capture<ConsoleLogSink>(
      LogLevel::kInfo,
      [&](const Logger& log) {
        line = __LINE__ + 1;
        log.Info("Starting agent.");
      },
      true);
  const std::string where = "common/logger_test.cpp:" + std::to_string(line);
  EXPECT_NE(out.find("\x1b[32mINF\x1b[0m " + std::to_string(LogTaskNumber()) + " " + where + " \x1b[36m>"),
            std::string::npos)
      << out;

  const LogField fields[] = {{"error", "e"}};
  const LogRecord record{std::chrono::system_clock::now(), LogLevel::kWarn, fields, "m",
                         std::source_location::current()};
  const auto j = nlohmann::ordered_json::parse(RenderLogJson(record, false, true));
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "caller", "task", "error", "message"}));
  EXPECT_EQ(j["caller"], "common/logger_test.cpp:" + std::to_string(record.where.line()));
  EXPECT_EQ(nlohmann::ordered_json::parse(RenderLogJson(record, false)).count("caller"), 0u);
}

// Where a console cannot interpret escape sequences, the line is written run by run with the colour
// of each run set another way: the runs must cover the text exactly, each with its colour.
TEST(Logger, ColourRunsOfAConsoleLine) {
  const std::string line = "\x1b[90m12:00:00\x1b[0m \x1b[31mERR\x1b[0m > message\n";
  std::vector<std::pair<int, std::string>> got;
  for (const auto& r : ColourRuns(line)) got.emplace_back(r.sgr, std::string(r.text));
  const std::vector<std::pair<int, std::string>> want = {{90, "12:00:00"}, {0, " "}, {31, "ERR"}, {0, " > message\n"}};
  EXPECT_EQ(got, want);
  // A lone escape byte is text, not a colour.
  got.clear();
  for (const auto& r : ColourRuns("a\x1b[xb")) got.emplace_back(r.sgr, std::string(r.text));
  EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{{0, "a"}, {0, "\x1b"}, {0, "[xb"}}));
}

TEST(Logger, LevelTagsAndTimeOfDay) {
  const std::string out = Capture<ConsoleLogSink>(LogLevel::kDebug, [](const Logger& log) {
    log.Debug("d");
    log.Info("Starting agent.");
    log.Error("e");
  });
  const auto lines = Lines(out);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("\x1b[33mDBG"), std::string::npos);
  EXPECT_NE(lines[1].find("\x1b[32mINF\x1b[0m \x1b[36m>\x1b[0m Starting agent."), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("\x1b[31mERR"), std::string::npos);
}

TEST(Logger, RecordsFromManyThreadsStayWhole) {
  constexpr int kThreads = 4, kPerThread = 500;
  const std::string out = Capture<JsonLogSink>(LogLevel::kDebug, [](const Logger& log) {
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([log, t] {
        const Logger mine = log.With("thread", std::to_string(t));
        for (int i = 0; i < kPerThread; ++i) mine.Info(std::string(200, static_cast<char>('a' + t)));
      });
    }
    for (auto& th : threads) th.join();
  });
  const auto lines = Lines(out);
  ASSERT_EQ(lines.size(), std::size_t{kThreads * kPerThread});
  for (const auto& line : lines) {
    const auto j = nlohmann::json::parse(line);
    const int t = std::stoi(j["thread"].get<std::string>());
    ASSERT_EQ(j["message"], std::string(200, static_cast<char>('a' + t)));
  }
}

TEST(Logger, LineSinkWritesAtTheThreshold) {
  auto sink = std::make_shared<MemoryLogSink>();
  const Logger log(sink, LogLevel::kDebug);
  log.LineSink()("yamux[ERR] yamux: keepalive failed: i/o deadline reached\n");
  const auto entries = sink->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, LogLevel::kDebug);
  EXPECT_EQ(entries[0].message, "yamux[ERR] yamux: keepalive failed: i/o deadline reached");
}

TEST(Logger, TimeZoneForms) {
  // A fixed instant in two zones: UTC gives Z, a zone east of it gives +hh:mm.
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  common::testing::SetEnv("TZ", "UTC");
  tzset();
  EXPECT_EQ(FormatLogTime(t, true), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(FormatLogTime(t, false), "2023-11-14T22:13:20.123");
  common::testing::SetEnv("TZ", "XYZ-05:30");
  tzset();
  EXPECT_EQ(FormatLogTime(t, true), "2023-11-15T03:43:20.123+05:30");
  if (old) {
    common::testing::SetEnv("TZ", saved.c_str());
  } else {
    common::testing::UnsetEnv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace common
