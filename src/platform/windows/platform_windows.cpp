// The Windows side of the platform: the service control manager, the event log and the console.
#ifdef _WIN32

// Asio first: it brings winsock2.h, which must come before windows.h.
#include "platform/platform.hpp"
#include "platform/service_control.hpp"

#include "common/wide_string.hpp"

#include <windows.h>

#include <tlhelp32.h>  // needs windows.h first

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace platform {

using common::Widen;

namespace {

// The service manager's own program, by its full path: a program that only shares its name (one a
// user put anywhere) must not switch the agent to service mode.
bool IsServiceManagerImage(DWORD pid) {
  wchar_t system[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return false;
  const std::wstring expected = std::wstring(system, n) + L"\\services.exe";
  // Limited information may be read even from a protected process such as services.exe.
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return false;
  std::wstring image(32768, L'\0');
  DWORD size = static_cast<DWORD>(image.size());
  const bool ok = ::QueryFullProcessImageNameW(process, 0, image.data(), &size) != 0;
  ::CloseHandle(process);
  if (!ok) return false;
  image.resize(size);
  return ::CompareStringOrdinal(image.data(), static_cast<int>(image.size()), expected.data(),
                                static_cast<int>(expected.size()), TRUE) == CSTR_EQUAL;
}

// Our parent's process id and session, from a snapshot of the processes; nothing when the
// snapshot fails.
std::optional<std::pair<DWORD, std::optional<DWORD>>> Parent() {
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return std::nullopt;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD parent = 0;
  const DWORD self = ::GetCurrentProcessId();
  bool listed = false;
  for (BOOL ok = ::Process32FirstW(snap, &entry); ok; ok = ::Process32NextW(snap, &entry)) {
    listed = true;
    if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
  }
  ::CloseHandle(snap);
  if (!listed) return std::nullopt;
  std::optional<DWORD> parent_session;
  if (DWORD s = 0; parent != 0 && ::ProcessIdToSessionId(parent, &s)) parent_session = s;
  return std::make_pair(parent, parent_session);
}

bool DetectService() {
  // Started by the service manager: the parent is System32\services.exe, in our own session
  // (session 0 on Windows; wine runs every process, the service manager too, in session 1).
  DWORD session = 0;
  if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session)) return false;
  // A snapshot can fail for a moment (the system is short of memory, say): try again before
  // deciding, since the answer decides how the agent lives.
  std::optional<std::pair<DWORD, std::optional<DWORD>>> parent;
  for (int attempt = 0; attempt < 5 && !parent; ++attempt) {
    if (attempt > 0) ::Sleep(100);
    parent = Parent();
  }
  if (!parent || parent->first == 0) return false;
  // (Whether the parent's session can be read at all depends on the rights Windows gives on the
  // service manager's process: in session 0 it is not needed.)
  const bool same_session = session == 0 || (parent->second && *parent->second == session);
  return same_session && IsServiceManagerImage(parent->first);
}

}  // namespace

bool RunsAsService() {
  static const bool service = DetectService();  // decided once
  return service;
}

namespace {

// Whether the console on standard error interprets escape sequences (set by StderrIsConsole).
std::atomic<bool> g_console_escapes{true};

WORD AttributesFor(int sgr, WORD original) {
  switch (sgr) {
    case 31:
      return FOREGROUND_RED | FOREGROUND_INTENSITY;
    case 32:
      return FOREGROUND_GREEN | FOREGROUND_INTENSITY;
    case 33:
      return FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_INTENSITY;
    case 35:
      return FOREGROUND_RED | FOREGROUND_BLUE | FOREGROUND_INTENSITY;
    case 36:
      return FOREGROUND_GREEN | FOREGROUND_BLUE | FOREGROUND_INTENSITY;
    case 90:
      return FOREGROUND_INTENSITY;
    default:
      return original;
  }
}

}  // namespace

bool StderrIsConsole() {
  DWORD mode = 0;
  HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  if (!::GetConsoleMode(h, &mode)) return false;
  // Let the console interpret the colour sequences; older consoles refuse.
  g_console_escapes = ::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
  return true;
}

