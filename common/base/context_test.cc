/*
 * Tests the scopes through their public interface: cancels passing down but not up, inherited
 * deadlines, waits woken from another thread, and the hook guarantees. The timed cases use limits
 * far above the expected delay, so a slow machine does not fail them.
 */
#include "common/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kestrovan {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndIsIdempotent) {
  auto [root, cancel] = Context::WithCancel(Context::Background());
  auto [child, child_cancel] = Context::WithCancel(root);
  auto [grandchild, gc_cancel] = Context::WithTimeout(child, 1h);
  // The hook sits two levels below the cancelled root, so the count shows both that the cancel got
  // there and that the second call did not run it again.
  int hooks = 0;
  CancelHook h = grandchild.OnCancel([&] { hooks++; });
  EXPECT_FALSE(grandchild.Done());
  cancel();
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(grandchild.Err().message(), "context canceled");
  EXPECT_EQ(grandchild.Err().kind(), ErrorKind::kCanceled);
}

TEST(Context, ChildCancelLeavesParentAlone) {
  auto [root, cancel] = Context::WithCancel(Context::Background());
  auto [child, child_cancel] = Context::WithCancel(root);
  child_cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(root.Done());
}

TEST(Context, DeadlineEndsWaitsAndTakesTheEarlierOne) {
  auto [outer, c1] = Context::WithTimeout(Context::Background(), 50ms);
  auto [inner, c2] = Context::WithTimeout(outer, 1h);
  ASSERT_TRUE(inner.Deadline().has_value());
  // Exact equality holds because the inner scope copies the outer deadline instead of computing
  // its own.
  EXPECT_EQ(*inner.Deadline(), *outer.Deadline());
  auto start = Clock::now();
  EXPECT_TRUE(inner.WaitFor(10s));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(inner.Err().message(), "context deadline exceeded");
  EXPECT_EQ(inner.Err().kind(), ErrorKind::kTimeout);
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_TRUE(ctx.WaitFor(30s));
  t.join();
  // Returns at once, since a cancelled scope stays cancelled.
  ctx.WaitDone();
}

TEST(Context, HookOnCancelledScopeRunsAtOnceAndResetWaitsForRunningHook) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  bool ran = false;
  CancelHook h = ctx.OnCancel([&] { ran = true; });
  EXPECT_TRUE(ran);

  auto [ctx2, cancel2] = Context::WithCancel(Context::Background());
  std::atomic<bool> in_hook{false}, finished{false};
  CancelHook slow = ctx2.OnCancel([&] {
    in_hook = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread t([c = cancel2] { c(); });
  while (!in_hook) std::this_thread::yield();
  // The loop above makes sure the cancel has already taken the hook. An earlier Reset would just
  // unregister it, and finished would stay false.
  slow.Reset();
  EXPECT_TRUE(finished);
  t.join();
}

TEST(Context, DerivingFromCancelledParentIsCancelled) {
  auto [root, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // The parent's cancel is already over and will not visit new children, so the derivation itself
  // has to cancel this one.
  auto [child, c] = Context::WithCancel(root);
  EXPECT_TRUE(child.Done());
}

}  // namespace
}  // namespace kestrovan
