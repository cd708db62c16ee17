// How far the peer has taken what was written to a TCP connection.
#pragma once

#include <cstdint>

#include "common/base/error.h"

namespace kestrovan {

struct TcpProgress {
  uint64_t acked = 0;    // bytes the peer's TCP stack has acknowledged since the connection began
  uint64_t written = 0;  // bytes handed to the kernel so far (acknowledged or not)
};

// Reads the counters of the connected TCP socket fd. Both count from the same origin, so a
// position taken from `written` is held by the peer once a later `acked` reaches it.
Expected<TcpProgress> ReadTcpProgress(int fd);
// Only the count of acknowledged bytes.
Expected<uint64_t> BytesAcked(int fd);

}  // namespace kestrovan