common::LineWriter ConsoleAttributeWriter() {
  if (g_console_escapes) return {};
  HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  const WORD original = ::GetConsoleScreenBufferInfo(h, &info) ? info.wAttributes : static_cast<WORD>(7);
  return [h, original](std::string_view line) {
    for (const auto& run : common::ColourRuns(line)) {
      ::SetConsoleTextAttribute(h, AttributesFor(run.sgr, original));
      const std::wstring text = Widen(run.text);
      DWORD written = 0;
      ::WriteConsoleW(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }
    ::SetConsoleTextAttribute(h, original);
  };
}

std::function<void(const EventLogEntry&)> EventLogWriter() {
  struct Source {
    std::once_flag once;
    HANDLE handle = nullptr;
  };
  auto source = std::make_shared<Source>();
  return [source](const EventLogEntry& entry) {
    std::call_once(source->once,
                   [&] { source->handle = ::RegisterEventSourceW(nullptr, Widen(entry.source).c_str()); });
    if (source->handle == nullptr) return;  // records are lost
    const std::wstring text = Widen(entry.text);
    LPCWSTR strings[1] = {text.c_str()};
    ::ReportEventW(source->handle, entry.type, entry.category, entry.event_id, nullptr, 1, 0, strings, nullptr);
  };
}

namespace {
std::mutex g_console_mu;
std::function<void()> g_console_stop;  // guarded by g_console_mu
bool g_console_fired = false;          // guarded by g_console_mu
bool g_console_service = false;        // guarded by g_console_mu

BOOL WINAPI ConsoleHandler(DWORD event) {
  // Interrupt (Ctrl+C, Ctrl+Break) and terminate (close, logoff, shutdown): the first one stops the
  // run; all are handled, so none ends the process by itself. A service outlives the logoff of any
  // user.
  bool service = false;
  {
    std::lock_guard lock(g_console_mu);
    service = g_console_service;
    if (service && event == CTRL_LOGOFF_EVENT) return TRUE;
    if (!g_console_fired && g_console_stop) {
      g_console_fired = true;
      g_console_stop();
    }
  }
  // After a close, logoff or shutdown event Windows ends the process as soon as this returns (and
  // after 5 s at the latest): hold it until the run has ended and the process exits by itself, so
  // that the relay session closes with its exchange instead of being cut.
  // (A service's stop is the service manager's to wait for: its stop-pending reports hold it.)
  if (!service && (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)) {
    ::Sleep(4000);
  }
  return TRUE;
}

// Makes console control events call `stop` (once).
void StopOnConsoleEvents(std::function<void()> stop, bool service = false) {
  {
    std::lock_guard lock(g_console_mu);
    g_console_stop = std::move(stop);
    g_console_service = service;
  }
  ::SetConsoleCtrlHandler(ConsoleHandler, TRUE);
}
}  // namespace

namespace {

// How long a stop may take before the run counts as hung, and the exit code it then reports.
constexpr DWORD kStopLimitSeconds = 60;
constexpr int kHungStopExitCode = 2;

// The dispatcher's state: one service per process.
struct Dispatch {
  std::function<void()> cancel;
  SERVICE_STATUS_HANDLE handle = nullptr;
  std::mutex mu;
  ServiceStatus current;
  std::atomic<bool> done{false};
  HandOver<ChangeRequest> requests;
  HandOver<ServiceStatus> changes;
  // The end of the run (EndService) and the stopped report, guarded by end_mu.
  std::mutex end_mu;
  std::condition_variable end_cv;
  bool service_main = false;     // ServiceMain runs: it reports the stop
  bool dispatcher_done = false;  // StartServiceCtrlDispatcherW has returned (or failed)
  bool run_ended = false;
  int exit_code = 0;
  bool stopped = false;
};
Dispatch* g_dispatch = nullptr;

void Report(const ServiceStatus& s, int exit_code = 0) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = s.state;
  st.dwControlsAccepted = s.accepts;
  st.dwCheckPoint = s.checkpoint;
  st.dwWaitHint = s.wait_hint;
  // A run that failed ends as a service-specific error, which the service manager counts as a
  // failure (its recovery actions apply).
  st.dwWin32ExitCode = exit_code == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  st.dwServiceSpecificExitCode = static_cast<DWORD>(exit_code);
  {
    std::lock_guard lock(g_dispatch->mu);
    g_dispatch->current = s;
  }
  ::SetServiceStatus(g_dispatch->handle, &st);
}

DWORD WINAPI ControlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
  // What we do not handle is said so, as the service manager expects.
  if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_SHUTDOWN &&
      control != SERVICE_CONTROL_INTERROGATE) {
    return ERROR_CALL_NOT_IMPLEMENTED;
  }
  if (g_dispatch->done.load()) return NO_ERROR;
  ChangeRequest request;
  request.cmd = control;
  {
    std::lock_guard lock(g_dispatch->mu);
    request.current = g_dispatch->current;
  }
  g_dispatch->requests.Put(request);
  return NO_ERROR;
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  g_dispatch->handle = ::RegisterServiceCtrlHandlerExW(kServiceName, ControlHandler, nullptr);
  if (g_dispatch->handle == nullptr) return;
  bool ended_already = false;
  {
    std::lock_guard lock(g_dispatch->end_mu);
    g_dispatch->service_main = true;
    ended_already = g_dispatch->run_ended;
  }
  // A run that ended before we got here (EndService saw no ServiceMain and left the requests open).
  if (ended_already) g_dispatch->requests.Close();
  std::thread reporter([] {
    while (auto s = g_dispatch->changes.Take()) Report(*s);
  });
  // Until a stop or shutdown request (which cancels the run), or the run's own end (EndService
  // closes the requests).
  windowsServiceEventTranslator translator(g_dispatch->cancel);
  translator.Execute({}, g_dispatch->requests, g_dispatch->changes);
  g_dispatch->done = true;
  g_dispatch->requests.Close();
  // Stopped only once the run has ended: meanwhile the service manager hears that the stop is
  // progressing, and neither a shutdown nor an uninstall takes the process away mid-way.
  int exit_code = 0;
  bool hung = false;
  {
    std::unique_lock lock(g_dispatch->end_mu);
    // Progress is reported for a minute at most. A run that has not ended by then is hung: the
    // service reports stopped with an error and the process ends, so that neither an uninstall nor
    // an upgrade waits for it for ever.
    for (DWORD checkpoint = 1; !g_dispatch->run_ended; ++checkpoint) {
      if (g_dispatch->end_cv.wait_for(lock, std::chrono::seconds(1), [] { return g_dispatch->run_ended; })) break;
      if (checkpoint >= kStopLimitSeconds) {
        hung = true;
        break;
      }
      lock.unlock();
      g_dispatch->changes.Put(ServiceStatus{kServiceStopPending, 0, checkpoint, 3000});
      lock.lock();
    }
    exit_code = hung ? kHungStopExitCode : g_dispatch->exit_code;
  }
  g_dispatch->changes.Close();
  reporter.join();
  Report(ServiceStatus{kServiceStopped, 0, 0, 0}, exit_code);
  if (hung) ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(kHungStopExitCode));
  {
    std::lock_guard lock(g_dispatch->end_mu);
    g_dispatch->stopped = true;
  }
  g_dispatch->end_cv.notify_all();
}

}  // namespace

