#include "common/files.hpp"

#ifdef _WIN32

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(WriteFileAtomically, OwnersLinksAndPermissions) {
  GTEST_SKIP() << "POSIX owners, permission bits, symbolic links and users: not on Windows";
}

}  // namespace
}  // namespace common

#else

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include <grp.h>
#include <gtest/gtest.h>

namespace common {
namespace {

namespace fs = std::filesystem;

// A new directory that other users may enter (so that a child running as another user reaches it).
struct TempDir {
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "files-test-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
    ::chmod(path.c_str(), 0755);
  }
  ~TempDir() { fs::remove_all(path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;
};

void WriteRaw(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string Read(const std::string& path) {
  auto r = ReadWholeFile(path);
  return r ? *r : "<" + r.error().Message() + ">";
}

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

struct Owner {
  uid_t uid;
  gid_t gid;
};

// An unprivileged account: root passes every permission check, so tests of refused access run as it.
Owner Unprivileged() {
  if (const passwd* pw = ::getpwnam("nobody")) return {pw->pw_uid, pw->pw_gid};
  return {65534, 65534};
}

// Runs `fn` in a forked child with the given user and group, within a time limit; gives what `fn`
// returned (empty for success) or why the child did not report.
std::string RunAs(Owner who, const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    if (::setgroups(0, nullptr) != 0 || ::setgid(who.gid) != 0 || ::setuid(who.uid) != 0) {
      out = "cannot change user";
    } else {
      out = fn();
    }
    out.push_back('\n');  // tells a report from a child that died silently
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{fds[0], POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
      ::kill(pid, SIGKILL);
      got = "child timed out\n";
      break;
    }
    char buf[512];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  if (got.empty() || got.back() != '\n') return "child ended without a report";
  got.pop_back();
  return got;
}

struct stat Lstat(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

TEST(WriteFileAtomically, ReplacedFileKeepsItsOwnerGroupAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file another owner";
  const Owner service = Unprivileged();
  TempDir dir;
  const std::string path = dir.path + "/credentials.json";
  WriteRaw(path, "old");
  ASSERT_EQ(::chown(path.c_str(), service.uid, service.gid), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);

  // Root rewrites the service's file: the service must still be able to read it.
  ASSERT_FALSE(WriteFileAtomically(path, "new", 0600));
  const struct stat st = Lstat(path);
  EXPECT_EQ(st.st_uid, service.uid);
  EXPECT_EQ(st.st_gid, service.gid);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Read(path), "new");
  EXPECT_EQ(RunAs(service, [&] { return ReadWholeFile(path) ? std::string() : "unreadable by its owner"; }), "");

  // A user who may not give the file away still replaces it (as its own).
  const std::string shared = dir.path + "/shared/credentials.json";
  fs::create_directory(dir.path + "/shared");
  ASSERT_EQ(::chown((dir.path + "/shared").c_str(), service.uid, service.gid), 0);
  WriteRaw(shared, "old");
  ASSERT_EQ(::chmod(shared.c_str(), 0666), 0);
  EXPECT_EQ(RunAs(service,
                  [&] {
                    Error err = WriteFileAtomically(shared, "new", 0600);
                    return err ? err.Message() : std::string();
                  }),
            "");
  EXPECT_EQ(Read(shared), "new");
  EXPECT_EQ(Lstat(shared).st_uid, service.uid);
}

TEST(WriteFileAtomically, WritesTheFinalTargetOfSymbolicLinks) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string> > links;  // link (in links/) -> what it points at
    bool target_exists;
  };
  // "@" stands for the test directory, for links with absolute targets.
  const Case cases[] = {
      {"relative", {{"credentials.json", "../data/credentials.json"}}, true},
      {"absolute", {{"credentials.json", "@/data/credentials.json"}}, true},
      {"chain", {{"credentials.json", "second"}, {"second", "../data/credentials.json"}}, true},
      {"dangling", {{"credentials.json", "../data/credentials.json"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directory(dir.path + "/links");
    fs::create_directory(dir.path + "/data");
    const std::string target = dir.path + "/data/credentials.json";
    if (c.target_exists) {
      WriteRaw(target, "old");
      ::chmod(target.c_str(), 0640);
    }
    for (auto [link, to] : c.links) {
      if (to.starts_with('@')) to = dir.path + to.substr(1);
      ASSERT_EQ(::symlink(to.c_str(), (dir.path + "/links/" + link).c_str()), 0);
    }

    ASSERT_FALSE(WriteFileAtomically(dir.path + "/links/credentials.json", "new", 0600));
    for (const auto& [link, to] : c.links) EXPECT_TRUE(S_ISLNK(Lstat(dir.path + "/links/" + link).st_mode)) << link;
    EXPECT_EQ(Read(target), "new");
    EXPECT_EQ(Lstat(target).st_mode & 07777, c.target_exists ? 0640u : 0600u);
    EXPECT_EQ(Names(dir.path + "/data"), std::set<std::string>{"credentials.json"});
    EXPECT_EQ(Names(dir.path + "/links").size(), c.links.size());
  }
}

// CheckWritable must foretell each outcome: `register` relies on it before it spends its token.
TEST(WriteFileAtomically, FileInADirectoryItMayNotWriteAndCheckWritableAgree) {
  struct Case {
    const char* name;
    bool dir_writable;    // by the writer
    const char* old;      // nullptr: no file
    bool file_writable;   // by the writer
    bool via_link;        // written through a link from a directory the writer may write
    const char* content;  // written
    bool ok;
  };
  const Case cases[] = {
      {"shorter content", false, "old content, longer than the new", true, false, "new", true},
      {"longer content", false, "old", true, false, "new content, longer than the old", true},
      {"same length", false, "old", true, false, "new", true},
      {"empty content", false, "old", true, false, "", true},
      {"file not writable", false, "old", false, false, "new", false},
      {"no file", false, nullptr, false, false, "new", false},
      {"no file, writable directory", true, nullptr, false, false, "new", true},
      {"link from a writable directory", false, "old", false, true, "new", false},
  };
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the writer as another user";
  const Owner writer = Unprivileged();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Directories are root's, 0755, unless the writer is to write them.
    fs::create_directory(dir.path + "/data");
    fs::create_directory(dir.path + "/links");
    ASSERT_EQ(::chown((dir.path + "/links").c_str(), writer.uid, writer.gid), 0);
    if (c.dir_writable) {
      ASSERT_EQ(::chown((dir.path + "/data").c_str(), writer.uid, writer.gid), 0);
    }
    const std::string target = dir.path + "/data/credentials.json";
    std::string path = target;
    if (c.via_link) {
      path = dir.path + "/links/credentials.json";
      ASSERT_EQ(::symlink("../data/credentials.json", path.c_str()), 0);
    }
    if (c.old != nullptr) {
      WriteRaw(target, c.old);
      ::chmod(target.c_str(), 0600);
      if (c.file_writable) {
        ASSERT_EQ(::chown(target.c_str(), writer.uid, writer.gid), 0);
      }
    }
    const std::string got = RunAs(writer, [&] {
      const Error check = CheckWritable(path);
      const std::string left = std::to_string(Names(dir.path + "/data").size());
      const Error write = WriteFileAtomically(path, c.content, 0600);
      return (check ? check.Message() : "") + "|" + left + "|" + (write ? write.Message() : "");
    });
    const auto bar = got.find('|'), bar2 = got.find('|', bar + 1);
    ASSERT_NE(bar2, std::string::npos) << got;
    const std::string check = got.substr(0, bar), write = got.substr(bar2 + 1);
    EXPECT_EQ(got.substr(bar + 1, bar2 - bar - 1), c.old != nullptr ? "1" : "0") << "the check left a file behind";
    if (c.ok) {
      EXPECT_EQ(check, "");
      EXPECT_EQ(write, "");
      EXPECT_EQ(Read(target), c.content);
      EXPECT_EQ(Lstat(target).st_uid, writer.uid);
      EXPECT_EQ(Lstat(target).st_mode & 07777, 0600u);
    } else {
      // Both name the temporary file that could not be made beside the file, not the file.
      for (const std::string& message : {check, write}) {
        const std::string prefix = "open ", suffix = ": permission denied";
        ASSERT_TRUE(message.starts_with(prefix) && message.ends_with(suffix)) << message;
        const std::string named = message.substr(prefix.size(), message.size() - prefix.size() - suffix.size());
        EXPECT_TRUE(fs::path(named).lexically_normal().string().starts_with(target + ".")) << message;
      }
      if (c.old != nullptr) {
        EXPECT_EQ(Read(target), c.old);
      }
    }
    EXPECT_EQ(Names(dir.path + "/data").size(), c.old != nullptr || c.ok ? 1u : 0u);
    if (c.via_link) {
      EXPECT_TRUE(S_ISLNK(Lstat(path).st_mode));
    }
  }
}

}  // namespace
}  // namespace common

#endif  // _WIN32
