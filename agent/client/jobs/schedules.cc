// Server schedules: the schedules file, the runner generations and the scheduled runs.
//
// A runner is a timer, not a thread: the timer thread fires each run into the schedule pool (the
// hub's jobs have a pool of their own, so runs never delay them), and the next timer is set once
// that run has ended, so runs of one schedule never overlap. A generation is a group of timers: a
// sync cancels the old group at once and starts the new one.
#include <atomic>
#include <ctime>
#include <limits>

#include "agent/client/core/agent.h"
#include "common/base/log.h"
#include "common/base/text.h"
#include "common/platform/files.h"

namespace kestrovan {
namespace {

// Longest period a timer can represent: its nanoseconds must fit in a signed 64-bit integer.
constexpr int64_t kMaxIntervalSeconds = std::numeric_limits<int64_t>::max() / 1000000000;

// Most runs that wait for a worker of the schedule pool (or for a thread the system had none of
// to give it). One-off runs past it are skipped; a periodic run past it waits on its timer (each
// schedule has one run at a time, so they are as many as the schedules) and tries again a moment
// later.
constexpr size_t kMaxWaitingRuns = 1024;
constexpr auto kRetryRunAfter = std::chrono::seconds(1);

}  // namespace

// One periodic schedule of one generation.
struct Agent::ScheduleRun {
  ScheduledTask task;
  Context generation;
  uint64_t group = 0;
  Clock::duration period{};
  Clock::time_point next_tick;  // the ticker's next tick
  std::shared_ptr<void> alive;  // counts the runner in runners_ until the last copy goes
};

void Agent::loadSchedules() {
  auto contents = ReadFile(schedulesCachePath);
  if (!contents.ok()) return;
  ScheduleList list;
  if (!DecodeScheduleList(*contents, &list).ok()) return;
  size_t n = list.tasks.size();
  {
    MutexLock lock(&mu);
    serverSchedules = std::move(list);
  }
  Log("Loaded " + std::to_string(n) + " cached server schedules from disk");
}

void Agent::SyncSchedules(ScheduleList tasks) {
  MutexLock lock(&mu);
  Log("Synchronizing " + std::to_string(tasks.tasks.size()) + " server schedules from Hub...");
  // A failed write is not reported: the new list is in force in memory either way.
  (void)WriteFileAtomic(schedulesCachePath, EncodeScheduleList(tasks), 0600);
  serverSchedules = std::move(tasks);
  if (schedCancel) schedCancel();
  timers_.CancelGroup(schedGeneration);
  // The runs of the replaced schedules that have not begun go with them (one-offs included).
  schedule_jobs_.DropGroup(schedGeneration);
  std::tie(schedCtx, schedCancel) = Context::WithCancel(ctx);
  startServerScheduler();
}

void Agent::startServerScheduler() {
  const uint64_t group = ++schedGeneration;
  const Clock::time_point created = Clock::now();
  size_t skipped = 0;
  for (const ScheduledTask& task : serverSchedules.tasks) {
    if (task.IntervalSeconds <= 0) {
      Log("[Server Schedule] Running one-off task " + Quote(task.ID) + " (" + task.Method +
          ") immediately");
      if (!submitRun([this, task, alive = runners_.Hold()] { runScheduledTask(task); }, group)) {
        skipped++;
      }
      continue;
    }
    if (task.IntervalSeconds > kMaxIntervalSeconds) {
      Log("[Server Schedule] Rejecting task " + Quote(task.ID) + " (" + task.Method +
          "): interval of " + std::to_string(task.IntervalSeconds) +
          " seconds is too long (at most " + std::to_string(kMaxIntervalSeconds) + ")");
      continue;
    }
    auto r = std::make_shared<ScheduleRun>();
    r->task = task;
    r->generation = schedCtx;
    r->group = group;
    r->period = std::chrono::seconds(task.IntervalSeconds);
    r->next_tick = AddSaturating(created, r->period);
    r->alive = runners_.Hold();
    Log("[Server Schedule] Starting scheduler for task " + Quote(task.ID) + " (" + task.Method +
        ", every " + std::to_string(task.IntervalSeconds) + " seconds)");
    timers_.At(created + std::chrono::seconds(1), group, [this, r] { fireSchedule(r); });
  }
  if (skipped > 0) {
    Log("Skipped " + std::to_string(skipped) +
        " schedule runs: " + std::to_string(schedule_jobs_.Waiting()) + " are already waiting");
  }
}

bool Agent::submitRun(std::function<void()> run, uint64_t group) {
  if (schedule_jobs_.Waiting() + runs_without_thread_.load() >= kMaxWaitingRuns) return false;
  if (!schedule_jobs_.TrySubmit(run, group)) {
    // The system has no thread to give the pool just now. The run is never done here, on the
    // caller's thread (a sync holds the agent lock; the timer thread serves every schedule): it
    // waits on a timer of its generation and asks again.
    runs_without_thread_++;
    retryRunLater(std::move(run), group,
                  std::shared_ptr<void>(nullptr, [this](void*) { runs_without_thread_--; }));
  }
  return true;
}

void Agent::retryRunLater(std::function<void()> run, uint64_t group,
                          std::shared_ptr<void> counted) {
  timers_.At(Clock::now() + kRetryRunAfter, group,
             [this, group, run = std::move(run), counted = std::move(counted)]() mutable {
               if (schedule_jobs_.TrySubmit(run, group)) return;
               retryRunLater(std::move(run), group, std::move(counted));
             });
}

// On the timer thread: hands the run to the job pool.
void Agent::fireSchedule(std::shared_ptr<ScheduleRun> r) {
  if (r->generation.Done()) return;
  if (submitRun([this, r] { runSchedule(r); }, r->group)) return;
  // The pool has runs enough waiting: this one waits on its timer and tries again shortly.
  timers_.At(Clock::now() + kRetryRunAfter, r->group, [this, r] { fireSchedule(r); });
}

// In the job pool: one run, then the timer of the next.
void Agent::runSchedule(std::shared_ptr<ScheduleRun> r) {
  if (r->generation.Done()) return;
  runScheduledTask(r->task);
  // The ticker holds at most one missed tick: if ticks passed during the run, the first of
  // them fires at once and the others are dropped, keeping the ticker's phase.
  Clock::time_point now = Clock::now();
  if (r->next_tick <= now) {
    auto missed = (now - r->next_tick) / r->period + 1;
    r->next_tick = AddSaturating(r->next_tick, missed * r->period);
    fireSchedule(r);
    return;
  }
  if (r->generation.Done()) return;
  timers_.At(r->next_tick, r->group, [this, r] {
    r->next_tick = AddSaturating(r->next_tick, r->period);
    fireSchedule(r);
  });
}

void Agent::runScheduledTask(const ScheduledTask& task) {
  Log("Executing scheduled task " + Quote(task.ID) + "...");
  std::optional<CustomCommandConfig> custom;
  if (jobTable_.builtins.count(task.Method) == 0) {
    custom = findCustomCommand(task.Method);
    if (!custom || !jobTable_.custom) {
      Log("Skipping scheduled task " + Quote(task.ID) + ": unknown method " + Quote(task.Method));
      return;
    }
  }
  // A run that the agent's own stop cuts short has no outcome of its own to report: its
  // "signal: killed" or "context canceled" would reach the hub as a failure that never was.
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  CancelHook hook = ctx.OnCancel([stopped] { stopped->store(true); });
  Expected<JobResult> result = execute(ctx, task.Method, task.Params, custom);
  hook.Reset();
  if (stopped->load()) {
    Log("Scheduled task " + Quote(task.ID) +
        " was cut short by the agent's stop; its result is "
        "not queued");
    return;
  }

  MetricSubmission sub;
  sub.TaskID = task.ID;
  {
    MutexLock lock(&identity_mu);
    sub.AgentID = id;
  }
  sub.Method = task.Method;
  sub.Timestamp = static_cast<int64_t>(time(nullptr));
  if (!result.ok()) {
    sub.Error = result.error().message();
  } else if (*result) {
    auto encoded = json::EncodeToString(**result);
    if (encoded.ok()) sub.Result = std::move(encoded).value();
  } else {
    sub.Result = "null";
  }
  if (Status st = cache->Add(sub); !st.ok()) {
    Log("Failed to cache scheduled task " + Quote(task.ID) + " result: " + st.error().message());
    return;
  }
  triggerFlush.Signal();
}

}  // namespace kestrovan
