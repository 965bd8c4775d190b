#include "common/side_thread.hpp"

#include <system_error>

namespace common {

bool SideThread::Start() {
  if (thread_.joinable()) return true;
  try {
    thread_ = std::thread([this] { io_.run(); });
  } catch (const std::system_error&) {
    return false;
  }
  running_.store(true, std::memory_order_release);
  return true;
}

SideThread::~SideThread() {
  guard_.reset();  // run() returns once what was posted has run
  if (thread_.joinable()) {
    thread_.join();
  } else {
    io_.run();
  }
}

}  // namespace common
