// The only translation unit of the agent that includes Boost.Asio and Boost.Beast.
#include "agent/client/link/ws_client.h"

#include <netdb.h>
#include <openssl/ssl.h>

#include <algorithm>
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
#include <charconv>
#include <cstring>
#include <deque>
#include <future>
#include <set>
#include <thread>
#include <variant>

#include "agent/client/link/url.h"
#include "common/base/log.h"
#include "common/base/text.h"
#include "common/base/thread.h"
#include "common/crypto/keys.h"
#include "common/platform/tcp.h"

namespace kestrovan {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

namespace {

std::string Lowered(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

std::string CloseCodeName(int code) {
  switch (code) {
    case 1000:
      return "normal";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1005:
      return "no status";
    case 1006:
      return "abnormal closure";
    case 1007:
      return "invalid payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "mandatory extension missing";
    case 1011:
      return "internal server error";
    case 1015:
      return "TLS handshake error";
    default:
      return "";
  }
}

Error CloseError(int code, const std::string& text) {
  std::string msg = "websocket: close " + std::to_string(code);
  std::string name = CloseCodeName(code);
  if (!name.empty()) msg += " (" + name + ")";
  // The peer's own words: escaped, so that they cannot forge a line or pass for an escape.
  if (!text.empty()) msg += ": " + EscapeText(text);
  return Error(ErrorKind::kClosed, msg, code);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Connection

// How often a connection whose reading is held back looks at its socket for the peer's departure.
constexpr auto kPeerWatchEvery = std::chrono::milliseconds(500);

struct WsConn::Impl : std::enable_shared_from_this<WsConn::Impl> {
  explicit Impl(net::strand<net::io_context::executor_type> s)
      : strand(s), read_timer(s), write_timer(s), peer_timer(s) {}

  net::strand<net::io_context::executor_type> strand;
  std::shared_ptr<ssl::context> tls_ctx;  // kept alive for the TLS stream
  std::variant<std::monostate, std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
  net::steady_timer read_timer;
  net::steady_timer write_timer;
  net::steady_timer peer_timer;
  std::string local, remote;

  // The connection's state, changed only on the strand:
  //   kOpen   reading (a read is pending, or reading has not started yet);
  //   kHeld   the reader has held reading back: no read is pending, the read deadline waits, and
  //           the socket is watched for the peer's departure;
  //   kEnded  over, for end_reason: the socket is closed, every later read fails with end_cause
  //           and every write fails.
  // kOpen and kHeld go back and forth; either goes to kEnded, once, and the first cause stays.
  enum class State { kOpen, kHeld, kEnded };
  enum class EndReason { kNone, kClosedByUs, kReadDeadline, kWriteDeadline, kPeerGone, kFailed };
  State state = State::kOpen;
  EndReason end_reason = EndReason::kNone;
  std::optional<Error> end_cause;
  std::atomic<bool> held{false};  // state == kHeld, for other threads

  template <class F>
  void With(F&& f) {
    if (auto* p = std::get_if<std::unique_ptr<PlainWs>>(&ws)) {
      f(**p);
    } else if (auto* t = std::get_if<std::unique_ptr<TlsWs>>(&ws)) {
      f(**t);
    }
  }

  int NativeFd() {
    int fd = -1;
    With([&](auto& s) { fd = beast::get_lowest_layer(s).socket().native_handle(); });
    return fd;
  }

  // Runs fn on the strand and waits for it, or runs it at once when already on the strand.
  template <class F>
  void RunOnStrand(F&& fn) {
    if (strand.running_in_this_thread()) {
      fn();
      return;
    }
    std::promise<void> done;
    net::post(strand, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  void CloseSocket() {
    With([](auto& s) {
      beast::error_code ec;
      beast::get_lowest_layer(s).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(s).socket().close(ec);
    });
  }

  std::string Where(const char* op) const {
    return std::string(op) + " tcp " + local + "->" + remote;
  }

  struct ReadHandlers {
    std::function<bool(WsMessage)> on_message;
    std::function<void(Error)> on_end;
  };
  // While held: the reader's handlers, and the read deadline's time left.
  std::shared_ptr<ReadHandlers> paused_reader;
  bool read_deadline_set = false;
  Clock::duration read_time_left{};

  // The move to kEnded. A held reader hears of it now; a pending read fails on the closed socket
  // and reports the same cause.
  void End(EndReason why, Error cause) {
    if (state == State::kEnded) return;
    const bool was_held = state == State::kHeld;
    state = State::kEnded;
    held = false;
    end_reason = why;
    end_cause = cause;
    read_timer.cancel();
    write_timer.cancel();
    peer_timer.cancel();
    CloseSocket();
    if (was_held) {
      auto h = std::move(paused_reader);
      paused_reader = nullptr;
      h->on_end(std::move(cause));
    }
  }

  void ArmReadTimer(Clock::duration d) {
    if (state == State::kEnded) return;
    read_deadline_set = true;
    read_timer.expires_after(d);
    read_timer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;  // re-armed or cancelled
      self->End(EndReason::kReadDeadline,
                Error(ErrorKind::kTimeout, self->Where("read") + ": i/o timeout"));
    });
  }

  // kOpen -> kHeld.
  void HoldReading(std::shared_ptr<ReadHandlers> h) {
    state = State::kHeld;
    held = true;
    paused_reader = std::move(h);
    // The deadline waits for the hub's pings, which are not read while reading is held back:
    // it stops running until reading goes on.
    if (read_deadline_set) {
      read_time_left = std::max(Clock::duration::zero(),
                                std::chrono::duration_cast<Clock::duration>(
                                    read_timer.expiry() - net::steady_timer::clock_type::now()));
      read_timer.cancel();
    }
    WatchPeer();
  }

  // kHeld -> kOpen.
  void ResumeReading() {
    if (state != State::kHeld) return;
    state = State::kOpen;
    held = false;
    peer_timer.cancel();
    auto h = std::move(paused_reader);
    paused_reader = nullptr;
    if (read_deadline_set) ArmReadTimer(read_time_left);
    ReadLoop(h);
  }

  // While held, nothing reads the socket: a peer that has shut the connection down or reset it
  // is noticed here, even with unread data ahead of its end, and one that has vanished is found
  // by the kernel's keep-alive and user timeout, whose error shows here too.
  void WatchPeer() {
    peer_timer.expires_after(kPeerWatchEvery);
    peer_timer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->state != State::kHeld) return;
      const PeerCheck c = CheckPeer(self->NativeFd());
      if (c.state == PeerState::kUp) return self->WatchPeer();
      self->End(EndReason::kPeerGone,
                self->SocketError(c.state == PeerState::kFailed ? c.error : 0));
    });
  }

