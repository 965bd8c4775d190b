#pragma once

// Structured logging: a record is one fixed sentence plus text fields in the order they were added
// ("error" holds an error's text). A Logger is a small value copied into each user; all copies share
// one destination, which is safe to use from any thread and writes each record in one piece.

#include <chrono>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace common {

enum class LogLevel { kTrace, kDebug, kInfo, kWarn, kError, kFatal, kPanic };

// The level's lower-case name ("trace" … "panic").
std::string_view LevelName(LogLevel level);

struct LogField {
  std::string key;
  std::string value;
};

// The "error" field of an error (its message).
LogField ErrField(const Error& err);

struct LogRecord {
  std::chrono::system_clock::time_point time;
  LogLevel level;
  std::span<const LogField> fields;
  std::string_view message;
  std::source_location where = {};  // the log call
};

// The source position of a log call as the last directory, the file name and the line
// ("agent/agent.cpp:42").
std::string CallerText(const std::source_location& where);
// The number of the logging thread (1 for the first that logs, and so on).
unsigned LogTaskNumber();

// Where records go. Write is called from any thread; it renders and writes the record at once.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(const LogRecord& record) = 0;
  // With `true`, records are handed from here on to a thread of the sink's own that writes them, so
  // that an output that stalls (a full pipe, a blocked terminal) never holds up the caller; with
  // `false`, what waits is written (for at most a few seconds) and writing is direct again. Sinks
  // that write nowhere that can stall ignore it.
  virtual void WriteInBackground(bool) {}
};

class Logger {
 public:
  // A logger that writes nothing.
  Logger() = default;
  Logger(std::shared_ptr<LogSink> sink, LogLevel threshold);

  // A copy whose records also carry these fields, after the ones it already has.
  Logger With(std::initializer_list<LogField> fields) const;
  Logger With(std::string key, std::string value) const { return With({LogField{std::move(key), std::move(value)}}); }

  // See LogSink::WriteInBackground.
  void WriteInBackground(bool on) const {
    if (sink_) sink_->WriteInBackground(on);
  }

  bool Enabled(LogLevel level) const { return sink_ && level >= threshold_ && level != LogLevel::kTrace; }
  LogLevel Threshold() const { return threshold_; }

  void Log(LogLevel level, std::string_view message, std::initializer_list<LogField> fields = {},
           std::source_location where = std::source_location::current()) const;
  void Trace(std::string_view message, std::initializer_list<LogField> fields = {},
             std::source_location where = std::source_location::current()) const {
    Log(LogLevel::kTrace, message, fields, where);
  }
  void Debug(std::string_view message, std::initializer_list<LogField> fields = {},
             std::source_location where = std::source_location::current()) const {
    Log(LogLevel::kDebug, message, fields, where);
  }
  void Info(std::string_view message, std::initializer_list<LogField> fields = {},
            std::source_location where = std::source_location::current()) const {
    Log(LogLevel::kInfo, message, fields, where);
  }
  void Warn(std::string_view message, std::initializer_list<LogField> fields = {},
            std::source_location where = std::source_location::current()) const {
    Log(LogLevel::kWarn, message, fields, where);
  }
  void Error(std::string_view message, std::initializer_list<LogField> fields = {},
             std::source_location where = std::source_location::current()) const {
    Log(LogLevel::kError, message, fields, where);
  }
  // A line sink for libraries that log lines (the multiplexer): each line becomes one record at the
  // logger's threshold level, its trailing line end removed.
  std::function<void(std::string_view)> LineSink() const;

 private:
  std::shared_ptr<LogSink> sink_;
  LogLevel threshold_ = LogLevel::kInfo;
  std::shared_ptr<const std::vector<LogField>> fields_;
};

// Writes to a C stream (stderr), one write per record, serialised by a lock.
// Writes a rendered line somewhere other than a C stream (an old console, through its attributes).
using LineWriter = std::function<void(std::string_view line)>;

// In the background, records wait in order, up to kMaxWaiting bytes of them; past that they are
// dropped and counted, and a record of the count takes their place once there is room again.
class StreamLogSink : public LogSink {
 public:
  static constexpr std::size_t kMaxWaiting = 1 << 20;

  explicit StreamLogSink(std::FILE* out, LineWriter writer = {});
  ~StreamLogSink() override;
  void Write(const LogRecord& record) final;
  void WriteInBackground(bool on) final;

 protected:
  virtual std::string Render(const LogRecord& record) const = 0;

 private:
  struct Output;
  // Ends the background writing once what waits is written (or after a few seconds of a stalled
  // output); with `note_dropped`, a record of the dropped records is written first.
  void Stop(bool note_dropped);
  // The record that stands for `n` records dropped while the output did not keep up.
  std::string DroppedNote(std::chrono::system_clock::time_point when, std::uint64_t n) const;
  std::shared_ptr<Output> out_;  // shared with the writing thread, which may outlive the sink
};

// A rendered console line cut at its colour escape sequences: each run of text with the SGR code in
// force for it (0: the console's own colours).
struct ColourRun {
  int sgr = 0;
  std::string_view text;
};
std::vector<ColourRun> ColourRuns(std::string_view line);

// The record as one JSON object: "time" (local time with milliseconds, and the zone when asked),
// "level", with `with_caller` "caller" and "task", the fields in order, "message".
std::string RenderLogJson(const LogRecord& record, bool with_zone, bool with_caller = false);

// One JSON object per line: "time" (local time with milliseconds and zone), "level", the fields in
// order, "message".
class JsonLogSink final : public StreamLogSink {
 public:
  using StreamLogSink::StreamLogSink;
  ~JsonLogSink() override { WriteInBackground(false); }  // while Render is still there
  std::string Render(const LogRecord& record) const override;
};

// A coloured console line: time of day, level tag, with `with_caller` the task number and the
// caller, ">", the fields (error= in red, text quoted), the message (control characters escaped, so
// that outside text in it cannot forge lines or steer the terminal).
class ConsoleLogSink final : public StreamLogSink {
 public:
  explicit ConsoleLogSink(std::FILE* out, bool with_caller = false, LineWriter writer = {})
      : StreamLogSink(out, std::move(writer)), with_caller_(with_caller) {}
  ~ConsoleLogSink() override { WriteInBackground(false); }  // while Render is still there
  std::string Render(const LogRecord& record) const override;

 private:
  bool with_caller_;
};

// Keeps records in memory, for tests.
class MemoryLogSink final : public LogSink {
 public:
  struct Entry {
    LogLevel level;
    std::vector<LogField> fields;
    std::string message;
    // The value of a field, or empty.
    std::string Field(std::string_view key) const;
  };
  void Write(const LogRecord& record) override;
  std::vector<Entry> Entries() const;
  // Whether a record's message equals `message` (or, with `prefix`, starts with it).
  bool Has(std::string_view message, bool prefix = false) const;

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

// Local time as "2006-01-02T15:04:05.000" followed by the zone ("Z" or "+hh:mm"), or without zone.
std::string FormatLogTime(std::chrono::system_clock::time_point t, bool with_zone);

}  // namespace common
