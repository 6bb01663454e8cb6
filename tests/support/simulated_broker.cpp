// Asio completes handlers inside std::atomic_thread_fence, which GCC flags
// under ThreadSanitizer; the real synchronisation is Asio's own locking.
#if defined(__GNUC__) && !defined(__clang__) && defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include "support/simulated_broker.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <deque>
#include <thread>

#include "broker_client/library.hpp"
#include "support/simulated_broker_stream.hpp"

namespace tarvelo::testing {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

namespace {

// Compares two strings ignoring ASCII case, as HTTP header names require; a length mismatch
// returns false before any character is read, and the unsigned char cast keeps std::tolower
// defined for bytes above 127.
bool iequals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Turns fractional seconds into a steady_clock duration, truncating toward zero at the clock's
// tick, so 0.25 becomes a quarter second rather than zero.
std::chrono::steady_clock::duration secs(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

// Wall-clock milliseconds since the Unix epoch, used for timeSync frames when no clock has been
// handed to start_time_sync.
int64_t system_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Returns the first matching header's value, or an empty string when there is none; a header
// present with an empty value looks the same, so use has_header to tell the two apart.
std::string HttpRequestRecord::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return "";
}

bool HttpRequestRecord::has_header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return true;
  }
  return false;
}

class Session;

// State shared by the test thread and the single io thread: fields the test thread reads are
// guarded by `mutex`, while the acceptor, timer and time-sync settings are touched only from
// handlers posted to `ioc`.
struct SimulatedBroker::Impl : std::enable_shared_from_this<SimulatedBroker::Impl> {
  net::io_context ioc;
  ssl::context ctx{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  // Fixed before the io thread starts; when set, accepted websockets are never read, so client
  // pings go unanswered.
  bool withhold_pongs = false;

  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  std::map<std::string, HttpResponder> http_responders;
  std::map<std::pair<std::string, std::string>, WsResponder> ws_responders;
  std::vector<HttpRequestRecord> requests;
  std::vector<std::string> received, sent, log_lines;
  // Weak, so this list never keeps a session alive; a session lives only while one of its pending
  // handlers holds it.
  std::vector<std::weak_ptr<Session>> sessions;
  // Strong references for sessions that have no pending read (withheld pongs); without them such a
  // session would be destroyed as soon as its upgrade handler returns.
  std::vector<std::shared_ptr<Session>> held;
  // Completed websocket upgrades; waiters on `cv` are woken after each one.
  size_t accepted = 0;
  // Each refused upgrade decrements this, so a count of 2 answers the next two upgrades with 403
  // and lets the third through.
  size_t upgrades_to_refuse = 0;

  // Server clock.
  double time_sync_interval = 0;
  // Source of the timeSync milliseconds; when empty, time_sync_frame falls back to system_ms.
  std::function<int64_t()> clock_ms;
  // One timer, created in the constructor and re-armed by tick_time_sync for every period.
  std::unique_ptr<net::steady_timer> time_sync_timer;

  // Appends under the lock, then notifies after releasing it, so wait_until callers wake and
  // re-check their predicate.
  void note(std::string line) {
    {
      std::lock_guard lock(mutex);
      log_lines.push_back(std::move(line));
    }
    cv.notify_all();
  }

  // Snapshots strong references under the lock so callers can send or close without holding the
  // mutex; sessions already destroyed are skipped.
  std::vector<std::shared_ptr<Session>> live_sessions() {
    std::lock_guard lock(mutex);
    std::vector<std::shared_ptr<Session>> out;
    for (auto& w : sessions) {
      if (auto s = w.lock()) out.push_back(s);
    }
    return out;
  }

  void accept();
  void tick_time_sync();
  std::string time_sync_frame() {
    // ordered_json keeps "name" before "msg" in the dumped text.
    nlohmann::ordered_json f = {{"name", "timeSync"}, {"msg", clock_ms ? clock_ms() : system_ms()}};
    return f.dump();
  }
};

// One TLS connection: handshake, then HTTP requests until one is a websocket upgrade, then a read
// loop plus a one-at-a-time write queue; every pending handler captures shared_from_this, which is
// all that keeps the session alive.
class Session : public std::enable_shared_from_this<Session> {
 public:
  using Stream = sim_stream::Stream;