  // What a connection lost under a read looks like: the peer's close without a close frame
  // (1006), or the kernel's own timeout.
  Error SocketError(int err) {
    if (err == ETIMEDOUT)
      return Error(ErrorKind::kTimeout, Where("read") + ": connection timed out");
    return CloseError(1006, "unexpected EOF");
  }

  // Reads one message after another on the strand, each read started as soon as the previous
  // message is handed over, unless the reader asks to hold back.
  void ReadLoop(std::shared_ptr<ReadHandlers> h) {
    auto buffer = std::make_shared<beast::flat_buffer>();
    bool any = false;
    With([&](auto& s) {
      any = true;
      s.async_read(*buffer,
                   [self = shared_from_this(), h, buffer, &s](beast::error_code ec, size_t) {
                     if (ec) {
                       h->on_end(self->ReadFailed(
                           ec, s.reason().code,
                           std::string(s.reason().reason.data(), s.reason().reason.size())));
                       return;
                     }
                     WsMessage m;
                     m.type = s.got_text() ? kTextMessage : kBinaryMessage;
                     m.payload = beast::buffers_to_string(buffer->data());
                     // One message that cannot be handled (out of memory, say) must not end the
                     // reading.
                     bool more = true;
                     RunLoggingFailures("while handling a message from the hub",
                                        [&] { more = h->on_message(std::move(m)); });
                     if (!more && self->state == State::kOpen) return self->HoldReading(h);
                     self->ReadLoop(h);
                   });
    });
    if (!any) h->on_end(Error(ErrorKind::kIo, "use of closed network connection"));
  }

  // The error a failed read reports, and the end of the connection with it.
  Error ReadFailed(const beast::error_code& ec, int close_code, const std::string& reason) {
    if (state == State::kEnded) return *end_cause;
    Error e = ReadErrorText(ec, close_code, reason);
    End(EndReason::kFailed, e);
    return e;
  }

  Error ReadErrorText(const beast::error_code& ec, int close_code, const std::string& reason) {
    if (ec == websocket::error::closed)
      return CloseError(close_code == 0 ? 1005 : close_code, reason);
    if (ec == websocket::error::message_too_big) {
      return Error(ErrorKind::kInvalid, "websocket: read limit exceeded");
    }
    if (ec == net::error::eof || ec == net::error::connection_reset ||
        ec == ssl::error::stream_truncated || ec == net::error::broken_pipe ||
        ec == net::error::connection_aborted) {
      return CloseError(1006, "unexpected EOF");
    }
    if (ec == net::error::timed_out) return SocketError(ETIMEDOUT);
    return Error(ErrorKind::kIo, "websocket: " + Lowered(ec.message()));
  }

