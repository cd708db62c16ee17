/*
 * Keeps the counts that decide when a connection's reading pauses and resumes, all under one
 * mutex. Task creation and answer writes raise them; Begin, Task's destructor and finished writes
 * lower them and then call Eased. MayRead sets the held flag, and Eased clears it and resumes the
 * reading.
 */
#include "agent/client/core/connection.h"

namespace kestrovan {

HubConnection::HubConnection(std::shared_ptr<agentSession> session, const Context& parent,
                             uint64_t id, std::string url)
    : session_(std::move(session)), id_(id), url_(std::move(url)) {
  std::tie(scope_, cancel_) = Context::WithCancel(parent);
}

HubConnection::~HubConnection() { cancel_(); }

Status HubConnection::WriteMessage(int type, std::string_view payload) {
  Unwritten(payload.size());
  Status st = session_->WriteMessage(type, payload);
  std::unique_lock<std::mutex> lock(mu_);
  unwritten_ -= payload.size();
  Eased(lock);
  return st;
}

void HubConnection::WriteMessageAsync(int type, std::string payload,
                                      std::function<void(Status)> done) {
  const size_t n = payload.size();
  // Counted before the write is queued: a write that finished first would take the unsigned count
  // below zero and wrap it.
  Unwritten(n);
  session_->WriteMessageAsync(type, std::move(payload),
                              [self = shared_from_this(), n, done = std::move(done)](Status st) {
                                {
                                  std::unique_lock<std::mutex> lock(self->mu_);
                                  self->unwritten_ -= n;
                                  self->Eased(lock);
                                }
                                // Runs after the lock's block has closed, so done may write on
                                // this connection again without deadlocking on mu_.
                                if (done) done(std::move(st));
                              });
}

void HubConnection::Unwritten(size_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  unwritten_ += bytes;
}

HubConnection::Task::Task(std::shared_ptr<HubConnection> c, size_t request_bytes)
    : c_(std::move(c)), bytes_(request_bytes) {
  std::lock_guard<std::mutex> lock(c_->mu_);
  c_->waiting_++;
  c_->waiting_bytes_ += bytes_;
}

HubConnection::Task::~Task() {
  std::unique_lock<std::mutex> lock(c_->mu_);
  if (begun_) {
    c_->running_--;
    c_->cv_.notify_all();
  } else {
    c_->waiting_--;
    c_->waiting_bytes_ -= bytes_;
  }
  c_->Eased(lock);
}

bool HubConnection::Task::Begin() {
  std::unique_lock<std::mutex> lock(c_->mu_);
  // A refused task stays counted as waiting until its destructor takes it off.
  if (begun_ || c_->scope_.Done()) return false;
  begun_ = true;
  c_->waiting_--;
  c_->waiting_bytes_ -= bytes_;
  c_->running_++;
  c_->Eased(lock);
  return true;
}

std::shared_ptr<HubConnection::Task> HubConnection::NewTask(size_t request_bytes) {
  return std::make_shared<Task>(shared_from_this(), request_bytes);
}

bool HubConnection::OverLimits() const {
  return waiting_ > kMaxWaitingTasks || waiting_bytes_ > kMaxWaitingBytes ||
         unwritten_ > kMaxUnwrittenBytes;
}

bool HubConnection::BelowHalf() const {
  return waiting_ < kMaxWaitingTasks / 2 && waiting_bytes_ < kMaxWaitingBytes / 2 &&
         unwritten_ < kMaxUnwrittenBytes / 2;
}

bool HubConnection::MayRead() {
  std::lock_guard<std::mutex> lock(mu_);
  // With 1024 waiting tasks reading goes on; the 1025th holds it, and it resumes at 511 if both
  // byte counts are also below half.
  if (!OverLimits()) return true;
  held_ = true;
  return false;
}

void HubConnection::Eased(std::unique_lock<std::mutex>& lock) {
  if (!held_ || !BelowHalf()) return;
  // Cleared before the lock is released, so that of several threads lowering counts just one
  // resumes the reading.
  held_ = false;
  lock.unlock();
  // Runs on the connection's thread after the handler that held the reading back.
  session_->conn().ResumeReading();
  lock.lock();
}

size_t HubConnection::Cancel() {
  size_t n;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Counted before the scope is cancelled, since tasks start to end once it is.
    n = waiting_ + running_;
  }
  cancel_();
  return n;
}

size_t HubConnection::WaitTasksUntil(Clock::time_point t) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_until(lock, t, [&] { return running_ == 0; });
  return running_;
}

}  // namespace kestrovan
