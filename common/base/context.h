// Cancellation scopes.
//
// A Context is a cheap handle on a scope: a cancelled flag with a waitable done signal and an
// optional deadline. Cancelling a scope cancels every scope derived from it; cancelling twice
// does nothing. A derived scope's deadline is the earlier of its own and its parent's.
//
// Deadlines are observed by Done(), Err() and the waits; OnCancel hooks run when a scope is
// cancelled (by its own cancel function or an ancestor's), not when a deadline passes, so code
// that must act at a deadline waits with it (a child runner polls with the remaining time).
//
// Thread safety: all operations may be called from any thread. A cancel happens-before the
// return of every wait that observes it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "common/base/error.h"

namespace kestrovan {

using Clock = std::chrono::steady_clock;

class CancelHook;

class Context {
 public:
  // A scope that is never cancelled and has no deadline.
  Context() = default;
  static Context Background() { return Context(); }

  using CancelFunc = std::function<void()>;
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d);

  // True once the scope is cancelled or its deadline has passed.
  bool Done() const;
  // Why the scope is done: "context canceled" (kCanceled) or "context deadline exceeded"
  // (kTimeout). Only meaningful when Done().
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Waits until the scope is done or the time has come. Returns Done().
  bool WaitUntil(Clock::time_point t) const;
  bool WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }
  // Waits until the scope is done (forever for a scope that never ends).
  void WaitDone() const;

  // Runs fn once when the scope is cancelled; at once (on this thread) if it already is. The
  // hook unregisters fn when destroyed, and waits for a run of fn in progress on another thread.
  [[nodiscard]] CancelHook OnCancel(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

class CancelHook {
 public:
  CancelHook() = default;
  CancelHook(std::shared_ptr<Context::State> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  CancelHook(CancelHook&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {}
  CancelHook& operator=(CancelHook&& o) noexcept;
  ~CancelHook() { Reset(); }
  void Reset();

 private:
  std::shared_ptr<Context::State> state_;
  uint64_t id_ = 0;
};

}  // namespace kestrovan
