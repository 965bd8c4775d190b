#pragma once

// Watches the directory of the credentials file and says when something happens to the file itself.

#include <memory>
#include <string>

#include "common/async.hpp"
#include "common/context.hpp"
#include "common/error.hpp"

namespace agent::credentials {

class FileWatcher {
 public:
  struct Change {
    // Set when the watch failed (and has ended): no change will be seen any more.
    common::Error err;
  };

  // Starts watching the directory that holds `location` (which must exist); the watching task ends
  // with `ctx`, with Close, or on a watch error.
  static common::Result<std::shared_ptr<FileWatcher>> Watch(const common::ContextPtr& ctx, const std::string& location);
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // One value per event on the file (creation, write, removal, rename onto or away, attributes),
  // handed over only when the receiver takes it.
  common::Rendezvous<Change>& ChangeCh() { return *change_ch_; }
  // Stops the watch; a change waiting to be handed over is dropped. Safe to repeat.
  common::Error Close();

  struct Impl;

 private:
  explicit FileWatcher(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
  common::Rendezvous<Change>* change_ch_;
};

}  // namespace agent::credentials