  // The deadline of the write in progress. One timer watches it, set again only when it fires
  // (at most once a deadline), not for every write: writes under load cost no timer updates.
  // A write past its deadline ends the connection only when the peer has acknowledged nothing
  // since the timer was set: a slow link that moves is not a stuck peer.
  Clock::time_point write_deadline_at;
  Clock::duration write_deadline_len{};
  bool write_timer_armed = false;
  std::optional<uint64_t> acked_when_armed;

  void ArmWriteTimer(Clock::duration d, bool sample) {
    write_timer_armed = true;
    if (sample) acked_when_armed = BytesAcked(NativeFd());
    write_timer.expires_after(d);
    write_timer.async_wait([self = shared_from_this()](beast::error_code ec) {
      self->write_timer_armed = false;
      // Cancelled, ended, or nothing is being written.
      if (ec || !self->writing || self->state == State::kEnded) return;
      auto left = self->write_deadline_at - Clock::now();
      if (left > Clock::duration::zero()) {
        self->ArmWriteTimer(left, false);  // a later write than the one it was set for
        return;
      }
      const std::optional<uint64_t> acked = BytesAcked(self->NativeFd());
      if (acked && self->acked_when_armed && *acked > *self->acked_when_armed) {
        self->write_deadline_at = Clock::now() + self->write_deadline_len;
        self->ArmWriteTimer(self->write_deadline_len, true);
        return;
      }
      self->End(EndReason::kWriteDeadline,
                Error(ErrorKind::kTimeout, self->Where("write") + ": i/o timeout"));
    });
  }

  // Writes wait here, on the strand, and go out one at a time: every urgent one (answers,
  // pongs) before any bulk one (queued results, and the pings that follow them) that has not
  // started.
  struct Outgoing {
    int type = kTextMessage;
    std::string data;
    Clock::duration deadline{};
    std::function<void(Status)> done;
  };
  std::deque<Outgoing> urgent, bulk;
  bool writing = false;

  void Queue(Outgoing o, bool is_bulk) {
    (is_bulk ? bulk : urgent).push_back(std::move(o));
    WriteNext();
  }

  void WriteNext() {
    while (!writing && (!urgent.empty() || !bulk.empty())) {
      auto& q = urgent.empty() ? bulk : urgent;
      auto o = std::make_shared<Outgoing>(std::move(q.front()));
      q.pop_front();
      if (state == State::kEnded) {
        if (o->done) o->done(WriteError(net::error::operation_aborted));
        continue;
      }
      writing = true;
      write_deadline_at = Clock::now() + o->deadline;
      write_deadline_len = o->deadline;
      if (!write_timer_armed) ArmWriteTimer(o->deadline, true);
      auto finish = [self = shared_from_this(), o](beast::error_code ec, size_t = 0) {
        self->writing = false;
        if (ec) {
          Error e = self->WriteError(ec);
          if (o->done) o->done(e);
          // A held reading cannot notice the loss: the failed write ends the connection.
          if (self->state == State::kHeld) self->End(EndReason::kFailed, e);
        } else if (o->done) {
          o->done(Status::Ok());
        }
        self->WriteNext();
      };
      With([&](auto& st) {
        if (o->type == kPongMessage) {
          st.async_pong(websocket::ping_data(o->data.substr(0, 125)), finish);
        } else if (o->type == kPingMessage) {
          st.async_ping(websocket::ping_data(o->data.substr(0, 125)), finish);
        } else {
          st.text(o->type == kTextMessage);
          st.async_write(net::buffer(o->data), finish);
        }
      });
    }
  }

  Error WriteError(const beast::error_code& ec) {
    const std::string where = Where("write") + ": ";
    if (state == State::kEnded && end_reason == EndReason::kWriteDeadline) {
      return Error(ErrorKind::kTimeout, where + "i/o timeout");
    }
    if (state == State::kEnded || ec == net::error::operation_aborted ||
        ec == net::error::bad_descriptor) {
      return Error(ErrorKind::kIo, where + "use of closed network connection");
    }
    if (ec == websocket::error::closed) return Error(ErrorKind::kIo, "websocket: close sent");
    return Error(ErrorKind::kIo, where + Lowered(ec.message()));
  }

  // Control frames: a ping from the peer moves the read deadline (its pong goes out by itself);
  // a pong goes to whoever waits for it.
  std::optional<Clock::duration> ping_extends;
  std::function<void(std::string_view)> on_pong;
  std::atomic<uint64_t> pings_received{0};

