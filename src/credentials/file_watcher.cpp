#include "credentials/file_watcher.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/files.hpp"
#include "common/wide_string.hpp"

#ifdef __linux__
#include <sys/inotify.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#endif

#ifdef _WIN32
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/windows/overlapped_ptr.hpp>
#include <boost/asio/windows/stream_handle.hpp>

#include <windows.h>
#include <cstddef>
#endif

namespace agent::credentials {

using common::Error;

#ifdef __linux__

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

struct FileWatcher::Impl {
  Impl(const asio::any_io_executor& ex, int fd) : descriptor(ex, fd), change_ch(ex), closed(ex) {}
  asio::posix::stream_descriptor descriptor;
  common::Rendezvous<Change> change_ch;
  common::Signal closed;
  std::string dir;
  std::string location;  // cleaned
  // For a location behind symbolic links, their final target (written by the atomic write) is
  // watched too: watch descriptor → directory.
  std::vector<std::pair<int, std::string>> dirs;
  std::vector<std::string> names;  // cleaned paths that count: the location and its final target
};

namespace {

struct Event {
  int wd;
  std::uint32_t mask;
  std::string name;  // of the entry, or empty
};

std::vector<Event> ParseEvents(const char* buf, std::size_t n) {
  std::vector<Event> events;
  std::size_t off = 0;
  while (off + sizeof(inotify_event) <= n) {
    inotify_event ev{};  // copied out: records need not be aligned in the buffer
    std::memcpy(&ev, buf + off, sizeof ev);
    const char* name = buf + off + sizeof(inotify_event);
    off += sizeof(inotify_event) + ev.len;
    if (off > n) break;
    events.push_back(Event{ev.wd, ev.mask, std::string(name, ::strnlen(name, ev.len))});
  }
  return events;
}

asio::awaitable<void> WatchTask(std::shared_ptr<FileWatcher::Impl> impl, common::ContextPtr ctx) {
  std::vector<char> storage(8192);
  for (;;) {
    if (impl->closed.IsSet() || ctx->IsDone()) co_return;
    auto read =
        co_await (impl->descriptor.async_read_some(asio::buffer(storage), asio::as_tuple(asio::use_awaitable)) ||
                  ctx->Wait() || impl->closed.Wait());
    if (read.index() != 0) co_return;
    const boost::system::error_code ec = std::get<0>(std::get<0>(read));
    const std::size_t n = std::get<1>(std::get<0>(read));
    if (ec || n == 0) {
      // Not silently: whoever waits for a change would wait for ever.
      if (impl->closed.IsSet()) co_return;
      FileWatcher::Change failed{Error::New(
          common::kSystem, "watch " + impl->dir + ": " + (ec ? ec.message() : std::string("end of events")))};
      co_await (impl->change_ch.Put(failed) || ctx->Wait() || impl->closed.Wait());
      co_return;
    }
    const auto events = ParseEvents(storage.data(), n);
    for (const auto& event : events) {
      if ((event.mask & (IN_IGNORED | IN_MOVE_SELF)) != 0 && event.wd == impl->dirs.front().first &&
          !impl->closed.IsSet()) {
        // The directory itself went away or moved (or its file system did): nothing more about the
        // location will ever be seen.
        FileWatcher::Change failed{
            Error::New(common::kSystem, "watch " + impl->dir + ": the directory was removed or moved")};
        co_await (impl->change_ch.Put(failed) || ctx->Wait() || impl->closed.Wait());
        co_return;
      }
      // Events were lost when the queue overflowed: one of them may have been about the file.
      const bool overflow = (event.mask & IN_Q_OVERFLOW) != 0;
      if (!overflow) {
        if (event.name.empty()) continue;
        const auto d =
            std::find_if(impl->dirs.begin(), impl->dirs.end(), [&](const auto& e) { return e.first == event.wd; });
        if (d == impl->dirs.end()) continue;
        const std::string path = common::CleanPath(d->second + "/" + event.name);
        if (std::find(impl->names.begin(), impl->names.end(), path) == impl->names.end()) continue;
      }
      if (impl->closed.IsSet()) co_return;
      FileWatcher::Change change;
      auto handed = co_await (impl->change_ch.Put(change) || ctx->Wait() || impl->closed.Wait());
      if (handed.index() != 0) co_return;
    }
  }
}

}  // namespace

common::Result<std::shared_ptr<FileWatcher>> FileWatcher::Watch(const common::ContextPtr& ctx,
                                                                const std::string& location) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return common::Fail(common::PathError("inotify_init", location, errno));
  auto impl = std::make_shared<Impl>(ctx->Executor(), fd);
  impl->dir = common::DirName(location);
  impl->location = common::CleanPath(location);
  constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB;
  const int wd = ::inotify_add_watch(fd, impl->dir.c_str(), kMask | IN_MOVE_SELF);
  if (wd < 0) return common::Fail(common::PathError("watch", impl->dir, errno));
  impl->dirs.emplace_back(wd, impl->dir);
  impl->names.push_back(impl->location);
  if (auto target = common::FinalTarget(location); target && common::CleanPath(*target) != impl->location) {
    const std::string target_dir = common::DirName(*target);
    const int twd = ::inotify_add_watch(fd, target_dir.c_str(), kMask);
    // A target directory that does not exist yet cannot be watched; the link's own directory still is.
    if (twd >= 0) {
      if (twd != wd) impl->dirs.emplace_back(twd, target_dir);
      impl->names.push_back(common::CleanPath(*target));
    }
  }
  asio::co_spawn(ctx->Executor(), WatchTask(impl, ctx), asio::detached);
  return std::shared_ptr<FileWatcher>(new FileWatcher(impl));
}

