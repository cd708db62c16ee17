// One live connection to the hub and its write lock.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "agent/client/ws_client.h"
#include "common/base/error.h"
#include "common/base/sync.h"
#include "common/rpc/rpc.h"

namespace kestrovan {

// Where answers and submissions are written: the session of a connection, or a recorder in
// tests.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  // Writes one message (kTextMessage, kPongMessage, ...). Safe from any thread.
  virtual Status WriteMessage(int type, std::string_view payload) = 0;
};

// A session outlives its connection: a task that holds it may still write after the connection
// has ended, and such writes fail.
class agentSession : public MessageSink {
 public:
  agentSession(std::unique_ptr<WsConn> conn, Clock::duration write_deadline)
      : conn_(std::move(conn)), write_deadline_(write_deadline) {}

  // One write at a time, each bounded by the write deadline.
  Status WriteMessage(int type, std::string_view payload) override EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return conn_->WriteMessage(type, payload, write_deadline_);
  }

  // Several text messages in a row, holding the write lock for all of them.
  Status WriteTextMessages(std::vector<std::string> payloads, size_t* written) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return conn_->WriteTextMessages(std::move(payloads), write_deadline_, written);
  }

  // Closes the network connection, waiting for a write in progress.
  Status Close() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return conn_->CloseNow();
  }

  // The connection itself, for its reader (which takes no lock).
  WsConn& conn() { return *conn_; }

  // Called by the reader when its read has failed: the connection is over.
  void MarkEnded() {
    std::lock_guard<std::mutex> lock(ended_mu_);
    ended_ = true;
    ended_cv_.notify_all();
  }

  // A successful write has only handed the bytes to the kernel; they are lost when the
  // connection fails before the hub has read them. Waits until the hub's TCP stack holds every
  // byte written so far and the connection has then stayed up for `hold` more (a hub that reads
  // a little and drops the connection does so within it). Returns false when the connection
  // ends first, ctx is done, or `limit` passes.
  bool WaitDelivered(const Context& ctx, Clock::duration hold, Clock::duration limit) {
    const auto give_up = Clock::now() + limit;
    std::optional<Clock::time_point> held_until;
    std::unique_lock<std::mutex> lock(ended_mu_);
    for (;;) {
      if (ended_ || ctx.Done()) return false;
      auto now = Clock::now();
      if (!held_until) {
        lock.unlock();
        auto pending = conn_->UnacknowledgedBytes();
        lock.lock();
        if (!pending.ok()) return false;
        if (*pending == 0) held_until = now + hold;
      }
      if (held_until && now >= *held_until) return true;
      if (now >= give_up) return false;
      auto wake = std::min(give_up, now + std::chrono::milliseconds(50));
      if (held_until) wake = std::min(wake, *held_until);
      ended_cv_.wait_until(lock, wake, [&] { return ended_; });
    }
  }

 private:
  Mutex mu_;
  std::mutex ended_mu_;
  std::condition_variable ended_cv_;
  bool ended_ = false;
  std::unique_ptr<WsConn> conn_;
  const Clock::duration write_deadline_;
};

}  // namespace kestrovan
