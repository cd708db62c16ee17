// A TCP relay on loopback that delays every byte by a fixed time in each direction: a slow link
// between the satellite and a hub, without touching the machine's network settings.
//
// Each accepted connection gets a connection of its own to the target port. Whatever is read
// from one side is written to the other `delay` after it was read. Each direction holds at most
// `max_in_flight` bytes on their way (it stops reading beyond that, as a TCP window would), so a
// sender is slowed down by the relay as by a real link with that much in flight. An end of
// stream is passed on after the data before it; an error on either side ends both.
//
// Thread safety: Start and Stop from one thread; the relay runs on threads of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/base/context.h"
#include "common/base/error.h"

namespace kestrovan::bench {

class DelayRelay {
 public:
  DelayRelay(uint16_t target_port, Clock::duration delay, size_t max_in_flight);
  ~DelayRelay();  // stops
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  // Listens on 127.0.0.1 on a free port.
  Status Start();
  // Closes the listener and every relayed connection, and joins the threads.
  void Stop();
  uint16_t port() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrovan::bench
