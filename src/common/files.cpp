#include "common/files.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef _WIN32
#include <direct.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <fmt/format.h>

namespace common {

namespace {

#ifdef _WIN32
constexpr bool IsSeparator(char c) {
  return c == '/' || c == '\\';
}
constexpr char kSeparator = '\\';
#else
constexpr bool IsSeparator(char c) {
  return c == '/';
}
constexpr char kSeparator = '/';
#endif

// The system's text for an error number, with a lower-case first letter as Go writes it.
std::string Reason(int errnum) {
  std::string text = std::strerror(errnum);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace

Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string message = fmt::format("{} {}: {}", op, path, Reason(errnum));
  if (errnum == ENOENT) return Error::New(kNotExist, std::move(message));
  return Error::New(kSystem, std::move(message));
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  std::string volume;
#ifdef _WIN32
  if (path.size() >= 2 && path[1] == ':') {
    volume = std::string(path.substr(0, 2));
    path.remove_prefix(2);
  }
#endif
  const bool rooted = !path.empty() && IsSeparator(path[0]);
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && IsSeparator(path[i])) ++i;
    std::size_t j = i;
    while (j < path.size() && !IsSeparator(path[j])) ++j;
    const std::string_view part = path.substr(i, j - i);
    i = j;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = volume;
  if (rooted) out.push_back(kSeparator);
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back(kSeparator);
    out.append(parts[k]);
  }
  if (out.empty() || out == volume) out.append(".");
  return out;
}

std::string DirName(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0 && !IsSeparator(path[end - 1])) --end;
#ifdef _WIN32
  if (end == 0 && path.size() >= 2 && path[1] == ':') end = 2;
#endif
  return CleanPath(path.substr(0, end));
}

Error MakeDirectories(const std::string& dir, unsigned mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", dir, ENOTDIR);
  }
  const std::string parent = DirName(dir);
  if (parent != dir && parent != "." && !parent.empty()) {
    if (Error err = MakeDirectories(parent, mode)) return err;
  }
#ifdef _WIN32
  (void)mode;
  if (::_mkdir(dir.c_str()) != 0 && errno != EEXIST) return PathError("mkdir", dir, errno);
#else
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return PathError("mkdir", dir, errno);
#endif
  return {};
}

Result<std::string> ReadWholeFile(const std::string& path) {
#ifdef _WIN32
  const int fd = ::_open(path.c_str(), _O_RDONLY | _O_BINARY);
#else
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
#endif
  if (fd < 0) return Fail(PathError("open", path, errno));
  std::string data;
  char buf[4096];
  for (;;) {
#ifdef _WIN32
    const int n = ::_read(fd, buf, sizeof buf);
#else
    const ssize_t n = ::read(fd, buf, sizeof buf);
#endif
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
#ifdef _WIN32
      ::_close(fd);
#else
      ::close(fd);
#endif
      return Fail(PathError("read", path, saved));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
#ifdef _WIN32
  ::_close(fd);
#else
  ::close(fd);
#endif
  return data;
}

#ifdef _WIN32

namespace {

std::atomic<unsigned> temporary_counter{0};

// A new file beside `path` whose name no other writer uses at the same time: the process id tells
// processes apart, the counter the writes of one process.
HANDLE CreateTemporary(const std::string& path, std::string& tmp) {
  for (int attempt = 0;; ++attempt) {
    tmp = fmt::format("{}.tmp-{}-{}", path, ::GetCurrentProcessId(), temporary_counter++);
    HANDLE h = ::CreateFileA(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    // A leftover of an earlier process with the same id: take the next name.
    if (h != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_FILE_EXISTS || attempt == 100) return h;
  }
}

}  // namespace

Error WriteFileAtomically(const std::string& path, std::string_view data, unsigned) {
  std::string tmp;
  HANDLE h = CreateTemporary(path, tmp);
  if (h == INVALID_HANDLE_VALUE) return Error::New(kSystem, fmt::format("open {}: error {}", tmp, ::GetLastError()));
  DWORD written = 0;
  const bool ok = ::WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
                  written == data.size() && ::FlushFileBuffers(h);
  const DWORD write_error = ::GetLastError();
  ::CloseHandle(h);
  if (!ok) {
    ::DeleteFileA(tmp.c_str());
    return Error::New(kSystem, fmt::format("write {}: error {}", tmp, write_error));
  }
  if (!::MoveFileExA(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD move_error = ::GetLastError();
    ::DeleteFileA(tmp.c_str());
    return Error::New(kSystem, fmt::format("rename {} {}: error {}", tmp, path, move_error));
  }
  return {};
}

Result<std::string> FinalTarget(const std::string& path) {
  return path;
}

Error CheckWritable(const std::string& path) {
  std::string tmp;
  HANDLE h = CreateTemporary(path, tmp);
  if (h == INVALID_HANDLE_VALUE) return Error::New(kSystem, fmt::format("open {}: error {}", tmp, ::GetLastError()));
  ::CloseHandle(h);
  ::DeleteFileA(tmp.c_str());
  return {};
}

#else

// realpath() would refuse a chain whose end does not exist yet (the write creates it).
Result<std::string> FinalTarget(const std::string& path) {
  std::string current = path;
  for (int links = 0;; ++links) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) return current;
      return Fail(PathError("lstat", current, errno));
    }
    if (!S_ISLNK(st.st_mode)) return current;
    if (links == 40) return Fail(PathError("readlink", path, ELOOP));  // the kernel's own limit
    std::string to(PATH_MAX, '\0');
    const ssize_t n = ::readlink(current.c_str(), to.data(), to.size());
    if (n < 0) return Fail(PathError("readlink", current, errno));
    if (static_cast<std::size_t>(n) == to.size()) return Fail(PathError("readlink", current, ENAMETOOLONG));
    to.resize(static_cast<std::size_t>(n));
    if (to.starts_with('/')) {
      current = std::move(to);
      continue;
    }
    // Relative to the link's directory; ".." stays for the kernel to resolve after any directory
    // links, which a lexical clean would get wrong.
    const std::size_t slash = current.rfind('/');
    current.resize(slash == std::string::npos ? 0 : slash + 1);
    current += to;
  }
}

