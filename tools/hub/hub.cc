/*
 * Runs a WebSocket server that satellites connect to and that a caller steers and observes from
 * other threads. One I/O thread takes a socket through accept, an optional TLS handshake and the
 * upgrade check to a Conn, which then reads, answers, pings and writes until it closes. What
 * happens is recorded in Impl under mu and announced through cv, where WaitFor looks for it. Calls
 * that act on a connection only post work to its executor, so their success means queued, not
 * sent. Start must come before anything that needs a port or a connection, and Stop joins the
 * thread.
 */
#include "tools/hub/hub.h"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <future>
#include <mutex>

#include "common/base/http_date.h"
#include "common/base/thread.h"
#include "common/crypto/keys.h"
#include "common/json/json.h"

namespace kestrovan {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

// Hides the stream type, so that one map holds plain and TLS connections alike. The hub calls
// these methods from outside the connection's strand: Queued reads an atomic, and the others post
// their work to the strand.
class ConnBase {
 public:
  virtual ~ConnBase() = default;
  virtual size_t Queued() = 0;
  virtual void Send(std::string payload, bool binary) = 0;
  virtual void Close(uint16_t code, std::string reason) = 0;
  virtual void Drop() = 0;
  virtual void Reset() = 0;
  virtual void Ping() = 0;
};

}  // namespace

// State shared by the caller's threads and the I/O thread. mu guards the records, the open
// connections, the counters, the rate limit and the settings that can change while running; the
// atomics are read without it. opts stays as the constructor got it, so handlers read it without a
// lock.
struct Hub::Impl {
  explicit Impl(HubOptions o) : opts(std::move(o)), acceptor(ioc) {}

  HubOptions opts;
  net::io_context ioc{1};
  // Keeps run() from returning when no handler is pending; Stop resets it.
  net::executor_work_guard<net::io_context::executor_type> guard{ioc.get_executor()};
  Thread io_thread;
  tcp::acceptor acceptor;
  std::shared_ptr<ssl::context> tls;
  uint16_t bound_port = 0;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<HubAttempt> attempts;
  std::vector<HubMessage> messages;
  std::vector<HubConnEvent> conns;
  // Ids only grow and the map is ordered, so the last entry is the newest connection, which Latest
  // relies on.
  std::map<uint64_t, std::shared_ptr<ConnBase>> open;
  uint64_t next_conn = 1;
  Clock::duration ping_interval;
  int refuse_status = 0;
  SubmissionAnswers submission_answers = SubmissionAnswers::kResult;
  // UINT64_MAX means no limit and is never counted down.
  uint64_t answer_limit = UINT64_MAX;
  uint64_t answered = 0;
  uint64_t received = 0;  // submissions
  int64_t error_code = -32000;
  std::string error_message = "metric rejected";
  SubmissionScript submission_script;
  uint64_t null_id_in = 0;  // the submission that many from now is answered with a null id
  // The upgrade rate limit: the requests let through in the last second, and the end of the
  // places already given to refused satellites (one each, max_upgrades_per_second a second).
  std::deque<Clock::time_point> admitted;
  Clock::time_point promised_until{};
  std::atomic<bool> reading{true};
  std::atomic<bool> drop_accepted{false};
  std::atomic<uint32_t> read_pace{0};  // messages a second per connection; zero: no limit
  // Messages handed to Send that the connection's strand has not yet taken up; PendingWrites adds
  // those waiting in the connections' queues.
  std::atomic<size_t> pending_writes{0};

  // The answer to a message, if it is a submission the hub answers: the request's id as
  // received, with a result or an error.
  std::string AnswerFor(std::string_view payload) {
    // A cheap search spares other messages the parsing. The text may also occur inside some
    // parameter, so the parsed method is compared as well.
    if (payload.find("\"submit_metric\"") == std::string_view::npos) return "";
    auto v = json::Parse(payload);
    if (!v.ok() || v->kind != json::Kind::kObject) return "";
    auto method = v->object.find("method");
    auto id = v->object.find("id");
    if (method == v->object.end() || method->second.kind != json::Kind::kString ||
        method->second.string != "submit_metric" || id == v->object.end()) {
      return "";
    }
    SubmissionReply reply;
    SubmissionScript script;
    uint64_t before;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Counted even when no answer follows. The value before the increment, 0 for the first
      // submission, is what the script receives.
      before = received++;
      // Copied so that the script runs without mu held and may itself call hub methods that take
      // mu.
      script = submission_script;
      if (!script) {
        // With null_id_in at 3, three submissions take it to 2, 1 and 0, and the third gets the
        // null id. At 0 the countdown is off. A submission that then goes unanswered still counts.
        if (null_id_in > 0) reply.null_id = --null_id_in == 0;
        if (submission_answers == SubmissionAnswers::kNone || answer_limit == 0) return "";
        // A limit of 2 lets two submissions be answered; from the third on the limit is 0 and they
        // get no reply.
        if (answer_limit != UINT64_MAX) answer_limit--;
        reply.how = submission_answers;
        reply.code = error_code;
        reply.message = error_message;
      }
    }
    if (script) {
      // A string id reaches the script as its bare text, without JSON quotes; another kind goes
      // through json::TextForm.
      const std::string text =
          id->second.kind == json::Kind::kString ? id->second.string : json::TextForm(id->second);
      reply = script(text, before);
      if (reply.how == SubmissionAnswers::kNone) return "";
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      // Counted when the answer is decided, which is before it is queued or written.
      answered++;
    }
    json::Writer w;
    w.BeginObject();
    w.Key("jsonrpc");
    w.String("2.0");
    if (reply.how == SubmissionAnswers::kResult) {
      w.Key("result");
      w.String("accepted");
    } else {
      w.Key("error");
      w.BeginObject();
      w.Key("code");
      w.Int(reply.code);
      w.Key("message");
      w.String(reply.message);
      w.EndObject();
    }
    w.Key("id");
    if (reply.null_id) {
      w.Null();
    } else {
      (void)w.WriteValue(id->second);
    }
    w.EndObject();
    return w.Take();
  }
  uint64_t next_call_id = 1000;

  void Event(const std::string& line) {
    // Called from handlers on the I/O thread with mu released, so the callback may use hub methods
    // that take mu. While it runs, no connection makes progress.
    if (opts.on_event) opts.on_event(line);
  }

  // Whether an upgrade request that came at now goes over the rate limit; if so, the seconds
  // after which the satellite should come back (mu held).
  std::optional<int64_t> OverLimit(Clock::time_point now) {
    const uint32_t n = opts.max_upgrades_per_second;
    if (n == 0) return std::nullopt;
    // The window slides: a request admitted exactly one second ago no longer counts.
    while (!admitted.empty() && admitted.front() <= now - std::chrono::seconds(1)) {
      admitted.pop_front();
    }
    if (admitted.size() < n) {
      admitted.push_back(now);
      return std::nullopt;
    }
    // The next free place from the next second on: n refused satellites are told to come back
    // after one second, the next n after two, and so on.
    const Clock::time_point place = std::max(promised_until, now + std::chrono::seconds(1));
    // With n = 2 and three requests refused at the same moment, the places are 1.0, 1.5 and 2.0
    // seconds away. Cut to whole seconds, the satellites are told 1, 1 and 2.
    promised_until = place + std::chrono::nanoseconds(1000000000 / n);
    return std::max<int64_t>(1,
                             std::chrono::duration_cast<std::chrono::seconds>(place - now).count());
  }

  // The Date header of this hub's answers.
  std::string Date() const {
    // clock_offset shifts just this header; the timestamp check in CheckUpgrade uses the real
    // time.
    return FormatHTTPDate(static_cast<int64_t>(time(nullptr)) + opts.clock_offset.count());
  }

  void Accept();
  template <class Ws>
  void StartConn(std::shared_ptr<Ws> ws);

  void RecordMessage(uint64_t conn, bool binary, std::string payload) {
    // WaitForMessage and Call search the recorded messages, so with recording off they run into
    // their timeout.
    if (opts.record_messages) {
      std::lock_guard<std::mutex> lock(mu);
      messages.push_back(HubMessage{conn, binary, payload, Clock::now()});
    }
    cv.notify_all();
    Event("received from #" + std::to_string(conn) + ": " + payload);
  }

  void RecordClosed(uint64_t conn, int peer_code) {
    {
      std::lock_guard<std::mutex> lock(mu);
      for (auto& c : conns) {
        // Testing is_open keeps the first closing time and code if a connection is ever reported
        // twice.
        if (c.conn == conn && c.is_open) {
          c.is_open = false;
          c.closed = Clock::now();
          c.close_code_from_peer = peer_code;
        }
      }
      // The read handler that calls this still holds the connection, so erasing the entry does not
      // destroy it while mu is held.
      open.erase(conn);
    }
    cv.notify_all();
    Event("connection #" + std::to_string(conn) + " closed" +
          (peer_code ? " (peer sent close " + std::to_string(peer_code) + ")" : ""));
  }

  std::shared_ptr<ConnBase> Latest() {
    std::lock_guard<std::mutex> lock(mu);
    if (open.empty()) return nullptr;
    // The shared pointer keeps the connection object alive after mu is released, even if it closes
    // meanwhile.
    return open.rbegin()->second;
  }
};

