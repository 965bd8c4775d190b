#pragma once

// The agent's self-confinement: once start-up is over (its files known, its log open), the process
// gives up what it never needs again, so that a fault in the code that parses outside bytes cannot
// become a foothold on the host. On Linux: no new privileges, Landlock (files: read-write only the
// credentials directories, read-only the system's configuration and libraries, nothing executable)
// and a seccomp allow-list of the system calls the agent makes (no new programs or processes).
// Elsewhere nothing is done.

#include <string>
#include <vector>

#include "common/error.hpp"

namespace platform {

struct Confinement {
  std::vector<std::string> read_write_dirs;   // the credentials directory (and a link's target's)
  std::vector<std::string> read_write_files;  // files used in place (a Kerberos credentials cache)
  std::vector<std::string> read_only;         // files or directories beyond the system's own
};

// What was applied, for the log ("" where the system has nothing of the kind). Must run before the
// process starts a thread of its own: Landlock restricts the calling thread and those it starts.
// A kernel without Landlock is not an error: the text says so, and the rest still applies.
common::Result<std::string> ConfineProcess(const Confinement& c);

// For tests of a confined process: tries what the confinement must refuse (creating `path`, then
// running /bin/true in place of the process) and says how each ended. Empty where nothing is
// confined.
std::vector<std::string> ProbeConfinement(const std::string& path);

}  // namespace platform
