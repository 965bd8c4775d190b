/*
 * Keeps the agent's counters and health and writes the counters out as a text page. Updates land
 * in atomics, and Render loads those one by one, so a page is not a snapshot of a single moment.
 * Each metric family goes out as a header followed by its samples, all appended to one string, so
 * call order is page order. Render then takes the operating system's figures from ReadProcessUsage
 * and leaves out the negative ones. Health is not on the page: its flag and reason sit behind a
 * mutex of their own.
 */
#include "common/metrics.hpp"

#include <chrono>

#include <fmt/format.h>

#ifdef _WIN32
#include <windows.h>

#include <psapi.h>
#else
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#endif

namespace common {

namespace {

// A label value as the text format writes it.
std::string LabelValue(std::string_view v) {
  std::string out;
  for (const char c : v) {
    // These three characters would end or split the quoted value, so each becomes a two-character
    // escape; other bytes pass through unchanged.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The header must come before the family's samples. The help text is written unescaped, so it must
// hold no line break.
void Family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// Taken while the program's static objects are initialised, so it is slightly later than the true
// process start.
const double kStartTime = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

}  // namespace

// Both fields change under one lock, so Health cannot pair a new flag with an old reason.
void Metrics::SetHealth(bool live, std::string reason) {
  const std::lock_guard lock(health_mutex_);
  live_ = live;
  reason_ = std::move(reason);
}

std::pair<bool, std::string> Metrics::Health() const {
  const std::lock_guard lock(health_mutex_);
  return {live_, reason_};
}

std::string Metrics::Render(const BuildInfo& build) const {
  // Indexed by the value of Network, and the next table by that of ConnectionOutcome; reordering
  // an enum without its table would mislabel the counts.
  constexpr std::array<std::string_view, kNetworks> kNetworkNames{"tcp", "udp"};
  constexpr std::array<std::string_view, kOutcomes> kOutcomeNames{"established", "dial_failed", "token_rejected",
                                                                  "policy_denied"};
  const auto load = [](const auto& a) { return a.load(std::memory_order_relaxed); };
  std::string out;
  // Appends to the same string that Family writes to, so headers and samples interleave correctly.
  auto it = std::back_inserter(out);

  Family(out, "agent_build_info", "gauge", "The agent's version and the OS and architecture it was built for.");
  // Doubled braces are fmt's way to write a literal brace; the single pairs are the arguments.
  fmt::format_to(it, "agent_build_info{{version=\"{}\",os=\"{}\",arch=\"{}\"}} 1\n", LabelValue(build.version),
                 LabelValue(build.os), LabelValue(build.arch));

  Family(out, "agent_session_up", "gauge", "Whether a relay session is live (1) or not (0).");
  fmt::format_to(it, "agent_session_up {}\n", load(session_up_));

  Family(out, "agent_sessions_total", "counter", "Attempts to establish a relay session, by outcome.");
  fmt::format_to(it, "agent_sessions_total{{outcome=\"established\"}} {}\n", load(sessions_established_));
  fmt::format_to(it, "agent_sessions_total{{outcome=\"failed\"}} {}\n", load(sessions_failed_));

  Family(out, "agent_relayed_connections_open", "gauge", "Relayed connections being relayed now, by network.");
  for (std::size_t n = 0; n < kNetworks; ++n) {
    fmt::format_to(it, "agent_relayed_connections_open{{network=\"{}\"}} {}\n", kNetworkNames[n], load(open_[n]));
  }

  Family(out, "agent_relayed_connections_total", "counter",
         "Connections the relay asked for, by network and outcome (DNS queries count as udp).");
  // All 2 x 4 = 8 combinations are written, zeros included, so a series exists before its first
  // event.
  for (std::size_t n = 0; n < kNetworks; ++n) {
    for (std::size_t o = 0; o < kOutcomes; ++o) {
      fmt::format_to(it, "agent_relayed_connections_total{{network=\"{}\",outcome=\"{}\"}} {}\n", kNetworkNames[n],
                     kOutcomeNames[o], load(connections_[n][o]));
    }
  }

  Family(out, "agent_relayed_bytes_total", "counter", "Bytes relayed, by direction.");
  fmt::format_to(it, "agent_relayed_bytes_total{{direction=\"to_target\"}} {}\n", load(bytes_to_target_));
  fmt::format_to(it, "agent_relayed_bytes_total{{direction=\"from_target\"}} {}\n", load(bytes_from_target_));

  Family(out, "agent_platform_token_rejections_total", "counter", "Connections refused for their platform token.");
  fmt::format_to(it, "agent_platform_token_rejections_total {}\n", load(token_rejections_));

  Family(out, "agent_authentication_requests_total", "counter", "Requests to the authentication service, by outcome.");
  fmt::format_to(it, "agent_authentication_requests_total{{outcome=\"succeeded\"}} {}\n", load(auth_succeeded_));
  fmt::format_to(it, "agent_authentication_requests_total{{outcome=\"failed\"}} {}\n", load(auth_failed_));

  // The process's own figures, where the system gives them.
  const ProcessUsage usage = ReadProcessUsage();
  const auto figure = [&](std::string_view name, std::string_view type, std::string_view help, double value,
                          std::string_view format) {
    // A negative value means the system gave no figure; the header is skipped too, so no empty
    // family appears.
    if (value < 0) return;
    Family(out, name, type, help);
    fmt::format_to(it, "{} ", name);
    // The format is a runtime argument here, which needs vformat_to instead of the compile-time
    // checked format_to.
    fmt::vformat_to(it, format, fmt::make_format_args(value));
    out += '\n';
  };
  figure("process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.", usage.cpu_seconds, "{}");
  figure("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", usage.resident_bytes, "{}");
  figure("process_open_fds", "gauge", "Number of open file descriptors (handles on Windows).", usage.open_descriptors,
         "{}");
  // Three decimals keep milliseconds: 1700000000.1234 is written as 1700000000.123.
  figure("process_start_time_seconds", "gauge", "Start time of the process since the Unix epoch in seconds.",
         usage.start_time_seconds, "{:.3f}");
  return out;
}

Metrics& ProcessMetrics() {
  // Built on the first call, and the language makes that initialisation thread-safe.
  static Metrics metrics;
  return metrics;
}

ProcessUsage ReadProcessUsage() {
  ProcessUsage u;
  // A fallback that Windows replaces below with the creation time; the other fields stay at -1
  // unless their query succeeds.
  u.start_time_seconds = kStartTime;
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS pmc{};
  if (GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc)) u.resident_bytes = double(pmc.WorkingSetSize);
  DWORD handles = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &handles)) u.open_descriptors = handles;
  FILETIME created, exited, kernel, user;
  if (GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
    // Joins the two 32-bit halves into one count of 100 ns ticks; 25,000,000 ticks divided by 1e7
    // is 2.5 seconds.
    auto ticks = [](const FILETIME& f) { return (std::uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
    u.cpu_seconds = double(ticks(kernel) + ticks(user)) / 1e7;
    // FILETIME counts 100 ns from 1601-01-01.
    u.start_time_seconds = double(ticks(created)) / 1e7 - 11644473600.0;
  }
#else
  if (std::ifstream statm("/proc/self/statm"); statm) {
    long size = 0, resident = 0;
    // The file counts in pages, and size is read only to reach the second field. With 4096-byte
    // pages, 300 resident pages give 1,228,800 bytes.
    if (statm >> size >> resident) u.resident_bytes = double(resident) * double(sysconf(_SC_PAGESIZE));
  }
  std::error_code ec;
  long fds = 0;
  // The error_code forms report failure without throwing. An error part way ends the loop, and the
  // partial count is then discarded.
  for (std::filesystem::directory_iterator d("/proc/self/fd", ec), end; !ec && d != end; d.increment(ec)) ++fds;
  if (!ec) u.open_descriptors = double(fds);
  rusage ru{};
  if (getrusage(RUSAGE_SELF, &ru) == 0) {
    // Whole seconds and microseconds are summed apart: 1.7 s user and 0.6 s system give 1 +
    // 1300000 / 1e6 = 2.3.
    u.cpu_seconds =
        double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }
#endif
  return u;
}

}  // namespace common