namespace {

// Decides an upgrade request: empty when it is accepted, else why not, with attempt->status and
// attempt->retry_after set to the answer's.
std::string CheckUpgrade(Hub::Impl& hub, const http::request<http::string_body>& req,
                         HubAttempt* attempt) {
  for (const auto& field : req) {
    // A header sent twice keeps its last value here, whereas find() below returns the first.
    attempt->headers[std::string(field.name_string())] = std::string(field.value());
  }
  attempt->target = std::string(req.target());
  auto header = [&](const char* name) -> std::string {
    auto it = req.find(name);
    return it == req.end() ? "" : std::string(it->value());
  };
  int refuse;
  std::optional<int64_t> come_back;
  {
    std::lock_guard<std::mutex> lock(hub.mu);
    refuse = hub.refuse_status;
    // Asked even when a refuse status is set, so a request refused for another reason takes a
    // place in the rate limit too.
    come_back = hub.OverLimit(attempt->when);
  }
  // 401 goes with the later checks that have no status of their own. Upgrade replaces it with 101
  // once a request is accepted.
  attempt->status = refuse ? refuse : 401;
  for (const auto& [name, value] : hub.opts.refusal_headers) {
    if (beast::iequals(name, "Retry-After")) attempt->retry_after = value;
  }
  // Going over the rate limit comes before a configured refuse status, and its waiting time
  // replaces a configured Retry-After.
  if (come_back) {
    attempt->status = 503;
    attempt->retry_after = std::to_string(*come_back);
    return "over " + std::to_string(hub.opts.max_upgrades_per_second) + " upgrades a second";
  }
  if (refuse) return "refused with status " + std::to_string(refuse);
  if (!websocket::is_upgrade(req)) return "not a WebSocket upgrade";
  if (!hub.opts.token.empty() && header("X-Agent-Token") != hub.opts.token) return "bad token";
  std::string sig = header("X-Agent-Signature");
  attempt->signature_present = !sig.empty();
  // A signature that is present is checked even when none is required; an absent one matters only
  // with require_signature.
  if (attempt->signature_present) {
    std::string id = header("X-Agent-Id");
    std::string ts = header("X-Agent-Timestamp");
    std::string pub_b64 = header("X-Agent-Publickey");
    auto pub = Base64Decode(pub_b64);
    // The signed text is the id, a colon and the timestamp, such as "sat-1:1700000000". The key
    // comes with the request, so this shows that the sender holds its private half;
    // registered_keys decides below whether the hub knows it.
    attempt->signature_ok = pub.ok() && VerifySignature(*pub, id + ":" + ts, sig);
    long long when = atoll(ts.c_str());
    long long now = static_cast<long long>(time(nullptr));
    if (!attempt->signature_ok) return "signature does not verify";
    // Both ends are inclusive: at time 1000, 700 and 1300 pass while 699 and 1301 do not. atoll
    // turns text without leading digits into 0, which falls out of range.
    if (when < now - 300 || when > now + 300) return "timestamp out of range";
    if (!hub.opts.registered_keys.empty()) {
      bool known = false;
      // The Base64 text is compared, not the decoded key, so a registered key must be spelled
      // exactly as the satellite sends it.
      for (const auto& k : hub.opts.registered_keys) known = known || k == pub_b64;
      if (!known) return "public key not registered";
    }
  } else if (hub.opts.require_signature) {
    return "signature required";
  }
  return "";
}

// One accepted connection. Its handlers run on the stream's strand, so the queue and the plain
// flags need no lock. Pending handlers hold a shared pointer to it, which keeps it alive until the
// read loop, the ping timer and the writes have ended.
template <class Ws>
class Conn : public ConnBase, public std::enable_shared_from_this<Conn<Ws>> {
 public:
  // The hub outlives every connection: its I/O thread is joined before it goes.
  Conn(Hub::Impl* hub, std::shared_ptr<Ws> ws, uint64_t id)
      : hub_(hub), ws_(std::move(ws)), id_(id), ping_timer_(ws_->get_executor()) {}

  void Run() {
    // The limit is 64 MiB, 67108864 bytes; a longer message makes the read fail and so ends the
    // connection.
    ws_->read_message_max(64 << 20);
    // The stream owns the callback, so it must not own the connection.
    std::weak_ptr<Conn> weak = this->shared_from_this();
    ws_->control_callback([weak](websocket::frame_type kind, beast::string_view payload) {
      auto self = weak.lock();
      if (self && kind == websocket::frame_type::pong) {
        self->hub_->Event("pong from #" + std::to_string(self->id_) + ": " + std::string(payload));
      }
    });
    ReadNext();
    SchedulePing();
  }

  void Send(std::string payload, bool binary) override {
    // Raised here rather than in the handler, so that PendingWrites sees the message before the
    // I/O thread gets to it.
    hub_->pending_writes++;
    net::post(ws_->get_executor(), [self = this->shared_from_this(), payload, binary] {
      self->hub_->pending_writes--;
      self->Enqueue(Op{binary ? Op::kBinary : Op::kText, payload, 0});
    });
  }
  void Close(uint16_t code, std::string reason) override {
    net::post(ws_->get_executor(), [self = this->shared_from_this(), code, reason] {
      // A close joins the end of the queue, so messages queued earlier go out first. Drop and
      // Reset do not wait for the queue.
      self->Enqueue(Op{Op::kClose, reason, code});
    });
  }
  void Drop() override {
    net::post(ws_->get_executor(), [self = this->shared_from_this()] { self->DropNow(); });
  }
  void Reset() override {
    net::post(ws_->get_executor(), [self = this->shared_from_this()] {
      // Closing with a zero linger time sends a reset, whatever is still unread or unsent.
      beast::error_code ignored;
      beast::get_lowest_layer(*self->ws_)
          .socket()
          .set_option(net::socket_base::linger(true, 0), ignored);
      self->dropped_ = true;
      self->ping_timer_.cancel();
      beast::get_lowest_layer(*self->ws_).socket().close(ignored);
    });
  }
  void Ping() override {
    net::post(ws_->get_executor(), [self = this->shared_from_this()] {
      self->Enqueue(Op{Op::kPing, "hub", 0});
    });
  }

 private:
  struct Op {
    enum Kind { kText, kBinary, kPing, kClose } kind;
    std::string payload;
    uint16_t code;
  };

