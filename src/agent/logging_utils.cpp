#include "agent/logging_utils.hpp"

#include <cstdio>

#include "platform/platform.hpp"

namespace agent {

common::Logger setupLogger() {
  common::Logger logger(std::make_shared<common::JsonLogSink>(stderr), common::LogLevel::kDebug);
  if (platform::StderrIsConsole()) {
    logger = common::Logger(std::make_shared<common::ConsoleLogSink>(stderr), common::LogLevel::kInfo);
  }
  if (platform::RunsAsService()) {
    logger =
        common::Logger(std::make_shared<platform::EventLogSink>(platform::EventLogWriter()), common::LogLevel::kInfo);
  }
  return logger;
}

}  // namespace agent
