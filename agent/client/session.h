// One live connection to the hub and its write lock.
#pragma once

#include <memory>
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

  // Closes the network connection, waiting for a write in progress.
  Status Close() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return conn_->CloseNow();
  }

  // The connection itself, for its reader (which takes no lock).
  WsConn& conn() { return *conn_; }

 private:
  Mutex mu_;
  std::unique_ptr<WsConn> conn_;
  const Clock::duration write_deadline_;
};

}  // namespace kestrovan
