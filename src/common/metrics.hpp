#pragma once

// The agent's counters and its health, as the metrics endpoint shows them. Every update is one
// relaxed atomic operation: no lock and no allocation, also on the data path.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace common {

class Metrics {
 public:
  enum class Network { kTcp, kUdp };
  enum class ConnectionOutcome { kEstablished, kDialFailed, kTokenRejected, kPolicyDenied };
  static constexpr std::size_t kNetworks = 2;
  static constexpr std::size_t kOutcomes = 4;

  // "tcp", "tcp4", "tcp6" count as tcp; "udp", "udp4", "udp6" as udp; anything else as tcp.
  static Network NetworkOf(std::string_view net) { return net.starts_with("udp") ? Network::kUdp : Network::kTcp; }

  void SessionEstablished() {
    sessions_established_.fetch_add(1, std::memory_order_relaxed);
    session_up_.store(1, std::memory_order_relaxed);
  }
  void SessionFailed() { sessions_failed_.fetch_add(1, std::memory_order_relaxed); }
  void SessionDown() { session_up_.store(0, std::memory_order_relaxed); }

  // One relayed connection request and how it turned out.
  void CountConnection(Network n, ConnectionOutcome o) {
    connections_[Index(n)][static_cast<std::size_t>(o)].fetch_add(1, std::memory_order_relaxed);
  }
  void ConnectionOpened(Network n) { open_[Index(n)].fetch_add(1, std::memory_order_relaxed); }
  void ConnectionClosed(Network n) { open_[Index(n)].fetch_sub(1, std::memory_order_relaxed); }
  std::int64_t OpenConnections(Network n) const { return open_[Index(n)].load(std::memory_order_relaxed); }
  void TokenRejected() { token_rejections_.fetch_add(1, std::memory_order_relaxed); }
  void Authentication(bool succeeded) {
    (succeeded ? auth_succeeded_ : auth_failed_).fetch_add(1, std::memory_order_relaxed);
  }
  // Bytes written to the target and to the relay, counted as they are written.
  std::atomic<std::uint64_t>& BytesToTarget() { return bytes_to_target_; }
  std::atomic<std::uint64_t>& BytesFromTarget() { return bytes_from_target_; }

  // The health: up with a live relay session, else the reason it is not. Changed only when the
  // session's state changes.
  void SetHealth(bool live, std::string reason);
  std::pair<bool, std::string> Health() const;

  struct BuildInfo {
    std::string version, os, arch;
  };
  // The Prometheus text format (0.0.4): the counters above, the build and the process's resident
  // memory, open descriptors, CPU seconds and start time.
  std::string Render(const BuildInfo& build) const;

 private:
  static std::size_t Index(Network n) { return static_cast<std::size_t>(n); }

  std::atomic<int> session_up_{0};
  std::atomic<std::uint64_t> sessions_established_{0};
  std::atomic<std::uint64_t> sessions_failed_{0};
  std::array<std::atomic<std::int64_t>, kNetworks> open_{};
  std::array<std::array<std::atomic<std::uint64_t>, kOutcomes>, kNetworks> connections_{};
  std::atomic<std::uint64_t> bytes_to_target_{0};
  std::atomic<std::uint64_t> bytes_from_target_{0};
  std::atomic<std::uint64_t> token_rejections_{0};
  std::atomic<std::uint64_t> auth_succeeded_{0};
  std::atomic<std::uint64_t> auth_failed_{0};

  mutable std::mutex health_mutex_;
  bool live_ = false;
  std::string reason_ = "starting";
};

// The process's one set of counters.
Metrics& ProcessMetrics();

// What the process uses, where the system tells it; negative when it does not.
struct ProcessUsage {
  double resident_bytes = -1;
  double open_descriptors = -1;  // handles on Windows
  double cpu_seconds = -1;
  double start_time_seconds = -1;  // since the Unix epoch
};
ProcessUsage ReadProcessUsage();

}  // namespace common
