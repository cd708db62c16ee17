/*
 * Runs a one-connection-at-a-time WebSocket endpoint on loopback that plays the server side of a
 * benchmark: it sends JSON-RPC requests to the connected peer and times the answers. One I/O
 * thread owns the sockets, the write queue, and the load and flood settings; public methods post
 * work to it and, where they need a result, block on a promise. A mutex guards what both sides
 * touch: the peers, the current connection, pending calls and the id counter. Each incoming
 * message is matched by its numeric id to a flood, a load run or a single pending call. Start must
 * come before anything that waits on the I/O thread.
 */
#include "bench/ws_server.h"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace kestrovan::bench {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Searches from the end, so an id nested in the result does not hide the envelope's own when that
// comes last: {"result":{"id":3},"id": 17} gives 17. A string id, a negative number or one too
// large for 64 bits gives nothing.
std::optional<uint64_t> LastNumericId(std::string_view message) {
  static constexpr std::string_view kKey = "\"id\":";
  size_t at = message.rfind(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  const char* first = message.data() + at + kKey.size();
  const char* last = message.data() + message.size();
  while (first < last && *first == ' ') first++;
  uint64_t id = 0;
  auto [end, ec] = std::from_chars(first, last, id);
  if (ec != std::errc() || end == first) return std::nullopt;
  return id;
}

namespace {

// Pastes method and params_json in unescaped, so params_json must already be valid JSON; empty
// leaves the member out. RequestText("m", "", 7) gives {"jsonrpc":"2.0","method":"m","id":7}.
std::string RequestText(const std::string& method, const std::string& params_json, uint64_t id) {
  std::string req = "{\"jsonrpc\":\"2.0\",\"method\":\"" + method + "\"";
  if (!params_json.empty()) req += ",\"params\":" + params_json;
  req += ",\"id\":" + std::to_string(id) + "}";
  return req;
}

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The load generator's state; touched only on the I/O thread.
struct Load {
  LoadSpec settings;
  uint64_t first_id = 0;
  std::vector<Clock::time_point> sent_at;  // by id - first_id
  // The measured span is half-open: an answer at measure_from counts, one at measure_to does not.
  Clock::time_point measure_from, measure_to;
  uint64_t outstanding = 0;
  LoadResult result;
  std::promise<LoadResult> done;
  bool finished = false;
};

}  // namespace

// One request awaiting its answer. The caller and the pending map share it, so it outlives its
// removal from the map by either side.
struct WsServer::Pending {
  uint64_t id = 0;
  Clock::time_point sent;
  std::promise<std::pair<std::string, Clock::time_point>> answer;
};

class Conn;

struct WsServer::Impl {
  net::io_context ioc{1};
  // Keeps run() from returning while no operation is outstanding; Stop releases it.
  net::executor_work_guard<net::io_context::executor_type> guard{ioc.get_executor()};
  tcp::acceptor acceptor{ioc};
  net::steady_timer ping_timer{ioc};
  std::thread io_thread;
  uint16_t port = 0;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<PeerInfo> peers;    // guarded by mu
  std::shared_ptr<Conn> current;  // guarded by mu (written on the I/O thread)
  std::map<uint64_t, std::shared_ptr<Pending>> pending;  // guarded by mu
  uint64_t next_id = 1;                                  // guarded by mu

  std::shared_ptr<Load> load;  // I/O thread only

  // Reading: a rate in bytes per second (0: stopped; negative: unthrottled), and what was read.
  std::atomic<int64_t> read_rate{-1};
  std::atomic<uint64_t> bytes_read{0};

  // The flood. Its settings are touched only on the I/O thread; the counts from anywhere.
  static constexpr uint64_t kFloodIds = uint64_t{1} << 32;
  bool flood_on = false;
  // Compared by address only, never dereferenced, so it does not keep the connection alive.
  const Conn* flood_conn = nullptr;
  std::string flood_method, flood_expect;
  // Stays set after StopFlood, so that late answers are still counted as the flood's and do not
  // reach a load run or a pending call.
  uint64_t flood_first_id = 0;  // 0: no flood yet
  std::atomic<uint64_t> flood_sent{0}, flood_answered{0}, flood_wrong{0};

  // The next request of the flood for conn, or nothing when it is not flooded.
  std::optional<std::string> NextFloodRequest(const Conn* conn) {
    if (!flood_on || conn != flood_conn) return std::nullopt;
    // The count before the increment is the id's offset, so the first request carries
    // flood_first_id itself.
    return RequestText(flood_method, "", flood_first_id + flood_sent++);
  }

  void Accept();
  void SchedulePing();
  void OnMessage(const std::shared_ptr<Conn>& conn, std::string_view message,
                 Clock::time_point when);
  void LoadSendNext(Conn& conn);
  void LoadFinish();

  std::shared_ptr<Conn> Current() {
    std::lock_guard<std::mutex> lock(mu);
    return current;
  }
  // Hands out a block of n consecutive ids. With next_id at 5, a block of 2^32 starts at 5 and the
  // next caller gets 5 + 2^32, so ranges never overlap and an id alone tells whose answer it is.
  uint64_t NewIds(uint64_t n) {
    std::lock_guard<std::mutex> lock(mu);
    uint64_t first = next_id;
    next_id += n;
    return first;
  }
};

// One peer's socket. Each asynchronous handler captures a shared_ptr to it, so the object lives
// while an operation is outstanding or while it is the server's current connection.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(WsServer::Impl* server, tcp::socket socket)
      : server_(server), ws_(std::move(socket)), read_timer_(ws_.get_executor()) {}

  // Reads the HTTP upgrade request separately from accepting it, so that its arrival can be timed
  // on its own. If either step fails, the handler returns without starting another, the last
  // reference goes, and no peer is recorded.
  void Start(PeerInfo info) {
    info_ = info;
    auto self = shared_from_this();
    http::async_read(ws_.next_layer(), buf_, req_, [self](beast::error_code ec, size_t) {
      if (ec) return;
      self->info_.request_read = Clock::now();
      // 256 MiB; Beast fails the read of a message longer than this.
      self->ws_.read_message_max(size_t{256} << 20);
      self->ws_.async_accept(self->req_, [self](beast::error_code e) {
        if (e) return;
        self->info_.opened = Clock::now();
        {
          std::lock_guard<std::mutex> lock(self->server_->mu);
          // Numbers start at 1 and match the position in peers, so peer n is peers[n - 1];
          // WaitForPeer relies on it.
          self->info_.number = self->server_->peers.size() + 1;
          self->server_->peers.push_back(self->info_);
          self->server_->current = self;
        }
        self->server_->cv.notify_all();
        self->buf_.clear();
        self->ReadNext();
      });
    });
  }

  // I/O thread only.
  void Write(std::string message) {
    if (closed_) return;
    // Beast allows one message write at a time on a stream, so messages queue here and writing_
    // marks that a write is under way, whose completion will take the next one.
    queue_.push_back(Op{false, std::move(message)});
    if (!writing_) WriteNext();
  }
  void Ping() {
    if (closed_) return;
    queue_.push_back(Op{true, {}});
    if (!writing_) WriteNext();
  }
  // Starts writing if nothing is being written (a flood has begun).
  void Kick() {
    // Flood requests are made inside WriteNext, which otherwise runs only when a write completes
    // or something is queued; an idle connection needs this push.
    if (!writing_) WriteNext();
  }
  // Drops the TCP connection without a WebSocket closing handshake. closed_ goes first so that
  // later writes are discarded and a waiting read timer does not start another read.
  void Close() {
    closed_ = true;
    read_timer_.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  struct Op {
    bool ping;
    std::string payload;
  };

  // Reads the next message now, or once the read rate allows it.
  void ReadNext() {
    // The rate is looked at between messages only: a read already started completes even if the
    // rate has since become 0.
    const int64_t rate = server_->read_rate;
    const Clock::time_point now = Clock::now();
    if (rate == 0) return ReadAt(now + 20ms);  // stopped: look again a little later
    if (rate > 0 && next_read_at_ > now) return ReadAt(next_read_at_);
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->closed_ = true;
        beast::error_code ignored;
        beast::get_lowest_layer(self->ws_).socket().close(ignored);
        {
          std::lock_guard<std::mutex> lock(self->server_->mu);
          // A newer peer may have taken over as current; the end of an old connection must not
          // clear it.
          if (self->server_->current == self) self->server_->current.reset();
        }
        self->server_->cv.notify_all();
        return;
      }
      Clock::time_point when = Clock::now();
      auto data = self->buf_.cdata();
      // A view into buf_, valid only until the consume below; OnMessage must copy what it keeps.
      // The flat buffer holds the message in one contiguous piece, so one view covers it.
      std::string_view message(static_cast<const char*>(data.data()), data.size());
      self->server_->bytes_read += message.size();
      // At 1000 bytes per second a 500-byte message adds 500 * 1e9 / 1000 ns, half a second.
      // Counting from the later of the previous due time and now means that idle time earns no
      // credit for a burst.
      if (const int64_t r = self->server_->read_rate; r > 0) {
        // The message's bytes take their share of the rate before the next read.
        self->next_read_at_ =
            std::max(self->next_read_at_, when) +
            std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(message.size()) *
                                                          1e9 / static_cast<double>(r)));
      }
      self->server_->OnMessage(self, message, when);
      self->buf_.consume(self->buf_.size());
      self->ReadNext();
    });
  }

  void ReadAt(Clock::time_point t) {
    read_timer_.expires_at(t);
    read_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return;
      self->ReadNext();
    });
  }

  // Sends one operation and calls itself on completion until there is nothing left. A flood
  // request is made only when the queue is empty, so pings and calls go ahead of it, and only
  // after the last write finished, so a peer that stops reading holds the flood back.
  void WriteNext() {
    if (queue_.empty() && !closed_) {
      if (auto flood = server_->NextFloodRequest(this)) queue_.push_back(Op{false, *flood});
    }
    if (queue_.empty() || closed_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    // The payload must stay in place until the write completes; the handler's copy of this pointer
    // keeps it alive.
    auto op = std::make_shared<Op>(std::move(queue_.front()));
    queue_.pop_front();
    // A ping completes with an error code alone, a write with a byte count too; the default
    // argument lets one handler serve both.
    auto done = [self = shared_from_this(), op](beast::error_code ec, size_t = 0) {
      if (ec) {
        self->writing_ = false;
        return;
      }
      self->WriteNext();
    };
    if (op->ping) {
      ws_.async_ping(websocket::ping_data("bench"), done);
    } else {
      ws_.text(true);
      ws_.async_write(net::buffer(op->payload), done);
    }
  }

  WsServer::Impl* server_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  net::steady_timer read_timer_;
  Clock::time_point next_read_at_{};
  PeerInfo info_;
  std::deque<Op> queue_;
  bool writing_ = false;
  bool closed_ = false;
};

