#include "common/logger.hpp"

#include <atomic>
#include <cstdio>
#include <optional>
#include <regex>
#include <thread>

#ifndef _WIN32
#include <unistd.h>
#endif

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

// The JSON line is written by hand for speed; it must be exactly what the JSON library writes, for
// any text, repeated and reserved keys included.
TEST(Logger, JsonLineIsWhatTheJsonLibraryWrites) {
  const std::string texts[] = {
      "plain",
      "quote \" and backslash \\",
      std::string("controls \x01\x1f\b\f\n\r\t\x7f and NUL ") + '\0' + " end",
      "UTF-8: é € 😀",
      "lone continuation \x80 byte",
      "cut short \xE2\x82",
      "overlong \xC0\xAF",
      "surrogate \xED\xA0\x80",
      "past Unicode \xF4\x90\x80\x80",
      "",
  };
  const auto time = std::chrono::system_clock::now();
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const LogField fields[] = {{"error", text},
                               {text, "as a key"},
                               {"message", "a field named message"},
                               {"time", "a field named time"},
                               {"error", "repeated"}};
    for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
      const LogRecord record{time, LogLevel::kError, std::span<const LogField>(fields, n), text,
                             std::source_location::current()};
      for (const bool caller : {false, true}) {
        nlohmann::ordered_json j;
        j["time"] = FormatLogTime(record.time, true);
        j["level"] = LevelName(record.level);
        if (caller) {
          j["caller"] = CallerText(record.where);
          j["task"] = LogTaskNumber();
        }
        for (const auto& f : record.fields) j[f.key] = f.value;
        j["message"] = record.message;
        EXPECT_EQ(RenderLogJson(record, true, caller),
                  j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      }
    }
  }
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

#ifndef _WIN32
// Written in the background to a pipe nobody reads for a while: no write blocks, and every record
// is either written, in order, or counted by a record that stands where it would have been; also
// when records keep coming while the background writing stops, and when the sink goes with it on.
TEST(Logger, AStalledOutputHoldsNobodyUpAndLosesNothingUncounted) {
  for (const bool destroyed : {false, true}) {
    SCOPED_TRACE(destroyed ? "destroyed" : "stopped");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(fdopen(fds[1], "w"), &std::fclose);
    ASSERT_NE(out, nullptr);
    std::optional<Logger> log(std::in_place, std::make_shared<JsonLogSink>(out.get()), LogLevel::kInfo);
    log->WriteInBackground(true);
    std::atomic<int> next = 0;
    auto write = [&](int n) {
      for (int i = 0; i < n; ++i) log->Info("record", {{"i", std::to_string(next++)}});
    };
    write(40000);  // some 4 MB: more than the pipe and the waiting bound hold together
    std::string got;
    std::thread reader([&] {
      char buf[65536];
      for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    });
    if (destroyed) {
      write(40000);
      log.reset();
    } else {
      std::thread more([&] { write(40000); });  // while it stops
      log->WriteInBackground(false);
      more.join();
      log.reset();  // what the stop's end dropped, if anything, is counted now
    }
    std::fclose(out.release());  // the reader's end
    reader.join();
    close(fds[0]);

    int expect = 0;  // the next record not yet written or counted
    int notes = 0;
    for (const auto& line : Lines(got)) {
      const auto j = nlohmann::json::parse(line);
      const std::string message = j["message"];
      if (message == "record") {
        ASSERT_EQ(std::stoi(j["i"].get<std::string>()), expect) << "a record lost without a count, or out of order";
        ++expect;
        continue;
      }
      std::smatch m;
      const std::regex note("Dropped ([0-9]+) log records: the log output did not keep up\\.");
      ASSERT_TRUE(std::regex_match(message, m, note)) << message;
      EXPECT_EQ(j["level"], "warn");
      expect += std::stoi(m[1]);
      ++notes;
    }
    EXPECT_EQ(expect, next.load());
    EXPECT_GE(notes, 1) << "the first 4 MB cannot all have waited";
  }
}
#endif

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
