// The flush loop: delivers the queued results of scheduled jobs to the hub.
#include "agent/client/agent.h"
#include "common/base/log.h"

namespace kestrovan {

void Agent::startFlushLoop() {
  Clock::time_point next_tick = Clock::now() + opts_.flush_period;
  for (;;) {
    if (!triggerFlush.WaitUntil(ctx, next_tick)) return;
    Clock::time_point now = Clock::now();
    if (now >= next_tick) {
      next_tick += opts_.flush_period;
      if (next_tick <= now) next_tick = now + opts_.flush_period;
    }
    flushCache();
  }
}

void Agent::flushCache() {
  std::shared_ptr<agentSession> s;
  {
    MutexLock lock(&mu);
    s = session;
  }
  if (!s) return;
  auto queued = cache->PopAll();
  if (!queued.ok() || queued->empty()) return;
  Log("Flushing " + std::to_string(queued->size()) + " cached job results to Hub...");
  // Written in runs of a few dozen, each handed to the connection at once; the first failure
  // ends the pass, and what was written before it counts as sent.
  constexpr size_t kRun = 64;
  int64_t sent = 0;
  bool failed = false;
  std::vector<std::string> run;
  for (size_t i = 0; i < queued->size() && !failed;) {
    run.clear();
    for (; i < queued->size() && run.size() < kRun; i++) {
      const MetricSubmission& m = (*queued)[i];
      json::Writer params;
      WriteSubmission(params, m);
      RPCRequest req;
      req.JSONRPC = "2.0";
      req.Method = "submit_metric";
      req.Params = params.Take();
      req.ID = json::Value::String("metric-" + std::to_string(m.Timestamp) + "-" + m.TaskID);
      auto encoded = EncodeRequest(req);
      if (!encoded.ok()) {
        // Entries read back from the cache always encode; stop here rather than drop one.
        Log("Failed to marshal metric submission: " + encoded.error().message());
        failed = true;
        break;
      }
      run.push_back(std::move(*encoded));
    }
    size_t written = 0;
    if (Status st = s->WriteTextMessages(std::move(run), &written); !st.ok()) {
      Log("Failed to send metric submission to Hub: " + st.error().message());
      failed = true;
    }
    sent += static_cast<int64_t>(written);
  }
  // The popped list is released before the cache reads its file again, so that only one copy of
  // a long queue is held at a time.
  std::vector<MetricSubmission>().swap(*queued);
  // Sent entries stay queued, to be sent again, unless the connection is seen to carry them to
  // the hub: delivery is at least once.
  if (sent > 0 && !s->WaitDelivered(ctx, opts_.delivery_hold, opts_.read_deadline)) sent = 0;
  if (sent > 0) {
    if (Status st = cache->RemoveOldest(sent); !st.ok()) {
      Log("Failed to update disk cache: " + st.error().message());
    }
  }
}

}  // namespace kestrovan
