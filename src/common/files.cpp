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
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <memory>

#include "common/wide_string.hpp"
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
constexpr std::string_view kUncPrefix = "\\\\";
#else
constexpr bool IsSeparator(char c) {
  return c == '/';
}
constexpr char kSeparator = '/';
constexpr std::string_view kUncPrefix = "//";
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
  } else if (path.size() > 2 && IsSeparator(path[0]) && IsSeparator(path[1]) && !IsSeparator(path[2])) {
    // \\server\share: the server and share are the volume and keep their two leading separators.
    std::size_t end = 2;
    for (int part = 0; part < 2 && end < path.size(); ++part) {
      while (end < path.size() && !IsSeparator(path[end])) ++end;
      if (part == 0 && end < path.size()) ++end;
    }
    volume = kUncPrefix;
    for (std::size_t k = 2; k < end; ++k) volume.push_back(IsSeparator(path[k]) ? kSeparator : path[k]);
    if (!volume.empty() && volume.back() == kSeparator) volume.pop_back();
    path.remove_prefix(end);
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
  if (out.empty() || (out == volume && !volume.starts_with(kUncPrefix))) out.append(".");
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

#ifdef _WIN32

namespace {

std::atomic<unsigned> temporary_counter{0};

// Windows' error text for `err`, without the line break it ends with.
std::string SystemMessage(DWORD err) {
  wchar_t* text = nullptr;
  const DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, err, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (n > 0 && text != nullptr) {
    out = Narrow(std::wstring_view(text, n));
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
      out.pop_back();
    }
  }
  if (text != nullptr) ::LocalFree(text);
  if (out.empty()) out = fmt::format("error {}", err);
  return out;
}

Error WinPathError(std::string_view op, std::string_view path, DWORD err) {
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return PathError(op, path, ENOENT);
  return Error::New(kSystem, fmt::format("{} {}: {}", op, path, SystemMessage(err)));
}

struct LocalFreeDeleter {
  void operator()(void* p) const { ::LocalFree(p); }
};
using LocalPtr = std::unique_ptr<void, LocalFreeDeleter>;

// The Windows form of 0700 and 0600: the creator, SYSTEM and the Administrators full control, and
// nothing inherited from the folder above, whatever it grants. Directories pass the same on to
// what is created in them.
// The TOKEN_USER of this process (whose User.Sid is the account it runs as).
Result<std::vector<unsigned char>> ProcessUser() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return Fail(Error::New(kSystem, "open process token: " + SystemMessage(::GetLastError())));
  }
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  const bool got = size != 0 && ::GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  const DWORD token_err = ::GetLastError();
  ::CloseHandle(token);
  if (!got) return Fail(Error::New(kSystem, "read process token: " + SystemMessage(token_err)));
  return buf;
}

PSID UserSid(std::vector<unsigned char>& token_user) {
  return reinterpret_cast<TOKEN_USER*>(token_user.data())->User.Sid;
}

Result<LocalPtr> PrivateSecurityDescriptor(bool directory) {
  auto user = ProcessUser();
  if (!user) return Fail(user.error());
  wchar_t* sid_text = nullptr;
  if (!::ConvertSidToStringSidW(UserSid(*user), &sid_text)) {
    return Fail(Error::New(kSystem, "process user: " + SystemMessage(::GetLastError())));
  }
  const LocalPtr sid_owner(sid_text);
  const wchar_t* inherit = directory ? L"OICI" : L"";
  std::wstring sddl = L"O:" + std::wstring(sid_text) + L"D:P";
  for (const wchar_t* who : {static_cast<const wchar_t*>(sid_text), L"SY", L"BA"}) {
    sddl += L"(A;" + std::wstring(inherit) + L";FA;;;" + std::wstring(who) + L")";
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return Fail(Error::New(kSystem, "security descriptor: " + SystemMessage(::GetLastError())));
  }
  return LocalPtr(sd);
}

// Gives the file open as `h` the owner and access list of `from` (the file it is about to replace),
// so that a rewrite keeps what an administrator set. The owner is kept where Windows lets us give it.
Error CopySecurity(const std::string& from, HANDLE h) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD err = ::GetNamedSecurityInfoW(Widen(from).c_str(), SE_FILE_OBJECT,
                                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                                            &dacl, nullptr, &sd);
  if (err != ERROR_SUCCESS) return WinPathError("read access list of", from, err);
  const LocalPtr sd_owner(sd);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  const SECURITY_INFORMATION protection =
      (control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION;
  if (const DWORD set =
          ::SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | protection, nullptr, nullptr, dacl, nullptr);
      set != ERROR_SUCCESS) {
    return WinPathError("set access list of", from, set);
  }
  (void)::SetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, owner, nullptr, nullptr, nullptr);
  return {};
}

