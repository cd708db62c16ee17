// The only translation unit of the agent that includes Boost.Asio and Boost.Beast.
#include "agent/client/ws_client.h"

#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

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
#include <cstring>
#include <deque>
#include <future>
#include <thread>
#include <variant>

#include "agent/client/url.h"
#include "common/base/log.h"
#include "common/base/text.h"
#include "common/base/thread.h"
#include "common/crypto/keys.h"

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

// Lowers the first letter only, so that a library message reads well after a prefix: "Connection
// refused" becomes "connection refused".
std::string Lowered(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// IPv6 addresses get brackets so that the port stays apart from the address: ::1 with port 443
// gives [::1]:443.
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

// Builds texts such as "websocket: close 1001 (going away): bye" and keeps the number in the error
// as its code. A code without a name here is shown as the number alone.
Error CloseError(int code, const std::string& text) {
  std::string msg = "websocket: close " + std::to_string(code);
  std::string name = CloseCodeName(code);
  if (!name.empty()) msg += " (" + name + ")";
  if (!text.empty()) msg += ": " + text;
  return Error(ErrorKind::kClosed, msg, code);
}

// Parses the text without any name lookup. StartTls uses the result to choose between checking a
// host name and checking an address.
bool IsIPLiteral(const std::string& host) {
  beast::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Connection

struct WsConn::Impl : std::enable_shared_from_this<WsConn::Impl> {
  // Both timers are built on the strand, so their handlers run there and share the fields below
  // with the read and write handlers without a lock. Callers on other threads come in through
  // RunOnStrand or net::post.
  explicit Impl(net::strand<net::io_context::executor_type> s)
      : strand(s), read_timer(s), write_timer(s) {}

  net::strand<net::io_context::executor_type> strand;
  std::shared_ptr<ssl::context> tls_ctx;  // kept alive for the TLS stream
  std::variant<std::monostate, std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
  net::steady_timer read_timer;
  net::steady_timer write_timer;
  // Set once in OnConnect, before Dial returns the connection, so LocalAddress and RemoteAddress
  // can read them without going through the strand.
  std::string local, remote;
  bool read_timed_out = false;
  bool write_timed_out = false;
  bool closed_by_us = false;

  template <class F>
  void With(F&& f) {
    if (auto* p = std::get_if<std::unique_ptr<PlainWs>>(&ws)) {
      f(**p);
    } else if (auto* t = std::get_if<std::unique_ptr<TlsWs>>(&ws)) {
      f(**t);
    }
  }

  // Runs fn on the strand and waits for it, or runs it at once when already on the strand.
  template <class F>
  void RunOnStrand(F&& fn) {
    // A handler that posted and then waited would block the io thread on work that only this
    // thread can run. For the same reason this must not be called from a handler of another
    // connection of the same client.
    if (strand.running_in_this_thread()) {
      fn();
      return;
    }
    // The posted lambda may refer to the caller's locals because this function does not return
    // before the lambda has run.
    std::promise<void> done;
    net::post(strand, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  void CloseSocket() {
    // Errors are dropped because the socket may be closed already, for instance by a timeout
    // before CloseNow. Closing makes pending operations complete with an error, which is how their
    // handlers learn of it. No WebSocket close frame is sent.
    With([](auto& s) {
      beast::error_code ec;
      beast::get_lowest_layer(s).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(s).socket().close(ec);
    });
  }

  void ArmReadTimer(Clock::duration d) {
    read_deadline_set = true;
    // Setting a new expiry cancels the wait before it, whose handler then gets an error code and
    // returns. So one timer serves every new deadline.
    read_timer.expires_after(d);
    read_timer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;  // re-armed or cancelled
      // The flag has to be set before EndPausedReading runs, since ReadError reports a timeout
      // only when it finds the flag.
      self->read_timed_out = true;
      self->CloseSocket();
      self->EndPausedReading();
    });
  }

  struct ReadHandlers {
    std::function<bool(WsMessage)> on_message;
    std::function<void(Error)> on_end;
  };
  // While reading is held back by the reader: its handlers, and the read deadline's time left.
  std::shared_ptr<ReadHandlers> paused_reader;
  // Without this flag, PauseReading would compute a remaining time from a timer that was never
  // armed, and ResumeReading would start a deadline nobody asked for.
  bool read_deadline_set = false;
  Clock::duration read_time_left{};

  void PauseReading(std::shared_ptr<ReadHandlers> h) {
    paused_reader = std::move(h);
    // The deadline waits for the hub's pings, which are not read while reading is held back:
    // it stops running until reading goes on.
    if (read_deadline_set) {
      // With 12 s left at the pause, ResumeReading arms the timer for 12 s again, however long the
      // pause lasted. A deadline that has just passed is clamped to zero.
      read_time_left = std::max(Clock::duration::zero(),
                                std::chrono::duration_cast<Clock::duration>(
                                    read_timer.expiry() - net::steady_timer::clock_type::now()));
      read_timer.cancel();
    }
  }

  void ResumeReading() {
    if (!paused_reader) return;
    // The handlers are taken out of the field before they are used, so that a close which follows
    // finds no paused reader and cannot end the same reading a second time.
    auto h = std::move(paused_reader);
    paused_reader = nullptr;
    // The connection can go down before paused_reader is set, for instance by a CloseNow from
    // inside on_message. EndPausedReading then found nothing to end, so the reading is ended here.
    if (closed_by_us || write_timed_out) {
      h->on_end(ReadError(net::error::operation_aborted, 0, ""));
      return;
    }
    if (read_deadline_set) ArmReadTimer(read_time_left);
    ReadLoop(h);
  }

  // A connection closed (or found broken by a write) while its reading was held back ends that
  // reading now.
  std::optional<Error> write_failure;
  void EndPausedReading() {
    if (!paused_reader) return;
    auto h = std::move(paused_reader);
    paused_reader = nullptr;
    // The stored write error is used only when no flag explains the end. Otherwise ReadError
    // chooses the text from the flags, so a local close is not reported as a write failure.
    if (write_failure && !closed_by_us && !write_timed_out && !read_timed_out) {
      h->on_end(*write_failure);
      return;
    }
    h->on_end(ReadError(net::error::operation_aborted, 0, ""));
  }

  // Reads one message after another on the strand, each read started as soon as the previous
  // message is handed over, unless the reader asks to hold back.
  void ReadLoop(std::shared_ptr<ReadHandlers> h) {
    // Each message gets a fresh buffer, because async_read appends to what the buffer holds. The
    // handler's copy of the pointer keeps it alive until the read completes.
    auto buffer = std::make_shared<beast::flat_buffer>();
    // Stays false only when the variant holds no stream. No read handler will run then, so on_end
    // has to be called directly below.
    bool any = false;
    With([&](auto& s) {
      any = true;
      s.async_read(
          *buffer, [self = shared_from_this(), h, buffer, &s](beast::error_code ec, size_t) {
            // No read is started after an error, so this ends the loop, and the handlers are
            // released with the last copy of h.
            if (ec) {
              h->on_end(
                  self->ReadError(ec, s.reason().code,
                                  std::string(s.reason().reason.data(), s.reason().reason.size())));
              return;
            }
            WsMessage m;
            m.type = s.got_text() ? kTextMessage : kBinaryMessage;
            m.payload = beast::buffers_to_string(buffer->data());
            // One message that cannot be handled (out of memory, say) must not end the reading.
            bool more = true;
            RunLoggingFailures("while handling a message from the hub",
                               [&] { more = h->on_message(std::move(m)); });
            // While paused no read is outstanding, so neither pings nor the loss of the connection
            // are noticed by reading. PauseReading and EndPausedReading make up for that.
            if (!more) return self->PauseReading(h);
            // The stack does not grow with the number of messages: async_read returns at once, and
            // the next call comes from a new completion handler.
            self->ReadLoop(h);
          });
    });
    if (!any) h->on_end(Error(ErrorKind::kIo, "use of closed network connection"));
  }

  // The deadline of the write in progress. One timer watches it, set again only when it fires
  // (at most once a deadline), not for every write: writes under load cost no timer updates.
  Clock::time_point write_deadline_at;
  bool write_timer_armed = false;

  // With deadlines of 10 s, a write at 0 s arms the timer for 10 s. If it ends and another starts
  // at 7 s, the timer fires at 10 s, finds 7 s left and arms itself for those.
  void ArmWriteTimer(Clock::duration d) {
    write_timer_armed = true;
    write_timer.expires_after(d);
    write_timer.async_wait([self = shared_from_this()](beast::error_code ec) {
      self->write_timer_armed = false;
      // When idle the timer is left unarmed; the next write finds write_timer_armed false and arms
      // it again.
      if (ec || !self->writing) return;  // cancelled, or nothing is being written
      auto left = self->write_deadline_at - Clock::now();
      if (left > Clock::duration::zero()) {
        self->ArmWriteTimer(left);  // a later write than the one it was set for
        return;
      }
      self->write_timed_out = true;
      self->CloseSocket();
      self->EndPausedReading();
    });
  }

  // Writes wait here, on the strand, and go out one at a time: every urgent one (answers,
  // pongs) before any bulk one (queued results) that has not started.
  struct Outgoing {
    int type = kTextMessage;
    std::string data;
    Clock::duration deadline{};
    std::function<void(Status)> done;
  };
  std::deque<Outgoing> urgent, bulk;
  // The stream allows one async_write at a time, so this flag holds the other messages back in
  // their queues until the current one finishes.
  bool writing = false;

  // Must run on the strand, as the queues and the writing flag have no lock.
  void Queue(Outgoing o, bool is_bulk) {
    (is_bulk ? bulk : urgent).push_back(std::move(o));
    WriteNext();
  }

  void WriteNext() {
    // Goes round again only for messages failed because of our own close. Once a write has
    // started, writing is true and the loop ends; finish calls WriteNext for the next message.
    while (!writing && (!urgent.empty() || !bulk.empty())) {
      // Chosen anew for each message: if a pong arrives while the first of three bulk messages is
      // being written, the pong goes out before the second.
      auto& q = urgent.empty() ? bulk : urgent;
      // The write refers to the message's data until it completes, so the message moves to shared
      // storage that finish holds on to.
      auto o = std::make_shared<Outgoing>(std::move(q.front()));
      q.pop_front();
      // After our own close each queued message is still given its result, which releases a
      // WriteMessage caller blocked on its future.
      if (closed_by_us) {
        o->done(WriteError(net::error::operation_aborted));
        continue;
      }
      writing = true;
      write_deadline_at = Clock::now() + o->deadline;
      if (!write_timer_armed) ArmWriteTimer(o->deadline);
      auto finish = [self = shared_from_this(), o](beast::error_code ec, size_t = 0) {
        // Must be cleared before the WriteNext below, which would otherwise start nothing. The
        // done callback runs on the strand before the next write starts, so a slow one holds up
        // this connection.
        self->writing = false;
        if (ec) {
          Error e = self->WriteError(ec);
          o->done(e);
          // A reading held back cannot notice the loss: the failed write ends it.
          if (!self->write_failure) self->write_failure = e;
          self->EndPausedReading();
        } else {
          o->done(Status::Ok());
        }
        // Runs after a failure too, so that the messages behind the failed one also get their done
        // call.
        self->WriteNext();
      };
      With([&](auto& st) {
        if (o->type == kPongMessage) {
          // A WebSocket control frame carries at most 125 bytes, so a longer pong payload is cut.
          st.async_pong(websocket::ping_data(o->data.substr(0, 125)), finish);
        } else {
          // The stream keeps this setting from one message to the next, so it is set before each
          // write. A type other than text or pong goes out as binary.
          st.text(o->type == kTextMessage);
          st.async_write(net::buffer(o->data), finish);
        }
      });
    }
  }

  // The flags are tested before ec, because after a local close the read only sees an aborted
  // operation, which does not tell why. A deliberate close comes first, so a timeout that happened
  // earlier does not hide it.
  Error ReadError(const beast::error_code& ec, int close_code, const std::string& reason) {
    if (closed_by_us) {
      return Error(ErrorKind::kIo,
                   "read tcp " + local + "->" + remote + ": use of closed network connection");
    }
    if (read_timed_out) {
      return Error(ErrorKind::kTimeout, "read tcp " + local + "->" + remote + ": i/o timeout");
    }
    // A write that missed its deadline closed the connection: that is what ended it.
    if (write_timed_out) {
      return Error(ErrorKind::kTimeout, "write tcp " + local + "->" + remote + ": i/o timeout");
    }
    // A close frame may carry no status, which is shown as 1005. A connection that ends without a
    // close frame becomes 1006 below.
    if (ec == websocket::error::closed)
      return CloseError(close_code == 0 ? 1005 : close_code, reason);
    if (ec == websocket::error::message_too_big) {
      return Error(ErrorKind::kInvalid, "websocket: read limit exceeded");
    }
    // A TLS stream cut off without its closing message counts the same as a plain end of the TCP
    // stream or a reset.
    if (ec == net::error::eof || ec == net::error::connection_reset ||
        ec == ssl::error::stream_truncated || ec == net::error::broken_pipe ||
        ec == net::error::connection_aborted) {
      return CloseError(1006, "unexpected EOF");
    }
    return Error(ErrorKind::kIo, "websocket: " + Lowered(ec.message()));
  }

  Error WriteError(const beast::error_code& ec) {
    std::string where = "write tcp " + local + "->" + remote + ": ";
    if (write_timed_out) return Error(ErrorKind::kTimeout, where + "i/o timeout");
    // Aborted operations and bad descriptors are what a write sees when the socket was closed on
    // this side, so they get the same text as our own close. The timeout is tested first because
    // it also closes the socket.
    if (closed_by_us || ec == net::error::operation_aborted || ec == net::error::bad_descriptor) {
      return Error(ErrorKind::kIo, where + "use of closed network connection");
    }
    if (ec == websocket::error::closed) return Error(ErrorKind::kIo, "websocket: close sent");
    return Error(ErrorKind::kIo, where + Lowered(ec.message()));
  }
};

WsConn::WsConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsConn::~WsConn() {
  // Pending handlers hold their own references; closing makes them finish.
  (void)CloseNow();
}

void WsConn::SetReadLimit(size_t bytes) {
  // The stream may only be touched on its strand, and waiting there means the limit is in force on
  // return. A longer message ends the reading with "read limit exceeded".
  impl_->RunOnStrand([&] { impl_->With([&](auto& s) { s.read_message_max(bytes); }); });
}

void WsConn::SetReadDeadline(Clock::duration from_now) {
  // Messages that arrive do not move this deadline. Another call does, and so does a ping once
  // SetPingExtendsReadDeadline has been called.
  impl_->RunOnStrand([&] { impl_->ArmReadTimer(from_now); });
}

void WsConn::SetPingExtendsReadDeadline(Clock::duration d) {
  impl_->RunOnStrand([&] {
    // The callback is stored in the stream, which the Impl owns. A shared pointer here would form
    // a cycle and keep both alive for good.
    std::weak_ptr<Impl> weak = impl_;
    impl_->With([&](auto& s) {
      s.control_callback([weak, d](websocket::frame_type kind, beast::string_view) {
        auto self = weak.lock();
        // CloseNow has cancelled the read timer, and a ping handled after it must not arm the
        // timer again.
        if (self && kind == websocket::frame_type::ping && !self->closed_by_us) {
          self->ArmReadTimer(d);
        }
      });
    });
  });
}

void WsConn::ResumeReading() {
  auto self = impl_;
  // Posted even when already on the strand: a call from inside on_message comes before
  // paused_reader is set, and run at once it would find nothing to resume. Posted, it runs after
  // PauseReading.
  net::post(self->strand, [self] { self->ResumeReading(); });
}

void WsConn::StartReading(std::function<bool(WsMessage)> on_message,
                          std::function<void(Error)> on_end) {
  auto handlers = std::make_shared<Impl::ReadHandlers>();
  handlers->on_message = std::move(on_message);
  handlers->on_end = std::move(on_end);
  auto self = impl_;
  // Both handlers run on the client's io thread, so one that blocks stalls every connection of
  // that client.
  net::post(self->strand, [self, handlers] { self->ReadLoop(handlers); });
}

Status WsConn::WriteMessage(int type, std::string_view payload, Clock::duration deadline) {
  // The promise is shared because std::function needs a callable that can be copied, and a promise
  // can only be moved.
  auto done = std::make_shared<std::promise<Status>>();
  auto future = done->get_future();
  Impl::Outgoing o;
  o.type = type;
  o.data = std::string(payload);
  o.deadline = deadline;
  o.done = [done](Status st) { done->set_value(std::move(st)); };
  auto self = impl_;
  net::post(self->strand, [self, o = std::move(o)]() mutable { self->Queue(std::move(o), false); });
  // Blocks until the write has ended or failed. It must not be called on the client's io thread,
  // since the write it waits for runs there.
  return future.get();
}

void WsConn::QueueMessage(int type, std::string payload, Clock::duration deadline,
                          std::function<void(Status)> done) {
  Impl::Outgoing o;
  o.type = type;
  o.data = std::move(payload);
  o.deadline = deadline;
  // The wrapper lets callers pass an empty callback, because WriteNext calls done without testing
  // it.
  o.done = [done = std::move(done)](Status st) {
    if (done) done(std::move(st));
  };
  auto self = impl_;
  net::post(self->strand, [self, o = std::move(o)]() mutable { self->Queue(std::move(o), false); });
}

void WsConn::QueueBulk(std::string payload, Clock::duration deadline,
                       std::function<void(Status)> done) {
  Impl::Outgoing o;
  o.data = std::move(payload);
  o.deadline = deadline;
  // Passed on without a wrapper, so done must hold a function: WriteNext calls it for each
  // message.
  o.done = std::move(done);
  auto self = impl_;
  net::post(self->strand, [self, o = std::move(o)]() mutable { self->Queue(std::move(o), true); });
}

Status WsConn::CloseNow() {
  impl_->RunOnStrand([&] {
    // The flag comes first, because EndPausedReading and the handlers of the aborted operations
    // read it to report a local close. Calling CloseNow again is harmless: the timers are already
    // cancelled and socket errors are ignored.
    impl_->closed_by_us = true;
    impl_->read_timer.cancel();
    impl_->write_timer.cancel();
    impl_->CloseSocket();
    impl_->EndPausedReading();
  });
  return Status::Ok();
}

std::string WsConn::LocalAddress() const { return impl_->local; }
std::string WsConn::RemoteAddress() const { return impl_->remote; }

// ---------------------------------------------------------------------------------------------
// Client and dial

struct WsClient::Impl {
  net::io_context ioc{1};
  // Keeps run() from returning while no connection has anything to do.
  net::executor_work_guard<net::io_context::executor_type> guard{ioc.get_executor()};
  Thread io_thread;

  Impl() {
    (void)io_thread.Start([this] {
      // After an exception run() is simply called again and goes on with the remaining handlers. A
      // normal return means the context was stopped or ran out of work, and ends the thread.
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
    // Handlers that have not run yet are dropped, so connections and dials must be finished before
    // the client goes: CloseNow and Dial wait for work on this thread.
    ioc.stop();
    io_thread.Join();
  }
};

namespace {

// Shared by the timer, the cancel hook and the dialer, so it lives until the last of their
// handlers is gone. The flags are set and read on the connection's strand.
struct DialState {
  std::shared_ptr<WsConn::Impl> conn;
  net::steady_timer timer;
  bool timed_out = false;
  bool cancelled = false;
  // Set by the dialer: ends a dial that is waiting on something the socket's closing does not
  // interrupt (the name lookup).
  std::function<void()> interrupt;

  explicit DialState(std::shared_ptr<WsConn::Impl> c) : conn(c), timer(c->strand) {}

  // The caller sets timed_out or cancelled first. Closing the socket makes a pending connect,
  // handshake or read fail, and the handler of that step then finds the flag through Interrupted.
  void Abort() {
    conn->CloseSocket();
    if (interrupt) interrupt();
  }
};

// Null stands for getaddrinfo. It is atomic because lookup threads read it in Run.
std::atomic<int (*)(const char*, const char*, const addrinfo*, addrinfo**)> name_lookup{nullptr};

// Name lookups, one at a time, each on a thread of its own. getaddrinfo cannot be interrupted, so
// a lookup that hangs (a site whose DNS server never answers) is abandoned instead of waited for:
// the dial ends at its deadline or when it is cancelled. The thread finishes on its own later, and
// while it runs no second lookup starts: later dials wait for it (and take its answer when they
// asked for the same name), so a hanging resolver costs one thread, not one per attempt.
class Lookups {
 public:
  struct Answer {
    int gai_error = 0;
    // Has a meaning only when gai_error is EAI_SYSTEM.
    int sys_errno = 0;
    std::vector<tcp::endpoint> endpoints;
  };
  using Done = std::function<void(Answer)>;

  // Asks for host and port; done runs once with the answer (on the lookup's thread), unless the
  // returned ticket is abandoned first.
  uint64_t Ask(const std::string& host, const std::string& port, Done done) {
    std::unique_lock<std::mutex> lock(mu_);
    // Tickets start at 1, which leaves 0 to mean "none" in delivering_ and in the dialer's
    // lookup_.
    uint64_t ticket = ++next_ticket_;
    waiting_.push_back({ticket, host, port, std::move(done)});
    // While a lookup runs the waiter just stays in the queue. If "a" is being looked up and "b"
    // and then "a" are asked for, Deliver answers both waiters for "a", and then StartNext takes
    // "b".
    if (!busy_) StartNext(lock);
    return ticket;
  }

  // No answer is delivered for the ticket after this returns.
  void Abandon(uint64_t ticket) {
    // The ticket must not be 0, which delivering_ holds while nothing is delivered, and the call
    // must not come from that ticket's own done callback: either would leave the wait below
    // without an end of its own.
    Done dropped;
    std::unique_lock<std::mutex> lock(mu_);
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if (it->ticket == ticket) {
        dropped = std::move(it->done);
        waiting_.erase(it);
        break;
      }
    }
    // A delivery under way holds delivering_; wait for it so that nothing runs after return.
    delivered_cv_.wait(lock, [&] { return delivering_ != ticket; });
    lock.unlock();  // what the dropped callback holds is released outside the lock
  }

 private:
  struct Waiter {
    uint64_t ticket;
    std::string host, port;
    Done done;
  };

  // Starts the lookup of the oldest waiter's name. Called with the lock held and none running.
  void StartNext(std::unique_lock<std::mutex>& lock) {
    if (waiting_.empty()) return;
    // Set before the lock is released, so that an Ask coming in meanwhile only queues. The name is
    // copied because its waiter may be abandoned in the same gap.
    busy_ = true;
    std::string host = waiting_.front().host, port = waiting_.front().port;
    lock.unlock();
    Status st = StartDetachedThread([this, host, port] { Run(host, port); }, kLookupStackBytes);
    lock.lock();
    // No thread could be started, so the waiters for this name are answered here. OnResolve turns
    // EAI_SYSTEM with EAGAIN into that errno's text.
    if (!st.ok()) {
      busy_ = false;
      Answer failed;
      failed.gai_error = EAI_SYSTEM;
      failed.sys_errno = EAGAIN;
      Deliver(lock, host, port, std::move(failed));
    }
  }

  void Run(const std::string& host, const std::string& port) {
    addrinfo hints{};
    // Asks for IPv4 and IPv6 addresses, without the families this machine has no address for. The
    // socket type avoids getting each address once per type.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    Answer a;
    auto lookup = name_lookup.load();
    a.gai_error = (lookup ? lookup : getaddrinfo)(host.c_str(), port.c_str(), &hints, &found);
    // Read right after the lookup, before another call can change it.
    a.sys_errno = errno;
    for (addrinfo* p = found; a.gai_error == 0 && p; p = p->ai_next) {
      if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
      tcp::endpoint ep;
      // Copies the raw socket address into the endpoint; resize then tells it how many of the
      // bytes count, 16 for IPv4 and 28 for IPv6.
      std::memcpy(ep.data(), p->ai_addr, p->ai_addrlen);
      ep.resize(p->ai_addrlen);
      a.endpoints.push_back(ep);
    }
    if (found) freeaddrinfo(found);
    std::unique_lock<std::mutex> lock(mu_);
    // Deliver lets go of the lock around each callback, and an Ask in that time may start the next
    // lookup. That is why busy_ is tested again below: without the test two lookups could run at
    // once.
    busy_ = false;
    Deliver(lock, host, port, std::move(a));
    if (!busy_) StartNext(lock);
  }

  // Hands the answer to every waiter that asked for this name, one at a time.
  void Deliver(std::unique_lock<std::mutex>& lock, const std::string& host, const std::string& port,
               const Answer& a) {
    for (;;) {
      // The search starts over after each callback, as the queue may have changed while the lock
      // was free. Someone who asks for the same name during a delivery gets this answer too.
      auto it = std::find_if(waiting_.begin(), waiting_.end(),
                             [&](const Waiter& w) { return w.host == host && w.port == port; });
      if (it == waiting_.end()) return;
      Waiter w = std::move(*it);
      // Taken out of the queue before the callback runs, so that no waiter is answered twice. From
      // then on delivering_ is what Abandon goes by.
      waiting_.erase(it);
      delivering_ = w.ticket;
      lock.unlock();
      w.done(a);
      lock.lock();
      delivering_ = 0;
      delivered_cv_.notify_all();
    }
  }

  static constexpr size_t kLookupStackBytes = size_t{1} << 20;
  std::mutex mu_;
  std::condition_variable delivered_cv_;
  std::deque<Waiter> waiting_;
  bool busy_ = false;
  uint64_t next_ticket_ = 0;
  uint64_t delivering_ = 0;
};

// One for the process: lookup threads may outlive any client.
Lookups& SharedLookups() {
  // Never destroyed, since a detached lookup thread may still lock its mutex while the process
  // exits and static objects are torn down.
  static Lookups* l = new Lookups();
  return *l;
}

struct DialOutcome {
  Status status;
  HttpRefusal refusal;
};

// Empty when the certificate check found no error, which lets OnTls tell a rejected certificate
// from other handshake failures.
std::string VerifyText(SSL* ssl) {
  long v = SSL_get_verify_result(ssl);
  if (v == X509_V_OK) return "";
  return X509_verify_cert_error_string(v);
}

// One dial as a chain of completion handlers on the connection's strand: resolve, connect,
// proxy tunnel, TLS handshake, WebSocket upgrade.
template <class Ws>
class Dialer : public std::enable_shared_from_this<Dialer<Ws>> {
 public:
  // The stream and the refusal are not owned: the stream lives in the connection that st holds,
  // the refusal in Dial's frame. Dial returns once done has run, so refusal must not be touched
  // after that.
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
    // With a proxy, the lookup and the TCP connection go to the proxy, while the tunnel request,
    // TLS and the upgrade still name the hub.
    connect_host_ = proxy_ ? proxy_->host : u_.host;
    std::string port = proxy_ ? proxy_->port : u_.port;
    // The dialer holds st_, and st_ holds this callback, so a strong pointer would make a cycle.
    std::weak_ptr<Dialer> weak = this->shared_from_this();
    st_->interrupt = [weak] {
      if (auto self = weak.lock(); self && self->lookup_) {
        // Abandon destroys the lookup's callback and with it a reference to the dialer; self keeps
        // the dialer alive through the rest. Clearing lookup_ makes OnResolve ignore an answer
        // that was already posted.
        SharedLookups().Abandon(self->lookup_);
        self->lookup_ = 0;
        self->Interrupted();
      }
    };
    net::strand<net::io_context::executor_type> strand = st_->conn->strand;
    // The lookup holds the dialer until it delivers or is abandoned (which Finish does).
    lookup_ = SharedLookups().Ask(
        connect_host_, port, [self = this->shared_from_this(), strand](Lookups::Answer a) {
          // The callback runs on the lookup's thread, so it only passes the answer to the strand.
          // As Start is itself running there, lookup_ is set before OnResolve tests it, even if
          // the answer is immediate.
          net::post(strand, [self, a = std::move(a)]() mutable {
            self->OnResolve(a.gai_error, a.sys_errno, std::move(a.endpoints));
          });
        });
  }

 private:
  // Each step's handler asks this before it looks at its own error code, which after Abort says
  // only that the operation was aborted. A step that succeeded is dropped too when a flag is set.
  // Cancellation wins over the timeout when both are set.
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
    // Only the first result counts: done_ fulfils a promise, which can be set once.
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
    // A missing name and a resolver that gave no answer for now both read "no such host".
    // EAI_SYSTEM shows the errno text, and other failures show the resolver's own text.
    if (rc != 0 || endpoints.empty()) {
      std::string why = "no such host";
      if (rc == EAI_SYSTEM) {
        why = ErrnoText(err);
      } else if (rc != 0 && rc != EAI_NONAME && rc != EAI_NODATA && rc != EAI_AGAIN) {
        why = Lowered(gai_strerror(rc));
      }
      return Finish(Error(ErrorKind::kIo, "dial tcp: lookup " + connect_host_ + ": " + why));
    }
    // async_connect tries the addresses in turn, but a failure names only this first one.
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
    // Small messages go out at once instead of waiting for earlier data to be acknowledged. If the
    // option cannot be set, the dial goes on.
    sock.set_option(tcp::no_delay(true), ignored);
    st_->conn->local = EndpointText(sock.local_endpoint(ignored));
    st_->conn->remote = EndpointText(ep);
    if (!proxy_) return StartTls();
    // Ask the proxy for a tunnel to the hub.
    std::string authority = u_.host.find(':') != std::string::npos ? "[" + u_.host + "]:" + u_.port
                                                                   : u_.host + ":" + u_.port;
    // The number 11 means HTTP/1.1. The request is a member because the asynchronous write uses it
    // after this function has returned.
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
    // A successful reply to CONNECT has no body: what follows its header already belongs to the
    // tunnel. This tells the parser to stop after the header.
    parser_.skip(true);
    http::async_read_header(
        beast::get_lowest_layer(ws_), buf_, parser_,
        [self = this->shared_from_this()](beast::error_code e, size_t) { self->OnProxyRead(e); });
  }

  void OnProxyRead(beast::error_code ec) {
    if (Interrupted()) return;
    if (ec) return Finish(Error(ErrorKind::kIo, "proxyconnect tcp: " + Lowered(ec.message())));
    unsigned code = parser_.get().result_int();
    // Any other status fails the dial with the proxy's reason, such as "Proxy Authentication
    // Required", or with the number when the reason is empty.
    if (code != 200) {
      std::string reason(parser_.get().reason());
      return Finish(Error(ErrorKind::kIo, reason.empty() ? std::to_string(code) : reason));
    }
    StartTls();
  }

  void StartTls() {
    // Decided at compile time, because the plain stream has no TLS layer and the first branch
    // would not compile for it.
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      SSL* ssl = ws_.next_layer().native_handle();
      bool ip = IsIPLiteral(u_.host);
      // The server name extension carries host names only, so it is left out for an address.
      if (!ip) SSL_set_tlsext_host_name(ssl, u_.host.c_str());
      if (opts_.insecure_skip_verify) {
        ws_.next_layer().set_verify_mode(ssl::verify_none);
      } else {
        // Peer verification alone accepts a valid certificate for any host. The calls below tie it
        // to the hub's address or name, and must come before the handshake. The hub's name is used
        // even through a proxy.
        ws_.next_layer().set_verify_mode(ssl::verify_peer);
        if (ip) {
          X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), u_.host.c_str());
        } else {
          SSL_set1_host(ssl, u_.host.c_str());
        }
      }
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
      if (ec) {
        std::string verify = VerifyText(ws_.next_layer().native_handle());
        if (!verify.empty()) {
          return Finish(
              Error(ErrorKind::kIo, "tls: failed to verify certificate: x509: " + verify));
        }
        return Finish(Error(ErrorKind::kIo, "tls: " + Lowered(ec.message())));
      }
    }
    StartUpgrade();
  }

  void StartUpgrade() {
    // Copied because the decorator is stored in the stream, which outlives this dialer.
    auto headers = opts_.headers;
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      req.set(http::field::user_agent, "kestrovan-satellite");
      // set() replaces a field of the same name, so the caller's headers can override the user
      // agent above.
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    ws_.async_handshake(
        res_, u_.host_header, u_.target,
        [self = this->shared_from_this()](beast::error_code e) { self->OnUpgrade(e); });
  }

  void OnUpgrade(beast::error_code ec) {
    if (Interrupted()) return;
    // Taken before the result is looked at, so the hub's date is reported for accepted upgrades as
    // well as refused ones.
    if (auto date = res_.find(http::field::date); date != res_.end()) {
      refusal_->date = std::string(date->value());
    }
    if (!ec) return Finish(Status::Ok());
    unsigned code = res_.result_int();
    // 101 is the status of an accepted upgrade. With another one the hub has refused over HTTP,
    // and the caller gets, say, code 503 and status "503 Service Unavailable", with Retry-After as
    // unparsed text.
    if (code != 0 && code != 101) {
      refusal_->code = static_cast<int>(code);
      refusal_->status = std::to_string(code) + " " + std::string(res_.reason());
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

// Null brings back getaddrinfo. A list returned by the replacement is released with freeaddrinfo,
// so it must be allocated in a way that call can free.
void SetNameLookupForTest(int (*lookup)(const char*, const char*, const addrinfo*, addrinfo**)) {
  name_lookup = lookup;
}

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}
WsClient::~WsClient() = default;

bool WsClient::Responsive(Clock::duration timeout) {
  // Shared with the posted handler, which may run long after a timed-out call has returned. The
  // result is false when the io thread did not get to the handler in time.
  auto ran = std::make_shared<std::promise<void>>();
  auto future = ran->get_future();
  net::post(impl_->ioc, [ran] { ran->set_value(); });
  return future.wait_for(timeout) == std::future_status::ready;
}

// Blocks the caller while the dial runs on the io thread, so it must not be called from a handler.
// A bad URL or a finished ctx returns before anything is set up.
Expected<std::unique_ptr<WsConn>> WsClient::Dial(const Context& ctx, const std::string& url,
                                                 const WsDialOptions& opts, HttpRefusal* refusal) {
  auto parsed = ParseWsURL(url);
  if (!parsed.ok()) return parsed.error();
  if (ctx.Done()) return ctx.Err();
  const WsURL u = *parsed;

  auto conn = std::make_shared<WsConn::Impl>(net::make_strand(impl_->ioc));
  if (u.tls) {
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
    tls->set_default_verify_paths();
    // Leaves TLS 1.2 and later. The line above loads the trusted certificates from the system's
    // default places.
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    conn->tls_ctx = tls;
    conn->ws = std::make_unique<TlsWs>(conn->strand, *tls);
  } else {
    conn->ws = std::make_unique<PlainWs>(conn->strand);
  }
  auto st = std::make_shared<DialState>(conn);
  // The dialer writes into this local, which is copied out at the end, so the caller may pass a
  // null refusal.
  HttpRefusal local_refusal;
  auto done = std::make_shared<std::promise<Status>>();
  auto future = done->get_future();

  CancelHook hook = ctx.OnCancel([st] {
    net::post(st->conn->strand, [st] {
      // Set before Abort, which relies on it. If the cancel is handled before the dialer has
      // started, there is no interrupt to call yet, and the flag ends the dial at the next
      // Interrupted check.
      st->cancelled = true;
      st->timer.cancel();
      st->Abort();
    });
  });

  // Capturing local_refusal by reference works because Dial stays in future.get() until the dialer
  // has finished.
  net::post(conn->strand, [st, u, opts, done, &local_refusal] {
    // One deadline covers the whole chain, from the name lookup to the upgrade, not each step.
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
      // Nothing here keeps the dialer: it lives through the pointers held by its pending handlers,
      // and goes when the chain ends.
      std::make_shared<Dialer<PlainWs>>(st, **p, u, opts, &local_refusal, finish)->Start();
    } else {
      auto& t = std::get<std::unique_ptr<TlsWs>>(st->conn->ws);
      std::make_shared<Dialer<TlsWs>>(st, *t, u, opts, &local_refusal, finish)->Start();
    }
  });

  Status result = future.get();
  // From here on a cancelled ctx must not reach the connection, because the hook's handler would
  // close its socket.
  hook.Reset();
  if (refusal) *refusal = local_refusal;
  if (!result.ok()) {
    // A failed dial can leave the socket open, as after a refused upgrade, so it is closed here on
    // its strand.
    conn->RunOnStrand([&] { conn->CloseSocket(); });
    return result.error();
  }
  return std::make_unique<WsConn>(conn);
}

}  // namespace kestrovan