// Accepts one connection and rearms itself. Closing the acceptor in Stop aborts the wait and ends
// the chain; after other errors it goes on accepting.
void WsServer::Impl::Accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (!ec) {
      PeerInfo info;
      info.accepted = Clock::now();
      beast::error_code ignored;
      // Without this, Nagle's algorithm could hold small requests back and distort the measured
      // latencies.
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<Conn>(this, std::move(socket))->Start(info);
    }
    Accept();
  });
}

// Rearms itself every 20 seconds; cancelling the timer delivers an error, which ends the chain.
void WsServer::Impl::SchedulePing() {
  ping_timer.expires_after(20s);
  ping_timer.async_wait([this](beast::error_code ec) {
    if (ec) return;
    if (auto c = Current()) c->Ping();
    SchedulePing();
  });
}

// Routes by id in a fixed order: flood, then load, then pending calls. During a load run every
// other message counts as wrong, even the answer to a Begin, so single calls should not overlap
// with a run.
void WsServer::Impl::OnMessage(const std::shared_ptr<Conn>& conn, std::string_view message,
                               Clock::time_point when) {
  std::optional<uint64_t> id = LastNumericId(message);
  if (id && flood_first_id != 0 && *id >= flood_first_id && *id < flood_first_id + kFloodIds) {
    flood_answered++;
    if (!flood_expect.empty() && message.find(flood_expect) == std::string_view::npos) {
      flood_wrong++;
    }
    return;
  }
  if (load && !load->finished) {
    Load& l = *load;
    if (!id || *id < l.first_id || *id >= l.first_id + l.sent_at.size()) {
      l.result.wrong++;
      return;
    }
    l.outstanding--;
    l.result.answered++;
    // An answer lacking the expected text adds to wrong but still counts as answered, and as
    // measured if it is in time.
    if (!l.settings.expect.empty() && message.find(l.settings.expect) == std::string_view::npos) {
      l.result.wrong++;
    }
    if (when >= l.measure_from && when < l.measure_to) {
      l.result.measured++;
      l.result.latency_ms.push_back(Millis(when - l.sent_at[*id - l.first_id]));
    }
    // Each answer triggers the next request until the span ends, which keeps the window full: with
    // a window of 4, four requests stay outstanding. After measure_to nothing is sent and the
    // answer that brings outstanding to 0 ends the run.
    if (when < l.measure_to) {
      LoadSendNext(*conn);
    } else if (l.outstanding == 0) {
      LoadFinish();
    }
    return;
  }
  if (!id) return;
  std::shared_ptr<Pending> p;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = pending.find(*id);
    // Await has already given up on this id, or it was never ours; a late answer is dropped.
    if (it == pending.end()) return;
    p = it->second;
    pending.erase(it);
  }
  p->answer.set_value({std::string(message), when});
}

