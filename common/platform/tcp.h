// What the hub link asks of its TCP socket beyond reads and writes: a dead peer found by the
// kernel, a small queue of unsent bytes, and signs of the peer's progress or departure.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "common/base/error.h"

namespace kestrovan {

struct TcpTuning {
  // Keep-alive probes after this long without traffic, one every probe_every: a peer that has
  // vanished (no FIN, no reset) while the link is idle is found.
  std::chrono::seconds keepalive_idle{15};
  std::chrono::seconds probe_every{5};
  // Data (or probes) left unacknowledged this long ends the connection, whether or not the agent
  // is writing.
  std::chrono::milliseconds user_timeout{45000};
  // Most bytes written and not yet sent that the kernel queues: a write then waits behind little,
  // and its deadline measures the peer, not the length of a queue in the kernel.
  int unsent_low_water = 32 * 1024;
};

// Applies the tuning to a connected TCP socket. Each option that the kernel refuses is skipped
// (the link works without it); the first refusal is returned for the log.
Status TuneTcpSocket(int fd, const TcpTuning& t = {});

// What the socket tells of its peer without reading: whether the peer has shut its side down or
// the connection has failed (a reset, a timeout of the kernel's own), even with unread data ahead.
enum class PeerState { kUp, kShutDown, kFailed };
struct PeerCheck {
  PeerState state = PeerState::kUp;
  int error = 0;  // kFailed: the socket's pending error (ECONNRESET, ETIMEDOUT, ...)
};
PeerCheck CheckPeer(int fd);

// Bytes of this connection that the peer has acknowledged so far; nothing when the kernel does
// not say.
std::optional<uint64_t> BytesAcked(int fd);

}  // namespace kestrovan