  void InstallControlCallback() {
    std::weak_ptr<Impl> weak = shared_from_this();
    With([&](auto& s) {
      s.control_callback([weak](websocket::frame_type kind, beast::string_view payload) {
        auto self = weak.lock();
        if (!self || self->state == State::kEnded) return;
        if (kind == websocket::frame_type::ping) self->pings_received++;
        if (kind == websocket::frame_type::ping && self->ping_extends) {
          self->ArmReadTimer(*self->ping_extends);
        } else if (kind == websocket::frame_type::pong && self->on_pong) {
          self->on_pong(std::string_view(payload.data(), payload.size()));
        }
      });
    });
  }
};

WsConn::WsConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsConn::~WsConn() {
  // Pending handlers hold their own references; closing makes them finish.
  (void)CloseNow();
}

void WsConn::SetReadLimit(size_t bytes) {
  impl_->RunOnStrand([&] { impl_->With([&](auto& s) { s.read_message_max(bytes); }); });
}

void WsConn::SetReadDeadline(Clock::duration from_now) {
  impl_->RunOnStrand([&] { impl_->ArmReadTimer(from_now); });
}

void WsConn::SetPingExtendsReadDeadline(Clock::duration d) {
  impl_->RunOnStrand([&] {
    impl_->ping_extends = d;
    impl_->InstallControlCallback();
  });
}

void WsConn::SetPongHandler(std::function<void(std::string_view)> on_pong) {
  impl_->RunOnStrand([&] {
    impl_->on_pong = std::move(on_pong);
    impl_->InstallControlCallback();
  });
}

void WsConn::ResumeReading() {
  auto self = impl_;
  net::post(self->strand, [self] { self->ResumeReading(); });
}

bool WsConn::ReadingHeld() const { return impl_->held.load(); }

uint64_t WsConn::PingsReceived() const { return impl_->pings_received.load(); }

void WsConn::StartReading(std::function<bool(WsMessage)> on_message,
                          std::function<void(Error)> on_end) {
  auto handlers = std::make_shared<Impl::ReadHandlers>();
  handlers->on_message = std::move(on_message);
  handlers->on_end = std::move(on_end);
  auto self = impl_;
  net::post(self->strand, [self, handlers] { self->ReadLoop(handlers); });
}

Status WsConn::WriteMessage(int type, std::string_view payload, Clock::duration deadline) {
  auto done = std::make_shared<std::promise<Status>>();
  auto future = done->get_future();
  Impl::Outgoing o;
  o.type = type;
  o.data = std::string(payload);
  o.deadline = deadline;
  o.done = [done](Status st) { done->set_value(std::move(st)); };
  auto self = impl_;
  net::post(self->strand, [self, o = std::move(o)]() mutable { self->Queue(std::move(o), false); });
  return future.get();
}

void WsConn::QueueMessage(int type, std::string payload, Clock::duration deadline,
                          std::function<void(Status)> done) {
  Impl::Outgoing o;
  o.type = type;
  o.data = std::move(payload);
  o.deadline = deadline;
  o.done = std::move(done);
  auto self = impl_;
  net::post(self->strand, [self, o = std::move(o)]() mutable { self->Queue(std::move(o), false); });
}

void WsConn::QueueBulk(int type, std::string payload, Clock::duration deadline,
                       std::function<void(Status)> done) {
  Impl::Outgoing o;
  o.type = type;
  o.data = std::move(payload);
  o.deadline = deadline;
  o.done = std::move(done);
  auto self = impl_;
  net::post(self->strand, [self, o = std::move(o)]() mutable { self->Queue(std::move(o), true); });
}

Status WsConn::CloseNow() {
  impl_->RunOnStrand([&] {
    impl_->End(Impl::EndReason::kClosedByUs,
               Error(ErrorKind::kIo, impl_->Where("read") + ": use of closed network connection"));
  });
  return Status::Ok();
}

void WsConn::Abort(Error why) {
  impl_->RunOnStrand([&] { impl_->End(Impl::EndReason::kClosedByUs, std::move(why)); });
}

std::string WsConn::LocalAddress() const { return impl_->local; }
std::string WsConn::RemoteAddress() const { return impl_->remote; }

// ---------------------------------------------------------------------------------------------
// Client and dial

struct WsClient::Impl {
  net::io_context ioc{1};
  net::executor_work_guard<net::io_context::executor_type> guard{ioc.get_executor()};
  Thread io_thread;

