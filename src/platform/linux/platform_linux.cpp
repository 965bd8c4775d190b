#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/signal_set.hpp>

#include "platform/platform.hpp"

namespace platform {

bool RunsAsService() {
  return false;
}

bool StderrIsConsole() {
  return ::isatty(STDERR_FILENO) == 1;
}

common::LineWriter ConsoleAttributeWriter() {
  return {};  // terminals interpret the escape sequences
}

std::function<void(const EventLogEntry&)> EventLogWriter() {
  return {};
}

void StartServiceDispatcher(const std::function<void()>&) {}

void EndService(int) {}

int UsableCpus() {
  // A set as large as the kernel's: it refuses smaller ones.
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 1;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int got = sched_getaffinity(0, size, set);
    const int error = errno;
    const int n = got == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (got == 0) return std::max(1, n);
    if (error != EINVAL) return 1;
  }
  return 1;
}

bool NotifyServiceManager(std::string_view state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || path[0] == '\0') return false;
  const std::size_t len = std::strlen(path);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (len >= sizeof(addr.sun_path) || (path[0] != '/' && path[0] != '@')) return false;
  std::memcpy(addr.sun_path, path, len);
  if (path[0] == '@') addr.sun_path[0] = '\0';  // an abstract socket
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  const bool sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr),
                             addr_len) == static_cast<ssize_t>(state.size());
  ::close(fd);
  return sent;
}

struct StopSignals::Impl {
  Impl(boost::asio::io_context& io, std::function<void()> f) : signals(io, SIGINT, SIGTERM), on_stop(std::move(f)) {}
  void Arm() {
    signals.async_wait([this](const boost::system::error_code& ec, int) {
      if (ec) return;
      if (!fired) {
        fired = true;
        on_stop();
      }
      Arm();  // later signals are taken and ignored
    });
  }
  boost::asio::signal_set signals;
  std::function<void()> on_stop;
  bool fired = false;
};

namespace {
// A registration that outlives every run: when a run's own set goes away the signals keep Asio's
// handler instead of falling back to their default action, which would end the process. Nobody
// waits on it, so they have no effect.
struct Keeper {
  boost::asio::io_context io;
  boost::asio::signal_set set{io, SIGINT, SIGTERM};
};
}  // namespace

StopSignals::StopSignals(boost::asio::io_context& io, std::function<void()> on_stop) {
  static Keeper* const keeper = new Keeper();  // for the life of the process
  (void)keeper;
  impl_ = std::make_unique<Impl>(io, std::move(on_stop));
  impl_->Arm();
}

StopSignals::~StopSignals() = default;

}  // namespace platform
