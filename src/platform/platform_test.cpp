#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <thread>

#ifndef _WIN32
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include "common/test_util.hpp"

#include "platform/event_log.hpp"
#include "platform/platform.hpp"
#include "platform/service_control.hpp"

#ifdef _WIN32
#include <windows.h>  // after Asio's headers, which include winsock2.h first
#endif

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(Platform, UsableCpusFollowTheAffinity) {
  const int all = UsableCpus();
  EXPECT_GE(all, 1);
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  EXPECT_LE(all, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
#ifdef _WIN32
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
  // ANDing a mask with its two's complement keeps the lowest set bit: 1100 and 0100 give 0100.
  ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), process & (~process + 1)));  // its lowest processor
  EXPECT_EQ(UsableCpus(), 1);
  ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), process));
#else
  // The affinity is the calling thread's: narrowed on a thread of its own.
  std::thread([] {
    constexpr int kCpus = 8192;  // as many as x86-64 kernels allow
    std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(kCpus), [](cpu_set_t* s) { CPU_FREE(s); });
    const std::size_t size = CPU_ALLOC_SIZE(kCpus);
    CPU_ZERO_S(size, set.get());
    ASSERT_EQ(sched_getaffinity(0, size, set.get()), 0);
    // The search needs no bound, because a running thread has at least one processor in its set.
    int first = 0;
    while (!CPU_ISSET_S(first, size, set.get())) ++first;
    CPU_ZERO_S(size, set.get());
    CPU_SET_S(first, size, set.get());
    ASSERT_EQ(sched_setaffinity(0, size, set.get()), 0);
    EXPECT_EQ(UsableCpus(), 1);
  }).join();
#endif
  // Back to the first count: Windows had its mask restored, and on Linux this thread's affinity
  // was never touched.
  EXPECT_EQ(UsableCpus(), all);
}

TEST(ServiceTranslator, ControlRequestsTable) {
  const ServiceStatus running{kServiceRunning, kAcceptStop | kAcceptShutdown, 0, 0};
  const ServiceStatus start_pending{kServiceStartPending, 0, 0, 0};
  const ServiceStatus stop_pending{kServiceStopPending, 0, 0, 0};
  // Distinct values in each field show that an interrogate request gets its own status back, not
  // one the translator made up.
  const ServiceStatus odd{kServiceRunning, 5, 7, 9};  // whatever the dispatcher last knew
  struct Case {
    const char* name;
    std::vector<ChangeRequest> requests;
    std::vector<ServiceStatus> reports;
  };
  const Case cases[] = {
      {"stop", {{kControlStop, running}}, {start_pending, running, stop_pending}},
      {"shutdown", {{kControlShutdown, running}}, {start_pending, running, stop_pending}},
      {"interrogate echoes, pause is ignored",
       {{kControlInterrogate, odd}, {kControlPause, running}, {kControlStop, running}},
       {start_pending, running, odd, stop_pending}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandOver<ChangeRequest> requests;
    HandOver<ServiceStatus> changes;
    int cancels = 0;
    // Starts as the opposite of the expected {false, 0}, so a result that was never assigned
    // cannot pass.
    std::pair<bool, std::uint32_t> result{true, 1};
    std::thread service(
        [&] { result = windowsServiceEventTranslator([&] { ++cancels; }).Execute({}, requests, changes); });
    std::vector<ServiceStatus> seen;
    std::thread dispatcher([&] {
      // The dispatcher forwards requests once running, and reports whatever comes back.
      seen.push_back(*changes.Take());
      // Start-pending and running are taken before the first request goes in, the order in which
      // the translator reports them.
      seen.push_back(*changes.Take());
      for (const auto& r : c.requests) {
        EXPECT_TRUE(requests.Put(r));
        // Pause brings no report, so taking one here would wait for something that never comes,
        // and the stop after it would never be sent.
        if (r.cmd == kControlInterrogate || r.cmd == kControlStop || r.cmd == kControlShutdown) {
          seen.push_back(*changes.Take());
        }
      }
    });
    dispatcher.join();
    service.join();
    // The threads fill seen, cancels and result without a lock; reading them is sound only after
    // both joins.
    EXPECT_EQ(seen, c.reports);
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(result, (std::pair<bool, std::uint32_t>{false, 0}));
  }
}

TEST(ServiceTranslator, HandOverPutFailsOnceClosed) {
  HandOver<int> q;
  std::thread closer([&] {
    // The delay lets Put start waiting first, so that closing has to wake it; should Close win the
    // race, Put still has to fail.
    std::this_thread::sleep_for(20ms);
    q.Close();
  });
  EXPECT_FALSE(q.Put(1));  // nobody took it
  closer.join();
  // The value from the failed Put must not be left behind for a later Take.
  EXPECT_FALSE(q.Take());
}

TEST(EventLog, EntriesByLevelWithJsonText) {
  std::vector<EventLogEntry> entries;
  common::Logger logger(std::make_shared<EventLogSink>([&](const EventLogEntry& e) { entries.push_back(e); }),
                        common::LogLevel::kInfo);
  logger.Trace("never");
  logger.Debug("below the threshold");
  logger.Info("Starting agent.");
  logger.Warn("careful", {{"k", "v"}});
  logger.Error("Failed to connect.", {common::ErrField(common::Error::New("boom"))});
  logger.Log(common::LogLevel::kFatal, "fatal");
  // Six calls, four entries: trace and debug fall below the info threshold. That the test gets
  // this far also shows that logging at fatal level does not end the process.
  ASSERT_EQ(entries.size(), 4u);
  const std::uint16_t types[] = {kEventInformation, kEventWarning, kEventError, kEventAuditFailure};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].source, "VarnelAgent");
    EXPECT_EQ(entries[i].event_id, 7777u);
    EXPECT_EQ(entries[i].category, 0);
    EXPECT_EQ(entries[i].type, types[i]);
  }
  // Entry 2 is the error. The ordered parser keeps the keys as written, where the plain one would
  // sort them and hide a change of order.
  const auto j = nlohmann::ordered_json::parse(entries[2].text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "error", "message"}));
  EXPECT_EQ(j["level"], "error");
  EXPECT_EQ(j["error"], "boom");
  // Date and time with milliseconds, no zone.
  EXPECT_TRUE(
      std::regex_match(j["time"].get<std::string>(), std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3})")))
      << j["time"];
}

