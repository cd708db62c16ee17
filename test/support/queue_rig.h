// Helpers for tests of the result queue and its delivery: queue files written before the
// satellite starts, and the submissions a hub receives, counted from its event lines.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/metrics/schedule.h"

namespace kestrovan {

// Writes a queue file at path: n results of agent, timestamps first_ts on, task ids t0..t4 in
// turn, each with pad bytes of output. Fails the current test when it cannot.
void WriteResultQueue(const std::string& path, int n, const std::string& agent,
                      int64_t first_ts = 1000, size_t pad = 100);

// The results queued at path, oldest first; empty when there is no file.
std::vector<MetricSubmission> QueuedResults(const std::string& path);

// Counts the submissions a hub receives, by id and by connection: Note every event line of the
// hub (HubOptions::on_event). Thread safe.
class ReceivedSubmissions {
 public:
  void Note(const std::string& line);
  int Total();
  int OnConn(uint64_t conn);
  int Times(const std::string& id);
  // Every id received so far with how often.
  std::map<std::string, int> ById();

 private:
  std::mutex mu_;
  std::map<std::string, int> by_id_;
  std::map<uint64_t, int> by_conn_;
  int total_ = 0;
};

}  // namespace kestrovan
