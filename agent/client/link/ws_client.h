// The WebSocket client of the hub link: ws and wss, directly or through a proxy (an HTTP CONNECT
// or SOCKS5 tunnel, with TLS end to end through it), chosen by ChooseProxy (url.h).
//
// A dial looks the name up once (an address never, "localhost" never: it is 127.0.0.1 and ::1)
// and races TCP connections to its addresses as RFC 8305 says: the families interleaved with the
// resolver's first address first, the next attempt 250 ms after the one before or as soon as one
// fails, the first to connect taking the dial. The handshake timeout bounds the whole dial, the
// lookup included. Through a proxy, the race is to the proxy's addresses.
//
// WsClient owns one I/O thread; every socket operation of its connections runs there, and the
// public calls post the work and block the calling thread until it is done. They must never be
// called from the I/O thread itself (the ping handler runs there).
//
// A WsConn allows one reader; writes may come from any number of threads and go out one at a
// time. Pings from the peer are answered with pongs automatically while a read is pending.
//
// Error texts follow what the hub's operators know from its own tooling:
//   "dial tcp 127.0.0.1:8080: connect: connection refused", "dial tcp hub.example:443: i/o
//   timeout (tried [2001:db8::1]:443: i/o timeout, 192.0.2.1:443: connect: connection
//   refused)", "websocket: bad handshake",
//   "websocket: close 1000 (normal): bye", "websocket: close 1006 (abnormal closure):
//   unexpected EOF", "websocket: read limit exceeded", "read tcp A->B: i/o timeout".
// Whatever fails on the way to the hub at a proxy reads "proxyconnect tcp: " and the cause:
//   "proxyconnect tcp: dial tcp 127.0.0.1:3128: connect: connection refused",
//   "proxyconnect tcp: proxy 127.0.0.1:3128 answered CONNECT hub.example:443 with 403 Forbidden",
//   "proxyconnect tcp: SOCKS proxy 10.0.0.1:1080 refused the connection to hub.example:443:
//   connection not allowed by ruleset".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/client/link/hub_trust.h"
#include "agent/client/link/url.h"
#include "common/base/context.h"
#include "common/base/error.h"

struct addrinfo;

namespace kestrovan {

struct WsDialOptions {
  std::vector<std::pair<std::string, std::string>> headers;  // sent exactly as given
  bool insecure_skip_verify = false;
  Clock::duration handshake_timeout = std::chrono::seconds(10);
  // Which hub a wss dial trusts; none: the system's roots and the URL's host.
  std::shared_ptr<HubTrust> trust;
  // When set, a wss dial that got as far as the TLS handshake fills it with what the hub
  // presented, whether or not the hub was trusted.
  TlsPeer* tls_peer = nullptr;
  // How the proxy is chosen (ChooseProxy): by default, by the environment's variables.
  ProxySetting proxy;
};

// The server's answer to the upgrade: its status when it refused, and the headers that say when
// to come back and what time the server has, whether it refused or not.
struct HttpRefusal {
  int code = 0;
  std::string status;       // "401 Unauthorized"
  std::string retry_after;  // the Retry-After header, as received; empty without one
  std::string date;         // the Date header, as received (also of an accepted upgrade)
};

struct WsMessage {
  int type = 1;  // 1 text, 2 binary
  std::string payload;
};

enum WsMessageType { kTextMessage = 1, kBinaryMessage = 2, kPingMessage = 9, kPongMessage = 10 };

class WsConn {
 public:
  struct Impl;
  explicit WsConn(std::shared_ptr<Impl> impl);
  ~WsConn();