  // The broker's Impl outlives every handler: its io thread is joined before it goes.
  Session(tcp::socket socket, SimulatedBroker::Impl* broker) : broker_(broker), ws_(std::move(socket), broker_->ctx) {}

  // Needs a session owned by a shared_ptr because of shared_from_this; if the handshake fails, no
  // handler holds the session any more and it is destroyed.
  void start() {
    ws_.next_layer().async_handshake(ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;  // e.g. the client refused our certificate
      self->read_http();
    });
  }

  // Reads the atomic flag, so the test thread may call it.
  bool is_websocket_open() const { return ws_open_; }

  // Called on the io thread.
  void send(std::string text, double delay) {
    // A delayed send re-enters with delay 0 from a timer whose shared_ptr is captured in its own
    // handler, keeping it alive until it fires; on cancellation the frame is discarded.
    if (delay > 0) {
      auto t = std::make_shared<net::steady_timer>(ws_.get_executor());
      t->expires_after(secs(delay));
      t->async_wait([self = shared_from_this(), t, text = std::move(text)](beast::error_code ec) mutable {
        if (!ec) self->send(std::move(text), 0);
      });
      return;
    }
    // Frames for a connection that is neither open nor upgrading, such as a plain HTTP one, are
    // discarded.
    if (!ws_open_) {
      // A frame pushed while the upgrade is being answered goes out right after
      // it: the client may already count itself connected.
      if (upgrading_) queue_.push_back(std::move(text));
      return;
    }
    // Only one write may be outstanding on the stream, so a new frame starts writing only when
    // none is in flight; otherwise write_next picks it up.
    queue_.push_back(std::move(text));
    if (!writing_) write_next();
  }

  void close(int code, std::string reason, double delay) {
    // Same delay scheme as send; before the upgrade starts, or after the socket has closed, the
    // call does nothing.
    if (delay > 0) {
      auto t = std::make_shared<net::steady_timer>(ws_.get_executor());
      t->expires_after(secs(delay));
      t->async_wait([self = shared_from_this(), t, code, reason](beast::error_code ec) {
        if (!ec) self->close(code, reason, 0);
      });
      return;
    }
    if (!ws_open_) {
      // The client may already count itself connected: close right after the upgrade.
      if (upgrading_) after_upgrade_ = [this, code, reason] { close(code, reason, 0); };
      return;
    }
    // Marked closed before the close is sent, so later sends are discarded and is_websocket_open
    // reports false at once.
    ws_open_ = false;
    websocket::close_reason cr;
    cr.code = static_cast<websocket::close_code>(code);
    cr.reason = reason;
    broker_->note("S> close " + std::to_string(code) + " " + reason);
    sim_stream::async_close(ws_, cr, [self = shared_from_this()](beast::error_code) {});
  }

  // Drops an open websocket, or one whose upgrade is being answered right
  // after it (the client may already count itself connected).
  void drop_websocket() {
    // Unlike drop, leaves sessions that never upgraded (plain HTTP connections) alone.
    if (ws_open_) return drop(0);
    if (upgrading_) after_upgrade_ = [this] { drop(0); };
  }

  // An abrupt TCP shutdown with no websocket close frame; errors are ignored because the socket
  // may already be gone.
  void drop(double delay) {
    if (delay > 0) {
      auto t = std::make_shared<net::steady_timer>(ws_.get_executor());
      t->expires_after(secs(delay));
      t->async_wait([self = shared_from_this(), t](beast::error_code ec) {
        if (!ec) self->drop(0);
      });
      return;
    }
    ws_open_ = false;
    broker_->note("S> drop");
    beast::error_code ignored;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }

 private:
  void read_http() {
    // A fresh parser for each request, since a Beast parser cannot be reused once its message is
    // released; bodies are limited to 1 MiB.
    parser_.emplace();
    parser_->body_limit(1 << 20);
    sim_stream::async_read_request(ws_.next_layer(), buffer_, *parser_, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->handle_http(self->parser_->release());
    });
  }

  void handle_http(http::request<http::string_body> req) {
    // Only /echo/websocket upgrades; any other upgrade target gets a 404 and the connection keeps
    // reading HTTP if the request was keep-alive.
    if (websocket::is_upgrade(req)) {
      if (req.target() != "/echo/websocket") return reply_http(req, HttpReply{404, {}, "not found", 0});
      bool refuse = false;
      {
        std::lock_guard lock(broker_->mutex);
        // Decremented under the lock because refuse_websocket_upgrades sets the count from the
        // test thread.
        if (broker_->upgrades_to_refuse > 0) {
          --broker_->upgrades_to_refuse;
          refuse = true;
        }
      }
      if (refuse) {
        broker_->note("HTTP> websocket upgrade refused");
        return reply_http(req, HttpReply{403, {}, "forbidden", 0});
      }
      broker_->note("HTTP> websocket upgrade " + std::string(req.target()));
      // The server sends no pings and has no idle timeout, so a connection ends only by a close, a
      // drop or an error; Beast still answers the client's pings while a read is pending.
      websocket::stream_base::timeout t{};
      t.handshake_timeout = std::chrono::seconds(10);
      t.idle_timeout = websocket::stream_base::none();
      t.keep_alive_pings = false;
      ws_.set_option(t);
      // From here until the accept completes, send queues frames and close or drop are deferred.
      upgrading_ = true;
      // Order matters: queued frames start writing before the accepted count is published and
      // before any deferred close or drop runs, and a failed upgrade discards what was queued.
      sim_stream::async_accept(ws_, req, [self = shared_from_this()](beast::error_code ec) {
        self->upgrading_ = false;
        auto after_upgrade = std::exchange(self->after_upgrade_, nullptr);
        if (ec) {
          self->queue_.clear();
          return;
        }
        self->ws_open_ = true;
        if (!self->queue_.empty() && !self->writing_) self->write_next();
        {
          std::lock_guard lock(self->broker_->mutex);
          self->broker_->accepted++;
        }
        self->broker_->cv.notify_all();
        // A newly opened websocket gets a timeSync at once when periodic sync is running, instead
        // of waiting for the next tick.
        if (self->broker_->time_sync_interval > 0) self->send(self->broker_->time_sync_frame(), 0);
        if (self->broker_->withhold_pongs) {
          // Nothing reads, so nothing answers pings; keep the session alive.
          std::lock_guard lock(self->broker_->mutex);
          self->broker_->held.push_back(self);
        } else {
          self->read_ws();
        }
        if (after_upgrade) after_upgrade();
      });
      return;
    }
    // The request is recorded and logged before the responder runs, so tests see it even when the
    // reply is delayed or never written.
    HttpRequestRecord rec;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    for (const auto& f : req) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    rec.body = req.body();
    rec.raw = sim_stream::request_text(req);
    {
      std::lock_guard lock(broker_->mutex);
      broker_->requests.push_back(rec);
    }
    broker_->note("HTTP> " + rec.raw);
    // The responder key drops the query string: a target of "/api/v2/login?x=1" looks up
    // "/api/v2/login".
    std::string path = rec.target.substr(0, rec.target.find('?'));
    HttpResponder responder;
    {
      // The responder is copied under the lock and called outside it, so it may register
      // responders itself without deadlocking.
      std::lock_guard lock(broker_->mutex);
      auto it = broker_->http_responders.find(path);
      if (it != broker_->http_responders.end()) responder = it->second;
    }
    HttpReply reply = responder ? responder(rec) : HttpReply{404, {}, "not found", 0};
    if (reply.delay_seconds > 0) {
      auto t = std::make_shared<net::steady_timer>(ws_.get_executor());
      t->expires_after(secs(reply.delay_seconds));
      t->async_wait([self = shared_from_this(), t, req = std::move(req), reply](beast::error_code ec) {
        if (!ec) self->reply_http(req, reply);
      });
      return;
    }
    reply_http(req, reply);
  }

  void reply_http(const http::request<http::string_body>& req, const HttpReply& reply) {
    // The response lives in a shared_ptr captured by the write handler because the asynchronous
    // write needs it until completion.
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(reply.status),
                                                                    req.version());
    for (const auto& [n, v] : reply.headers) res->insert(n, v);
    // Replies default to application/json unless the responder set a content type.
    if (!res->count(http::field::content_type)) res->set(http::field::content_type, "application/json");
    res->body() = reply.body;
    res->keep_alive(req.keep_alive());
    res->prepare_payload();
    sim_stream::async_write_response(ws_.next_layer(), *res, [self = shared_from_this(), res](beast::error_code ec) {
      if (ec) return;
      // A keep-alive connection goes back to reading the next request; otherwise the chain ends
      // and the session is released.
      if (res->keep_alive()) self->read_http();
    });
  }

  void read_ws() {
    // One pending read at a time, re-armed after each message; on any error the session is marked
    // closed and waiters are woken, and a clean client close is logged with its code and reason.
    sim_stream::async_read(ws_, ws_buffer_, [self = shared_from_this()](beast::error_code ec) {
      if (ec) {
        self->ws_open_ = false;
        if (ec == websocket::error::closed) {
          auto r = self->ws_.reason();
          self->broker_->note("C> close " + std::to_string(static_cast<int>(r.code)) + " " + std::string(r.reason.c_str()));
        }
        self->broker_->cv.notify_all();
        return;
      }
      std::string text = beast::buffers_to_string(self->ws_buffer_.data());
      // Each read completes one whole message, so the entire buffer is consumed before the next
      // read.
      self->ws_buffer_.consume(self->ws_buffer_.size());
      self->on_frame(text);
      self->read_ws();
    });
  }

  void on_frame(const std::string& text) {
    {
      std::lock_guard lock(broker_->mutex);
      broker_->received.push_back(text);
    }
    broker_->note("C> " + text);
    // Parsed without exceptions: text that is not a JSON object is recorded and logged but gets no
    // reply.
    nlohmann::json frame = nlohmann::json::parse(text, nullptr, false);
    if (frame.is_discarded() || !frame.is_object()) return;
    std::string name = frame.value("name", "");
    std::string inner;
    if (frame.contains("msg") && frame["msg"].is_object() && frame["msg"].contains("name") &&
        frame["msg"]["name"].is_string()) {
      inner = frame["msg"]["name"].get<std::string>();
    }
    WsResponder responder;
    {
      std::lock_guard lock(broker_->mutex);
      // Looks up the exact (name, msg.name) pair first, then the name alone:
      // {"name":"a","msg":{"name":"b"}} tries ("a","b"), then ("a","").
      auto it = broker_->ws_responders.find({name, inner});
      if (it == broker_->ws_responders.end()) it = broker_->ws_responders.find({name, ""});
      if (it != broker_->ws_responders.end()) responder = it->second;
    }
    if (!responder) return;
    // Actions run in the order the responder returned them; an empty list means no reply.
    for (auto& a : responder(frame)) {
      switch (a.kind) {
        case WsAction::Kind::send: send(std::move(a.text), a.delay_seconds); break;
        case WsAction::Kind::close: close(a.code, a.reason, a.delay_seconds); break;
        case WsAction::Kind::drop: drop(a.delay_seconds); break;
      }
    }
  }

  // Sends one queued frame per call; a frame counts as sent when its write starts, and `current_`
  // holds the text because the asynchronous write needs it until completion.
  void write_next() {
    if (queue_.empty() || !ws_open_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    current_ = std::move(queue_.front());
    queue_.pop_front();
    {
      std::lock_guard lock(broker_->mutex);
      broker_->sent.push_back(current_);
    }
    broker_->note("S> " + current_);
    ws_.text(true);
    sim_stream::async_write(ws_, current_, [self = shared_from_this()](beast::error_code ec) {
      // After a failed write the remaining frames stay queued and nothing more is written.
      if (ec) {
        self->writing_ = false;
        return;
      }
      self->write_next();
    });
  }

  // Raw pointer; see the constructor comment on lifetime.
  SimulatedBroker::Impl* broker_;
  Stream ws_;
  beast::flat_buffer buffer_;
  beast::flat_buffer ws_buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::atomic<bool> ws_open_{false};  // read by the test thread too
  bool upgrading_ = false;
  // A close or drop asked for during the upgrade; run by the upgrade's
  // completion, which holds the session.
  std::function<void()> after_upgrade_;
  // True while a write is outstanding; send and the upgrade completion check it before starting
  // write_next.
  bool writing_ = false;
  std::deque<std::string> queue_;
  std::string current_;
};

