// One live connection to the hub and its write lock.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/client/link/ws_client.h"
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
  // Writes one message without waiting for it; done (which may be empty) gets the outcome, on
  // whatever thread finishes the write. By default the write is done at once.
  virtual void WriteMessageAsync(int type, std::string payload, std::function<void(Status)> done) {
    Status st = WriteMessage(type, payload);
    if (done) done(std::move(st));
  }
};

// What the delivery keeps of the results sent on one connection: it hears of the hub's answers to
// them and of the pongs that answer its pings, on the connection's thread (so it must not block).
class SubmissionReceipts {
 public:
  virtual ~SubmissionReceipts() = default;
  // An answer of the hub to one of the agent's own requests. id_is_null: its id was null;
  // otherwise id is its id (a string id as it is, any other in its text form). error is its
  // error record, if it has one.
  virtual void Answered(std::string_view id, bool id_is_null, const std::optional<RPCError>& error,
                        Clock::time_point at) = 0;
  virtual void Ponged(std::string_view payload, Clock::time_point at) = 0;
};

// A session outlives its connection: a task that holds it may still write after the connection
// has ended, and such writes fail.
//
// Writes to one connection go out one at a time (the connection queues them, which is the
// session's write lock): answers in the order they are written, each ahead of queued results
// that have not started, and results in the order they are queued.
class agentSession : public MessageSink {
 public:
  agentSession(std::unique_ptr<WsConn> conn, Clock::duration write_deadline)
      : conn_(std::move(conn)), write_deadline_(write_deadline) {}

  // One write, bounded by the write deadline; waits for it.
  Status WriteMessage(int type, std::string_view payload) override {
    return conn_->WriteMessage(type, payload, write_deadline_);
  }

  void WriteMessageAsync(int type, std::string payload, std::function<void(Status)> done) override {
    conn_->QueueMessage(type, std::move(payload), write_deadline_, std::move(done));
  }

  // Queues a result for the hub behind everything else; see WsConn::QueueBulk.
  void QueueBulk(std::string payload, std::function<void(Status)> done) {
    conn_->QueueBulk(kTextMessage, std::move(payload), write_deadline_, std::move(done));
  }
  // Queues a ping behind the results queued so far: its pong says the hub has read them.
  void QueuePing(std::string payload, std::function<void(Status)> done) {
    conn_->QueueBulk(kPingMessage, std::move(payload), write_deadline_, std::move(done));
  }

  // Who hears of the hub's answers to the results sent on this connection: set by the delivery
  // before it sends the first one (answers and pongs before that have nobody to go to).
  void SetReceipts(std::shared_ptr<SubmissionReceipts> receipts) {
    std::lock_guard<std::mutex> lock(receipts_mu_);
    receipts_ = std::move(receipts);
  }
  std::shared_ptr<SubmissionReceipts> receipts() const {
    std::lock_guard<std::mutex> lock(receipts_mu_);
    return receipts_;
  }

  // Closes the network connection.
  Status Close() { return conn_->CloseNow(); }

  // The connection itself, for its reader.
  WsConn& conn() { return *conn_; }

  // Called by the reader when its read has failed: the connection is over.
  void MarkEnded() { ended_ = true; }
  bool ended() const { return ended_; }
  // Called by the flush when it ends the connection because the hub has stopped answering.
  void MarkStalled() { stalled_ = true; }
  bool stalled() const { return stalled_; }

 private:
  std::atomic<bool> ended_{false};
  std::atomic<bool> stalled_{false};
  std::unique_ptr<WsConn> conn_;
  const Clock::duration write_deadline_;
  mutable std::mutex receipts_mu_;
  std::shared_ptr<SubmissionReceipts> receipts_;
};

}  // namespace kestrovan