void StartServiceDispatcher(const std::function<void()>& cancel) {
  g_dispatch = new Dispatch();  // lives as long as the process
  g_dispatch->cancel = cancel;
  // Console events stop the run too: should the dispatcher fail to connect (a parent that only has
  // the service manager's name), Ctrl+C still stops cleanly; a service has no console.
  StopOnConsoleEvents(cancel, /*service=*/true);
  std::thread([] {
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(kServiceName), ServiceMain}, {nullptr, nullptr}};
    ::StartServiceCtrlDispatcherW(table);
    {
      std::lock_guard lock(g_dispatch->end_mu);
      g_dispatch->dispatcher_done = true;
    }
    g_dispatch->end_cv.notify_all();
  }).detach();
}

void EndService(int exit_code) {
  if (g_dispatch == nullptr) return;
  std::unique_lock lock(g_dispatch->end_mu);
  g_dispatch->run_ended = true;
  g_dispatch->exit_code = exit_code;
  const bool service_main = g_dispatch->service_main;  // else ServiceMain closes the requests itself
  g_dispatch->end_cv.notify_all();
  lock.unlock();
  if (service_main) g_dispatch->requests.Close();  // a translator still waiting for a request ends
  lock.lock();
  g_dispatch->end_cv.wait_for(lock, std::chrono::seconds(10),
                              [] { return g_dispatch->stopped || g_dispatch->dispatcher_done; });
}

int UsableCpus() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) return 1;
  int n = 0;
  for (; process != 0; process &= process - 1) ++n;
  return n;
}

bool NotifyServiceManager(std::string_view) {
  return false;
}

struct StopSignals::Impl {};

StopSignals::StopSignals(boost::asio::io_context&, std::function<void()> on_stop) : impl_(std::make_unique<Impl>()) {
  StopOnConsoleEvents(std::move(on_stop));
}

StopSignals::~StopSignals() {
  // The handler stays registered (signals keep having no effect); it only forgets the run.
  std::lock_guard lock(g_console_mu);
  g_console_stop = nullptr;
}

}  // namespace platform

#endif  // _WIN32
