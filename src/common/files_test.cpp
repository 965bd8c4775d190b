#include "common/files.hpp"

#ifdef _WIN32

// Asio (through the test helpers) first: it brings winsock2.h, which must come before windows.h.
#include "common/test_util.hpp"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/wide_string.hpp"

namespace common {
namespace {

namespace fs = std::filesystem;

TEST(WriteFileAtomically, OwnersLinksAndPermissions) {
  GTEST_SKIP() << "POSIX owners, permission bits, symbolic links and users: not on Windows";
}

// A new directory under the temporary folder, named with letters outside any ANSI code page.
struct TempDir {
  TempDir() {
    fs::path base = fs::temp_directory_path() / fs::path(u8"files-test-é-ж-");
    base += std::to_wstring(::GetCurrentProcessId());
    fs::remove_all(base);
    fs::create_directories(base);
    const std::u8string u8 = base.u8string();
    path.assign(u8.begin(), u8.end());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(fs::path(Widen(path)), ec);
  }
  std::string path;
};

struct Acl {
  bool is_protected = false;
  std::set<std::string> trustees;  // SIDs of the allowing entries, as text
  std::string owner;
};

std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "?";
  std::string out = Narrow(text);
  ::LocalFree(text);
  return out;
}

Acl ReadAcl(const std::string& path) {
  Acl acl;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  EXPECT_EQ(::GetNamedSecurityInfoW(Widen(path).c_str(), SE_FILE_OBJECT,
                                    OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr, &dacl,
                                    nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS))
      << path;
  if (sd == nullptr) return acl;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  acl.is_protected = (control & SE_DACL_PROTECTED) != 0;
  if (owner != nullptr) acl.owner = SidText(owner);
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    acl.trustees.insert(SidText(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart));
  }
  ::LocalFree(sd);
  return acl;
}