void WsServer::Impl::LoadSendNext(Conn& conn) {
  Load& l = *load;
  // Ids of one run are consecutive: nobody else takes ids while it runs.
  uint64_t id = l.first_id + l.sent_at.size();
  // The push keeps sent_at's size equal to the next id's offset: with first_id 100 and three sent,
  // the next id is 103 and its time is sent_at[3].
  l.sent_at.push_back(Clock::now());
  l.outstanding++;
  l.result.sent++;
  conn.Write(RequestText(l.settings.method, "", id));
}

void WsServer::Impl::LoadFinish() {
  Load& l = *load;
  // Set before the result is moved out, so that OnMessage no longer touches it.
  l.finished = true;
  // The nominal span, without warmup or drain: 3000 measured answers over 2 seconds give a rate of
  // 1500.
  l.result.seconds = std::chrono::duration<double>(l.measure_to - l.measure_from).count();
  l.result.rate =
      l.result.seconds > 0 ? static_cast<double>(l.result.measured) / l.result.seconds : 0;
  l.done.set_value(std::move(l.result));
}

WsServer::WsServer() : impl_(std::make_shared<Impl>()) {}

WsServer::~WsServer() { Stop(); }

// Binds to port 0 so the system picks a free port, then reads it back. Listening begins before the
// thread starts, so a client may connect as soon as this returns.
Status WsServer::Start() {
  Impl& im = *impl_;
  try {
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    im.acceptor.open(ep.protocol());
    im.acceptor.set_option(net::socket_base::reuse_address(true));
    im.acceptor.bind(ep);
    im.acceptor.listen();
    im.port = im.acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    return Error(ErrorKind::kIo, std::string("bench server: ") + e.what());
  }
  im.Accept();
  im.SchedulePing();
  im.io_thread = std::thread([&im] {
    // An exception from a handler leaves run(); the loop goes back in so that one failure does not
    // end the server. A normal return means that the context was stopped.
    for (;;) {
      try {
        im.ioc.run();
        return;
      } catch (const std::exception&) {
      }
    }
  });
  return Status::Ok();
}

