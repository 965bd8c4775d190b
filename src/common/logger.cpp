#include "common/logger.hpp"

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <system_error>
#include <thread>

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

struct StreamLogSink::Output {
  std::FILE* file = nullptr;
  LineWriter writer;    // when set, lines go here instead of to `file`
  std::mutex write_mu;  // one writer at a time on the output

  // The writing thread's state, under `mu`. While it runs, every record goes through `waiting`, so
  // that records stay in order also while it is being stopped.
  std::mutex mu;
  std::condition_variable wake;     // the thread: lines to write, or stop
  std::condition_variable drained;  // a stop: nothing left, the thread is ending
  std::string waiting;              // rendered lines in order
  std::uint64_t dropped = 0;        // records dropped since the last that was taken
  bool running = false, stop = false;
  bool abandoned = false;  // a stop gave up waiting for the thread, which still runs
  std::thread thread;

  void Put(std::string_view text) {
    std::lock_guard lock(write_mu);
    if (writer) {
      writer(text);
      return;
    }
    // A failed write loses these lines and nothing else.
    (void)std::fwrite(text.data(), 1, text.size(), file);
    (void)std::fflush(file);
  }

  void Run() {
    std::unique_lock lock(mu);
    for (;;) {
      wake.wait(lock, [&] { return !waiting.empty() || stop; });
      if (waiting.empty()) break;
      const std::string batch = std::exchange(waiting, {});
      lock.unlock();
      if (writer) {
        // Line by line, for a writer that colours each line.
        for (std::size_t at = 0; at < batch.size();) {
          const std::size_t end = batch.find('\n', at);
          const std::size_t next = end == std::string::npos ? batch.size() : end + 1;
          Put(std::string_view(batch).substr(at, next - at));
          at = next;
        }
      } else {
        Put(batch);  // everything that waited, in one write
      }
      lock.lock();
    }
    running = false;
    abandoned = false;
    drained.notify_all();
  }
};

StreamLogSink::StreamLogSink(std::FILE* out, LineWriter writer) : out_(std::make_shared<Output>()) {
  out_->file = out;
  out_->writer = std::move(writer);
}

std::string StreamLogSink::DroppedNote(std::chrono::system_clock::time_point when, std::uint64_t n) const {
  const std::string text = fmt::format("Dropped {} log records: the log output did not keep up.", n);
  return Render(LogRecord{when, LogLevel::kWarn, {}, text});
}

StreamLogSink::~StreamLogSink() {
  // The derived sink is gone: no record of the dropped ones can be rendered any more.
  Stop(false);
}

void StreamLogSink::WriteInBackground(bool on) {
  if (!on) {
    Stop(true);
    return;
  }
  Output& o = *out_;
  std::lock_guard lock(o.mu);
  o.stop = false;
  if (o.running) return;                     // still running (a stop that gave up waiting): it goes on
  if (o.thread.joinable()) o.thread.join();  // ended, not yet joined by its stop
  try {
    o.thread = std::thread([out = out_] { out->Run(); });
  } catch (const std::system_error&) {
    return;  // no thread to be had: records are written directly, as before
  }
  o.running = true;
}

void StreamLogSink::Stop(bool note_dropped) {
  Output& o = *out_;
  std::unique_lock lock(o.mu);
  std::string note;
  if (note_dropped && o.dropped > 0) note = DroppedNote(std::chrono::system_clock::now(), std::exchange(o.dropped, 0));
  if (!o.running) {
    // Dropped while the writing thread was ending, with no record since to count them.
    if (!note.empty()) o.Put(note);
    return;
  }
  o.waiting += note;
  o.stop = true;
  o.wake.notify_one();
  if (o.abandoned) return;  // an earlier stop already waited for this output in vain
  // An output that stays stalled is given up on: the thread keeps what it shares and takes what
  // comes (within the bound) until the process ends.
  const bool done = o.drained.wait_for(lock, std::chrono::seconds(3), [&] { return !o.running; });
  o.abandoned = !done;
  std::thread t = std::move(o.thread);
  lock.unlock();
  if (!t.joinable()) return;
  if (done) {
    t.join();
  } else {
    t.detach();
  }
}

void StreamLogSink::Write(const LogRecord& record) {
  const std::string line = Render(record);
  Output& o = *out_;
  {
    std::lock_guard lock(o.mu);
    if (o.running) {
      if (o.waiting.size() + line.size() > kMaxWaiting) {
        ++o.dropped;
        return;
      }
      if (o.dropped > 0) o.waiting += DroppedNote(record.time, std::exchange(o.dropped, 0));
      o.waiting += line;
      o.wake.notify_one();
      return;
    }
    // Records dropped while the background writing was ending are counted here, in their place.
    if (o.dropped > 0) o.Put(DroppedNote(record.time, std::exchange(o.dropped, 0)));
    o.Put(line);
  }
}

namespace {

// `s` as a JSON string, as the JSON library writes it (UTF-8 kept, controls escaped); text that is
// not UTF-8 is left to the library, which puts U+FFFD for what is not.
void AppendJsonString(std::string& out, std::string_view s) {
  if (!IsUtf8(s)) {
    out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += fmt::format("\\u{:04x}", c);
    }
  }
  out.append(s.substr(run));
  out.push_back('"');
}

}  // namespace

std::string RenderLogJson(const LogRecord& record, bool with_zone, bool with_caller) {
  // Members in order; a repeated key keeps its first place and takes the last value.
  struct Member {
    std::string_view key;
    std::string_view value;
    bool number = false;
  };
  const std::string time = FormatLogTime(record.time, with_zone);
  const std::string caller = with_caller ? CallerText(record.where) : std::string();
  const std::string task = with_caller ? std::to_string(LogTaskNumber()) : std::string();
  std::vector<Member> members;
  members.reserve(record.fields.size() + 5);
  auto put = [&](std::string_view key, std::string_view value, bool number = false) {
    for (auto& m : members) {
      if (m.key == key) {
        m.value = value;
        m.number = number;
        return;
      }
    }
    members.push_back(Member{key, value, number});
  };
  put("time", time);
  put("level", LevelName(record.level));
  if (with_caller) {
    put("caller", caller);
    put("task", task, true);
  }
  for (const auto& f : record.fields) put(f.key, f.value);
  put("message", record.message);
  std::string out;
  out.reserve(64 + record.message.size() + 48 * record.fields.size());
  out.push_back('{');
  for (const auto& m : members) {
    if (out.size() > 1) out.push_back(',');
    AppendJsonString(out, m.key);
    out.push_back(':');
    if (m.number) {
      out += m.value;
    } else {
      AppendJsonString(out, m.value);
    }
  }
  out.push_back('}');
  return out;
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