  void SetReadLimit(size_t bytes);
  // The read fails with a timeout error once the deadline passes (re-arming moves it).
  void SetReadDeadline(Clock::duration from_now);
  // Every ping received moves the read deadline to now plus d (the automatic pong follows).
  void SetPingExtendsReadDeadline(Clock::duration d);
  // Every pong received goes to on_pong with its payload, on the connection's thread (so it must
  // not block). Pongs are read while a read is pending, in order with the other frames.
  void SetPongHandler(std::function<void(std::string_view)> on_pong);
  // Starts reading whole messages, one after another, until a read fails. Each message goes to
  // on_message and the failure to on_end, both called on the connection's own thread (so they
  // must not block, and must not write to this connection); nothing is called after on_end.
  // Close frames give kClosed errors carrying the close code (1005 for a close frame without a
  // code); a connection lost without one gives code 1006. Call once.
  //
  // When on_message returns false, reading holds back (TCP then slows the peer down) until
  // ResumeReading; meanwhile the read deadline does not run, and the socket is watched instead:
  // a peer that shuts the connection down or resets it ends the reading within a second (with
  // code 1006), and one that vanishes silently is found by the kernel's keep-alive and user
  // timeout. Closing the connection while reading is held back ends the reading too.
  void StartReading(std::function<bool(WsMessage)> on_message, std::function<void(Error)> on_end);
  // Goes on reading after on_message held it back; does nothing otherwise. From any thread.
  void ResumeReading();
  // Whether reading is held back right now.
  bool ReadingHeld() const;
  // Pings received from the peer so far (counted once a ping or pong handler is set).
  uint64_t PingsReceived() const;
  // Writes one message of the given type (text, binary or pong) within the deadline, and waits
  // for the write. Writes go out one at a time, in the order they were asked for, ahead of every
  // queued bulk message that has not started yet. A write that misses its deadline while the
  // peer acknowledges nothing (a stuck peer, not a slow link) closes the connection, since the
  // framing is broken; the reading then ends with "write tcp A->B: i/o timeout".
  Status WriteMessage(int type, std::string_view payload, Clock::duration deadline);
  // Queues a message like WriteMessage but returns at once; done (which may be empty) runs on
  // the connection's thread once it is written or has failed.
  void QueueMessage(int type, std::string payload, Clock::duration deadline,
                    std::function<void(Status)> done);
  // Queues a text message (or a ping) behind every other write and returns at once. done runs on
  // the connection's thread (so it must not block) once it is written or has failed. After a
  // failure every later message fails too.
  void QueueBulk(int type, std::string payload, Clock::duration deadline,
                 std::function<void(Status)> done);
  // Closes the network connection at once, without a close frame. Writes waiting in the queue
  // fail.
  Status CloseNow();
  // The same, and the reading ends with why.
  void Abort(Error why);

  std::string LocalAddress() const;
  std::string RemoteAddress() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// Test hook: the function name lookups call instead of getaddrinfo (nullptr: getaddrinfo again).
void SetNameLookupForTest(int (*lookup)(const char* host, const char* port, const ::addrinfo* hints,
                                        ::addrinfo** out));

class WsClient {
 public:
  WsClient();
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Dials url. When the server answers the upgrade with an HTTP status other than 101, fails
  // with kind kHttpRefused ("websocket: bad handshake") and fills *refusal; of an accepted
  // upgrade, *refusal gets the Date header alone. The dial ends early when ctx is cancelled.
  Expected<std::unique_ptr<WsConn>> Dial(const Context& ctx, const std::string& url,
                                         const WsDialOptions& opts, HttpRefusal* refusal);

  // A wss dial that ends with the TLS handshake: nothing is sent over TLS, no upgrade request and
  // no header. Fails when no handshake took place (the hub could not be reached, or the URL is
  // not wss); otherwise returns what the hub presented, and *verdict says whether it is trusted
  // under opts (the error a dial would fail with, or success).
  Expected<TlsPeer> InspectTls(const Context& ctx, const std::string& url,
                               const WsDialOptions& opts, Status* verdict);

  // Whether the I/O thread runs a handler handed to it within timeout (it is not wedged).
  bool Responsive(Clock::duration timeout);

  struct Impl;

 private:
  Expected<std::unique_ptr<WsConn>> Dial(const Context& ctx, const std::string& url,
                                         const WsDialOptions& opts, HttpRefusal* refusal,
                                         bool stop_after_tls);

  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrovan
