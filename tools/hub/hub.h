// A small real hub: a WebSocket server (ws or wss) for trying the satellite out and for the
// end-to-end tests.
//
// It accepts satellites on any path, checks the token and the Ed25519 signature of each upgrade
// request (optionally against a list of registered public keys), pings each connection on an
// interval, records every upgrade attempt and every message received, and can send messages,
// close with a chosen code or drop a connection without a close frame. It can limit how many
// upgrades it lets through each second, and tell the others when to come back.
//
// Thread safety: every public method may be called from any thread except the hub's own I/O
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/base/context.h"
#include "common/base/error.h"

namespace kestrovan {

// How the hub answers the satellite's "submit_metric" requests.
enum class SubmissionAnswers {
  kResult,  // with a result, as a hub does
  kError,   // with an error record
  kNone,    // not at all
};

// How the hub answers one submission, as a script decides it.
struct SubmissionReply {
  SubmissionAnswers how = SubmissionAnswers::kResult;
  int64_t code = -32000;  // of a kError answer's record
  std::string message = "metric rejected";
  bool null_id = false;  // the answer's id is null instead of the request's
};
// Decides the answer to each submission from its request id (as text) and how many submissions
// the hub had received before it (0 for the first). Called on the hub's thread: it must not call
// the hub or block.
using SubmissionScript = std::function<SubmissionReply(const std::string& id, uint64_t before)>;

struct HubOptions {
  std::string listen_host = "127.0.0.1";
  uint16_t port = 0;  // 0: any free port
  std::string token;  // when not empty, X-Agent-Token must equal it
  bool require_signature = false;
  std::vector<std::string> registered_keys;                  // Base64 public keys; empty: any key
  Clock::duration ping_interval = std::chrono::seconds(30);  // zero: never ping
  int refuse_status = 0;      // when not zero, every upgrade is answered with this HTTP status
  std::string refuse_reason;  // when not empty, the reason phrase of such a refusal, as it is
  // Extra headers of every refusal (a Retry-After, say), sent as given.
  std::vector<std::pair<std::string, std::string>> refusal_headers;
  // When not zero, at most this many upgrade requests are let through in any second; the others
  // are refused with 503 and a Retry-After that spreads them over the following seconds, as
  // many to a second as are let through.
  uint32_t max_upgrades_per_second = 0;
  // The Date header of every answer to an upgrade is this far from the host's clock (a hub whose
  // clock is off).
  std::chrono::seconds clock_offset{0};
  std::string tls_cert_file;  // wss when both are set
  std::string tls_key_file;
  // When false, messages are not kept for Messages() (only reported through on_event).
  bool record_messages = true;
  SubmissionAnswers submission_answers = SubmissionAnswers::kResult;
  // When true, every upgrade is accepted and the connection dropped at once, without a close
  // frame (a hub that is overloaded, or crashes right after the handshake).
  bool drop_accepted = false;
  // When not zero, every upgrade is accepted and the connection closed at once with this close
  // code (a hub that ends each session as soon as it begins).
  uint16_t close_accepted = 0;
  // Called (on the hub's thread) for every event, as one line of text; may be empty.
  std::function<void(const std::string&)> on_event;
};

struct HubAttempt {
  Clock::time_point when;
  std::string target;
  std::map<std::string, std::string> headers;  // names as received
  bool accepted = false;
  bool signature_present = false;
  bool signature_ok = false;
  std::string refusal;      // why it was refused, if it was
  int status = 0;           // the HTTP status of a refusal
  std::string retry_after;  // the Retry-After header of a refusal, if it had one
};

struct HubMessage {
  uint64_t conn = 0;
  bool binary = false;
  std::string payload;
  Clock::time_point when;
};

struct HubConnEvent {
  uint64_t conn = 0;
  Clock::time_point opened, closed;
  bool is_open = true;
  int close_code_from_peer = 0;  // close code the satellite sent, 0 when none
};

class Hub {
 public:
  explicit Hub(HubOptions opts);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Binds and starts serving.
  Status Start();
  // Closes every connection (without a close frame) and stops listening.
  void Stop();

  uint16_t port() const;
  std::string URL() const;  // ws://127.0.0.1:PORT/ws (wss with TLS)

  std::vector<HubAttempt> Attempts();
  std::vector<HubMessage> Messages();
  std::vector<HubConnEvent> Connections();
  size_t OpenConnections();

  // Waits until pred holds over the recorded state, or the timeout passes.
  bool WaitFor(const std::function<bool()>& pred, Clock::duration timeout);
  // Waits for the first message (from the start of the record) that satisfies pred.
  std::optional<HubMessage> WaitForMessage(const std::function<bool(const HubMessage&)>& pred,
                                           Clock::duration timeout);

  // Actions on the latest open connection. They fail when no connection is open.
  Status Send(const std::string& payload, bool binary = false);
  Status CloseLatest(uint16_t code, const std::string& reason);
  Status DropLatest();
  // Aborts the latest connection with a TCP reset (no close frame, no FIN).
  Status ResetLatest();
  // Sends a JSON-RPC request with a fresh numeric id and waits for the answer with that id.
  Expected<std::string> Call(const std::string& method, const std::string& params_json,
                             Clock::duration timeout);

  void SetPingInterval(Clock::duration interval);
  void SetRefuseStatus(int status);
  void SetDropAccepted(bool drop);
  // From now on, answers submissions as given, at most limit more of them (then none).
  void SetSubmissionAnswers(SubmissionAnswers how, uint64_t limit = UINT64_MAX);
  // The record of kError answers from now on (by default -32000 "metric rejected").
  void SetSubmissionError(int64_t code, std::string message);
  // From now on the script decides every answer (SetSubmissionAnswers and AnswerWithNullId no
  // longer count); an empty one hands the answers back to them.
  void SetSubmissionScript(SubmissionScript script);
  // Submissions answered so far (with a result or an error), and received so far.
  uint64_t SubmissionsAnswered();
  uint64_t SubmissionsReceived();
  // The n-th submission received from now on (1 for the next) is answered with a result and a
  // null id, as a hub that cannot tell which request it answers would; the others as before.
  void AnswerWithNullId(uint64_t n);
  // Stops or resumes reading from every connection (a hub that reads slowly).
  void SetReading(bool on);
  // Reads at most this many messages a second from each connection; zero: as fast as they come.
  void SetReadPace(uint32_t messages_per_second);
  // Messages queued by Send and not yet written.
  size_t PendingWrites();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestrovan
