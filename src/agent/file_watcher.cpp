/*
 * Reports changes to one file through inotify by watching its directory, so a file that is
 * replaced, or not there yet, is still noticed. Watch spawns WatchTask, which reads events, picks
 * those for the file's path and offers a Change on change_ch for each. The task ends when the
 * context is done, when Close sets closed or when a read fails. Outside Linux, Watch returns an
 * error.
 */
#include "agent/file_watcher.hpp"

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/files.hpp"

#ifdef __linux__
#include <sys/inotify.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#endif

namespace agent {

using common::Error;

#ifdef __linux__

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Held by both the FileWatcher and its WatchTask, so the descriptor and the channel last until the
// later of the two is gone.
struct FileWatcher::Impl {
  Impl(const asio::any_io_executor& ex, int fd) : descriptor(ex, fd), change_ch(ex), closed(ex) {}
  asio::posix::stream_descriptor descriptor;
  common::Rendezvous<Change> change_ch;
  common::Signal closed;
  std::string dir;
  std::string location;  // cleaned
};

namespace {

// The events in a read: (mask, name of the entry or empty).
std::vector<std::pair<std::uint32_t, std::string>> ParseEvents(const char* buf, std::size_t n) {
  std::vector<std::pair<std::uint32_t, std::string>> events;
  std::size_t off = 0;
  while (off + sizeof(inotify_event) <= n) {
    inotify_event ev{};  // copied out: records need not be aligned in the buffer
    std::memcpy(&ev, buf + off, sizeof ev);
    const char* name = buf + off + sizeof(inotify_event);
    // ev.len counts the NUL padding too: it gives the step to the next record, while strnlen finds
    // where the name ends. A name "a" can come with a len of 16.
    off += sizeof(inotify_event) + ev.len;
    if (off > n) break;
    events.emplace_back(ev.mask, std::string(name, ::strnlen(name, ev.len)));
  }
  return events;
}

asio::awaitable<void> WatchTask(std::shared_ptr<FileWatcher::Impl> impl, common::ContextPtr ctx) {
  // inotify refuses a read whose buffer is too small for the next event; a header with a 255-byte
  // name fits here many times over.
  std::vector<char> storage(8192);
  for (;;) {
    if (impl->closed.IsSet() || ctx->IsDone()) co_return;
    auto read =
        co_await (impl->descriptor.async_read_some(asio::buffer(storage), asio::as_tuple(asio::use_awaitable)) ||
                  ctx->Wait() || impl->closed.Wait());
    if (read.index() != 0) co_return;
    const boost::system::error_code ec = std::get<0>(std::get<0>(read));
    const std::size_t n = std::get<1>(std::get<0>(read));
    if (ec || n == 0) co_return;  // a failed watch ends silently
    const auto events = ParseEvents(storage.data(), n);
    for (const auto& event : events) {
      // Events were lost when the queue overflowed: one of them may have been about the file.
      const bool overflow = (event.first & IN_Q_OVERFLOW) != 0;
      if (!overflow) {
        // An event without a name is about the directory itself.
        if (event.second.empty()) continue;
        if (common::CleanPath(impl->dir + "/" + event.second) != impl->location) continue;
      }
      if (impl->closed.IsSet()) co_return;
      FileWatcher::Change change;
      // Waiting for the context and closed as well lets the task end when nobody takes the change.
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
  // From here the descriptor in Impl owns fd, so the failure return below closes it.
  auto impl = std::make_shared<Impl>(ctx->Executor(), fd);
  impl->dir = common::DirName(location);
  impl->location = common::CleanPath(location);
  // The move events catch a file replaced by renaming another over it. A file written in several
  // pieces can give several changes.
  constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB;
  if (::inotify_add_watch(fd, impl->dir.c_str(), kMask) < 0) {
    return common::Fail(common::PathError("watch", impl->dir, errno));
  }
  asio::co_spawn(ctx->Executor(), WatchTask(impl, ctx), asio::detached);
  return std::shared_ptr<FileWatcher>(new FileWatcher(impl));
}

Error FileWatcher::Close() {
  // A repeated call stops here, so the destructor may follow an explicit Close.
  if (!impl_->closed.Set()) return {};
  boost::system::error_code ec;
  impl_->descriptor.close(ec);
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

// change_ch_ is reached through impl_, so the class must declare impl_ first.
FileWatcher::FileWatcher(std::shared_ptr<Impl> impl) : impl_(std::move(impl)), change_ch_(&impl_->change_ch) {}

FileWatcher::~FileWatcher() {
  Close();
}

}  // namespace agent
