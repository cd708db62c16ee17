/*
 * Implements cancellation scopes on shared State objects, each with its own mutex and one
 * condition variable for its waiters. Derive settles a new state's deadline and links it under its
 * parent; CancelState later sets the flag, wakes the waits, runs the hooks and then goes down to
 * the children. Hooks and the descent run with no lock held, so a hook may use the scope that is
 * being cancelled. Deadlines set no flag: they are compared with the clock on a query and bound
 * the waits.
 */
#include "common/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrovan {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> hooks;
  uint64_t next_hook = 1;
  std::thread::id running_hooks;  // thread running the hooks of the cancel, if any
  // Weak, so a parent does not keep its children alive; expired entries stay until Derive prunes
  // them or a cancel takes the list.
  std::vector<std::weak_ptr<State>> children;
  size_t prune_at = 16;
};

namespace {

void CancelState(const std::shared_ptr<Context::State>& s) {
  std::map<uint64_t, std::function<void()>> hooks;
  std::vector<std::weak_ptr<Context::State>> children;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->cancelled) return;
    s->cancelled = true;
    // Taken in the same locked step that sets the flag and running_hooks: a hook runs at most
    // once, and a Reset that no longer finds its hook can tell which thread is running it.
    hooks.swap(s->hooks);
    children.swap(s->children);
    s->running_hooks = std::this_thread::get_id();
  }
  s->cv.notify_all();
  for (auto& [id, fn] : hooks) fn();
  {
    std::lock_guard<std::mutex> lock(s->mu);
    s->running_hooks = std::thread::id();
  }
  // Wakes a Reset waiting for the hooks above, before the children's hooks can hold it up.
  s->cv.notify_all();
  for (auto& w : children) {
    if (auto c = w.lock()) CancelState(c);
  }
}

// Links a new child state under parent and returns the child's cancel function.
Context::CancelFunc Derive(const std::shared_ptr<Context::State>& parent,
                           std::optional<Clock::time_point> deadline,
                           const std::shared_ptr<Context::State>& child) {
  bool cancel_now = false;
  if (parent) {
    std::lock_guard<std::mutex> lock(parent->mu);
    if (parent->deadline && (!deadline || *parent->deadline < *deadline)) {
      deadline = parent->deadline;
    }
    if (parent->cancelled) {
      cancel_now = true;
    } else {
      // The limit follows the number of live children, so the scan does not run on each
      // derivation: 16 entries of which 10 are live leave 10 and set the next limit to 20.
      if (parent->children.size() >= parent->prune_at) {
        std::erase_if(parent->children, [](const auto& w) { return w.expired(); });
        parent->prune_at = std::max<size_t>(16, parent->children.size() * 2);
      }
      parent->children.push_back(child);
    }
  }
  child->deadline = deadline;
  if (cancel_now) CancelState(child);
  // A stored cancel function does not keep its scope alive, and does nothing once the scope is
  // gone.
  std::weak_ptr<Context::State> weak = child;
  return [weak] {
    if (auto s = weak.lock()) CancelState(s);
  };
}

}  // namespace

std::pair<Context, Context::CancelFunc> Context::WithCancel(const Context& parent) {
  auto child = std::make_shared<State>();
  auto cancel = Derive(parent.state_, std::nullopt, child);
  return {Context(child), std::move(cancel)};
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(const Context& parent,
                                                             Clock::duration d) {
  auto child = std::make_shared<State>();
  auto cancel = Derive(parent.state_, Clock::now() + d, child);
  return {Context(child), std::move(cancel)};
}

bool Context::Done() const {
  if (!state_) return false;
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->cancelled || (state_->deadline && Clock::now() >= *state_->deadline);
}

Error Context::Err() const {
  if (state_) {
    std::lock_guard<std::mutex> lock(state_->mu);
    // A cancel wins over a deadline that has also passed.
    if (state_->cancelled) return Error(ErrorKind::kCanceled, "context canceled");
  }
  return Error(ErrorKind::kTimeout, "context deadline exceeded");
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->deadline;
}

bool Context::WaitUntil(Clock::time_point t) const {
  if (!state_) {
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock<std::mutex> lock(state_->mu);
  // The wait ends at the earlier of t and the deadline. The predicate looks at the flag alone, so
  // the deadline is checked again afterwards.
  if (state_->deadline && *state_->deadline < t) t = *state_->deadline;
  state_->cv.wait_until(lock, t, [&] { return state_->cancelled; });
  return state_->cancelled || (state_->deadline && Clock::now() >= *state_->deadline);
}

void Context::WaitDone() const {
  if (!state_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock<std::mutex> lock(state_->mu);
  if (state_->deadline) {
    state_->cv.wait_until(lock, *state_->deadline, [&] { return state_->cancelled; });
  } else {
    state_->cv.wait(lock, [&] { return state_->cancelled; });
  }
}

CancelHook Context::OnCancel(std::function<void()> fn) const {
  if (!state_) return CancelHook();
  {
    // Check and registration share one lock, so a concurrent cancel either takes the new hook or
    // is seen here. In the second case fn has not been moved from and runs below, after the
    // unlock.
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->cancelled) {
      uint64_t id = state_->next_hook++;
      state_->hooks.emplace(id, std::move(fn));
      return CancelHook(state_, id);
    }
  }
  fn();
  return CancelHook();
}

CancelHook& CancelHook::operator=(CancelHook&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
  }
  return *this;
}

void CancelHook::Reset() {
  if (!state_) return;
  std::unique_lock<std::mutex> lock(state_->mu);
  if (state_->hooks.erase(id_) == 0) {
    // The hook was taken by a cancel; wait until that cancel has run it.
    state_->cv.wait(lock, [&] {
      // The second condition lets a hook reset its own handle during the cancel; waiting for its
      // own thread would never end.
      return state_->running_hooks == std::thread::id() ||
             state_->running_hooks == std::this_thread::get_id();
    });
  }
  // Unlocked first because dropping state_ may destroy the mutex.
  lock.unlock();
  state_.reset();
}

}  // namespace kestrovan