Error FileWatcher::Close() {
  if (!impl_->closed.Set()) return {};
  boost::system::error_code ec;
  impl_->descriptor.close(ec);
  if (ec) return Error::New(common::kSystem, "close watcher: " + ec.message());
  return {};
}

#elif defined(_WIN32)

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

struct FileWatcher::Impl {
  Impl(const asio::any_io_executor& ex, HANDLE dir_handle)
      : directory(ex, dir_handle), reads(ex, 1), change_ch(ex), closed(ex) {}
  asio::windows::stream_handle directory;  // the directory, opened for overlapped change reads
  // DWORD-aligned, as ReadDirectoryChangesW requires; written by the one pending read.
  std::vector<DWORD> storage = std::vector<DWORD>(16384 / sizeof(DWORD));
  common::Queue<std::pair<boost::system::error_code, std::size_t>> reads;  // the pending read's result
  common::Rendezvous<Change> change_ch;
  common::Signal closed;
  std::wstring name;  // the file's name in the directory
  std::string dir;    // for messages
};

namespace {

constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE |
                          FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_CREATION | FILE_NOTIFY_CHANGE_SECURITY;

// Starts one ReadDirectoryChangesW on the I/O completion port of the directory's executor; its result
// arrives in `reads`. The system records changes from the first call on, also while no read is
// pending, so the first read is started by Watch itself: nothing written after Watch returns is missed.
// Returns the error of a read that could not start (it is also delivered in `reads`).
DWORD StartRead(const std::shared_ptr<FileWatcher::Impl>& impl) {
  asio::windows::overlapped_ptr op(impl->directory.get_executor(), [impl](boost::system::error_code ec, std::size_t n) {
    impl->reads.TryOffer({ec, n});
  });
  if (!::ReadDirectoryChangesW(impl->directory.native_handle(), impl->storage.data(),
                               static_cast<DWORD>(impl->storage.size() * sizeof(DWORD)), FALSE, kFilter, nullptr,
                               op.get(), nullptr)) {
    const DWORD err = ::GetLastError();
    op.complete(boost::system::error_code(static_cast<int>(err), asio::error::get_system_category()), 0);
    return err;
  }
  op.release();
  return ERROR_SUCCESS;
}

// Whether the records name the file (or were lost: an overflow is a change that may be it).
bool NamesTheFile(const char* buf, std::size_t n, const std::wstring& name) {
  if (n == 0) return true;
  std::size_t off = 0;
  for (;;) {
    if (off + sizeof(FILE_NOTIFY_INFORMATION) > n) return false;
    FILE_NOTIFY_INFORMATION info;
    std::memcpy(&info, buf + off, sizeof info);  // copied out: records need not be aligned
    const std::size_t chars = info.FileNameLength / sizeof(WCHAR);
    const std::size_t at = off + offsetof(FILE_NOTIFY_INFORMATION, FileName);
    if (at + chars * sizeof(WCHAR) > n) return false;
    std::wstring entry(chars, L'\0');
    std::memcpy(entry.data(), buf + at, chars * sizeof(WCHAR));
    // Names in a directory compare without regard to case, as the file system does.
    if (::CompareStringOrdinal(entry.data(), static_cast<int>(entry.size()), name.data(), static_cast<int>(name.size()),
                               TRUE) == CSTR_EQUAL) {
      return true;
    }
    if (info.NextEntryOffset == 0) return false;
    off += info.NextEntryOffset;
  }
}

asio::awaitable<void> WatchTask(std::shared_ptr<FileWatcher::Impl> impl, common::ContextPtr ctx) {
  for (;;) {
    if (impl->closed.IsSet() || ctx->IsDone()) break;
    auto read = co_await (impl->reads.Take() || ctx->Wait() || impl->closed.Wait());
    if (read.index() != 0) break;
    auto [ec, n] = std::get<0>(read);
    // Too many changes to record: the directory must be looked at, and the file may have changed.
    if (ec.value() == ERROR_NOTIFY_ENUM_DIR) ec = {}, n = 0;
    if (ec) {
      // Not silently: whoever waits for a change would wait for ever.
      if (impl->closed.IsSet()) break;
      FileWatcher::Change failed{Error::New(common::kSystem, "watch " + impl->dir + ": " + ec.message())};
      co_await (impl->change_ch.Put(failed) || ctx->Wait() || impl->closed.Wait());
      break;
    }
    if (NamesTheFile(reinterpret_cast<const char*>(impl->storage.data()), n, impl->name)) {
      if (impl->closed.IsSet()) break;
      FileWatcher::Change change;
      auto handed = co_await (impl->change_ch.Put(change) || ctx->Wait() || impl->closed.Wait());
      if (handed.index() != 0) break;
    }
    if (impl->closed.IsSet()) break;
    StartRead(impl);
  }
  // The read still pending ends now (Close has closed the handle already).
  if (impl->directory.is_open()) ::CancelIoEx(impl->directory.native_handle(), nullptr);
}

}  // namespace