TEST(ServiceManager, NotifySendsOneDatagramToTheSocketItWasGiven) {
#ifdef _WIN32
  GTEST_SKIP() << "systemd's notification socket is a Linux unix-domain socket";
#else
  for (const bool abstract : {false, true}) {
    SCOPED_TRACE(abstract ? "abstract" : "path");
    // The process ID keeps test runs at the same time from colliding on one path.
    const std::string name = "/tmp/notify-test-" + std::to_string(::getpid()) + (abstract ? "-a" : "-p");
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.c_str(), name.size());
    if (abstract) addr.sun_path[0] = '\0';
    ::unlink(name.c_str());
    // The length leaves out a terminating NUL, since each byte counts in an abstract name: the
    // sender has to arrive at the same length to reach this socket.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), offsetof(sockaddr_un, sun_path) + name.size()), 0);
    // For the abstract case "/tmp/x" becomes "@tmp/x", whose first byte the sender turns into NUL,
    // matching the name bound above.
    common::testing::SetEnv("NOTIFY_SOCKET", abstract ? ("@" + name.substr(1)).c_str() : name.c_str());
    EXPECT_TRUE(NotifyServiceManager("READY=1"));
    char buf[64] = {};
    // The datagram is already queued once the send has returned, so a missing one fails the
    // comparison as an empty string instead of hanging the test.
    const auto n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "READY=1");
    ::close(fd);
    ::unlink(name.c_str());
  }
  common::testing::UnsetEnv("NOTIFY_SOCKET");
  EXPECT_FALSE(NotifyServiceManager("READY=1"));
#endif
}

TEST(StopSignals, FirstSignalStopsLaterOnesNeverKill) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows stops through console control events, not raised signals (agent.exe under wine is "
                  "stopped with Ctrl+C end to end)";
#endif
  boost::asio::io_context io;
  int stops = 0;
  {
    // Construction already registers the handlers, so signals raised before the io_context runs
    // are held for it rather than ending the process.
    StopSignals signals(io, [&] { ++stops; });
    ::raise(SIGTERM);
    ::raise(SIGINT);
    ::raise(SIGTERM);
    // Bounded, because the wait is armed again after each signal and run() would never return.
    io.run_for(100ms);
  }
  EXPECT_EQ(stops, 1);
  // After the run: still no effect, the process lives on.
  ::raise(SIGTERM);
  ::raise(SIGINT);
  // Getting here is the check: by default either signal would have ended the process.
  SUCCEED();
}

}  // namespace
}  // namespace platform
