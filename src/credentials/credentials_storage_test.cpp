#include "credentials/credentials_storage.hpp"

#include <csignal>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/test_util.hpp"
#include "credentials/file_watcher.hpp"
#include "support/temp_dir.hpp"

namespace agent::credentials {
namespace {

namespace fs = std::filesystem;
using common::Clock;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

using testing::TempDir;

void WriteRaw(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

[[maybe_unused]] unsigned Mode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Credentials, LoadTable) {
  struct Case {
    const char* content;
    const char* error;  // nullptr: loads
    Credentials want;
  };
  const Case cases[] = {
      {R"({"RegistrationToken":"r","AccessToken":"a","AuthenticationUrl":"https://x/auth"})",
       nullptr,
       {tokens::RegistrationToken("r"), tokens::AccessToken("a"), "https://x/auth"}},
      {R"({"registrationtoken":"r","authenticationurl":"u"})", nullptr, {tokens::RegistrationToken("r"), {}, "u"}},
      {R"( {"RegistrationToken":"r","AuthenticationUrl":"u","Extra":[1,2],"accesstoken":null} )",
       nullptr,
       {tokens::RegistrationToken("r"), {}, "u"}},
      {"[1,2]", "credentials exist but are invalid: cannot read a JSON array as an object", {}},
      {R"({"RegistrationToken":5,"AuthenticationUrl":"u"})",
       "credentials exist but are invalid: cannot read a JSON number into the text field RegistrationToken",
       {}},
      {"", "credentials exist but are invalid: invalid JSON", {}},
      {R"({"RegistrationToken":"r","AuthenticationUrl":"u"} x)", "credentials exist but are invalid: invalid JSON", {}},
      {"{}", "credentials exist but are invalid: credentials file is missing AuthenticationUrl", {}},
      {"null", "credentials exist but are invalid: credentials file is missing AuthenticationUrl", {}},
      {R"({"AuthenticationUrl":"u","RegistrationToken":""})",
       "credentials exist but are invalid: credentials file is missing RegistrationToken",
       {}},
  };
  TempDir dir;
  const std::string path = dir.path + "/credentials.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    WriteRaw(path, c.content);
    auto got = UnixCredentialsStore(path).LoadCredentials();
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(CredentialsExistButInvalidErr));
      EXPECT_TRUE(got.error().Message().starts_with(c.error)) << got.error().Message();
    }
  }
}

TEST(Credentials, MissingAndUnreadableFilesAreNotInvalid) {
  TempDir dir;
  auto missing = UnixCredentialsStore(dir.path + "/none.json").LoadCredentials();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(common::kNotExist));
  EXPECT_FALSE(missing.error().Is(CredentialsExistButInvalidErr));
  EXPECT_EQ(missing.error().Message(), "stat " + dir.path + "/none.json: no such file or directory");
  // A directory in place of the file: the read fails, which is not "invalid".
  fs::create_directory(dir.path + "/d.json");
  auto unreadable = UnixCredentialsStore(dir.path + "/d.json").LoadCredentials();
  ASSERT_FALSE(unreadable);
  EXPECT_FALSE(unreadable.error().Is(CredentialsExistButInvalidErr));
  EXPECT_FALSE(unreadable.error().Is(common::kNotExist));
}

TEST(Credentials, StoreWritesCompactEscapedFileWithPrivateModes) {
  TempDir dir;
  const std::string path = dir.path + "/a/b/credentials.json";
  const Credentials c{tokens::RegistrationToken("reg<1>"), tokens::AccessToken("acc"), "https://h/auth?x=1&y=2"};
  ASSERT_FALSE(UnixCredentialsStore(path).StoreCredentials(c));
  EXPECT_EQ(
      common::ReadWholeFile(path).value(),
      R"({"RegistrationToken":"reg\u003c1\u003e","AccessToken":"acc","AuthenticationUrl":"https://h/auth?x=1\u0026y=2"})");
#ifndef _WIN32  // POSIX modes; on Windows the file inherits the user profile's access rights
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(dir.path + "/a"), 0700u);
  EXPECT_EQ(Mode(dir.path + "/a/b"), 0700u);
#endif
  EXPECT_EQ(UnixCredentialsStore(path).LoadCredentials().value(), c);

  // Replacing keeps the existing file's mode and leaves no temporary file behind.
#ifndef _WIN32
  ::chmod(path.c_str(), 0640);
#endif
  const Credentials c2{tokens::RegistrationToken("reg2"), tokens::AccessToken("acc2"), "https://h2/auth"};
  ASSERT_FALSE(UnixCredentialsStore(path).StoreCredentials(c2));
#ifndef _WIN32
  EXPECT_EQ(Mode(path), 0640u);
#endif
  EXPECT_EQ(UnixCredentialsStore(path).LoadCredentials().value(), c2);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path + "/a/b"), fs::directory_iterator()), 1);
}