std::string ProcessUserSid() {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  ::GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  ::CloseHandle(token);
  return SidText(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
}

void SetAcl(const std::string& path, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  const SECURITY_INFORMATION protection =
      (control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION;
  EXPECT_EQ(::SetNamedSecurityInfoW(const_cast<wchar_t*>(Widen(path).c_str()), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | protection, nullptr, nullptr, dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  ::LocalFree(sd);
}

// Under a folder that lets everyone modify what is made in it (C:\ or a data drive does much the
// same for authenticated users), the agent's directory and file still admit no one else.
TEST(WriteFileAtomically, NewDirectoriesAndFilesArePrivateAndReplacedOnesKeepTheirAccessList) {
  if (testing::RunningUnderWine()) {
    // Seen there: a descriptor given when a file or directory is created is dropped (it gets one
    // made from its mode bits), and nothing is inherited from the directory.
    GTEST_SKIP() << "wine ignores the security descriptor given at creation and applies no inheritance";
  }
  TempDir dir;
  SetAcl(dir.path, L"D:(A;OICI;FA;;;WD)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  ASSERT_TRUE(ReadAcl(dir.path).trustees.contains("S-1-1-0")) << "the parent grants everyone";
  const std::string sub = dir.path + "\\agent\\state", file = sub + "\\credentials.json";
  ASSERT_FALSE(MakeDirectories(sub, 0700));
  ASSERT_FALSE(WriteFileAtomically(file, "secret", 0600));
  const std::set<std::string> expected{ProcessUserSid(), "S-1-5-18", "S-1-5-32-544"};
  for (const std::string& p : {dir.path + "\\agent", sub, file}) {
    SCOPED_TRACE(p);
    const Acl acl = ReadAcl(p);
    EXPECT_TRUE(acl.is_protected);
    EXPECT_EQ(acl.trustees, expected);
  }
  // A directory whose list was set on purpose (the installer's, granting the service account)
  // passes it on to a new file.
  const std::string installed = dir.path + "\\installed", passed_on = installed + "\\credentials.json";
  ASSERT_FALSE(MakeDirectories(installed, 0700));
  SetAcl(installed, L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;LS)");
  ASSERT_FALSE(WriteFileAtomically(passed_on, "secret", 0600));
  EXPECT_EQ(ReadAcl(passed_on).trustees, (std::set<std::string>{"S-1-5-18", "S-1-5-32-544", "S-1-5-19"}));
  // An administrator narrows the file's list (and lets a reader group in); a rewrite keeps it.
  SetAcl(file, L"D:P(A;;FA;;;SY)(A;;FR;;;BU)");
  ASSERT_FALSE(WriteFileAtomically(file, "rotated", 0600));
  const Acl after = ReadAcl(file);
  EXPECT_TRUE(after.is_protected);
  EXPECT_EQ(after.trustees, (std::set<std::string>{"S-1-5-18", "S-1-5-32-545"}));
  EXPECT_EQ(*ReadWholeFile(file), "rotated");
}

// Another program holds the file open without delete sharing (an antivirus scan, a backup): the
// replace waits for it instead of failing, and if it never lets go the new content is kept.
TEST(WriteFileAtomically, AReaderHoldingTheFileDelaysTheReplaceButLosesNothing) {
  TempDir dir;
  const std::string file = dir.path + "\\credentials.json";
  ASSERT_FALSE(WriteFileAtomically(file, "old", 0600));
  auto hold = [&](std::chrono::milliseconds how_long) {
    HANDLE h = ::CreateFileW(Widen(file).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    return std::thread([h, how_long] {
      std::this_thread::sleep_for(how_long);
      ::CloseHandle(h);
    });
  };
  std::thread holder = hold(std::chrono::milliseconds(300));
  const Error err = WriteFileAtomically(file, "new", 0600);
  holder.join();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(*ReadWholeFile(file), "new");

  // Held for longer than the replace waits: an error that names where the new content is.
  holder = hold(std::chrono::seconds(7));
  const Error kept = WriteFileAtomically(file, "newer", 0600);
  holder.join();
  ASSERT_TRUE(kept);
  const std::string marker = "the new content is kept in ";
  const auto at = kept.Message().find(marker);
  ASSERT_NE(at, std::string::npos) << kept.Message();
  EXPECT_EQ(*ReadWholeFile(kept.Message().substr(at + marker.size())), "newer");
  EXPECT_EQ(*ReadWholeFile(file), "new");
}

TEST(Files, PathsOutsideTheAnsiCodePage) {
  TempDir dir;  // its name holds "é" and "ж"
  const std::string sub = dir.path + "\\Анна\\agent", file = sub + "\\credentials.json";
  EXPECT_TRUE(StatPath(file).Is(kNotExist));
  ASSERT_FALSE(MakeDirectories(sub, 0700));
  ASSERT_FALSE(CheckWritable(file));
  ASSERT_FALSE(WriteFileAtomically(file, "données", 0600));
  EXPECT_FALSE(StatPath(file));
  EXPECT_EQ(*ReadWholeFile(file), "données");
  // The name on disk is the one meant, not its rendering in the ANSI code page.
  EXPECT_NE(::GetFileAttributesW((Widen(dir.path) + L"\\\u0410\u043d\u043d\u0430\\agent\\credentials.json").c_str()),
            INVALID_FILE_ATTRIBUTES);
}

TEST(Files, CleanPathKeepsUncShares) {
  const std::pair<const char*, const char*> cases[] = {
      {"\\\\server\\share\\agent\\..\\credentials.json", "\\\\server\\share\\credentials.json"},
      {"//server/share/agent/", "\\\\server\\share\\agent"},
      {"\\\\server\\share", "\\\\server\\share"},
      {"C:\\a\\\\b\\.\\c", "C:\\a\\b\\c"},
      {"\\\\\\triple", "\\triple"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CleanPath(in), out) << in;
  EXPECT_EQ(DirName("\\\\server\\share\\credentials.json"), "\\\\server\\share\\");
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

// Another user's link in a shared directory such as /tmp must not choose what a privileged writer
// (root registering the agent) replaces.
TEST(WriteFileAtomically, LinksOthersPlantedInSharedDirectoriesAreNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to be the privileged writer and to give links away";
  struct Case {
    const char* name;
    mode_t dir_mode;
    bool dir_is_planters;   // the directory belongs to whoever made the link
    bool link_is_planters;  // else the writer's own
    bool followed;
  };
  const Case cases[] = {
      {"another's link in a shared sticky directory", 01777, false, true, false},
      {"the writer's own link there", 01777, false, false, true},
      {"the directory owner's link", 01777, true, true, true},
      {"not sticky", 0777, false, true, true},
      {"sticky, not world-writable", 01775, false, true, true},
  };
  const Owner planter = Unprivileged();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string shared = dir.path + "/shared", victim = dir.path + "/victim";
    fs::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), c.dir_mode), 0);
    // (The planter's group may write it, so that it can plant where others may not.)
    ASSERT_EQ(::chown(shared.c_str(), static_cast<uid_t>(-1), planter.gid), 0);
    if (c.dir_is_planters) {
      ASSERT_EQ(::chown(shared.c_str(), planter.uid, planter.gid), 0);
    }
    WriteRaw(victim, "root's secret");
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    const std::string link = shared + "/credentials.json";
    if (c.link_is_planters) {
      EXPECT_EQ(RunAs(planter, [&] { return ::symlink(victim.c_str(), link.c_str()) == 0 ? "" : "symlink failed"; }),
                "");
    } else {
      ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    }
    const Error check = CheckWritable(link);
    const Error write = WriteFileAtomically(link, "new", 0600);
    if (c.followed) {
      EXPECT_FALSE(check) << check.Message();
      EXPECT_FALSE(write) << write.Message();
      EXPECT_EQ(Read(victim), "new");
    } else {
      ASSERT_TRUE(check);
      ASSERT_TRUE(write);
      EXPECT_TRUE(write.Message().starts_with("open " + link + ": permission denied")) << write.Message();
      EXPECT_EQ(Read(victim), "root's secret");
      EXPECT_EQ(Lstat(victim).st_uid, 0u);
    }
    EXPECT_TRUE(S_ISLNK(Lstat(link).st_mode));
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
