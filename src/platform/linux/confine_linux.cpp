#include "platform/confine.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <linux/sockios.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace platform {

using common::Error;

namespace {

// Rights newer than the headers this is built with.
constexpr std::uint64_t kTruncate = 1ULL << 14;  // Landlock ABI 3
constexpr std::uint64_t kIoctlDev = 1ULL << 15;  // Landlock ABI 5

constexpr std::uint64_t kReadFile = LANDLOCK_ACCESS_FS_READ_FILE;
constexpr std::uint64_t kReadDir = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;

struct RulesetAttr {
  std::uint64_t handled_access_fs;
};

int LandlockAbi() {
  return static_cast<int>(::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION));
}

// The files the agent reads after start-up: the resolver's configuration (also as it is replaced,
// so the directories that hold it), the libraries the name service loads, the trusted authorities,
// Kerberos' configuration, randomness, and the process's own figures in /proc (the metrics; the
// sanitizers' leak check at exit). "/proc/self" is this process's directory, no other's.
const char* const kSystemReadOnly[] = {
    "/etc",         "/usr",        "/lib",      "/lib64",     "/run/systemd/resolve", "/run/resolvconf",
    "/dev/urandom", "/dev/random", "/dev/null", "/proc/self",
};

bool IsDirectory(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

// Adds `path` with `dir_rights` (a directory) or the file part of them (a file); a path that does
// not exist is skipped.
Error AddPath(int ruleset, const std::string& path, std::uint64_t dir_rights, std::uint64_t handled) {
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) return {};
    return Error::New(fmt::format("landlock: open {}: {}", path, std::strerror(errno)));
  }
  constexpr std::uint64_t kFileRights =
      LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE | kTruncate | kIoctlDev;
  landlock_path_beneath_attr rule{};
  rule.allowed_access = (IsDirectory(fd) ? dir_rights : (dir_rights & kFileRights)) & handled;
  rule.parent_fd = fd;
  const long r = ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
  const int saved = errno;
  // A rule holds an inode. Those of /proc are made afresh when their entry is looked up again after
  // the kernel dropped it from its cache: an open handle keeps the entry, and so the rule's inode.
  if (path.starts_with("/proc/")) {
    static std::vector<int> kept;
    kept.push_back(fd);
  } else {
    ::close(fd);
  }
  if (r != 0) return Error::New(fmt::format("landlock: rule for {}: {}", path, std::strerror(saved)));
  return {};
}

// The directories that hold the resolver's files where they are links (into /run/NetworkManager,
// /run/systemd/resolve, ...): the files there are replaced, not rewritten.
std::vector<std::string> ResolverDirectories() {
  std::vector<std::string> dirs;
  for (const char* f : {"/etc/resolv.conf", "/etc/hosts", "/etc/nsswitch.conf", "/etc/gai.conf", "/etc/host.conf"}) {
    char real[PATH_MAX];
    if (::realpath(f, real) == nullptr) continue;
    std::string dir(real);
    dir.erase(dir.rfind('/'));
    if (!dir.empty() && dir != "/etc") dirs.push_back(dir);
  }
  return dirs;
}

int ThreadCount() {
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// Landlock: the ABI applied, or 0 where the kernel has none.
common::Result<int> ApplyLandlock(const Confinement& c) {
  const int abi = LandlockAbi();
  if (abi < 1) {
    // Not in this kernel, turned off, or refused by a container's own filter (EPERM).
    if (errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM) return 0;
    return common::Fail(Error::New(fmt::format("landlock: {}", std::strerror(errno))));
  }
  // Every file-system right this kernel knows is handled: what no rule grants is refused.
  std::uint64_t handled = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;
  if (abi >= 2) handled |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) handled |= kTruncate;
  if (abi >= 5) handled |= kIoctlDev;
  const RulesetAttr attr{handled};
  const int ruleset = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
  if (ruleset < 0) return common::Fail(Error::New(fmt::format("landlock: {}", std::strerror(errno))));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{ruleset};

  constexpr std::uint64_t kReadWriteDir = kReadDir | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                                          LANDLOCK_ACCESS_FS_MAKE_REG | kTruncate;
  constexpr std::uint64_t kReadWriteFile = kReadFile | LANDLOCK_ACCESS_FS_WRITE_FILE | kTruncate;
  for (const char* p : kSystemReadOnly) {
    if (auto e = AddPath(ruleset, p, kReadDir, handled)) return common::Fail(e);
  }
  for (const auto& p : ResolverDirectories()) {
    if (auto e = AddPath(ruleset, p, kReadDir, handled)) return common::Fail(e);
  }
  for (const auto& p : c.read_only) {
    if (auto e = AddPath(ruleset, p, kReadDir, handled)) return common::Fail(e);
  }
  for (const auto& p : c.read_write_files) {
    if (auto e = AddPath(ruleset, p, kReadWriteFile, handled)) return common::Fail(e);
  }
  for (const auto& p : c.read_write_dirs) {
    if (auto e = AddPath(ruleset, p, kReadWriteDir, handled)) return common::Fail(e);
  }
  if (::syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) {
    return common::Fail(Error::New(fmt::format("landlock: restrict: {}", std::strerror(errno))));
  }
  return abi;
}

