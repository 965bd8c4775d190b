#pragma once

// File-system helpers with Go's error texts: "op path: reason", a missing file recognisable by kind.

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace common {

// Kind of the error that says a file or directory does not exist.
inline constexpr ErrorKind kNotExist{"file does not exist"};

// "op path: reason" for the system error number `errnum` (kind kNotExist for a missing entry).
Error PathError(std::string_view op, std::string_view path, int errnum);

// Lexically cleaned path (Go's filepath.Clean on this platform): repeated separators and "."
// elements removed, ".." resolved against the element before it, no trailing separator, "." for an
// empty result.
std::string CleanPath(std::string_view path);
// The path without its last element, cleaned ("." when there is none).
std::string DirName(std::string_view path);

// Creates `dir` and its missing parents with `mode`; an existing directory is fine.
Error MakeDirectories(const std::string& dir, unsigned mode);

// The whole file.
Result<std::string> ReadWholeFile(const std::string& path);

// Replaces `path` with `data` so that a reader sees either the old or the new content, never a
// part: a temporary file in the same directory, flushed to disk, renamed over the path. The file
// gets the mode of the file it replaces, or `new_mode` when there is none.
Error WriteFileAtomically(const std::string& path, std::string_view data, unsigned new_mode);

}  // namespace common
