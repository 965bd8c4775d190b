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
};

// Where records go. Write is called from any thread; it renders and writes the record at once.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(const LogRecord& record) = 0;
};

class Logger {
 public:
  // A logger that writes nothing.
  Logger() = default;
  Logger(std::shared_ptr<LogSink> sink, LogLevel threshold);

  // A copy whose records also carry these fields, after the ones it already has.
  Logger With(std::initializer_list<LogField> fields) const;
  Logger With(std::string key, std::string value) const { return With({LogField{std::move(key), std::move(value)}}); }

  bool Enabled(LogLevel level) const { return sink_ && level >= threshold_ && level != LogLevel::kTrace; }
  LogLevel Threshold() const { return threshold_; }

  void Log(LogLevel level, std::string_view message, std::initializer_list<LogField> fields = {}) const;
  void Trace(std::string_view message, std::initializer_list<LogField> fields = {}) const {
    Log(LogLevel::kTrace, message, fields);
  }
  void Debug(std::string_view message, std::initializer_list<LogField> fields = {}) const {
    Log(LogLevel::kDebug, message, fields);
  }
  void Info(std::string_view message, std::initializer_list<LogField> fields = {}) const {
    Log(LogLevel::kInfo, message, fields);
  }
  void Warn(std::string_view message, std::initializer_list<LogField> fields = {}) const {
    Log(LogLevel::kWarn, message, fields);
  }
  void Error(std::string_view message, std::initializer_list<LogField> fields = {}) const {
    Log(LogLevel::kError, message, fields);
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
class StreamLogSink : public LogSink {
 public:
  explicit StreamLogSink(std::FILE* out) : out_(out) {}
  void Write(const LogRecord& record) final;

 protected:
  virtual std::string Render(const LogRecord& record) const = 0;

 private:
  std::FILE* out_;
  std::mutex mu_;
};

// The record as one JSON object: "time" (local time with milliseconds, and the zone when asked),
// "level", the fields in order, "message".
std::string RenderLogJson(const LogRecord& record, bool with_zone);

// One JSON object per line: "time" (local time with milliseconds and zone), "level", the fields in
// order, "message".
class JsonLogSink final : public StreamLogSink {
 public:
  using StreamLogSink::StreamLogSink;
  std::string Render(const LogRecord& record) const override;
};

// A coloured console line: time of day, level tag, ">", the fields (error= in red, text quoted), the
// message.
class ConsoleLogSink final : public StreamLogSink {
 public:
  using StreamLogSink::StreamLogSink;
  std::string Render(const LogRecord& record) const override;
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