  void DropNow() {
    // From here on Enqueue and WriteNext write nothing more. A read that is pending fails when the
    // socket closes, and its handler records the closing.
    dropped_ = true;
    ping_timer_.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(*ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(*ws_).socket().close(ec);
  }

  void ReadNext() {
    // Without a read the socket's receive buffer fills and TCP holds the satellite back. Beast
    // handles pongs and close frames during reads, so these wait as well.
    if (!hub_->reading) {
      // Not reading for now: look again a little later.
      auto t =
          std::make_shared<net::steady_timer>(ws_->get_executor(), std::chrono::milliseconds(20));
      // The handler captures the timer itself, because destroying a timer cancels its wait.
      t->async_wait([self = this->shared_from_this(), t](beast::error_code) {
        if (!self->dropped_) self->ReadNext();
      });
      return;
    }
    if (const uint32_t pace = hub_->read_pace; pace > 0) {
      // Reading slowly: a slot of 20 ms takes a fiftieth of the pace, then reading waits for
      // the next slot.
      const auto now = Clock::now();
      if (now >= slot_end_) {
        slot_end_ = now + std::chrono::milliseconds(20);
        slot_reads_ = 0;
      }
      // A pace of 200 gives 200 / 50 = 4 reads a slot, and the fifth waits for slot_end_. The
      // floor of one keeps a pace below 50 from stopping the reads altogether.
      if (slot_reads_ >= std::max<uint32_t>(1, pace / 50)) {
        auto t = std::make_shared<net::steady_timer>(ws_->get_executor(), slot_end_);
        t->async_wait([self = this->shared_from_this(), t](beast::error_code) {
          if (!self->dropped_) self->ReadNext();
        });
        return;
      }
      slot_reads_++;
    }
    // Each message gets a fresh buffer, which the handler holds because async_read needs it until
    // completion.
    auto buf = std::make_shared<beast::flat_buffer>();
    ws_->async_read(*buf, [self = this->shared_from_this(), buf](beast::error_code ec, size_t) {
      if (ec) {
        // The peer's code exists only if a close frame arrived; a reset or a plain end of the
        // stream is recorded as 0.
        int peer = ec == websocket::error::closed ? self->ws_->reason().code : 0;
        self->ping_timer_.cancel();
        if (!self->dropped_) {
          beast::error_code ignored;
          beast::get_lowest_layer(*self->ws_).socket().close(ignored);
        }
        self->hub_->RecordClosed(self->id_, peer);
        return;
      }
      std::string payload = beast::buffers_to_string(buf->data());
      // The submission is counted before its message is recorded, so a caller that sees the
      // message also finds it in SubmissionsReceived. This must also stay ahead of the move of
      // payload.
      std::string answer = self->hub_->AnswerFor(payload);
      self->hub_->RecordMessage(self->id_, !self->ws_->got_text(), std::move(payload));
      if (!answer.empty()) self->Enqueue(Op{Op::kText, std::move(answer), 0});
      // Starts the next read without waiting for the answer to be written, so answers can pile up
      // in the queue.
      self->ReadNext();
    });
  }

  void SchedulePing() {
    Clock::duration interval;
    {
      std::lock_guard<std::mutex> lock(hub_->mu);
      // Read anew each round, so a changed interval takes effect when the timer already running
      // expires, not at once.
      interval = hub_->ping_interval;
    }
    // With pings switched off, look again later in case they are switched on.
    ping_timer_.expires_after(interval.count() > 0 ? interval : std::chrono::milliseconds(200));
    ping_timer_.async_wait(
        [self = this->shared_from_this(), on = interval.count() > 0](beast::error_code ec) {
          // Cancelling the timer arrives here as an error and ends the ping loop.
          if (ec || self->dropped_) return;
          if (on) self->Enqueue(Op{Op::kPing, "hub", 0});
          self->SchedulePing();
        });
  }

  // Called from other threads, which must not touch queue_; hence the separate atomic count.
  size_t Queued() override { return queued_; }

  void Enqueue(Op op) {
    if (dropped_) return;
    queued_++;
    // A ping goes ahead of the messages waiting to be written, as a hub's keep-alive should: a
    // long queue of requests must not hold it back past the satellite's read deadline.
    if (op.kind == Op::kPing) {
      queue_.push_front(std::move(op));
    } else {
      queue_.push_back(std::move(op));
    }
    // A stream allows one write of a message at a time. If one is running, its completion handler
    // picks up the new entry.
    if (!writing_) WriteNext();
  }

  void WriteNext() {
    if (queue_.empty() || dropped_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    // Moved to the heap and held by the handler, because the asynchronous write refers to the
    // payload until it completes. An operation under way no longer counts as queued.
    auto op = std::make_shared<Op>(std::move(queue_.front()));
    queue_.pop_front();
    queued_--;
    // The default argument lets one handler serve writes, which report a size, and pings and
    // closes, which do not. Errors are passed over here, since a broken connection is recorded by
    // the read handler.
    auto done = [self = this->shared_from_this(), op](beast::error_code, size_t = 0) {
      self->WriteNext();
    };
    switch (op->kind) {
      case Op::kText:
      case Op::kBinary:
        ws_->text(op->kind == Op::kText);
        ws_->async_write(net::buffer(op->payload), done);
        break;
      case Op::kPing:
        ws_->async_ping(websocket::ping_data(op->payload), done);
        break;
      case Op::kClose:
        // A control frame carries at most 125 bytes and the code takes two, so the reason must fit
        // in 123.
        ws_->async_close(
            websocket::close_reason(static_cast<websocket::close_code>(op->code), op->payload),
            done);
        break;
    }
  }

  Hub::Impl* hub_;
  std::shared_ptr<Ws> ws_;
  uint64_t id_;
  net::steady_timer ping_timer_;
  std::deque<Op> queue_;
  std::atomic<size_t> queued_{0};
  bool writing_ = false;
  bool dropped_ = false;
  Clock::time_point slot_end_{};  // the read pace's current slot, and the reads made in it
  uint32_t slot_reads_ = 0;
};

// Reads the upgrade request, decides, then refuses or accepts.
template <class Ws>
void Upgrade(Hub::Impl* hub, std::shared_ptr<Ws> ws) {
  auto buf = std::make_shared<beast::flat_buffer>();
  auto req = std::make_shared<http::request<http::string_body>>();
  // Read from the layer below the WebSocket, so that the hub sees the headers and can refuse with
  // an ordinary HTTP response. The handler's captures keep the stream, buffer and request alive.
  http::async_read(ws->next_layer(), *buf, *req, [hub, ws, buf, req](beast::error_code ec, size_t) {
    if (ec) return;
    HubAttempt attempt;
    attempt.when = Clock::now();
    std::string refusal = CheckUpgrade(*hub, *req, &attempt);
    if (!refusal.empty()) {
      {
        std::lock_guard<std::mutex> lock(hub->mu);
        attempt.refusal = refusal;
        hub->attempts.push_back(attempt);
      }
      hub->cv.notify_all();
      hub->Event("refused upgrade: " + refusal);
      auto res = std::make_shared<http::response<http::string_body>>(
          static_cast<http::status>(attempt.status), req->version());
      if (!hub->opts.refuse_reason.empty()) res->reason(hub->opts.refuse_reason);
      res->set(http::field::date, hub->Date());
      // set() replaces earlier values, so the order matters: a configured Date overrides the hub's
      // own, and the attempt's retry_after overrides a configured one.
      for (const auto& [name, value] : hub->opts.refusal_headers) res->set(name, value);
      if (!attempt.retry_after.empty()) res->set(http::field::retry_after, attempt.retry_after);
      res->set(http::field::content_type, "text/plain");
      res->body() = refusal + "\n";
      // Derives Content-Length from the body, so it must follow the line that fills it.
      res->prepare_payload();
      res->keep_alive(false);
      http::async_write(ws->next_layer(), *res, [ws, res](beast::error_code, size_t) {
        beast::error_code ignored;
        beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
      });
      return;
    }
    // Recorded before the answer goes out: a satellite may report its connection before this
    // side's accept completes.
    attempt.accepted = true;
    attempt.status = 101;
    // CheckUpgrade fills this from refusal_headers before it knows the outcome; an accepted
    // attempt must not show it.
    attempt.retry_after.clear();
    ws->set_option(websocket::stream_base::decorator(
        [date = hub->Date()](websocket::response_type& res) { res.set(http::field::date, date); }));
    {
      std::lock_guard<std::mutex> lock(hub->mu);
      hub->attempts.push_back(attempt);
    }
    hub->cv.notify_all();
    ws->async_accept(*req, [hub, ws, req, attempt](beast::error_code e) mutable {
      // When the accept fails, the attempt stays recorded as accepted but no connection event
      // follows.
      if (e) return;
      uint64_t id;
      std::shared_ptr<Conn<Ws>> conn;
      {
        std::lock_guard<std::mutex> lock(hub->mu);
        id = hub->next_conn++;
        conn = std::make_shared<Conn<Ws>>(hub, ws, id);
        HubConnEvent ev;
        ev.conn = id;
        ev.opened = Clock::now();
        hub->conns.push_back(ev);
        // Added under the same lock as the event, so a caller that sees the connection in
        // Connections() can send to it.
        hub->open[id] = conn;
      }
      hub->cv.notify_all();
      std::string who = attempt.headers.count("X-Agent-Id") ? attempt.headers["X-Agent-Id"] : "?";
      hub->Event("satellite " + who + " connected as #" + std::to_string(id) +
                 (attempt.signature_present ? " (signature verified)" : " (no signature)"));
      // Reading starts before a drop or close is asked for, because the read handler is what
      // records the closing and removes the connection from open.
      conn->Run();
      if (hub->drop_accepted) {
        conn->Drop();
      } else if (hub->opts.close_accepted != 0) {
        conn->Close(hub->opts.close_accepted, "");
      }
    });
  });
}

}  // namespace

// Takes one socket and then calls itself for the next, without waiting for the handshake or the
// upgrade. Each socket gets its own strand, which its stream and timers inherit.
void Hub::Impl::Accept() {
  acceptor.async_accept(net::make_strand(ioc), [self = this](beast::error_code ec,
                                                             tcp::socket socket) {
    if (ec) {
      // Closing the acceptor in Stop ends the loop this way; after another error it tries again.
      if (ec == net::error::operation_aborted) return;
      self->Accept();
      return;
    }
    beast::error_code ignored;
    // Sends small messages at once instead of letting TCP gather them.
    socket.set_option(tcp::no_delay(true), ignored);
    if (self->tls) {
      using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
      auto ws = std::make_shared<TlsWs>(std::move(socket), *self->tls);
      ws->next_layer().async_handshake(ssl::stream_base::server, [self, ws](beast::error_code e) {
        if (e) {
          self->Event("TLS handshake failed: " + e.message());
          return;
        }
        Upgrade(self, ws);
      });
    } else {
      using PlainWs = websocket::stream<beast::tcp_stream>;
      Upgrade(self, std::make_shared<PlainWs>(std::move(socket)));
    }
    self->Accept();
  });
}

Hub::Hub(HubOptions opts) : impl_(std::make_shared<Impl>(std::move(opts))) {
  // These copies are what the setters change later. No lock is needed, as the I/O thread does not
  // exist yet.
  impl_->ping_interval = impl_->opts.ping_interval;
  impl_->submission_answers = impl_->opts.submission_answers;
  impl_->refuse_status = impl_->opts.refuse_status;
  impl_->drop_accepted = impl_->opts.drop_accepted;
}

Hub::~Hub() { Stop(); }

// Binds and listens on the calling thread, so that errors can be returned and the port is known
// when this succeeds.
Status Hub::Start() {
  auto& im = *impl_;
  try {
    if (!im.opts.tls_cert_file.empty()) {
      im.tls = std::make_shared<ssl::context>(ssl::context::tls_server);
      im.tls->use_certificate_chain_file(im.opts.tls_cert_file);
      im.tls->use_private_key_file(im.opts.tls_key_file, ssl::context::pem);
    }
    tcp::endpoint ep(net::ip::make_address(im.opts.listen_host), im.opts.port);
    im.acceptor.open(ep.protocol());
    im.acceptor.set_option(net::socket_base::reuse_address(true));
    im.acceptor.bind(ep);
    im.acceptor.listen();
    // With port 0 in the options the system picks a free one, which is read back here.
    im.bound_port = im.acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    return Error(ErrorKind::kIo, std::string("hub: ") + e.what());
  }
  // Called before the thread starts, so the acceptor is not used by two threads at once.
  im.Accept();
  Impl* self = impl_.get();
  return im.io_thread.Start([self] {
    // An exception from a handler leaves run(), which may simply be called again; the remaining
    // handlers carry on. A normal return means the hub has been stopped.
    for (;;) {
      try {
        self->ioc.run();
        return;
      } catch (const std::exception&) {
      }
    }
  });
}

void Hub::Stop() {
  Impl* self = impl_.get();
  // Makes a second call harmless, such as the destructor's after an explicit Stop, and covers a
  // hub that never started.
  if (!self->io_thread.joinable()) return;
  std::vector<std::shared_ptr<ConnBase>> conns;
  {
    std::lock_guard<std::mutex> lock(self->mu);
    for (auto& [id, c] : self->open) conns.push_back(c);
  }
  for (auto& c : conns) c->Drop();
  std::promise<void> closed;
  // The acceptor belongs to the I/O thread by now, so it is closed there. The handler refers to
  // the local promise, which is why this function waits for it.
  net::post(self->ioc, [self, &closed] {
    beast::error_code ec;
    self->acceptor.close(ec);
    closed.set_value();
  });
  closed.get_future().wait();
  self->guard.reset();
  // Let the dropped connections finish their handlers, then stop; handlers still pending go with
  // the io_context.
  net::post(self->ioc, [self] { self->ioc.stop(); });
  self->io_thread.Join();
}

uint16_t Hub::port() const { return impl_->bound_port; }

// Names the loopback address whatever listen_host is, so the hub must be listening there for the
// URL to work. Before Start the port is 0.
std::string Hub::URL() const {
  return std::string(impl_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port()) + "/ws";
}

// Returns a copy, as Messages and Connections do, so the caller can go through it while the I/O
// thread adds more.
std::vector<HubAttempt> Hub::Attempts() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->attempts;
}

std::vector<HubMessage> Hub::Messages() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->messages;
}

