#include "platform/confine.hpp"

namespace platform {

// The Windows service runs under its own service account; the process confines itself no further.
common::Result<std::string> ConfineProcess(const Confinement&) {
  return std::string();
}

std::vector<std::string> ProbeConfinement(const std::string&) {
  return {};
}

}  // namespace platform