TEST(Credentials, CheckCanStoreMakesThePrivateDirectoryAndLeavesItEmpty) {
  TempDir dir;
  ASSERT_FALSE(UnixCredentialsStore(dir.path + "/a/b/credentials.json").CheckCanStore());
#ifndef _WIN32
  EXPECT_EQ(Mode(dir.path + "/a"), 0700u);
  EXPECT_EQ(Mode(dir.path + "/a/b"), 0700u);
#endif
  EXPECT_TRUE(fs::is_empty(dir.path + "/a/b"));
  // A file where the directory belongs refuses root too.
  WriteRaw(dir.path + "/f", "");
  const common::Error err = UnixCredentialsStore(dir.path + "/f/credentials.json").CheckCanStore();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "mkdir " + fs::path(dir.path + "/f").make_preferred().string() + ": not a directory");
}

TEST(Credentials, FailedWriteLeavesTheOldFileWhole) {
  TempDir dir;
  const std::string path = dir.path + "/credentials.json";
  const Credentials old{tokens::RegistrationToken("old"), tokens::AccessToken("a"), "https://h/auth"};
  ASSERT_FALSE(UnixCredentialsStore(path).StoreCredentials(old));
  const std::string before = common::ReadWholeFile(path).value();

#ifdef _WIN32
  GTEST_SKIP() << "needs a file-size limit (setrlimit) to make the write fail part way";
#else
  // A file-size limit makes the write fail part way, also for root.
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 16;
  ::setrlimit(RLIMIT_FSIZE, &small);
  const Credentials big{tokens::RegistrationToken(std::string(4096, 'r')), tokens::AccessToken("a"), "https://h/auth"};
  const common::Error err = UnixCredentialsStore(path).StoreCredentials(big);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);

  ASSERT_TRUE(err);
  EXPECT_EQ(common::ReadWholeFile(path).value(), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
#endif
}

// Watcher: collects the changes it hands over while `act` runs, with a short quiet period after.
class WatcherTest : public ::testing::Test {
 protected:
  asio::io_context io;
  common::ContextPtr ctx = common::Context::Background(io.get_executor());
  TempDir dir;
};

asio::awaitable<int> CountChanges(FileWatcher& w, Clock::duration quiet) {
  int n = 0;
  for (;;) {
    asio::steady_timer t(co_await asio::this_coro::executor, quiet);
    auto r = co_await (w.ChangeCh().WaitReady() || t.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) co_return n;
    if (w.ChangeCh().TryTake()) ++n;
  }
}

TEST_F(WatcherTest, SignalsOnlyForTheFileAndSeesRenameOnto) {
  const std::string location = dir.path + "/credentials.json";
  auto w = FileWatcher::Watch(ctx, location);
  ASSERT_TRUE(w) << w.error().Message();
  // Another file in the directory: nothing.
  WriteRaw(dir.path + "/other.json", "x");
  fs::remove(dir.path + "/other.json");
  EXPECT_EQ(common::testing::Await(io, CountChanges(**w, std::chrono::milliseconds(150))), 0);
  // The store's rename onto the path: one change, and the file is whole when it comes.
  const Credentials c{tokens::RegistrationToken("r"), tokens::AccessToken("a"), "u"};
  ASSERT_FALSE(UnixCredentialsStore(location).StoreCredentials(c));
  EXPECT_EQ(common::testing::Await(io, CountChanges(**w, std::chrono::milliseconds(150))), 1);
  // Removal is a change too.
  fs::remove(location);
  EXPECT_GE(common::testing::Await(io, CountChanges(**w, std::chrono::milliseconds(150))), 1);
  EXPECT_FALSE((*w)->Close());
  EXPECT_FALSE((*w)->Close());
}