// Whether the directory's access list was set on purpose (it inherits nothing from above): the
// installer's directory, one an administrator locked down, or one MakeDirectories made. What is
// created there takes what the directory passes on, such as the service account's access; anywhere
// else (C:\, a data drive, a share) a new file is private.
bool DirectoryIsProtected(const std::string& dir) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(Widen(dir).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  const LocalPtr sd_owner(sd);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  return ::GetSecurityDescriptorControl(sd, &control, &revision) && (control & SE_DACL_PROTECTED) != 0 &&
         dacl != nullptr;
}

// A new file beside `path` whose name no other writer uses at the same time: the process id tells
// processes apart, the counter the writes of one process. Private (or as its protected directory
// says) until it is given the access list of the file it replaces.
HANDLE CreateTemporary(const std::string& path, std::string& tmp, DWORD& err) {
  Result<LocalPtr> sd = LocalPtr();
  if (!DirectoryIsProtected(DirName(path))) {
    sd = PrivateSecurityDescriptor(false);
    if (!sd) {
      err = ERROR_ACCESS_DENIED;
      return INVALID_HANDLE_VALUE;
    }
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd->get(), FALSE};
  for (int attempt = 0;; ++attempt) {
    tmp = fmt::format("{}.tmp-{}-{}", path, ::GetCurrentProcessId(), temporary_counter++);
    HANDLE h = ::CreateFileW(Widen(tmp).c_str(), GENERIC_WRITE | WRITE_DAC | WRITE_OWNER | READ_CONTROL, 0, &sa,
                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    err = h == INVALID_HANDLE_VALUE ? ::GetLastError() : ERROR_SUCCESS;
    // A leftover of an earlier process with the same id: take the next name.
    if (h != INVALID_HANDLE_VALUE || err != ERROR_FILE_EXISTS || attempt == 100) return h;
  }
}

// Someone holds the file open without letting others delete it (a reader, an antivirus or backup
// program, the search indexer): that passes.
bool Transient(DWORD err) {
  return err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION;
}

}  // namespace

Error StatPath(const std::string& path) {
  if (::GetFileAttributesW(Widen(path).c_str()) == INVALID_FILE_ATTRIBUTES) {
    return WinPathError("stat", path, ::GetLastError());
  }
  return {};
}

Error MakeDirectories(const std::string& dir, unsigned) {
  const std::wstring wide = Widen(dir);
  const DWORD attrs = ::GetFileAttributesW(wide.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    return PathError("mkdir", dir, ENOTDIR);
  }
  const std::string parent = DirName(dir);
  if (parent != dir && parent != "." && !parent.empty()) {
    if (Error err = MakeDirectories(parent, 0)) return err;
  }
  auto sd = PrivateSecurityDescriptor(true);
  if (!sd) return sd.error();
  SECURITY_ATTRIBUTES sa{sizeof sa, sd->get(), FALSE};
  if (!::CreateDirectoryW(wide.c_str(), &sa) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return WinPathError("mkdir", dir, ::GetLastError());
  }
  return {};
}

Result<std::string> ReadWholeFile(const std::string& path) {
  // Shared for deletion too: a writer's replace must never fail because we are reading.
  HANDLE h = ::CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(WinPathError("open", path, ::GetLastError()));
  std::string data;
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      const DWORD err = ::GetLastError();
      ::CloseHandle(h);
      return Fail(WinPathError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, n);
  }
  ::CloseHandle(h);
  return data;
}

