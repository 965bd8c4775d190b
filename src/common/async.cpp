/*
 * Looks inside the type-erased executor with target(), which gives null unless the stored type
 * matches exactly; other executors therefore never trip an assertion.
 */
#include "common/async.hpp"

#include <boost/asio/strand.hpp>

namespace common {

bool RunningInThisThread(const asio::any_io_executor& ex) {
  if (const auto* io = ex.target<asio::io_context::executor_type>()) return io->running_in_this_thread();
  if (const auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return strand->running_in_this_thread();
  }
  return true;
}

}  // namespace common
