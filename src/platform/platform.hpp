#pragma once

// What differs between the systems the agent runs on: the service manager, the console, the event
// log and stop signals. Linux and Windows each implement these.

#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "common/logger.hpp"
#include "platform/event_log.hpp"

namespace platform {

// The Windows service name.
inline constexpr const wchar_t* kServiceName = L"VarnelAgent";

// Whether the Windows service manager started this process (always false elsewhere).
bool RunsAsService();
// Whether standard error is a console or terminal.
bool StderrIsConsole();
// For a console on standard error that cannot interpret colour escape sequences (older Windows
// consoles), a writer that shows the same colours through the console's text attributes; empty
// where escape sequences work.
common::LineWriter ConsoleAttributeWriter();
// Writes entries to the Windows event log; empty where there is none.
std::function<void(const EventLogEntry&)> EventLogWriter();
// Runs the service dispatcher on a thread of its own; a stop or shutdown request calls `cancel`
// (console events too, in case the dispatcher cannot connect).
void StartServiceDispatcher(const std::function<void()>& cancel);
// The run has ended (the process exits next): a dispatcher reports the service stopped, with
// `exit_code` (non-zero: failed), and this waits until it has (at most 10 s). Nothing without one.
void EndService(int exit_code);
// Tells the service manager that started the process (systemd, when it set NOTIFY_SOCKET) a state
// such as "READY=1"; returns whether a notification was sent.
bool NotifyServiceManager(std::string_view state);

// The processors the calling thread may run on (its affinity, which the threads it starts inherit),
// at least 1.
int UsableCpus();

// Interrupt and terminate: the first calls `on_stop` (on the io_context's thread on Linux, on the
// console's on Windows); later ones have no effect and, for the life of the process, never end it.
class StopSignals {
 public:
  StopSignals(boost::asio::io_context& io, std::function<void()> on_stop);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