  Impl() {
    (void)io_thread.Start([this] {
      for (;;) {
        try {
          ioc.run();
          return;
        } catch (const std::exception& e) {
          // A handler threw; keep the loop alive.
        }
      }
    });
  }
  ~Impl() {
    guard.reset();
    ioc.stop();
    io_thread.Join();
  }
};

namespace {

struct DialState {
  std::shared_ptr<WsConn::Impl> conn;
  net::steady_timer timer;
  bool timed_out = false;
  bool cancelled = false;
  bool stop_after_tls = false;  // InspectTls: the dial ends with the TLS handshake
  // Set by the dialer: ends a dial that is waiting on something the socket's closing does not
  // interrupt (the name lookup).
  std::function<void()> interrupt;

  explicit DialState(std::shared_ptr<WsConn::Impl> c) : conn(c), timer(c->strand) {}

  void Abort() {
    conn->CloseSocket();
    if (interrupt) interrupt();
  }
};

std::atomic<int (*)(const char*, const char*, const addrinfo*, addrinfo**)> name_lookup{nullptr};

// Name lookups, each on a thread of its own. getaddrinfo cannot be interrupted, so a lookup that
// hangs (a site whose DNS server never answers) is abandoned instead of waited for: the dial ends
// at its own deadline or when it is cancelled. The thread finishes on its own later, and while it
// runs no second lookup of the same name starts: later dials to that name wait for it and take its
// answer, so a hanging resolver costs one thread per name, not one per attempt. Lookups of
// different names never wait for each other.
class Lookups {
 public:
  struct Answer {
    int gai_error = 0;
    int sys_errno = 0;
    std::vector<tcp::endpoint> endpoints;
  };
  using Done = std::function<void(Answer)>;

  // Asks for host and port; done runs once with the answer (on the lookup's thread), unless the
  // returned ticket is abandoned first.
  uint64_t Ask(const std::string& host, const std::string& port, Done done) {
    std::unique_lock<std::mutex> lock(mu_);
    uint64_t ticket = ++next_ticket_;
    waiting_.push_back({ticket, host, port, std::move(done)});
    if (running_.insert({host, port}).second) Start(lock, host, port);
    return ticket;
  }

  // No answer is delivered for the ticket after this returns.
  void Abandon(uint64_t ticket) {
    Done dropped;
    std::unique_lock<std::mutex> lock(mu_);
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if (it->ticket == ticket) {
        dropped = std::move(it->done);
        waiting_.erase(it);
        break;
      }
    }
    // A delivery under way holds its ticket in delivering_; wait for it so that nothing runs
    // after return.
    delivered_cv_.wait(lock, [&] { return delivering_.count(ticket) == 0; });
    lock.unlock();  // what the dropped callback holds is released outside the lock
  }

 private:
  struct Waiter {
    uint64_t ticket;
    std::string host, port;
    Done done;
  };

  // Starts the lookup of a name that has none running. Called with the lock held.
  void Start(std::unique_lock<std::mutex>& lock, const std::string& host, const std::string& port) {
    lock.unlock();
    Status st = StartDetachedThread([this, host, port] { Run(host, port); }, kLookupStackBytes);
    lock.lock();
    if (!st.ok()) {
      running_.erase({host, port});
      Answer failed;
      failed.gai_error = EAI_SYSTEM;
      failed.sys_errno = EAGAIN;
      Deliver(lock, host, port, failed);
    }
  }

  void Run(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    Answer a;
    auto lookup = name_lookup.load();
    a.gai_error = (lookup ? lookup : getaddrinfo)(host.c_str(), port.c_str(), &hints, &found);
    a.sys_errno = errno;
    for (addrinfo* p = found; a.gai_error == 0 && p; p = p->ai_next) {
      if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
      tcp::endpoint ep;
      std::memcpy(ep.data(), p->ai_addr, p->ai_addrlen);
      ep.resize(p->ai_addrlen);
      a.endpoints.push_back(ep);
    }
    if (found) freeaddrinfo(found);
    std::unique_lock<std::mutex> lock(mu_);
    running_.erase({host, port});
    Deliver(lock, host, port, a);
  }

  // Hands the answer to every waiter that asked for this name, one at a time.
  void Deliver(std::unique_lock<std::mutex>& lock, const std::string& host, const std::string& port,
               const Answer& a) {
    for (;;) {
      auto it = std::find_if(waiting_.begin(), waiting_.end(),
                             [&](const Waiter& w) { return w.host == host && w.port == port; });
      if (it == waiting_.end()) return;
      Waiter w = std::move(*it);
      waiting_.erase(it);
      delivering_.insert(w.ticket);
      lock.unlock();
      w.done(a);
      lock.lock();
      delivering_.erase(w.ticket);
      delivered_cv_.notify_all();
    }
  }

