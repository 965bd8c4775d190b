#include "common/logger.hpp"

#include <atomic>
#include <charconv>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/strings.hpp"

namespace common {

namespace {

// Local broken-down time and its offset from UTC in seconds.
std::tm LocalTime(std::time_t t, long* offset) {
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
  if (offset) {
    std::tm copy = tm;
    *offset = static_cast<long>(_mkgmtime(&copy) - t);
  }
#else
  localtime_r(&t, &tm);
  if (offset) *offset = tm.tm_gmtoff;
#endif
  return tm;
}

}  // namespace

std::string_view LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace:
      return "trace";
    case LogLevel::kDebug:
      return "debug";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kWarn:
      return "warn";
    case LogLevel::kError:
      return "error";
    case LogLevel::kFatal:
      return "fatal";
    case LogLevel::kPanic:
      return "panic";
  }
  return "";
}

std::string CallerText(const std::source_location& where) {
  std::string_view file = where.file_name();
  // The last directory and the file name.
  auto cut = file.find_last_of("/\\");
  if (cut != std::string_view::npos && cut > 0) {
    const auto dir = file.find_last_of("/\\", cut - 1);
    if (dir != std::string_view::npos) file.remove_prefix(dir + 1);
  }
  return fmt::format("{}:{}", file, where.line());
}

unsigned LogTaskNumber() {
  static std::atomic<unsigned> next{0};
  thread_local const unsigned number = ++next;
  return number;
}

LogField ErrField(const Error& err) {
  return LogField{"error", err ? err.Message() : std::string("<nil>")};
}

Logger::Logger(std::shared_ptr<LogSink> sink, LogLevel threshold) : sink_(std::move(sink)), threshold_(threshold) {}

Logger Logger::With(std::initializer_list<LogField> fields) const {
  Logger copy = *this;
  auto merged = std::make_shared<std::vector<LogField>>();
  if (fields_) *merged = *fields_;
  merged->insert(merged->end(), fields.begin(), fields.end());
  copy.fields_ = std::move(merged);
  return copy;
}

void Logger::Log(LogLevel level, std::string_view message, std::initializer_list<LogField> fields,
                 std::source_location where) const {
  if (!Enabled(level)) return;
  LogRecord record{std::chrono::system_clock::now(), level, {}, message, where};
  if (fields_ && fields.size() > 0) {
    std::vector<LogField> all = *fields_;
    all.insert(all.end(), fields.begin(), fields.end());
    record.fields = all;
    sink_->Write(record);
    return;
  }
  if (fields_) {
    record.fields = *fields_;
  } else {
    record.fields = std::span<const LogField>(fields.begin(), fields.size());
  }
  sink_->Write(record);
}

std::function<void(std::string_view)> Logger::LineSink() const {
  return [log = *this](std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    log.Log(log.Threshold(), line);
  };
}

