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

// Paths are UTF-8 on every system.

// Whether `path` exists: empty, or "stat path: reason" (kind kNotExist when it does not).
Error StatPath(const std::string& path);

// Creates `dir` and its missing parents with `mode`; an existing directory is fine. On Windows they
// are private instead: the creator, SYSTEM and the Administrators only, nothing inherited.
Error MakeDirectories(const std::string& dir, unsigned mode);

// The whole file.
Result<std::string> ReadWholeFile(const std::string& path);

// Replaces `path` with `data` so that a reader sees either the old or the new content, never a
// part: a temporary file beside the file, flushed to disk, renamed over it. A symbolic link stays a
// link (the file at the end of its chain is replaced). The file keeps the mode, owner and group of
// the file it replaces (as far as the writer may give them), or gets `new_mode`. Where the
// directory refuses the temporary but the file exists and is writable, the file is overwritten in
// place instead, which a reader may catch half written. On Windows a new file is private (as
// MakeDirectories makes directories) unless its directory's access list is protected (set on
// purpose: then the file takes what it passes on), a replaced one keeps its owner and access list, a replace
// refused by a reader that holds the file is tried again for five seconds, and when it still fails
// the temporary file with the new content is kept and named in the error.
Error WriteFileAtomically(const std::string& path, std::string_view data, unsigned new_mode);

// The file that `path` finally names, following its chain of symbolic links (relative ones against
// their link's directory); the end of the chain need not exist. A link in a sticky directory that
// anyone may write is followed only when it is the caller's or the directory owner's (the kernel's
// protected_symlinks rule), else this fails. The path itself on Windows.
Result<std::string> FinalTarget(const std::string& path);

// Whether only trusted accounts may change the file at `path`: its owner is the administrator (root;
// on Windows SYSTEM or the Administrators) or the caller, and no one else may write it (no group or
// other write bit; on Windows no write access for Everyone, Users, Authenticated Users, Interactive
// or Guests). Empty when so; else an error that says why. For settings that steer the agent.
Error CheckOnlyTrustedMayChange(const std::string& path);

// Whether WriteFileAtomically(path, ...) may create its temporary file or else write the file in
// place; tries the temporary (and removes it). The error names what was refused.
Error CheckWritable(const std::string& path);

}  // namespace common