  static constexpr size_t kLookupStackBytes = size_t{1} << 20;
  std::mutex mu_;
  std::condition_variable delivered_cv_;
  std::deque<Waiter> waiting_;
  std::set<std::pair<std::string, std::string>> running_;  // names being looked up
  std::set<uint64_t> delivering_;
  uint64_t next_ticket_ = 0;
};

// One for the process: lookup threads may outlive any client.
Lookups& SharedLookups() {
  static Lookups* l = new Lookups();
  return *l;
}

struct DialOutcome {
  Status status;
  HttpRefusal refusal;
};

// One dial as a chain of completion handlers on the connection's strand: resolve, connect,
// proxy tunnel, TLS handshake, WebSocket upgrade.
template <class Ws>
class Dialer : public std::enable_shared_from_this<Dialer<Ws>> {
 public:
  Dialer(std::shared_ptr<DialState> st, Ws& ws, WsURL u, WsDialOptions opts, HttpRefusal* refusal,
         std::function<void(Status)> done)
      : st_(std::move(st)),
        ws_(ws),
        u_(std::move(u)),
        opts_(std::move(opts)),
        refusal_(refusal),
        done_(std::move(done)) {}

  void Start() {
    auto proxy = ProxyFromEnvironment(u_.tls, u_.host, u_.port);
    if (!proxy.ok()) return Finish(proxy.error().Wrap("proxyconnect tcp"));
    proxy_ = *proxy;
    connect_host_ = proxy_ ? proxy_->host : u_.host;
    std::string port = proxy_ ? proxy_->port : u_.port;
    std::weak_ptr<Dialer> weak = this->shared_from_this();
    st_->interrupt = [weak] {
      if (auto self = weak.lock(); self && self->lookup_) {
        SharedLookups().Abandon(self->lookup_);
        self->lookup_ = 0;
        self->Interrupted();
      }
    };
    // An address is used as it is: no lookup, so a resolver that hangs never holds it up.
    beast::error_code not_literal;
    const auto addr = net::ip::make_address(connect_host_, not_literal);
    unsigned port_number = 0;
    const auto [end, bad] = std::from_chars(port.data(), port.data() + port.size(), port_number);
    if (!not_literal && bad == std::errc() && end == port.data() + port.size() &&
        port_number <= 65535) {
      return Connect({tcp::endpoint(addr, static_cast<uint16_t>(port_number))});
    }
    net::strand<net::io_context::executor_type> strand = st_->conn->strand;
    // The lookup holds the dialer until it delivers or is abandoned (which Finish does).
    lookup_ = SharedLookups().Ask(
        connect_host_, port, [self = this->shared_from_this(), strand](Lookups::Answer a) {
          net::post(strand, [self, a = std::move(a)]() mutable {
            self->OnResolve(a.gai_error, a.sys_errno, std::move(a.endpoints));
          });
        });
  }

 private:
  bool Interrupted() {
    if (st_->cancelled) {
      Finish(Error(ErrorKind::kCanceled, "context canceled"));
      return true;
    }
    if (st_->timed_out) {
      Finish(Error(ErrorKind::kTimeout, "dial tcp " + u_.host + ":" + u_.port + ": i/o timeout"));
      return true;
    }
    return false;
  }

  void Finish(Status st) {
    if (finished_) return;
    finished_ = true;
    if (lookup_) SharedLookups().Abandon(lookup_);
    lookup_ = 0;
    done_(std::move(st));
  }

  void OnResolve(int rc, int err, std::vector<tcp::endpoint> endpoints) {
    if (!lookup_) return;  // interrupted meanwhile
    lookup_ = 0;
    if (Interrupted()) return;
    if (rc != 0 || endpoints.empty()) {
      std::string why = "no such host";
      if (rc == EAI_SYSTEM) {
        why = ErrnoText(err);
      } else if (rc != 0 && rc != EAI_NONAME && rc != EAI_NODATA && rc != EAI_AGAIN) {
        why = Lowered(gai_strerror(rc));
      }
      return Finish(Error(ErrorKind::kIo, "dial tcp: lookup " + connect_host_ + ": " + why));
    }
    Connect(std::move(endpoints));
  }

  void Connect(std::vector<tcp::endpoint> endpoints) {
    first_addr_ = EndpointText(endpoints.front());
    beast::get_lowest_layer(ws_).async_connect(
        endpoints, [self = this->shared_from_this()](beast::error_code e, const tcp::endpoint& ep) {
          self->OnConnect(e, ep);
        });
  }

  void OnConnect(beast::error_code ec, const tcp::endpoint& ep) {
    if (Interrupted()) return;
    if (ec) {
      return Finish(
          Error(ErrorKind::kIo, "dial tcp " + first_addr_ + ": connect: " + Lowered(ec.message())));
    }
    auto& sock = beast::get_lowest_layer(ws_).socket();
    beast::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    // A peer that vanishes is found by the kernel; the write queue in it stays short.
    (void)TuneTcpSocket(sock.native_handle());
    st_->conn->local = EndpointText(sock.local_endpoint(ignored));
    st_->conn->remote = EndpointText(ep);
    if (!proxy_) return StartTls();
    // Ask the proxy for a tunnel to the hub.
    std::string authority = u_.host.find(':') != std::string::npos ? "[" + u_.host + "]:" + u_.port
                                                                   : u_.host + ":" + u_.port;
    req_ = {http::verb::connect, authority, 11};
    req_.set(http::field::host, authority);
    if (!proxy_->user_info.empty()) {
      req_.set(http::field::proxy_authorization, "Basic " + Base64Encode(proxy_->user_info));
    }
    http::async_write(
        beast::get_lowest_layer(ws_), req_,
        [self = this->shared_from_this()](beast::error_code e, size_t) { self->OnProxyWrite(e); });
  }

  void OnProxyWrite(beast::error_code ec) {
    if (Interrupted()) return;
    if (ec) return Finish(Error(ErrorKind::kIo, "proxyconnect tcp: " + Lowered(ec.message())));
    parser_.skip(true);
    http::async_read_header(
        beast::get_lowest_layer(ws_), buf_, parser_,
        [self = this->shared_from_this()](beast::error_code e, size_t) { self->OnProxyRead(e); });
  }

  void OnProxyRead(beast::error_code ec) {
    if (Interrupted()) return;
    if (ec) return Finish(Error(ErrorKind::kIo, "proxyconnect tcp: " + Lowered(ec.message())));
    unsigned code = parser_.get().result_int();
    if (code != 200) {
      std::string reason(parser_.get().reason());
      return Finish(Error(ErrorKind::kIo, reason.empty() ? std::to_string(code) : reason));
    }
    StartTls();
  }

  void StartTls() {
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      opts_.trust->PrepareConnection(ws_.next_layer().native_handle(), u_.host,
                                     opts_.insecure_skip_verify);
      ws_.next_layer().async_handshake(
          ssl::stream_base::client,
          [self = this->shared_from_this()](beast::error_code e) { self->OnTls(e); });
    } else {
      StartUpgrade();
    }
  }

  void OnTls(beast::error_code ec) {
    if (Interrupted()) return;
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      SSL* ssl = ws_.next_layer().native_handle();
      if (opts_.tls_peer) *opts_.tls_peer = HubTrust::PeerOf(ssl);
      Status verdict = opts_.trust->Verdict(ssl, u_.host, opts_.insecure_skip_verify, bool(ec),
                                            Error(ErrorKind::kIo, "tls: " + Lowered(ec.message())));
      if (!verdict.ok() || st_->stop_after_tls) return Finish(std::move(verdict));
    }
    StartUpgrade();
  }

  void StartUpgrade() {
    auto headers = opts_.headers;
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      req.set(http::field::user_agent, "kestrovan-satellite");
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    ws_.async_handshake(
        res_, u_.host_header, u_.target,
        [self = this->shared_from_this()](beast::error_code e) { self->OnUpgrade(e); });
  }

  void OnUpgrade(beast::error_code ec) {
    if (Interrupted()) return;
    if (auto date = res_.find(http::field::date); date != res_.end()) {
      refusal_->date = std::string(date->value());
    }
    if (!ec) return Finish(Status::Ok());
    unsigned code = res_.result_int();
    if (code != 0 && code != 101) {
      refusal_->code = static_cast<int>(code);
      refusal_->status = std::to_string(code) + " " + EscapeText(res_.reason());
      if (auto retry = res_.find(http::field::retry_after); retry != res_.end()) {
        refusal_->retry_after = std::string(retry->value());
      }
      return Finish(Error(ErrorKind::kHttpRefused, "websocket: bad handshake", refusal_->code));
    }
    if (ec == net::error::eof) return Finish(Error(ErrorKind::kIo, "unexpected EOF"));
    Finish(Error(ErrorKind::kIo, "websocket: " + Lowered(ec.message())));
  }

  std::shared_ptr<DialState> st_;
  Ws& ws_;
  WsURL u_;
  WsDialOptions opts_;
  HttpRefusal* refusal_;
  std::function<void(Status)> done_;
  std::optional<ProxyURL> proxy_;
  uint64_t lookup_ = 0;  // the ticket of the name lookup under way
  std::string connect_host_, first_addr_;
  http::request<http::empty_body> req_;
  http::response_parser<http::empty_body> parser_;
  beast::flat_buffer buf_;
  websocket::response_type res_;
  bool finished_ = false;
};

}  // namespace