// The system calls the agent makes once it runs (its own, the C and C++ libraries', OpenSSL's,
// libcurl's and c-ares'). Names this libseccomp or kernel does not know are skipped.
const char* const kAllowed[] = {
    // memory
    "brk",
    "mmap",
    "munmap",
    "mprotect",
    "mremap",
    "madvise",
    "membarrier",
    // threads and their synchronisation (clone below, for threads only)
    "futex",
    "futex_waitv",
    "set_robust_list",
    "get_robust_list",
    "rseq",
    "set_tid_address",
    "sched_yield",
    "sched_getaffinity",
    "gettid",
    "exit",
    "exit_group",
    "arch_prctl",
    // signals (tgkill below, to this process only)
    "rt_sigaction",
    "rt_sigprocmask",
    "rt_sigreturn",
    "rt_sigtimedwait",
    "sigaltstack",
    "restart_syscall",
    // descriptors
    "read",
    "readv",
    "pread64",
    "write",
    "writev",
    "pwrite64",
    "lseek",
    "close",
    "close_range",
    "dup",
    "dup2",
    "dup3",
    "fcntl",
    "pipe",
    "pipe2",
    "flock",
    // files (what Landlock lets through)
    "open",
    "openat",
    "stat",
    "fstat",
    "lstat",
    "newfstatat",
    "statx",
    "statfs",
    "fstatfs",
    "access",
    "faccessat",
    "faccessat2",
    "readlink",
    "readlinkat",
    "getdents64",
    "mkdir",
    "mkdirat",
    "unlink",
    "unlinkat",
    "rename",
    "renameat",
    "renameat2",
    "fsync",
    "fdatasync",
    "ftruncate",
    "fchmod",
    "fchmodat",
    "fchown",
    "umask",
    "getcwd",
    "inotify_init1",
    "inotify_add_watch",
    "inotify_rm_watch",
    // waiting
    "epoll_create",
    "epoll_create1",
    "epoll_ctl",
    "epoll_wait",
    "epoll_pwait",
    "epoll_pwait2",
    "eventfd",
    "eventfd2",
    "timerfd_create",
    "timerfd_settime",
    "timerfd_gettime",
    "poll",
    "ppoll",
    "select",
    "pselect6",
    "nanosleep",
    "clock_nanosleep",
    "clock_gettime",
    "clock_getres",
    "gettimeofday",
    "time",
    // the network
    "socket",
    "socketpair",
    "connect",
    "bind",
    "listen",
    "accept",
    "accept4",
    "getsockname",
    "getpeername",
    "setsockopt",
    "getsockopt",
    "sendto",
    "recvfrom",
    "sendmsg",
    "recvmsg",
    "sendmmsg",
    "recvmmsg",
    "shutdown",
    // the process
    "getrandom",
    "uname",
    "getpid",
    "getppid",
    "getuid",
    "geteuid",
    "getgid",
    "getegid",
    "getgroups",
    "getresuid",
    "getresgid",
    "sysinfo",
    "getrusage",
    "times",
    "prlimit64",
    "getrlimit",
    "getpriority",
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The leak check at exit stops the threads from a helper task that traces them.
    "ptrace",
    "wait4",
    "waitid",
    "process_vm_readv",
    "sched_setaffinity",
    "prctl",
    "getdents",
    "kill",
#endif
};

// The ioctl requests the agent makes (descriptor modes, terminal queries, interface names and
// indexes for scoped IPv6 addresses); not, for example, typing into the terminal it was started from.
constexpr unsigned long kAllowedIoctls[] = {FIONBIO,     FIONREAD,     FIOCLEX,      FIONCLEX,
                                            TCGETS,      TIOCGWINSZ,   SIOCGIFINDEX, SIOCGIFNAME,
                                            SIOCGIFCONF, SIOCGIFFLAGS, SIOCGIFADDR,  SIOCGIFNETMASK};

