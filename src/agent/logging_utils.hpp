#pragma once

#include "common/logger.hpp"

namespace agent {

// Where the agent's records go: the event log under the Windows service manager, the coloured
// console when standard error is one, JSON lines on standard error otherwise. Built anew per call.
common::Logger setupLogger();

}  // namespace agent
