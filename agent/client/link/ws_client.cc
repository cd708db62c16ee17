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
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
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

// A port number in decimal, or nothing.
std::optional<uint16_t> ParsePort(const std::string& port) {
  unsigned n = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n > 65535) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(n);
}

// host:port, with brackets around an IPv6 address.
std::string HostPort(const std::string& host, const std::string& port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

// How long a connection attempt to one address has before the next address gets one too.
constexpr auto kNextAttemptAfter = std::chrono::milliseconds(250);

// TCP connection attempts to the addresses of one name, raced as RFC 8305 says, on the strand:
// the first attempt at once, each next one kNextAttemptAfter after the one before or as soon as
// an attempt fails; attempts already started keep running; the first to connect wins and the
// others are closed. The dial's own deadline bounds the whole race (Abort).
class Racer : public std::enable_shared_from_this<Racer> {
 public:
  using Socket = beast::tcp_stream::socket_type;
  // With the winner, or with nothing once every address has failed.
  using Done = std::function<void(std::unique_ptr<Socket> winner, const tcp::endpoint& ep)>;

  Racer(net::strand<net::io_context::executor_type> strand, std::vector<tcp::endpoint> order,
        Done done)
      : strand_(strand), stagger_(strand), done_(std::move(done)) {
    for (auto& ep : order) attempts_.push_back({ep, nullptr, State::kWaiting, ""});
  }

  void Start() { StartNext(); }

  // Ends the race without a result: every attempt is closed and done is not called.
  void Abort() {
    if (over_) return;
    over_ = true;
    done_ = nullptr;  // it holds the dialer, which holds this
    stagger_.cancel();
    for (auto& a : attempts_) Close(a);
  }

  size_t size() const { return attempts_.size(); }

  // The error of the first address (the headline of a failed race).
  std::string FirstError() const { return attempts_.empty() ? "" : Outcome(attempts_.front()); }

  // Every address tried so far and what became of it: "[::1]:443: i/o timeout, 127.0.0.1:443:
  // connect: connection refused". An attempt still under way reads "i/o timeout" (the race is
  // only asked once the deadline has passed, or once every address has failed).
  std::string Tried() const {
    std::string out;
    for (const auto& a : attempts_) {
      if (a.state == State::kWaiting) continue;
      out += (out.empty() ? "" : ", ") + EndpointText(a.ep) + ": " + Outcome(a);
    }
    return out;
  }

 private:
  enum class State { kWaiting, kPending, kFailed };
  struct Attempt {
    tcp::endpoint ep;
    std::unique_ptr<Socket> sock;
    State state;
    std::string error;  // kFailed: "connect: connection refused"
  };

  static std::string Outcome(const Attempt& a) {
    return a.state == State::kFailed ? a.error : "i/o timeout";
  }

  static void Close(Attempt& a) {
    if (!a.sock) return;
    beast::error_code ignored;
    a.sock->close(ignored);
  }

  void StartNext() {
    if (over_ || next_ >= attempts_.size()) return;
    const size_t i = next_++;
    Attempt& a = attempts_[i];
    a.state = State::kPending;
    a.sock = std::make_unique<Socket>(strand_);
    beast::error_code ec;
    a.sock->open(a.ep.protocol(), ec);
    if (ec) {
      // No socket of this family (IPv6 switched off, say): that address fails at once.
      net::post(strand_, [self = shared_from_this(), i, ec] { self->OnConnect(i, ec); });
    } else {
      a.sock->async_connect(
          a.ep, [self = shared_from_this(), i](beast::error_code e) { self->OnConnect(i, e); });
    }
    if (next_ < attempts_.size()) {
      stagger_.expires_after(kNextAttemptAfter);
      stagger_.async_wait([self = shared_from_this()](beast::error_code e) {
        if (!e) self->StartNext();
      });
    }
  }

  void OnConnect(size_t i, beast::error_code ec) {
    Attempt& a = attempts_[i];
    if (over_ || a.state != State::kPending) return;
    if (!ec) {
      over_ = true;
      stagger_.cancel();
      for (size_t j = 0; j < attempts_.size(); j++) {
        if (j != i) Close(attempts_[j]);
      }
      std::unique_ptr<Socket> winner = std::move(a.sock);
      auto done = std::move(done_);
      done(std::move(winner), a.ep);
      return;
    }
    a.state = State::kFailed;
    a.error = "connect: " + Lowered(ec.message());
    Close(a);
    // A failed address makes way for the next one at once.
    if (next_ < attempts_.size()) {
      stagger_.cancel();
      StartNext();
      return;
    }
    for (const auto& other : attempts_) {
      if (other.state != State::kFailed) return;  // others still running
    }
    over_ = true;
    auto done = std::move(done_);
    done(nullptr, a.ep);
  }

  net::strand<net::io_context::executor_type> strand_;
  net::steady_timer stagger_;
  Done done_;
  std::vector<Attempt> attempts_;
  size_t next_ = 0;
  bool over_ = false;
};

// The texts of a SOCKS5 server's error replies (RFC 1928, section 6).
std::string SocksReplyText(uint8_t code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown reply code " + std::to_string(code);
  }
}

