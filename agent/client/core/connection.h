// One connection to the hub, from the end of its dial to the end of its reading.
//
// It owns what belongs to that connection alone: its session (the write side), its cancellation
// scope (a child of the agent's), the tasks that came on it (waiting for a worker or running),
// the answers it has queued and not yet written, and whether its reading is held back.
//
// Back-pressure: while more than kMaxWaitingTasks tasks (or kMaxWaitingBytes of their request
// text) wait for a worker, or more than kMaxUnwrittenBytes of answers wait to be written, reading
// holds back; it goes on once each is below half its bound. TCP then slows the hub down, and the
// agent's memory stays bounded whatever the hub sends.
//
// When the reading ends, Cancel ends the scope: tasks that have not begun are dropped (Begin
// refuses them), running jobs see their scope cancelled (their processes are killed), and their
// answers are not attempted.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "agent/client/core/session.h"
#include "common/base/context.h"

namespace kestrovan {

class HubConnection : public MessageSink, public std::enable_shared_from_this<HubConnection> {
 public:
  static constexpr size_t kMaxWaitingTasks = 1024;
  static constexpr size_t kMaxWaitingBytes = size_t{16} << 20;
  static constexpr size_t kMaxUnwrittenBytes = size_t{8} << 20;

  // id names the connection's tasks in the pools (a group); url is the hub's, for the log.
  HubConnection(std::shared_ptr<agentSession> session, const Context& parent, uint64_t id,
                std::string url);
  ~HubConnection() override;
  HubConnection(const HubConnection&) = delete;
  HubConnection& operator=(const HubConnection&) = delete;

  const std::shared_ptr<agentSession>& session() const { return session_; }
  const Context& scope() const { return scope_; }
  uint64_t id() const { return id_; }
  const std::string& url() const { return url_; }

  // Answers to the hub: counted as unwritten until their write has ended.
  Status WriteMessage(int type, std::string_view payload) override;
  void WriteMessageAsync(int type, std::string payload, std::function<void(Status)> done) override;

  // A task of this connection (a job or an administrative request), counted as waiting from its
  // creation until it begins or is dropped, then as running until it is destroyed.
  class Task {
   public:
    Task(std::shared_ptr<HubConnection> c, size_t request_bytes);
    ~Task();
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    // Called by the worker before the work: false when the connection is over, and the task is
    // then dropped.
    bool Begin();

   private:
    std::shared_ptr<HubConnection> c_;
    const size_t bytes_;
    bool begun_ = false;
  };
  std::shared_ptr<Task> NewTask(size_t request_bytes);

  // Called after each message has been handed on: whether reading may go on. When it returns
  // false, reading is held back until the connection resumes it.
  bool MayRead();

  // The reading has ended: cancels the scope. Returns how many tasks it cancelled (waiting or
  // running).
  size_t Cancel();
  // Waits until no task of the connection runs, or until t. Returns how many still run.
  size_t WaitTasksUntil(Clock::time_point t);

 private:
  bool OverLimits() const;
  bool BelowHalf() const;
  // After a count went down: resumes a held reading once everything is below half.
  void Eased(std::unique_lock<std::mutex>& lock);
  void Unwritten(size_t bytes);

  const std::shared_ptr<agentSession> session_;
  Context scope_;
  Context::CancelFunc cancel_;
  const uint64_t id_;
  const std::string url_;

  std::mutex mu_;
  std::condition_variable cv_;
  size_t waiting_ = 0;        // tasks waiting for a worker
  size_t waiting_bytes_ = 0;  // their request text
  size_t running_ = 0;
  size_t unwritten_ = 0;  // bytes of answers queued and not yet written
  bool held_ = false;     // reading is held back
};

}  // namespace kestrovan
