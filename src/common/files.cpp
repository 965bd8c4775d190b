#include "common/files.hpp"

#include <cerrno>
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

Error WriteFileAtomically(const std::string& path, std::string_view data, unsigned) {
  const std::string tmp = path + ".tmp";
  HANDLE h = ::CreateFileA(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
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
    return Error::New(kSystem, fmt::format("rename {}: error {}", path, move_error));
  }
  return {};
}

#else

Error WriteFileAtomically(const std::string& path, std::string_view data, unsigned new_mode) {
  mode_t mode = static_cast<mode_t>(new_mode);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  const std::string dir = DirName(path);
  std::string tmp = path + ".XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return PathError("open", path, errno);
  auto fail = [&](std::string_view op, int errnum) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return PathError(op, path, errnum);
  };
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    const int saved = errno;
    ::unlink(tmp.c_str());
    return PathError("close", path, saved);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    ::unlink(tmp.c_str());
    return PathError("rename", path, saved);
  }
  // The rename itself reaches the disk with the directory.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

#endif

}  // namespace common