common::Result<std::shared_ptr<FileWatcher>> FileWatcher::Watch(const common::ContextPtr& ctx,
                                                                const std::string& location) {
  const std::string dir = common::DirName(location);
  std::string_view base = location;
  if (const auto cut = base.find_last_of("/\\"); cut != std::string_view::npos) base.remove_prefix(cut + 1);
  const HANDLE h = ::CreateFileW(common::Widen(dir).c_str(), FILE_LIST_DIRECTORY,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
      return common::Fail(
          Error::New(common::kNotExist, "watch " + dir + ": The system cannot find the path specified."));
    }
    return common::Fail(Error::New(common::kSystem, "watch " + dir + ": error " + std::to_string(err)));
  }
  auto impl = std::make_shared<Impl>(ctx->Executor(), h);
  impl->name = common::Widen(base);
  impl->dir = dir;
  // A directory that cannot report changes (some network shares) fails the watch here, not later
  // and silently.
  if (const DWORD err = StartRead(impl); err != ERROR_SUCCESS) {
    boost::system::error_code ec;
    impl->directory.close(ec);
    return common::Fail(Error::New(common::kSystem, "watch " + dir + ": error " + std::to_string(err)));
  }
  asio::co_spawn(ctx->Executor(), WatchTask(impl, ctx), asio::detached);
  return std::shared_ptr<FileWatcher>(new FileWatcher(impl));
}

Error FileWatcher::Close() {
  if (!impl_->closed.Set()) return {};
  boost::system::error_code ec;
  impl_->directory.close(ec);  // a pending read ends
  if (ec) return Error::New(common::kSystem, "close watcher: " + ec.message());
  return {};
}

#else

struct FileWatcher::Impl {
  explicit Impl(const boost::asio::any_io_executor& ex) : change_ch(ex) {}
  common::Rendezvous<Change> change_ch;
};

common::Result<std::shared_ptr<FileWatcher>> FileWatcher::Watch(const common::ContextPtr&,
                                                                const std::string& location) {
  return common::Fail(Error::New("watching " + location + " is not supported on this platform"));
}

Error FileWatcher::Close() {
  return {};
}

#endif

FileWatcher::FileWatcher(std::shared_ptr<Impl> impl) : impl_(std::move(impl)), change_ch_(&impl_->change_ch) {}

FileWatcher::~FileWatcher() {
  Close();
}

}  // namespace agent::credentials
