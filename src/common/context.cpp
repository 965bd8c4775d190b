/*
 * Spreads a cancellation down a tree of contexts. Parents hold their children weakly, so a child
 * lives only as long as its users keep it. An explicit cancel, an expired timer and adoption by a
 * finished parent all end in CancelWith, where the first error wins.
 */
#include "common/context.hpp"

#include <algorithm>

namespace common {

Error ContextDeadlineExceeded() {
  return Error::New(kDeadlineExceeded, "context deadline exceeded");
}

Context::Context(const asio::any_io_executor& ex) : ex_(ex), done_(ex) {}

Context::~Context() = default;

std::shared_ptr<Context> Context::Background(const asio::any_io_executor& ex) {
  return std::shared_ptr<Context>(new Context(ex));
}

void Context::Adopt(const std::shared_ptr<Context>& child) {
  Error parent_err;
  {
    std::lock_guard lock(mu_);
    // Tested under the same lock that CancelWith holds to set the signal and take the list, so a
    // new child is either in that list or cancelled below.
    if (!done_.IsSet()) {
      if (children_.size() >= prune_at_) {
        // Amortised: the list is swept when it has doubled since the last sweep.
        std::erase_if(children_, [](const std::weak_ptr<Context>& w) {
          const auto c = w.lock();
          return !c || c->IsDone();
        });
        // If 40 children survive the sweep, the next comes at 80; if 3 survive, at 16.
        prune_at_ = std::max<std::size_t>(16, 2 * children_.size());
      }
      children_.push_back(child);
      return;
    }
    parent_err = err_;
  }
  child->CancelWith(parent_err);
}

std::shared_ptr<Context> Context::WithCancel() {
  auto child = std::shared_ptr<Context>(new Context(ex_));
  child->deadline_ = Deadline();
  Adopt(child);
  return child;
}

std::shared_ptr<Context> Context::WithDeadline(Clock::time_point when) {
  auto parent_deadline = Deadline();
  if (parent_deadline && *parent_deadline <= when) return WithCancel();  // the parent's comes first
  auto child = std::shared_ptr<Context>(new Context(ex_));
  child->deadline_ = when;
  child->timer_ = std::make_unique<asio::steady_timer>(ex_, when);
  // The child owns the timer, so a strong pointer here would keep the child alive until the
  // deadline.
  child->timer_->async_wait([weak = std::weak_ptr<Context>(child)](boost::system::error_code ec) {
    if (ec) return;
    if (auto c = weak.lock()) c->CancelWith(ContextDeadlineExceeded());
  });
  // Comes after the timer is set up, because a finished parent cancels the child at once and
  // CancelWith must find the timer to stop it.
  Adopt(child);
  return child;
}

void Context::CancelWith(const Error& err) {
  std::vector<std::weak_ptr<Context>> kids;
  {
    std::lock_guard lock(mu_);
    if (done_.IsSet()) return;
    err_ = err;
    done_.Set();
    // Taken out so that the children are cancelled without holding this context's lock.
    kids.swap(children_);
  }
  if (timer_) {
    // The timer belongs to the executor's thread; stop it there so that io_context::run can return.
    asio::post(ex_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->timer_->cancel();
    });
  }
  for (auto& w : kids) {
    if (auto k = w.lock()) k->CancelWith(err);
  }
}

Error Context::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

}  // namespace common
