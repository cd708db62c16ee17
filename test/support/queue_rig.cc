/*
 * Writes and reads queue files through the schedule code's own encoding, and tallies deliveries by
 * picking the submission id and connection number out of the hub's event lines.
 */
#include "test/support/queue_rig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#include "common/platform/files.h"

namespace kestrovan {

void WriteResultQueue(const std::string& path, int n, const std::string& agent, int64_t first_ts,
                      size_t pad) {
  std::vector<MetricSubmission> queue;
  for (int i = 0; i < n; i++) {
    // With the default first_ts, i = 7 gives task t2 and timestamp 1007.
    queue.push_back(MetricSubmission{"t" + std::to_string(i % 5), agent, "ping", first_ts + i,
                                     R"({"raw_output":")" + std::string(pad, 'o') + R"("})", ""});
  }
  ASSERT_TRUE(WriteFileTruncate(path, EncodeSubmissions(queue), 0600).ok());
}

std::vector<MetricSubmission> QueuedResults(const std::string& path) {
  std::vector<MetricSubmission> out;
  auto text = ReadFile(path);
  if (text.ok()) {
    EXPECT_TRUE(DecodeSubmissions(*text, &out).ok());
  }
  return out;
}

void ReceivedSubmissions::Note(const std::string& line) {
  // Lines that do not start with kFrom or hold no metric id are left uncounted.
  static constexpr std::string_view kFrom = "received from #", kId = "\"id\":\"metric-";
  if (line.rfind(kFrom, 0) != 0) return;
  size_t at = line.rfind(kId);
  if (at == std::string::npos) return;
  size_t end = line.find('"', at + kId.size());
  std::lock_guard<std::mutex> lock(mu_);
  // The 6 skips "id":" with its quotes, so the key is the id including its metric- prefix. The
  // connection number is read from right after the #, up to the first character that is no digit.
  by_id_[line.substr(at + 6, end - at - 6)]++;
  by_conn_[strtoull(line.c_str() + kFrom.size(), nullptr, 10)]++;
  total_++;
}

int ReceivedSubmissions::Total() {
  std::lock_guard<std::mutex> lock(mu_);
  return total_;
}

int ReceivedSubmissions::OnConn(uint64_t conn) {
  std::lock_guard<std::mutex> lock(mu_);
  return by_conn_[conn];
}

int ReceivedSubmissions::Times(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  return by_id_[id];
}

std::map<std::string, int> ReceivedSubmissions::ById() {
  std::lock_guard<std::mutex> lock(mu_);
  return by_id_;
}

}  // namespace kestrovan
