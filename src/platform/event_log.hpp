#pragma once

// Log records for the Windows event log, built portably: one entry per record from source
// "VarnelAgent" with event ID 7777, its type by level, the record's JSON text as the one insertion
// string. The writing itself is the platform's.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "common/logger.hpp"

namespace platform {

inline constexpr const char* kEventSource = "VarnelAgent";
inline constexpr std::uint32_t kEventId = 7777;
// Event types as the event log numbers them.
inline constexpr std::uint16_t kEventError = 0x0001;
inline constexpr std::uint16_t kEventWarning = 0x0002;
inline constexpr std::uint16_t kEventInformation = 0x0004;
inline constexpr std::uint16_t kEventAuditFailure = 0x0010;

struct EventLogEntry {
  std::string source = kEventSource;
  std::uint16_t type = kEventInformation;
  std::uint16_t category = 0;
  std::uint32_t event_id = kEventId;
  std::string text;  // the insertion string
};

std::uint16_t EventTypeFor(common::LogLevel level);

// Renders each record as JSON (time without zone) and hands the entry to `writer`; a writer's
// failure loses the record and nothing else.
class EventLogSink final : public common::LogSink {
 public:
  explicit EventLogSink(std::function<void(const EventLogEntry&)> writer, bool with_caller = false)
      : writer_(std::move(writer)), with_caller_(with_caller) {}
  void Write(const common::LogRecord& record) override;

 private:
  std::function<void(const EventLogEntry&)> writer_;
  bool with_caller_;
  std::mutex mu_;
};

}  // namespace platform