void SimulatedBroker::Impl::accept() {
  // Re-arms after every connection; an error, such as the acceptor being closed during teardown,
  // ends the accept loop.
  acceptor.async_accept(net::make_strand(ioc), [self = this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;
    beast::error_code nodelay_ec;
    // A failure to set no_delay is ignored; the connection is served either way.
    socket.set_option(tcp::no_delay(true), nodelay_ec);  // replies go out at once, as a real server's
    // One io thread: every handler runs on it, so the sessions need no locks.
    auto session = std::make_shared<Session>(std::move(socket), self);
    {
      std::lock_guard lock(self->mutex);
      self->sessions.push_back(session);
    }
    session->start();
    self->accept();
  });
}

void SimulatedBroker::Impl::tick_time_sync() {
  // Each fire broadcasts one frame and re-arms, so an interval of 5 sends a timeSync every 5 real
  // seconds; setting the interval to 0 or cancelling the timer ends the cycle.
  if (time_sync_interval <= 0 || !time_sync_timer) return;
  time_sync_timer->expires_after(secs(time_sync_interval));
  time_sync_timer->async_wait([self = this](beast::error_code ec) {
    if (ec || self->time_sync_interval <= 0) return;
    std::string f = self->time_sync_frame();
    for (auto& s : self->live_sessions()) s->send(f, 0);
    self->tick_time_sync();
  });
}

SimulatedBroker::SimulatedBroker() : SimulatedBroker(Options{}) {}

// The client trusts ca.pem; the leaf certificate is chosen so tests can present a trusted,
// wrong-host or foreign-CA certificate.
SimulatedBroker::SimulatedBroker(Options options) : options_(std::move(options)), impl_(std::make_shared<Impl>()) {
  TestCA ca("Tarvelo Test CA");
  ca_file_ = dir_.write("ca.pem", ca.certificate_pem());
  KeyAndCertificate leaf;
  switch (options_.certificate) {
    case Certificate::trusted: leaf = ca.issue({"localhost"}); break;
    case Certificate::wrong_host: leaf = ca.issue({"other.invalid"}, /*loopback_ip=*/false); break;
    case Certificate::untrusted: leaf = TestCA("Unknown CA").issue({"localhost"}); break;
  }
  impl_->withhold_pongs = options_.withhold_pongs;
  impl_->ctx.use_certificate_chain(net::buffer(leaf.certificate_pem));
  impl_->ctx.use_private_key(net::buffer(leaf.private_key_pem), ssl::context::pem);

  // Default answers.
  impl_->http_responders["/api/v2/login"] = [](const HttpRequestRecord&) {
    return HttpReply{200, {{"Set-Cookie", std::string("ssid=") + kDefaultSsid + "; Path=/; HttpOnly"}},
                     R"({"code":"success"})", 0};
  };
  impl_->http_responders["/api/v2/verify/2fa"] = [](const HttpRequestRecord&) {
    return HttpReply{200, {}, R"({"code":"success","token":"sim-token-2fa"})", 0};
  };
  impl_->http_responders["/api/v1.0/logout"] = [](const HttpRequestRecord&) {
    return HttpReply{200, {}, R"({"result":true})", 0};
  };

  // Port 0 lets the system pick a free loopback port; port() reports it.
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(net::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->time_sync_timer = std::make_unique<net::steady_timer>(impl_->ioc);
  impl_->accept();
  // Exceptions escaping the io loop are swallowed, which ends the thread; the raw Impl pointer
  // stays valid because the destructor joins the thread before impl_ goes.
  impl_->thread = std::thread([impl = impl_.get()] {
    try {
      impl->ioc.run();
    } catch (...) {
    }
  });
}

SimulatedBroker::~SimulatedBroker() {
  // Restores the process-wide websocket timing only if this broker changed it.
  if (timing_set_) broker::set_websocket_timing_for_tests(std::nullopt);
  // Teardown is posted so the acceptor, timer and sessions are touched only on the io thread.
  net::post(impl_->ioc, [impl = impl_.get()] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    impl->time_sync_interval = 0;
    impl->time_sync_timer->cancel();
    for (auto& s : impl->live_sessions()) s->drop(0);
    std::lock_guard lock(impl->mutex);
    impl->held.clear();
  });
  // Give the posted teardown a moment, then stop whatever is left.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Handlers that have not run by now are abandoned; join must precede destroying Impl.
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

uint16_t SimulatedBroker::port() const { return impl_->acceptor.local_endpoint().port(); }

broker::BrokerProfile SimulatedBroker::profile() const {
  return profile(*broker::profile_for_selector("exnova"));
}

broker::BrokerProfile SimulatedBroker::profile(const broker::BrokerProfile& base) const {
  // Keeps everything else in the base profile, pointing its hosts at this server and its trust at
  // this CA.
  return broker::testing_override_hosts(base, host_port(), ca_file_);
}

void SimulatedBroker::set_ping_timing(double ping_interval, double ping_timeout) {
  // Process-wide, so it affects every client in the process until the destructor resets it.
  broker::set_websocket_timing_for_tests(broker::WebsocketTiming{ping_interval, ping_timeout});
  timing_set_ = true;
}

// Returns a loopback port that was free and has no listener once `a` is closed on return, unless
// something else binds it meanwhile.
uint16_t SimulatedBroker::refused_port() {
  net::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();  // closed when `a` goes
}

// Takes effect from the next request, since handle_http copies the responder under the same lock.
void SimulatedBroker::on_http(const std::string& path, HttpResponder responder) {
  std::lock_guard lock(impl_->mutex);
  impl_->http_responders[path] = std::move(responder);
}

void SimulatedBroker::on_frame(const std::string& name, const std::string& inner_name, WsResponder responder) {
  std::lock_guard lock(impl_->mutex);
  impl_->ws_responders[{name, inner_name}] = std::move(responder);
}

// Broadcast to every live session; connections that are not websockets discard the frame unless
// mid-upgrade.
void SimulatedBroker::push(const std::string& text) {
  net::post(impl_->ioc, [impl = impl_.get(), text] {
    for (auto& s : impl->live_sessions()) s->send(text, 0);
  });
}

void SimulatedBroker::close_websockets(int code, const std::string& reason) {
  net::post(impl_->ioc, [impl = impl_.get(), code, reason] {
    for (auto& s : impl->live_sessions()) s->close(code, reason, 0);
  });
}

void SimulatedBroker::drop_websockets() {
  net::post(impl_->ioc, [impl = impl_.get()] {
    for (auto& s : impl->live_sessions()) s->drop_websocket();
  });
}

// Sets the count rather than adding to it.
void SimulatedBroker::refuse_websocket_upgrades(size_t count) {
  std::lock_guard lock(impl_->mutex);
  impl_->upgrades_to_refuse = count;
}

void SimulatedBroker::start_time_sync(double interval_seconds, std::function<int64_t()> clock_ms) {
  // Sends one frame to every live session at once; with an interval of 0 or less there are no
  // repeats and new connections get no timeSync.
  net::post(impl_->ioc, [impl = impl_.get(), interval_seconds, clock_ms = std::move(clock_ms)] {
    impl->time_sync_interval = interval_seconds;
    impl->clock_ms = clock_ms;
    std::string f = impl->time_sync_frame();
    for (auto& s : impl->live_sessions()) s->send(f, 0);
    impl->tick_time_sync();
  });
}

void SimulatedBroker::stop_time_sync() {
  net::post(impl_->ioc, [impl = impl_.get()] {
    impl->time_sync_interval = 0;
    impl->time_sync_timer->cancel();
  });
}

// Each accessor returns a copy taken under the lock, safe to inspect while the io thread keeps
// appending.
std::vector<HttpRequestRecord> SimulatedBroker::http_requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<std::string> SimulatedBroker::frames_received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

std::vector<std::string> SimulatedBroker::frames_sent() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->sent;
}

std::vector<std::string> SimulatedBroker::log() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log_lines;
}

size_t SimulatedBroker::open_websockets() const {
  size_t n = 0;
  // Reads each session's atomic flag without taking the broker's lock.
  for (auto& s : impl_->live_sessions()) n += s->is_websocket_open() ? 1 : 0;
  return n;
}

size_t SimulatedBroker::websockets_accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

// Polls the predicate without holding the mutex, since predicates such as frames_received take it
// themselves; it is re-checked on each notify or at most every 20 ms, and a timeout of 0 checks
// once.
bool SimulatedBroker::wait_until(const std::function<bool()>& pred, double timeout_seconds) const {
  auto deadline = std::chrono::steady_clock::now() + secs(timeout_seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lock(impl_->mutex);
    impl_->cv.wait_for(lock, std::chrono::milliseconds(20));
  }
  return true;
}

bool SimulatedBroker::wait_for_frames(size_t count, double timeout_seconds) const {
  // Counts every received frame, including ones that were not valid JSON.
  return wait_until([&] { return frames_received().size() >= count; }, timeout_seconds);
}

}  // namespace tarvelo::testing