void SetNameLookupForTest(int (*lookup)(const char*, const char*, const addrinfo*, addrinfo**)) {
  name_lookup = lookup;
}

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}
WsClient::~WsClient() = default;

bool WsClient::Responsive(Clock::duration timeout) {
  auto ran = std::make_shared<std::promise<void>>();
  auto future = ran->get_future();
  net::post(impl_->ioc, [ran] { ran->set_value(); });
  return future.wait_for(timeout) == std::future_status::ready;
}

Expected<TlsPeer> WsClient::InspectTls(const Context& ctx, const std::string& url,
                                       const WsDialOptions& opts, Status* verdict) {
  auto parsed = ParseWsURL(url);
  if (!parsed.ok()) return parsed.error();
  if (!parsed->tls) return Error(ErrorKind::kInvalid, "not a wss URL: there is no TLS to inspect");
  TlsPeer peer;
  WsDialOptions inspect = opts;
  inspect.tls_peer = &peer;
  HttpRefusal refusal;
  // The connection, if any, is closed as the dial's result goes.
  auto dialed = Dial(ctx, url, inspect, &refusal, true);
  if (peer.chain.empty()) {
    return dialed.ok() ? Error(ErrorKind::kIo, "tls: the hub presented no certificate")
                       : dialed.error();
  }
  *verdict = dialed.ok() ? Status::Ok() : Status(dialed.error());
  return peer;
}

Expected<std::unique_ptr<WsConn>> WsClient::Dial(const Context& ctx, const std::string& url,
                                                 const WsDialOptions& opts, HttpRefusal* refusal) {
  return Dial(ctx, url, opts, refusal, false);
}

Expected<std::unique_ptr<WsConn>> WsClient::Dial(const Context& ctx, const std::string& url,
                                                 const WsDialOptions& given, HttpRefusal* refusal,
                                                 bool stop_after_tls) {
  auto parsed = ParseWsURL(url);
  if (!parsed.ok()) return parsed.error();
  if (ctx.Done()) return ctx.Err();
  const WsURL u = *parsed;
  WsDialOptions opts = given;
  if (!opts.trust) opts.trust = HubTrust::Default();

  auto conn = std::make_shared<WsConn::Impl>(net::make_strand(impl_->ioc));
  if (u.tls) {
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
    opts.trust->PrepareContext(tls->native_handle(), opts.insecure_skip_verify);
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    conn->tls_ctx = tls;
    conn->ws = std::make_unique<TlsWs>(conn->strand, *tls);
  } else {
    conn->ws = std::make_unique<PlainWs>(conn->strand);
  }
  auto st = std::make_shared<DialState>(conn);
  st->stop_after_tls = stop_after_tls;
  HttpRefusal local_refusal;
  auto done = std::make_shared<std::promise<Status>>();
  auto future = done->get_future();

  CancelHook hook = ctx.OnCancel([st] {
    net::post(st->conn->strand, [st] {
      st->cancelled = true;
      st->timer.cancel();
      st->Abort();
    });
  });

  net::post(conn->strand, [st, u, opts, done, &local_refusal] {
    st->timer.expires_after(opts.handshake_timeout);
    st->timer.async_wait([st](beast::error_code ec) {
      if (ec) return;
      st->timed_out = true;
      st->Abort();
    });
    auto finish = [st, done](Status result) {
      st->timer.cancel();
      done->set_value(std::move(result));
    };
    if (auto* p = std::get_if<std::unique_ptr<PlainWs>>(&st->conn->ws)) {
      std::make_shared<Dialer<PlainWs>>(st, **p, u, opts, &local_refusal, finish)->Start();
    } else {
      auto& t = std::get<std::unique_ptr<TlsWs>>(st->conn->ws);
      std::make_shared<Dialer<TlsWs>>(st, *t, u, opts, &local_refusal, finish)->Start();
    }
  });

  Status result = future.get();
  hook.Reset();
  if (refusal) *refusal = local_refusal;
  if (!result.ok()) {
    conn->RunOnStrand([&] { conn->CloseSocket(); });
    return result.error();
  }
  return std::make_unique<WsConn>(conn);
}

}  // namespace kestrovan