TEST_F(WatcherTest, NonCleanLocationStillMatches) {
  auto w = FileWatcher::Watch(ctx, dir.path + "//./credentials.json");
  ASSERT_TRUE(w);
  WriteRaw(dir.path + "/credentials.json", "{}");
  EXPECT_GE(common::testing::Await(io, CountChanges(**w, std::chrono::milliseconds(150))), 1);
}

// A location behind a symbolic link: the store writes the link's target, in another directory,
// and the watcher sees it.
TEST_F(WatcherTest, SeesWritesThroughASymbolicLink) {
  fs::create_directories(dir.path + "/conf");
  fs::create_directories(dir.path + "/real");
  const std::string location = dir.path + "/conf/credentials.json";
  std::error_code ec;
  fs::create_symlink("../real/credentials.json", location, ec);  // dangling until the first write
#ifdef _WIN32
  if (ec) GTEST_SKIP() << "this Windows cannot make symbolic links here: " << ec.message();
#endif
  ASSERT_FALSE(ec) << ec.message();
  auto w = FileWatcher::Watch(ctx, location);
  ASSERT_TRUE(w) << w.error().Message();
  const Credentials c{tokens::RegistrationToken("r"), tokens::AccessToken("a"), "u"};
  ASSERT_FALSE(UnixCredentialsStore(location).StoreCredentials(c));
  EXPECT_TRUE(fs::is_symlink(location));
  EXPECT_GE(common::testing::Await(io, CountChanges(**w, std::chrono::milliseconds(150))), 1);
}

TEST_F(WatcherTest, CloseDropsThePendingChangeAndEndsTheTask) {
  const std::string location = dir.path + "/credentials.json";
  auto w = FileWatcher::Watch(ctx, location);
  ASSERT_TRUE(w);
  std::weak_ptr<FileWatcher> weak = *w;
  WriteRaw(location, "{}");
  // The task now waits to hand the change over; nobody takes it.
  ASSERT_TRUE(common::testing::RunUntil(io, [&] { return (*w)->ChangeCh().Ready(); }));
  EXPECT_FALSE((*w)->Close());
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_FALSE((*w)->ChangeCh().Ready());
  EXPECT_FALSE((*w)->ChangeCh().TryTake());
}

// A watch that fails later (here: its directory is removed) says so instead of going quiet: whoever
// waits for the credentials would otherwise wait for ever.
TEST_F(WatcherTest, AWatchThatFailsSaysSo) {
  if (common::testing::RunningUnderWine()) {
    GTEST_SKIP() << "wine keeps a directory watch pending when its directory is removed";
  }
  const std::string sub = dir.path + "/sub";
  fs::create_directories(sub);
  auto w = FileWatcher::Watch(ctx, sub + "/credentials.json");
  ASSERT_TRUE(w) << w.error().Message();
  std::error_code ec;
  fs::remove_all(sub, ec);
#ifdef _WIN32
  if (ec) GTEST_SKIP() << "the watched directory cannot be removed here: " << ec.message();
#endif
  ASSERT_FALSE(ec) << ec.message();
  std::optional<FileWatcher::Change> change;
  ASSERT_TRUE(common::testing::RunUntil(io, [&] {
    if (auto c = (*w)->ChangeCh().TryTake(); c && c->err) change = std::move(c);
    return change.has_value();
  })) << "no failure reported";
  EXPECT_TRUE(change->err.Message().starts_with("watch ")) << change->err.Message();
}

TEST_F(WatcherTest, MissingDirectoryIsAnError) {
  auto w = FileWatcher::Watch(ctx, dir.path + "/nope/credentials.json");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(common::kNotExist));
}

}  // namespace
}  // namespace agent::credentials
