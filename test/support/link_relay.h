// A TCP relay on loopback between the satellite and a hub that plays a poor link or a hub that
// does not do its part: it reads what the satellite sends at most so many bytes a second through
// a small receive buffer (a small site's uplink), and it can drop the WebSocket pings the
// satellite sends, so that the hub behind it never answers them (a hub with its automatic pongs
// turned off). What the hub sends passes as it comes.
//
// Thread safety: Start and Stop from one thread; the relay runs on threads of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/base/error.h"

namespace kestrovan {

class LinkRelay {
 public:
  struct Options {
    size_t up_bytes_per_second = 0;  // satellite to hub; 0: as fast as it comes
    int receive_buffer = 0;          // the satellite side's receive buffer in bytes; 0: default
    bool drop_pings = false;         // drop the satellite's ping frames
  };
  LinkRelay(uint16_t hub_port, Options opts);
  ~LinkRelay();  // stops
  LinkRelay(const LinkRelay&) = delete;
  LinkRelay& operator=(const LinkRelay&) = delete;

  // Listens on 127.0.0.1 on a free port.
  Status Start();
  // Closes the listener and every relayed connection, and joins the threads.
  void Stop();
  uint16_t port() const;
  std::string URL() const;  // ws://127.0.0.1:PORT/ws
  // Ping frames dropped so far.
  size_t PingsDropped() const;
  // Bytes passed on from the satellite to the hub so far.
  uint64_t BytesUp() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrovan
