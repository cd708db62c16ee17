// The hub side of the benchmarks: a plain WebSocket server on loopback that one peer at a time
// (the satellite, or the echo client) connects to, with a request/answer helper and a load
// generator that keeps a window of requests outstanding.
//
// Unlike the bundled hub it records nothing and checks no signature: every upgrade is accepted,
// answers are matched by their numeric JSON-RPC id, and the load generator runs on the server's
// own I/O thread so that it adds as little as possible to what it measures. The current peer is
// pinged every 20 seconds, which keeps the satellite's 60-second read deadline from expiring.
//
// For the back-pressure figures it can also play a hub that floods its peer with requests as
// fast as the connection takes them (a new request whenever its write queue is empty) and one
// that reads slowly: reading is throttled to a number of bytes a second, or stopped.
//
// Thread safety: every public method may be called from any thread except the server's I/O
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/base/context.h"
#include "common/base/error.h"

namespace kestrovan::bench {

// Times of one connection, in the order they happen.
struct PeerInfo {
  uint64_t number = 0;             // 1 for the first peer since Start
  Clock::time_point accepted;      // TCP connection accepted
  Clock::time_point request_read;  // the whole HTTP upgrade request read
  Clock::time_point opened;        // the upgrade answered
};

struct LoadSpec {
  std::string method = "bench_unknown";                     // requests carry no params
  int window = 16;                                          // requests outstanding at any time
  Clock::duration warmup = std::chrono::milliseconds(500);  // answers not counted
  Clock::duration measure = std::chrono::seconds(4);
  // Every answer must contain this text; answers that do not are counted as wrong.
  std::string expect;
};

struct LoadResult {
  uint64_t sent = 0;
  uint64_t answered = 0;           // all answers, warm-up included
  uint64_t measured = 0;           // answers that arrived inside the measuring window
  uint64_t wrong = 0;              // answers without the expected text, or with an unknown id
  double seconds = 0;              // length of the measuring window
  double rate = 0;                 // measured / seconds
  std::vector<double> latency_ms;  // round trips of the measured answers, in arrival order
};

// The counts of a flood (StartFlood) so far.
struct FloodCounts {
  uint64_t sent = 0;      // requests written to the peer
  uint64_t answered = 0;  // answers with a flood request's id
  uint64_t wrong = 0;     // of those, answers without the expected text
};

class WsServer {
 public:
  WsServer();
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  // Listens on 127.0.0.1 on a free port and starts the I/O thread.
  Status Start();
  void Stop();

  uint16_t port() const;
  std::string URL() const;  // ws://127.0.0.1:PORT/ws

  // Number of peers that have completed the upgrade so far.
  uint64_t PeerCount();
  // Waits until peer number `number` has completed the upgrade.
  std::optional<PeerInfo> WaitForPeer(uint64_t number, Clock::duration timeout);
  // Waits until no peer is connected.
  bool WaitNoPeer(Clock::duration timeout);

  // Sends one text message to the current peer.
  Status Send(std::string message);
  // Sends {"jsonrpc":"2.0","method":METHOD[,"params":PARAMS],"id":N} with a fresh N and waits
  // for the message whose last "id" member is N.
  Expected<std::string> Call(const std::string& method, const std::string& params_json,
                             Clock::duration timeout);

  // Starts a request without waiting; Await collects its answer.
  struct Pending;
  Expected<std::shared_ptr<Pending>> Begin(const std::string& method,
                                           const std::string& params_json);
  // The answer and the round trip (from the hand-over to the I/O thread to the end of the read).
  struct Answer {
    std::string message;
    double round_trip_ms = 0;
    Clock::time_point received;
  };
  Expected<Answer> Await(const std::shared_ptr<Pending>& pending, Clock::duration timeout);

  // Runs the load generator against the current peer and returns when the measuring window has
  // ended and every outstanding request has been answered (or the drain timed out).
  Expected<LoadResult> RunLoad(const LoadSpec& settings);

  // From now on, reads at most bytes_per_second of messages from the peer; 0 stops reading and a
  // negative value reads as fast as messages come (the default). Applies to every peer.
  void SetReadRate(int64_t bytes_per_second);
  // Bytes of messages read from peers since Start.
  uint64_t BytesRead();

  // Starts sending {"jsonrpc":"2.0","method":METHOD,"id":N} to the current peer, a new request
  // whenever the server's write queue for it is empty, until StopFlood. Requests begun meanwhile
  // (Begin) go out in order between them. Every answer to a flood request must contain `expect`.
  Status StartFlood(const std::string& method, const std::string& expect);
  // Stops sending; answers to requests already sent go on being counted.
  void StopFlood();
  FloodCounts Flood();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The numeric value of the last "id" member of a JSON-RPC message; nullopt when there is none.
std::optional<uint64_t> LastNumericId(std::string_view message);

}  // namespace kestrovan::bench