Error WriteFileAtomically(const std::string& path, std::string_view data, unsigned) {
  std::string tmp;
  DWORD err = ERROR_SUCCESS;
  HANDLE h = CreateTemporary(path, tmp, err);
  if (h == INVALID_HANDLE_VALUE) return WinPathError("open", tmp, err);
  const std::wstring wide_tmp = Widen(tmp), wide_path = Widen(path);
  auto fail = [&](Error e) {
    ::CloseHandle(h);
    ::DeleteFileW(wide_tmp.c_str());
    return e;
  };
  if (::GetFileAttributesW(wide_path.c_str()) != INVALID_FILE_ATTRIBUTES) {
    if (Error e = CopySecurity(path, h)) return fail(std::move(e));
  }
  DWORD written = 0;
  if (!::WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) || written != data.size() ||
      !::FlushFileBuffers(h)) {
    return fail(WinPathError("write", tmp, ::GetLastError()));
  }
  ::CloseHandle(h);
  // A file held open without delete sharing refuses the replace for a moment: try again for a while.
  constexpr int kAttempts = 50;
  constexpr DWORD kPauseMs = 100;
  for (int attempt = 1;; ++attempt) {
    if (::MoveFileExW(wide_tmp.c_str(), wide_path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return {};
    }
    err = ::GetLastError();
    if (!Transient(err) || attempt == kAttempts) break;
    ::Sleep(kPauseMs);
  }
  if (Transient(err)) {
    // What was written (new credentials, say) is not thrown away: it stays beside the file.
    return Error::New(kSystem,
                      fmt::format("replace {}: {}; the new content is kept in {}", path, SystemMessage(err), tmp));
  }
  ::DeleteFileW(wide_tmp.c_str());
  return Error::New(kSystem, fmt::format("rename {} {}: {}", tmp, path, SystemMessage(err)));
}

Error CheckOnlyTrustedMayChange(const std::string& path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (const DWORD err = ::GetNamedSecurityInfoW(Widen(path).c_str(), SE_FILE_OBJECT,
                                                OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                                                &dacl, nullptr, &sd);
      err != ERROR_SUCCESS) {
    return WinPathError("read access list of", path, err);
  }
  const LocalPtr sd_owner(sd);
  auto sid_is = [](PSID sid, const wchar_t* text) {
    PSID well_known = nullptr;
    if (!::ConvertStringSidToSidW(text, &well_known)) return false;
    const bool same = ::EqualSid(sid, well_known) != 0;
    ::LocalFree(well_known);
    return same;
  };
  bool owner_ok = owner != nullptr && (sid_is(owner, L"SY") || sid_is(owner, L"BA"));
  if (!owner_ok && owner != nullptr) {
    if (auto user = ProcessUser()) owner_ok = ::EqualSid(owner, UserSid(*user)) != 0;
  }
  if (!owner_ok) return Error::New(kSystem, fmt::format("{}: owned by an account that is not trusted", path));
  if (dacl == nullptr) return Error::New(kSystem, fmt::format("{}: anyone may change it (no access list)", path));
  constexpr ACCESS_MASK kChanges = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES | DELETE |
                                   WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace) || static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & kChanges) == 0) continue;
    PSID who = const_cast<DWORD*>(&allowed->SidStart);
    for (const wchar_t* broad : {L"WD", L"AU", L"BU", L"IU", L"BG"}) {
      if (sid_is(who, broad)) return Error::New(kSystem, fmt::format("{}: other users may change it", path));
    }
  }
  return {};
}

Result<std::string> FinalTarget(const std::string& path) {
  return path;
}

Error CheckWritable(const std::string& path) {
  std::string tmp;
  DWORD err = ERROR_SUCCESS;
  HANDLE h = CreateTemporary(path, tmp, err);
  if (h == INVALID_HANDLE_VALUE) return WinPathError("open", tmp, err);
  ::CloseHandle(h);
  ::DeleteFileW(Widen(tmp).c_str());
  return {};
}

#else

Error StatPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  return {};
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
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return PathError("mkdir", dir, errno);
  return {};
}

Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  std::string data;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      return Fail(PathError("read", path, saved));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

namespace {

// The kernel's rule for links in shared directories (fs.protected_symlinks), applied whatever that
// setting is: in a sticky directory that anyone may write, such as /tmp, a link is followed only
// when it belongs to whoever follows it or to the directory's owner. Anyone may plant a link there;
// following it would let them choose which file a privileged writer replaces.
Error MayFollow(const std::string& link, const struct stat& link_st) {
  if (link_st.st_uid == ::geteuid()) return {};
  const std::string dir = DirName(link);
  struct stat dir_st {};
  if (::stat(dir.c_str(), &dir_st) != 0) return PathError("stat", dir, errno);
  if ((dir_st.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH) || dir_st.st_uid == link_st.st_uid) return {};
  return Error::New(kSystem, fmt::format("open {}: permission denied (a symbolic link that another user made in "
                                         "a shared directory is not followed)",
                                         link));
}

}  // namespace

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
    if (Error err = MayFollow(current, st)) return Fail(std::move(err));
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
      // Not through a link put there since the target was found.
      const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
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

Error CheckOnlyTrustedMayChange(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return Error::New(kSystem, fmt::format("{}: owned by an account that is not trusted", path));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Error::New(kSystem, fmt::format("{}: other users may change it", path));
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