namespace {

struct Temporary {
  int fd;
  std::string path;  // what was tried when `fd` < 0
  int errnum;
};

Temporary CreateTemporary(const std::string& target) {
  std::string tmp = target + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  return {fd, std::move(tmp), fd < 0 ? errno : 0};
}

// The directory refuses new files, though a file in it may still be writable.
bool DirectoryRefused(int errnum) {
  return errnum == EACCES || errnum == EPERM || errnum == EROFS;
}

// 0 or the error number.
int WriteAll(int fd, std::string_view data) {
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    off += static_cast<std::size_t>(n);
  }
  return 0;
}

// Overwrites from the start and cuts to length only after: a reader may see new bytes followed by
// old ones for a moment, but never the empty or cut-short file that O_TRUNC would show.
Error WriteInPlace(int fd, const std::string& target, std::string_view data) {
  auto fail = [&](std::string_view op, int errnum) {
    ::close(fd);
    return PathError(op, target, errnum);
  };
  if (const int errnum = WriteAll(fd, data)) return fail("write", errnum);
  if (::ftruncate(fd, static_cast<off_t>(data.size())) != 0) return fail("truncate", errno);
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) return PathError("close", target, errno);
  return {};
}

}  // namespace

Error WriteFileAtomically(const std::string& path, std::string_view data, unsigned new_mode) {
  // A link stays a link: the file it leads to is the one replaced.
  auto resolved = FinalTarget(path);
  if (!resolved) return resolved.error();
  const std::string& target = *resolved;
  struct stat old {};
  const bool exists = ::stat(target.c_str(), &old) == 0;
  const mode_t mode = exists ? (old.st_mode & 07777) : static_cast<mode_t>(new_mode);

  Temporary tmp = CreateTemporary(target);
  if (tmp.fd < 0) {
    if (exists && S_ISREG(old.st_mode) && DirectoryRefused(tmp.errnum)) {
      const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0) return WriteInPlace(fd, target, data);
    }
    return PathError("open", tmp.path, tmp.errnum);
  }
  auto fail = [&](std::string_view op, int errnum) {
    ::close(tmp.fd);
    ::unlink(tmp.path.c_str());
    return PathError(op, tmp.path, errnum);
  };
  // Root rewriting the service user's file must leave it the service's. Who may not give a file
  // away keeps at least the group where it can, else the file becomes its own.
  if (exists && ::fchown(tmp.fd, old.st_uid, old.st_gid) != 0) {
    if (errno != EPERM) return fail("chown", errno);
    if (::fchown(tmp.fd, static_cast<uid_t>(-1), old.st_gid) != 0 && errno != EPERM) return fail("chown", errno);
  }
  if (::fchmod(tmp.fd, mode) != 0) return fail("chmod", errno);
  if (const int errnum = WriteAll(tmp.fd, data)) return fail("write", errnum);
  if (::fsync(tmp.fd) != 0) return fail("sync", errno);
  if (::close(tmp.fd) != 0) {
    const int saved = errno;
    ::unlink(tmp.path.c_str());
    return PathError("close", tmp.path, saved);
  }
  if (::rename(tmp.path.c_str(), target.c_str()) != 0) {
    const int saved = errno;
    ::unlink(tmp.path.c_str());
    return PathError("rename", tmp.path + " " + target, saved);
  }
  // The rename itself reaches the disk with the directory.
  const int dfd = ::open(DirName(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Error CheckWritable(const std::string& path) {
  auto target = FinalTarget(path);
  if (!target) return target.error();
  Temporary tmp = CreateTemporary(*target);
  if (tmp.fd >= 0) {
    ::close(tmp.fd);
    ::unlink(tmp.path.c_str());
    return {};
  }
  // As WriteFileAtomically decides; asked without opening the file, which would show a running
  // agent's watcher a change that is none.
  struct stat st {};
  if (DirectoryRefused(tmp.errnum) && ::stat(target->c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      ::faccessat(AT_FDCWD, target->c_str(), W_OK, AT_EACCESS) == 0) {
    return {};
  }
  return PathError("open", tmp.path, tmp.errnum);
}

#endif

}  // namespace common