// One dial as a chain of completion handlers on the connection's strand: the choice of a proxy,
// the name lookup, the race of TCP connections to the addresses (the hub's, or the proxy's), the
// tunnel (HTTP CONNECT or SOCKS5), the TLS handshake and the WebSocket upgrade. Whatever fails
// before the tunnel stands reads "proxyconnect tcp: ...".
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
    auto choice = ChooseProxy(opts_.proxy, u_.tls, u_.host, u_.port);
    if (!choice.ok()) return Finish(choice.error().Wrap("proxyconnect tcp"));
    proxy_ = std::move(choice->proxy);
    std::weak_ptr<Dialer> weak = this->shared_from_this();
    st_->interrupt = [weak] {
      if (auto self = weak.lock()) self->OnInterrupt();
    };
    // socks5:// leaves the hub's name to this side: it is looked up first, and the proxy is
    // given the address.
    if (proxy_ && proxy_->scheme == ProxyScheme::kSocks5 && !IsIPLiteral(u_.host)) {
      stage_ = Stage::kHubLookup;
      return Resolve(u_.host, u_.port, [this](std::vector<tcp::endpoint> eps) {
        hub_address_ = eps.front().address();
        ConnectTcp();
      });
    }
    ConnectTcp();
  }

 private:
  enum class Stage {
    kHubLookup,  // socks5://: the hub's name, looked up here
    kTcp,        // lookup and connection to the hub's addresses, or the proxy's
    kTunnel,     // the CONNECT or SOCKS5 exchange with the proxy
    kHub,        // TLS and the upgrade, with the hub
  };

  std::string TcpTarget() const {
    return proxy_ ? HostPort(proxy_->host, proxy_->port) : HostPort(u_.host, u_.port);
  }

  // A failure up to the tunnel is the proxy's, when there is one.
  Error AtProxy(Error e) const {
    return proxy_ && stage_ != Stage::kHubLookup && stage_ != Stage::kHub
               ? std::move(e).Wrap("proxyconnect tcp")
               : std::move(e);
  }

  // "proxy 127.0.0.1:3128" or "SOCKS proxy 127.0.0.1:1080".
  std::string ProxyName() const {
    return std::string(proxy_->scheme == ProxyScheme::kHttp ? "proxy " : "SOCKS proxy ") +
           proxy_->Address();
  }

  void OnInterrupt() {
    if (lookup_) {
      SharedLookups().Abandon(lookup_);
      lookup_ = 0;
    }
    if (racer_) racer_->Abort();
    Interrupted();
  }

  bool Interrupted() {
    if (st_->cancelled) {
      Finish(Error(ErrorKind::kCanceled, "context canceled"));
      return true;
    }
    if (st_->timed_out) {
      Finish(TimeoutError());
      return true;
    }
    return false;
  }

  Error TimeoutError() const {
    std::string what;
    switch (stage_) {
      case Stage::kTcp:
        what = "dial tcp " + TcpTarget() + ": i/o timeout";
        if (racer_ && racer_->size() > 1) what += " (tried " + racer_->Tried() + ")";
        break;
      case Stage::kTunnel:
        what = ProxyName() + ": i/o timeout";
        break;
      case Stage::kHubLookup:
      case Stage::kHub:
        what = "dial tcp " + HostPort(u_.host, u_.port) + ": i/o timeout";
        break;
    }
    return AtProxy(Error(ErrorKind::kTimeout, what));
  }

  void Finish(Status st) {
    if (finished_) return;
    finished_ = true;
    if (lookup_) SharedLookups().Abandon(lookup_);
    lookup_ = 0;
    if (racer_) racer_->Abort();
    done_(std::move(st));
  }

  // The addresses of host: an address as it is and "localhost" as loopback (RFC 6761), neither
  // looked up, so a resolver that hangs never holds them up and a hosts file or a DNS server
  // cannot send "localhost" elsewhere; any other name through the shared lookups.
  void Resolve(const std::string& host, const std::string& port,
               std::function<void(std::vector<tcp::endpoint>)> next) {
    const std::optional<uint16_t> port_number = ParsePort(port);
    beast::error_code not_literal;
    const auto addr = net::ip::make_address(host, not_literal);
    if (port_number && !not_literal) return next({tcp::endpoint(addr, *port_number)});
    if (port_number && IsLocalhostName(host)) {
      return next({tcp::endpoint(net::ip::address_v4::loopback(), *port_number),
                   tcp::endpoint(net::ip::address_v6::loopback(), *port_number)});
    }
    // (A port that is not a number fails in the lookup, before any name is looked up.)
    net::strand<net::io_context::executor_type> strand = st_->conn->strand;
    // The lookup holds the dialer until it delivers or is abandoned (which Finish does).
    lookup_ = SharedLookups().Ask(
        host, port,
        [self = this->shared_from_this(), strand, host, next = std::move(next)](Lookups::Answer a) {
          net::post(strand, [self, host, next, a = std::move(a)]() mutable {
            self->OnResolve(host, a, next);
          });
        });
  }

  void OnResolve(const std::string& host, const Lookups::Answer& a,
                 const std::function<void(std::vector<tcp::endpoint>)>& next) {
    if (!lookup_) return;  // interrupted meanwhile
    lookup_ = 0;
    if (Interrupted()) return;
    if (a.gai_error != 0 || a.endpoints.empty()) {
      std::string why = "no such host";
      if (a.gai_error == EAI_SYSTEM) {
        why = ErrnoText(a.sys_errno);
      } else if (a.gai_error != 0 && a.gai_error != EAI_NONAME && a.gai_error != EAI_NODATA &&
                 a.gai_error != EAI_AGAIN) {
        why = Lowered(gai_strerror(a.gai_error));
      }
      return Finish(AtProxy(Error(ErrorKind::kIo, "dial tcp: lookup " + host + ": " + why)));
    }
    next(a.endpoints);
  }

  void ConnectTcp() {
    stage_ = Stage::kTcp;
    const std::string host = proxy_ ? proxy_->host : u_.host;
    const std::string port = proxy_ ? proxy_->port : u_.port;
    Resolve(host, port, [this](std::vector<tcp::endpoint> eps) { Race(std::move(eps)); });
  }

  void Race(std::vector<tcp::endpoint> endpoints) {
    // An address the resolver gives twice (a hosts file and DNS alike) is tried once.
    std::vector<tcp::endpoint> unique;
    for (const auto& ep : endpoints) {
      if (std::find(unique.begin(), unique.end(), ep) == unique.end()) unique.push_back(ep);
    }
    endpoints = std::move(unique);
    std::vector<bool> is_v6;
    for (const auto& ep : endpoints) is_v6.push_back(ep.address().is_v6());
    std::vector<tcp::endpoint> order;
    for (size_t i : InterleaveFamilies(is_v6)) order.push_back(endpoints[i]);
    racer_ =
        std::make_shared<Racer>(st_->conn->strand, std::move(order),
                                [self = this->shared_from_this()](
                                    std::unique_ptr<Racer::Socket> sock, const tcp::endpoint& ep) {
                                  self->OnConnect(std::move(sock), ep);
                                });
    racer_->Start();
  }

  void OnConnect(std::unique_ptr<Racer::Socket> winner, const tcp::endpoint& ep) {
    if (Interrupted()) return;
    if (!winner) {
      // One address: its own error, as before; several: the name, then each address.
      std::string what = racer_->size() == 1
                             ? "dial tcp " + EndpointText(ep) + ": " + racer_->FirstError()
                             : "dial tcp " + TcpTarget() + ": " + racer_->FirstError() +
                                   " (tried " + racer_->Tried() + ")";
      return Finish(AtProxy(Error(ErrorKind::kIo, what)));
    }
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock = std::move(*winner);
    beast::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    // A peer that vanishes is found by the kernel; the write queue in it stays short.
    (void)TuneTcpSocket(sock.native_handle());
    st_->conn->local = EndpointText(sock.local_endpoint(ignored));
    st_->conn->remote = EndpointText(ep);
    if (!proxy_) return StartTls();
    stage_ = Stage::kTunnel;
    if (proxy_->scheme == ProxyScheme::kHttp) return SendConnect();
    SocksGreet();
  }

  // --- HTTP CONNECT

  void SendConnect() {
    const std::string authority = HostPort(u_.host, u_.port);
    req_ = {http::verb::connect, authority, 11};
    req_.set(http::field::host, authority);
    if (proxy_->has_credentials) {
      req_.set(http::field::proxy_authorization,
               "Basic " + Base64Encode(proxy_->BasicCredentials()));
    }
    http::async_write(
        beast::get_lowest_layer(ws_), req_,
        [self = this->shared_from_this()](beast::error_code e, size_t) { self->OnConnectSent(e); });
  }

  // What a failed exchange with the proxy reads.
  Error ExchangeError(const beast::error_code& ec) const {
    if (ec == net::error::eof || ec == http::error::end_of_stream ||
        ec == http::error::partial_message) {
      return AtProxy(
          Error(ErrorKind::kIo, ProxyName() + " closed the connection before it answered"));
    }
    return AtProxy(Error(ErrorKind::kIo, ProxyName() + ": " + Lowered(ec.message())));
  }

  void OnConnectSent(beast::error_code ec) {
    if (Interrupted()) return;
    if (ec) return Finish(ExchangeError(ec));
    parser_.skip(true);
    http::async_read_header(beast::get_lowest_layer(ws_), buf_, parser_,
                            [self = this->shared_from_this()](beast::error_code e, size_t) {
                              self->OnConnectAnswer(e);
                            });
  }

  void OnConnectAnswer(beast::error_code ec) {
    if (Interrupted()) return;
    if (ec) return Finish(ExchangeError(ec));
    const unsigned code = parser_.get().result_int();
    if (code != 200) {
      // The proxy's words: escaped, so that they cannot forge a line.
      const std::string reason = EscapeText(parser_.get().reason());
      return Finish(
          AtProxy(Error(ErrorKind::kIo,
                        ProxyName() + " answered CONNECT " + HostPort(u_.host, u_.port) + " with " +
                            std::to_string(code) + (reason.empty() ? "" : " " + reason))));
    }
    StartTls();
  }

  // --- SOCKS5 (RFC 1928, with the username and password of RFC 1929)

  void SocksWrite(void (Dialer::*next)()) {
    net::async_write(beast::get_lowest_layer(ws_), net::buffer(socks_out_),
                     [self = this->shared_from_this(), next](beast::error_code e, size_t) {
                       if (self->Interrupted()) return;
                       if (e) return self->Finish(self->ExchangeError(e));
                       ((*self).*next)();
                     });
  }

  void SocksRead(size_t n, void (Dialer::*next)()) {
    socks_in_.assign(n, 0);
    net::async_read(beast::get_lowest_layer(ws_), net::buffer(socks_in_),
                    [self = this->shared_from_this(), next](beast::error_code e, size_t) {
                      if (self->Interrupted()) return;
                      if (e) return self->Finish(self->ExchangeError(e));
                      ((*self).*next)();
                    });
  }

  Error SocksError(const std::string& what) const {
    return AtProxy(Error(ErrorKind::kIo, ProxyName() + " " + what));
  }

  void SocksGreet() {
    // Without credentials only "no authentication" is offered; with them, the username method
    // too (a proxy that needs none may still choose none).
    socks_out_ = {5, 1, 0};
    if (proxy_->has_credentials) socks_out_ = {5, 2, 0, 2};
    SocksWrite(&Dialer::SocksReadMethod);
  }

  void SocksReadMethod() { SocksRead(2, &Dialer::OnSocksMethod); }

  void OnSocksMethod() {
    if (socks_in_[0] != 5) {
      return Finish(
          SocksError("answered in version " + std::to_string(socks_in_[0]) + ", not SOCKS5"));
    }
    const uint8_t method = socks_in_[1];
    if (method == 0) return SocksRequest();
    if (method == 2 && proxy_->has_credentials) {
      socks_out_ = {1, static_cast<uint8_t>(proxy_->user.size())};
      socks_out_.insert(socks_out_.end(), proxy_->user.begin(), proxy_->user.end());
      socks_out_.push_back(static_cast<uint8_t>(proxy_->password.size()));
      socks_out_.insert(socks_out_.end(), proxy_->password.begin(), proxy_->password.end());
      return SocksWrite(&Dialer::SocksReadAuth);
    }
    if (method == 0xff) {
      return Finish(SocksError(proxy_->has_credentials
                                   ? "accepts neither no authentication nor a username and "
                                     "password"
                                   : "requires authentication (give the user name and password "
                                     "in the proxy URL)"));
    }
    Finish(SocksError("chose authentication method " + std::to_string(method) +
                      ", which was not offered"));
  }

  void SocksReadAuth() {
    // The credentials are of no further use in memory.
    std::fill(socks_out_.begin(), socks_out_.end(), 0);
    SocksRead(2, &Dialer::OnSocksAuth);
  }

  void OnSocksAuth() {
    if (socks_in_[1] != 0) return Finish(SocksError("refused the user name and password"));
    SocksRequest();
  }

  void SocksRequest() {
    socks_out_ = {5, 1, 0};  // CONNECT
    beast::error_code not_literal;
    net::ip::address addr = net::ip::make_address(u_.host, not_literal);
    if (not_literal && proxy_->scheme == ProxyScheme::kSocks5) {
      addr = hub_address_;
      not_literal = {};
    }
    if (!not_literal && addr.is_v4()) {
      socks_out_.push_back(1);
      const auto bytes = addr.to_v4().to_bytes();
      socks_out_.insert(socks_out_.end(), bytes.begin(), bytes.end());
    } else if (!not_literal) {
      socks_out_.push_back(4);
      const auto bytes = addr.to_v6().to_bytes();
      socks_out_.insert(socks_out_.end(), bytes.begin(), bytes.end());
    } else {
      // socks5h://: the proxy looks the name up.
      if (u_.host.size() > 255) {
        return Finish(SocksError("cannot be given a host name longer than 255 bytes"));
      }
      socks_out_.push_back(3);
      socks_out_.push_back(static_cast<uint8_t>(u_.host.size()));
      socks_out_.insert(socks_out_.end(), u_.host.begin(), u_.host.end());
    }
    const std::optional<uint16_t> port = ParsePort(u_.port);
    if (!port) return Finish(SocksError("cannot be given the port " + u_.port));
    socks_out_.push_back(static_cast<uint8_t>(*port >> 8));
    socks_out_.push_back(static_cast<uint8_t>(*port & 0xff));
    SocksWrite(&Dialer::SocksReadReply);
  }

  void SocksReadReply() { SocksRead(4, &Dialer::OnSocksReply); }

  void OnSocksReply() {
    if (socks_in_[0] != 5) {
      return Finish(
          SocksError("answered in version " + std::to_string(socks_in_[0]) + ", not SOCKS5"));
    }
    if (socks_in_[1] != 0) {
      return Finish(SocksError("refused the connection to " + HostPort(u_.host, u_.port) + ": " +
                               SocksReplyText(socks_in_[1])));
    }
    // The address the proxy connected from: read past it.
    switch (socks_in_[3]) {
      case 1:
        return SocksRead(4 + 2, &Dialer::OnSocksBound);
      case 4:
        return SocksRead(16 + 2, &Dialer::OnSocksBound);
      case 3:
        return SocksRead(1, &Dialer::OnSocksBoundName);
      default:
        return Finish(
            SocksError("answered with unknown address type " + std::to_string(socks_in_[3])));
    }
  }

  void OnSocksBoundName() { SocksRead(socks_in_[0] + 2u, &Dialer::OnSocksBound); }

  void OnSocksBound() { StartTls(); }

  // --- With the hub: TLS (end to end, through a tunnel too) and the upgrade

  void StartTls() {
    stage_ = Stage::kHub;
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
  Stage stage_ = Stage::kTcp;
  uint64_t lookup_ = 0;  // the ticket of the name lookup under way
  std::shared_ptr<Racer> racer_;
  net::ip::address hub_address_;  // socks5://: the hub's address, looked up here
  std::vector<uint8_t> socks_out_, socks_in_;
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