// The prctl options the libraries use once the agent runs (thread names).
constexpr int kAllowedPrctl[] = {PR_SET_NAME, PR_GET_NAME, PR_GET_DUMPABLE};

// Namespace flags: a thread may not start in namespaces of its own.
constexpr scmp_datum_t kNewNamespaces =
    CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;

Error ApplySeccomp() {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ERRNO(ENOSYS));  // as if unknown: libraries fall back
  if (ctx == nullptr) return Error::New("seccomp: cannot make a filter");
  struct Releaser {
    scmp_filter_ctx ctx;
    ~Releaser() { seccomp_release(ctx); }
  } releaser{ctx};
  // libseccomp returns 0 or a negated error number.
  auto check = [](int rc, const char* what) {
    return rc == 0 ? Error() : Error::New(fmt::format("seccomp: {}: {}", what, std::strerror(-rc)));
  };
  for (const char* name : kAllowed) {
    const int nr = seccomp_syscall_resolve_name(name);
    if (nr == __NR_SCMP_ERROR) continue;
    if (auto e = check(seccomp_rule_add(ctx, SCMP_ACT_ALLOW, nr, 0), name)) return e;
  }
  // Threads, not processes. (clone3 takes its flags in memory a filter cannot read: ENOSYS makes
  // the C library use clone.)
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  if (auto e = check(seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(clone), 0), "clone")) return e;
#else
  // Exactly CLONE_THREAD among the thread and namespace flags: a thread in this process's namespaces.
  if (auto e = check(seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                                      SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD | kNewNamespaces, CLONE_THREAD)),
                     "clone"))
    return e;
  for (const int prctl_option : kAllowedPrctl) {
    if (auto e = check(seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(prctl), 1,
                                        SCMP_A0_32(SCMP_CMP_EQ, static_cast<scmp_datum_t>(prctl_option))),
                       "prctl"))
      return e;
  }
#endif
  for (const unsigned long request : kAllowedIoctls) {
    if (auto e = check(seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(ioctl), 1,
                                        SCMP_A1_32(SCMP_CMP_EQ, static_cast<scmp_datum_t>(request))),
                       "ioctl"))
      return e;
  }
  // Signals to its own threads only.
  const auto self = static_cast<scmp_datum_t>(::getpid());
  if (auto e = check(seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1, SCMP_A0(SCMP_CMP_EQ, self)), "tgkill"))
    return e;
  // No program is run: refused plainly rather than as unknown.
  for (const char* name : {"execve", "execveat", "fork", "vfork"}) {
    const int nr = seccomp_syscall_resolve_name(name);
    if (nr == __NR_SCMP_ERROR) continue;
    if (auto e = check(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), nr, 0), name)) return e;
  }
  // A filter that finds a call by a binary search over the numbers rather than one test after another:
  // it runs on every system call.
  if (auto e = check(seccomp_attr_set(ctx, SCMP_FLTATR_CTL_OPTIMIZE, 2), "optimisation")) return e;
  // Every thread of the process, also one that already runs.
  if (auto e = check(seccomp_attr_set(ctx, SCMP_FLTATR_CTL_TSYNC, 1), "thread synchronisation")) return e;
  if (auto e = check(seccomp_load(ctx), "load")) return e;
  return {};
}

}  // namespace

common::Result<std::string> ConfineProcess(const Confinement& c) {
  if (const int threads = ThreadCount(); threads != 1) {
    return common::Fail(Error::New(fmt::format("confinement: {} threads run already", threads)));
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return common::Fail(Error::New(fmt::format("no new privileges: {}", std::strerror(errno))));
  }
  auto abi = ApplyLandlock(c);
  if (!abi) return common::Fail(abi.error());
  if (auto e = ApplySeccomp()) return common::Fail(e);
  if (*abi == 0) {
    return std::string(
        "The kernel has no Landlock: files are not confined; system calls are (seccomp), and no new privileges.");
  }
  return fmt::format("Confined: files by Landlock (ABI {}), system calls by seccomp, no new privileges.", *abi);
}

std::vector<std::string> ProbeConfinement(const std::string& path) {
  std::vector<std::string> lines;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  lines.push_back(fd >= 0 ? fmt::format("write {}: written", path)
                          : fmt::format("write {}: {}", path, std::strerror(errno)));
  if (fd >= 0) ::close(fd);
  char program[] = "/bin/true";
  char* const argv[] = {program, nullptr};
  char* const envp[] = {nullptr};
  ::execve(program, argv, envp);  // returns only when refused
  lines.push_back(fmt::format("execve {}: {}", program, std::strerror(errno)));
  return lines;
}

}  // namespace platform