std::string FormatLogTime(std::chrono::system_clock::time_point t, bool with_zone) {
  using namespace std::chrono;
  const auto secs = time_point_cast<seconds>(t);
  const auto ms = duration_cast<milliseconds>(t - secs).count();
  const std::time_t tt = system_clock::to_time_t(secs);
  long off = 0;
  const std::tm tm = LocalTime(tt, &off);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  if (!with_zone) return out;
  if (off == 0) return out + "Z";
  const long a = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

void StreamLogSink::Write(const LogRecord& record) {
  const std::string line = Render(record);
  std::lock_guard lock(mu_);
  if (writer_) {
    writer_(line);
    return;
  }
  // One write per record; a failed write loses the record and nothing else.
  (void)std::fwrite(line.data(), 1, line.size(), out_);
  (void)std::fflush(out_);
}

std::string RenderLogJson(const LogRecord& record, bool with_zone, bool with_caller) {
  // Members in order: an ordered_json keeps insertion order; a repeated key keeps its first place.
  nlohmann::ordered_json j;
  j["time"] = FormatLogTime(record.time, with_zone);
  j["level"] = LevelName(record.level);
  if (with_caller) {
    j["caller"] = CallerText(record.where);
    j["task"] = LogTaskNumber();
  }
  for (const auto& f : record.fields) j[f.key] = f.value;
  j["message"] = record.message;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string JsonLogSink::Render(const LogRecord& record) const {
  std::string out = RenderLogJson(record, true);
  out.push_back('\n');
  return out;
}

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kGrey = "\x1b[90m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kMagenta = "\x1b[35m";
constexpr std::string_view kCyan = "\x1b[36m";

void Coloured(std::string& out, std::string_view colour, std::string_view text) {
  out.append(colour);
  out.append(text);
  out.append(kReset);
}

}  // namespace

std::string ConsoleLogSink::Render(const LogRecord& record) const {
  using namespace std::chrono;
  const std::time_t tt = system_clock::to_time_t(record.time);
  const std::tm tm = LocalTime(tt, nullptr);
  std::string out;
  out.reserve(128);
  Coloured(out, kGrey, fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec));
  out.push_back(' ');
  switch (record.level) {
    case LogLevel::kTrace:
      Coloured(out, kMagenta, "TRC");
      break;
    case LogLevel::kDebug:
      Coloured(out, kYellow, "DBG");
      break;
    case LogLevel::kInfo:
      Coloured(out, kGreen, "INF");
      break;
    case LogLevel::kWarn:
      Coloured(out, kRed, "WRN");
      break;
    case LogLevel::kError:
      Coloured(out, kRed, "ERR");
      break;
    case LogLevel::kFatal:
      Coloured(out, kRed, "FTL");
      break;
    case LogLevel::kPanic:
      Coloured(out, kRed, "PNC");
      break;
  }
  out.push_back(' ');
  if (with_caller_) out += fmt::format("{} {} ", LogTaskNumber(), CallerText(record.where));
  Coloured(out, kCyan, ">");
  for (const auto& f : record.fields) {
    out.push_back(' ');
    if (f.key == "error") {
      Coloured(out, kRed, f.key + "=" + Quote(f.value));
    } else {
      Coloured(out, kCyan, f.key + "=");
      Coloured(out, kGrey, Quote(f.value));
    }
  }
  out.push_back(' ');
  out.append(EscapeControls(record.message));
  out.push_back('\n');
  return out;
}

std::vector<ColourRun> ColourRuns(std::string_view line) {
  std::vector<ColourRun> runs;
  int sgr = 0;
  while (!line.empty()) {
    const auto esc = line.find("\x1b[");
    if (esc != 0) {
      runs.push_back(ColourRun{sgr, line.substr(0, esc)});
      if (esc == std::string_view::npos) break;
      line.remove_prefix(esc);
    }
    const auto m = line.find('m');
    int code = 0;
    const auto digits = line.substr(2, m == std::string_view::npos ? std::string_view::npos : m - 2);
    if (m == std::string_view::npos || digits.empty() ||
        std::from_chars(digits.data(), digits.data() + digits.size(), code).ptr != digits.data() + digits.size()) {
      // Not one of ours (messages have their control characters escaped): shown as text.
      runs.push_back(ColourRun{sgr, line.substr(0, 1)});
      line.remove_prefix(1);
      continue;
    }
    sgr = code;
    line.remove_prefix(m + 1);
  }
  return runs;
}

std::string MemoryLogSink::Entry::Field(std::string_view key) const {
  for (const auto& f : fields) {
    if (f.key == key) return f.value;
  }
  return {};
}

void MemoryLogSink::Write(const LogRecord& record) {
  std::lock_guard lock(mu_);
  entries_.push_back(Entry{record.level, {record.fields.begin(), record.fields.end()}, std::string(record.message)});
}

std::vector<MemoryLogSink::Entry> MemoryLogSink::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

bool MemoryLogSink::Has(std::string_view message, bool prefix) const {
  std::lock_guard lock(mu_);
  for (const auto& e : entries_) {
    if (prefix ? e.message.starts_with(message) : e.message == message) return true;
  }
  return false;
}

}  // namespace common
