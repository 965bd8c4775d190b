/*
 * Reports start-pending and running, then answers control requests one at a time until a stop, a
 * shutdown or a closed request queue; each Put blocks until its value is taken or the queue
 * closes, so another thread must drain changes meanwhile.
 */
#include "platform/service_control.hpp"

namespace platform {

std::pair<bool, std::uint32_t> windowsServiceEventTranslator::Execute(const std::vector<std::string>&,
                                                                      HandOver<ChangeRequest>& r,
                                                                      HandOver<ServiceStatus>& changes) {
  changes.Put(ServiceStatus{kServiceStartPending, 0, 0, 0});
  changes.Put(ServiceStatus{kServiceRunning, kAcceptStop | kAcceptShutdown, 0, 0});
  for (;;) {
    auto request = r.Take();
    if (!request) return {false, 0};  // the dispatcher is gone
    switch (request->cmd) {
      case kControlStop:
      case kControlShutdown:
        // Cancelling comes before the report, since Put may block and would delay the cancel.
        cancel();
        changes.Put(ServiceStatus{kServiceStopPending, 0, 0, 0});
        return {false, 0};
      case kControlInterrogate:
        changes.Put(request->current);
        break;
      default:
        break;  // not accepted; ignored
    }
  }
}

}  // namespace platform