std::vector<HubConnEvent> Hub::Connections() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->conns;
}

size_t Hub::OpenConnections() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->open.size();
}

bool Hub::WaitFor(const std::function<bool()>& pred, Clock::duration timeout) {
  auto deadline = Clock::now() + timeout;
  std::unique_lock<std::mutex> lock(impl_->mu);
  for (;;) {
    // pred usually calls methods such as Messages() that lock mu, which is not recursive, so it
    // runs with mu released. It is called at least once, even with a zero timeout.
    lock.unlock();
    bool ok = pred();
    lock.lock();
    if (ok) return true;
    if (Clock::now() >= deadline) return false;
    // The 50 ms cap covers a notification that came while pred ran unlocked, and changes that
    // notify nobody, such as a shrinking PendingWrites.
    impl_->cv.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(50)));
  }
}

std::optional<HubMessage> Hub::WaitForMessage(const std::function<bool(const HubMessage&)>& pred,
                                              Clock::duration timeout) {
  std::optional<HubMessage> found;
  WaitFor(
      [&] {
        // Starts from the first record each time, so a message that arrived before the call can
        // match too.
        for (const auto& m : Messages()) {
          if (pred(m)) {
            found = m;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

Status Hub::Send(const std::string& payload, bool binary) {
  auto c = impl_->Latest();
  if (!c) return Error(ErrorKind::kIo, "no satellite connected");
  c->Send(payload, binary);
  return Status::Ok();
}

Status Hub::CloseLatest(uint16_t code, const std::string& reason) {
  auto c = impl_->Latest();
  if (!c) return Error(ErrorKind::kIo, "no satellite connected");
  c->Close(code, reason);
  return Status::Ok();
}

Status Hub::DropLatest() {
  auto c = impl_->Latest();
  if (!c) return Error(ErrorKind::kIo, "no satellite connected");
  c->Drop();
  return Status::Ok();
}

Status Hub::ResetLatest() {
  auto c = impl_->Latest();
  if (!c) return Error(ErrorKind::kIo, "no satellite connected");
  c->Reset();
  return Status::Ok();
}

Expected<std::string> Hub::Call(const std::string& method, const std::string& params_json,
                                Clock::duration timeout) {
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    id = impl_->next_call_id++;
  }
  std::string req = "{\"jsonrpc\":\"2.0\",\"method\":";
  json::AppendQuoted(req, method);
  // params_json is inserted unchanged and must be valid JSON; when empty, the member is left out.
  if (!params_json.empty()) req += ",\"params\":" + params_json;
  req += ",\"id\":" + std::to_string(id) + "}";
  if (Status st = Send(req); !st.ok()) return st.error();
  // For id 1000 the answer must end in "id":1000} without spaces, so the satellite has to write
  // the id last. The brace keeps 1000 from matching 10001. Payloads with a "method" key are passed
  // over, as they may be the satellite's own requests with the same number.
  std::string want = "\"id\":" + std::to_string(id) + "}";
  auto m = WaitForMessage(
      [&](const HubMessage& msg) {
        return msg.payload.size() >= want.size() &&
               msg.payload.compare(msg.payload.size() - want.size(), want.size(), want) == 0 &&
               msg.payload.find("\"method\"") == std::string::npos;
      },
      timeout);
  if (!m) return Error(ErrorKind::kTimeout, "no answer to " + method + " within the timeout");
  // An error answer is returned like a result; telling them apart is up to the caller.
  return m->payload;
}

void Hub::SetPingInterval(Clock::duration interval) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->ping_interval = interval;
}

void Hub::SetDropAccepted(bool drop) { impl_->drop_accepted = drop; }

void Hub::SetRefuseStatus(int status) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->refuse_status = status;
}

// The limit counts from this call on and replaces what was left of the previous one.
void Hub::SetSubmissionAnswers(SubmissionAnswers how, uint64_t limit) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->submission_answers = how;
  impl_->answer_limit = limit;
}

void Hub::SetReading(bool on) { impl_->reading = on; }

void Hub::SetReadPace(uint32_t messages_per_second) { impl_->read_pace = messages_per_second; }

size_t Hub::PendingWrites() {
  size_t n = impl_->pending_writes;
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Adds pings and closes that are waiting too, but not the operation being written.
  for (auto& [id, c] : impl_->open) n += c->Queued();
  return n;
}

void Hub::SetSubmissionError(int64_t code, std::string message) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->error_code = code;
  impl_->error_message = std::move(message);
}

// While a script is set, it replaces the configured answers, error, limit and null id countdown;
// an empty one brings them back.
void Hub::SetSubmissionScript(SubmissionScript script) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->submission_script = std::move(script);
}

uint64_t Hub::SubmissionsReceived() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->received;
}

uint64_t Hub::SubmissionsAnswered() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->answered;
}

// 1 means the next submission; 0 cancels a countdown.
void Hub::AnswerWithNullId(uint64_t n) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->null_id_in = n;
}

}  // namespace kestrovan
