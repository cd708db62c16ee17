// Server schedules: the schedules file, the runner generations and the scheduled runs.
#include <ctime>
#include <limits>

#include "agent/client/agent.h"
#include "common/base/log.h"
#include "common/base/text.h"
#include "common/platform/files.h"

namespace kestrovan {
namespace {

// Longest period a timer can represent: its nanoseconds must fit in a signed 64-bit integer.
constexpr int64_t kMaxIntervalSeconds = std::numeric_limits<int64_t>::max() / 1000000000;

}  // namespace

// Restores the list saved by an earlier sync. A file that can't be read or decoded leaves
// serverSchedules as it was, without a log line. No runner is started here; only SyncSchedules
// does that.
void Agent::loadSchedules() {
  auto contents = ReadFile(schedulesCachePath);
  if (!contents.ok()) return;
  ScheduleList list;
  if (!DecodeScheduleList(*contents, &list).ok()) return;
  // Counted before the move below empties the list.
  size_t n = list.tasks.size();
  {
    MutexLock lock(&mu);
    serverSchedules = std::move(list);
  }
  Log("Loaded " + std::to_string(n) + " cached server schedules from disk");
}

// Holds mu from start to end, so two syncs can't mix one's file with the other's list or runners.
void Agent::SyncSchedules(ScheduleList tasks) {
  MutexLock lock(&mu);
  Log("Synchronizing " + std::to_string(tasks.tasks.size()) + " server schedules from Hub...");
  // A failed write is not reported: the new list is in force in memory either way.
  (void)WriteFileAtomic(schedulesCachePath, EncodeScheduleList(tasks), 0600);
  serverSchedules = std::move(tasks);
  // Ends the old generation before the new one starts. Its runners stop at their next check; a run
  // already going finishes, since it uses ctx, not schedCtx.
  if (schedCancel) schedCancel();
  std::tie(schedCtx, schedCancel) = Context::WithCancel(ctx);
  startServerScheduler();
}

// Expects mu to be held, as it reads serverSchedules and schedCtx.
void Agent::startServerScheduler() {
  for (const ScheduledTask& task : serverSchedules.tasks) {
    // Counted before the thread exists, so the runner's Done can't come ahead of its Add; a failed
    // start takes the count back below.
    runners_.Add();
    // The runner keeps its own copy, because the next sync replaces schedCtx.
    Context generation = schedCtx;
    Status st = StartDetachedThread([this, task, generation] {
      runSchedule(task, generation);
      runners_.Done();
    });
    if (!st.ok()) {
      runners_.Done();
      Log("[Server Schedule] Failed to start scheduler for task " + Quote(task.ID) + ": " +
          st.error().message());
    }
  }
}

void Agent::runSchedule(ScheduledTask task, Context generation) {
  // Zero or negative means run once per sync that lists the task.
  if (task.IntervalSeconds <= 0) {
    Log("[Server Schedule] Running one-off task " + Quote(task.ID) + " (" + task.Method +
        ") immediately");
    runScheduledTask(task);
    return;
  }
  if (task.IntervalSeconds > kMaxIntervalSeconds) {
    Log("[Server Schedule] Rejecting task " + Quote(task.ID) + " (" + task.Method +
        "): interval of " + std::to_string(task.IntervalSeconds) +
        " seconds is too long (at most " + std::to_string(kMaxIntervalSeconds) + ")");
    return;
  }
  const Clock::duration period = std::chrono::seconds(task.IntervalSeconds);
  const Clock::time_point created = Clock::now();
  // Ticks count from creation, not from the first run: with a period of 60, runs fall at about 1,
  // 60 and 120 seconds.
  Clock::time_point next_tick = created + period;
  Log("[Server Schedule] Starting scheduler for task " + Quote(task.ID) + " (" + task.Method +
      ", every " + std::to_string(task.IntervalSeconds) + " seconds)");
  if (generation.WaitUntil(created + std::chrono::seconds(1))) return;
  for (;;) {
    runScheduledTask(task);
    // The ticker holds at most one missed tick: if ticks passed during the run, the first of
    // them fires at once and the others are dropped, keeping the ticker's phase.
    Clock::time_point now = Clock::now();
    if (next_tick <= now) {
      // With a period of 10, a tick due at 20 and now at 47, missed is 27 / 10 + 1 = 3, so
      // next_tick becomes 50 and one run follows at once.
      auto missed = (now - next_tick) / period + 1;
      next_tick += missed * period;
      // This path skips WaitUntil, so without this check a task that always overruns its period
      // would never notice cancellation.
      if (generation.Done()) return;
      continue;
    }
    if (generation.WaitUntil(next_tick)) return;
    next_tick += period;
  }
}

void Agent::runScheduledTask(const ScheduledTask& task) {
  Log("Executing scheduled task " + Quote(task.ID) + "...");
  Expected<JobResult> result = Error::New("");
  auto builtin = jobs_.builtins.find(task.Method);
  // A builtin wins over a custom command of the same name.
  if (builtin != jobs_.builtins.end()) {
    result = builtin->second(ctx, task.Params);
  } else if (auto def = findCustomCommand(task.Method); def && jobs_.custom) {
    result = jobs_.custom(ctx, task.Method, task.Params, *def);
  } else {
    Log("Skipping scheduled task " + Quote(task.ID) + ": unknown method " + Quote(task.Method));
    return;
  }

  MetricSubmission sub;
  sub.TaskID = task.ID;
  sub.AgentID = id;
  sub.Method = task.Method;
  sub.Timestamp = static_cast<int64_t>(time(nullptr));
  if (!result.ok()) {
    sub.Error = result.error().message();
  } else if (*result) {
    auto encoded = json::EncodeToString(**result);
    if (encoded.ok()) sub.Result = std::move(encoded).value();
  } else {
    // A job that succeeded without a value is recorded as JSON null.
    sub.Result = "null";
  }
  if (Status st = cache->Add(sub); !st.ok()) {
    Log("Failed to cache scheduled task " + Quote(task.ID) + " result: " + st.error().message());
    return;
  }
  // Signalled only once the result is in the cache.
  triggerFlush.Signal();
}

}  // namespace kestrovan
