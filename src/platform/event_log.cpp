/*
 * Turns each log record into an event log entry, its type chosen by level, and passes it to the
 * writer.
 */
#include "platform/event_log.hpp"

namespace platform {

std::uint16_t EventTypeFor(common::LogLevel level) {
  switch (level) {
    case common::LogLevel::kWarn:
      return kEventWarning;
    case common::LogLevel::kError:
      return kEventError;
    case common::LogLevel::kFatal:
    case common::LogLevel::kPanic:
      return kEventAuditFailure;
    default:
      return kEventInformation;
  }
}

void EventLogSink::Write(const common::LogRecord& record) {
  EventLogEntry entry;
  entry.type = EventTypeFor(record.level);
  entry.text = common::RenderLogJson(record, false, with_caller_);
  // Rendering needs no lock; holding it from here keeps calls to the writer from overlapping.
  std::lock_guard lock(mu_);
  writer_(entry);
}

}  // namespace platform