// May be called again, as the destructor does: after the join the thread is no longer joinable.
// Sockets and timer are closed on the I/O thread, which owns them, and only then is the context
// stopped.
void WsServer::Stop() {
  Impl& im = *impl_;
  if (!im.io_thread.joinable()) return;
  std::promise<void> closed;
  net::post(im.ioc, [&im, &closed] {
    beast::error_code ec;
    im.acceptor.close(ec);
    im.ping_timer.cancel();
    std::shared_ptr<Conn> c;
    {
      std::lock_guard<std::mutex> lock(im.mu);
      c = std::move(im.current);
    }
    if (c) c->Close();
    closed.set_value();
  });
  closed.get_future().wait();
  im.guard.reset();
  net::post(im.ioc, [&im] { im.ioc.stop(); });
  im.io_thread.join();
}

uint16_t WsServer::port() const { return impl_->port; }

std::string WsServer::URL() const { return "ws://127.0.0.1:" + std::to_string(port()) + "/ws"; }

uint64_t WsServer::PeerCount() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->peers.size();
}

// Peers are never removed from the list, so one that has since disconnected still satisfies the
// wait.
std::optional<PeerInfo> WsServer::WaitForPeer(uint64_t number, Clock::duration timeout) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, timeout, [&] { return impl_->peers.size() >= number; })) {
    return std::nullopt;
  }
  return impl_->peers[number - 1];
}

bool WsServer::WaitNoPeer(Clock::duration timeout) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->current == nullptr; });
}

// Ok means that the message was handed to the I/O thread, not that it was written.
Status WsServer::Send(std::string message) {
  auto c = impl_->Current();
  if (!c) return Error(ErrorKind::kIo, "no peer connected");
  net::post(impl_->ioc, [c, m = std::move(message)]() mutable { c->Write(std::move(m)); });
  return Status::Ok();
}

Expected<std::shared_ptr<WsServer::Pending>> WsServer::Begin(const std::string& method,
                                                             const std::string& params_json) {
  auto c = impl_->Current();
  if (!c) return Error(ErrorKind::kIo, "no peer connected");
  auto p = std::make_shared<Pending>();
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    p->id = impl_->next_id++;
    // Registered before the request is posted; otherwise a fast answer could find no entry and be
    // dropped.
    impl_->pending[p->id] = p;
  }
  std::string req = RequestText(method, params_json, p->id);
  p->sent = Clock::now();
  net::post(impl_->ioc, [c, m = std::move(req)]() mutable { c->Write(std::move(m)); });
  return p;
}

