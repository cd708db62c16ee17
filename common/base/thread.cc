/*
 * Runs a function on a new pthread with a chosen stack size. The function travels to the thread as
 * a heap copy, which Trampoline takes over and frees.
 */
#include "common/base/thread.h"

#include <pthread.h>

#include <memory>

#include "common/base/log.h"

namespace kestrovan {
namespace {

void* Trampoline(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  RunLoggingFailures("in a thread", *fn);
  return nullptr;
}

Status Create(pthread_t* t, std::function<void()> fn, bool detached, size_t stack_bytes) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* heap_fn = new std::function<void()>(std::move(fn));
  int rc = pthread_create(t, &attr, Trampoline, heap_fn);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // Trampoline never ran, so the copy still belongs to this function.
    delete heap_fn;
    return Error::Sys("pthread_create", "", rc);
  }
  return Status::Ok();
}

}  // namespace

Status StartDetachedThread(std::function<void()> fn, size_t stack_bytes) {
  pthread_t t;
  return Create(&t, std::move(fn), true, stack_bytes);
}

Status Thread::Start(std::function<void()> fn, size_t stack_bytes) {
  pthread_t t;
  Status st = Create(&t, std::move(fn), false, stack_bytes);
  // The handle is kept only on success, so Join after a failed Start returns at once. A running
  // thread must be joined before Start is called again, or its handle is overwritten.
  if (st.ok()) {
    handle_ = t;
    started_ = true;
  }
  return st;
}

void Thread::Join() {
  if (!started_) return;
  pthread_join(static_cast<pthread_t>(handle_), nullptr);
  started_ = false;
}

}  // namespace kestrovan
