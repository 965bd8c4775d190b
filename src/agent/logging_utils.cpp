#include "agent/logging_utils.hpp"

#include <cstdio>

#include "agent/build_variables.hpp"
#include "platform/platform.hpp"

namespace agent {

common::Logger setupLogger() {
  // The caller of each record only when the build says exactly "true"; JSON lines never have it.
  const bool caller = ShowLogLineNums == "true";
  common::Logger logger(std::make_shared<common::JsonLogSink>(stderr), common::LogLevel::kDebug);
  if (platform::StderrIsConsole()) {
    logger =
        common::Logger(std::make_shared<common::ConsoleLogSink>(stderr, caller, platform::ConsoleAttributeWriter()),
                       common::LogLevel::kInfo);
  }
  if (platform::RunsAsService()) {
    logger = common::Logger(std::make_shared<platform::EventLogSink>(platform::EventLogWriter(), caller),
                            common::LogLevel::kInfo);
  }
  return logger;
}

}  // namespace agent