// Call once per pending request, since a promise gives out its future only once. On timeout the
// entry is erased so the map does not keep it.
Expected<WsServer::Answer> WsServer::Await(const std::shared_ptr<Pending>& pending,
                                           Clock::duration timeout) {
  auto fut = pending->answer.get_future();
  if (fut.wait_for(timeout) != std::future_status::ready) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->pending.erase(pending->id);
    return Error(ErrorKind::kTimeout, "no answer to request " + std::to_string(pending->id));
  }
  auto [message, when] = fut.get();
  return Answer{std::move(message), Millis(when - pending->sent), when};
}

Expected<std::string> WsServer::Call(const std::string& method, const std::string& params_json,
                                     Clock::duration timeout) {
  auto p = Begin(method, params_json);
  if (!p.ok()) return p.error();
  auto a = Await(*p, timeout);
  if (!a.ok()) return a.error();
  return std::move(a->message);
}

// Keeps settings.window requests outstanding through warmup and measurement, then waits for the
// stragglers. The I/O thread does the sending; this one blocks on the promise that LoadFinish
// fulfils.
Expected<LoadResult> WsServer::RunLoad(const LoadSpec& settings) {
  auto c = impl_->Current();
  if (!c) return Error(ErrorKind::kIo, "no peer connected");
  if (settings.window < 1) return Error(ErrorKind::kInvalid, "window must be at least 1");
  auto l = std::make_shared<Load>();
  l->settings = settings;
  // Reserve a block of ids far larger than any run can use.
  l->first_id = impl_->NewIds(uint64_t{1} << 32);
  auto fut = l->done.get_future();
  Impl* im = impl_.get();
  net::post(im->ioc, [im, c, l] {
    im->load = l;
    Clock::time_point now = Clock::now();
    l->measure_from = now + l->settings.warmup;
    l->measure_to = l->measure_from + l->settings.measure;
    for (int i = 0; i < l->settings.window; i++) im->LoadSendNext(*c);
  });
  // Twenty seconds of grace for the drain: 1 s of warmup and 5 s of measurement wait at most 26 s.
  auto drain_limit = settings.warmup + settings.measure + 20s;
  if (fut.wait_for(drain_limit) != std::future_status::ready) {
    std::promise<void> stopped;
    // Detaching the run on the I/O thread and waiting for it ensures that nothing changes
    // outstanding while the error text reads it.
    net::post(im->ioc, [im, l, &stopped] {
      if (im->load == l) im->load.reset();
      stopped.set_value();
    });
    stopped.get_future().wait();
    return Error(ErrorKind::kTimeout, "load run did not drain: " + std::to_string(l->outstanding) +
                                          " requests still unanswered");
  }
  LoadResult r = fut.get();
  net::post(im->ioc, [im, l] {
    // Not waited for, so another run may already be installed by then; the comparison leaves that
    // one alone.
    if (im->load == l) im->load.reset();
  });
  return r;
}

void WsServer::SetReadRate(int64_t bytes_per_second) { impl_->read_rate = bytes_per_second; }

uint64_t WsServer::BytesRead() { return impl_->bytes_read; }

// Waits until the I/O thread has applied the settings, so the flood is on when this returns and
// the captured reference to started stays valid. The ids and counts are set before Kick, which
// makes the first request.
Status WsServer::StartFlood(const std::string& method, const std::string& expect) {
  auto c = impl_->Current();
  if (!c) return Error(ErrorKind::kIo, "no peer connected");
  const uint64_t first = impl_->NewIds(Impl::kFloodIds);
  Impl* im = impl_.get();
  std::promise<void> started;
  net::post(im->ioc, [im, c, first, method, expect, &started] {
    im->flood_on = true;
    im->flood_conn = c.get();
    im->flood_method = method;
    im->flood_expect = expect;
    im->flood_first_id = first;
    im->flood_sent = 0;
    im->flood_answered = 0;
    im->flood_wrong = 0;
    c->Kick();
    started.set_value();
  });
  started.get_future().wait();
  return Status::Ok();
}

// Stops new requests only; answers to those already sent are still counted.
void WsServer::StopFlood() {
  Impl* im = impl_.get();
  std::promise<void> stopped;
  net::post(im->ioc, [im, &stopped] {
    im->flood_on = false;
    stopped.set_value();
  });
  stopped.get_future().wait();
}

FloodCounts WsServer::Flood() {
  // Three separate atomic reads, so during a flood the counts may come from slightly different
  // moments.
  return FloodCounts{impl_->flood_sent, impl_->flood_answered, impl_->flood_wrong};
}

}  // namespace kestrovan::bench
