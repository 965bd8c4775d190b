#include "common/side_thread.hpp"

namespace common {

void SideThread::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { io_.run(); });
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
