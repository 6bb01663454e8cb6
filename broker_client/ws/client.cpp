// Asio completes handlers inside std::atomic_thread_fence, which GCC flags
// under ThreadSanitizer; the real synchronisation is Asio's own locking.
#if defined(__GNUC__) && !defined(__clang__) && defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include "broker_client/ws/client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "broker_client/api.hpp"
#include "broker_client/global_value.hpp"
#include "broker_client/library.hpp"
#include "broker_client/ws/chanels/convert.hpp"
#include "broker_client/ws/client_stream.hpp"
#include "foundation/crypto_library.hpp"
#include "foundation/logging.hpp"

namespace tarvelo::broker {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

namespace {

log::Logger& logger() {
  static log::Logger& l = log::get_logger("broker_client.ws.client");
  return l;
}

log::Logger& platform_logger() {
  static log::Logger& l = log::get_logger("websocket");
  return l;
}

constexpr std::string_view kConnectionLost = "Connection to remote host was lost.";
constexpr std::string_view kPingPongTimeout = "ping/pong timed out";

// Frames at least this large are parsed and handled off the websocket
// thread, so that no pong or reply waits behind them.
constexpr size_t kSideFrameBytes = 64 * 1024;

// The top-level "name" of a frame text, found without parsing it; nothing
// when it is not a plain string member of the outer object.
std::optional<std::string> frame_name(std::string_view text) {
  int depth = 0;
  bool key_is_name = false;
  bool expect_value = false;
  size_t i = 0;
  auto read_string = [&](std::string* out) -> bool {
    ++i;  // opening quote
    while (i < text.size()) {
      char c = text[i];
      if (c == '\\') {
        if (out) return false;  // an escaped name: leave it to the parser
        i += 2;
        continue;
      }
      if (c == '"') {
        ++i;
        return true;
      }
      if (out) out->push_back(c);
      ++i;
    }
    return false;
  };
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      if (depth == 1 && !expect_value) {
        std::string key;
        if (!read_string(&key)) return std::nullopt;
        key_is_name = key == "name";
        continue;
      }
      if (depth == 1 && expect_value && key_is_name) {
        std::string value;
        if (!read_string(&value)) return std::nullopt;
        return value;
      }
      if (!read_string(nullptr)) return std::nullopt;
      if (depth == 1) expect_value = false;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') --depth;
    else if (c == ':' && depth == 1) expect_value = true;
    else if (c == ',' && depth == 1) expect_value = false, key_is_name = false;
    if (depth == 1 && (c == '}' || c == ']')) expect_value = false;
    ++i;
  }
  return std::nullopt;
}

std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Never let the session id reach a log through an error text.
std::string redact(std::string text) {
  auto ssid = global_value().SSID.get();
  if (ssid && !ssid->empty()) {
    for (size_t p = text.find(*ssid); p != std::string::npos; p = text.find(*ssid, p)) text.replace(p, ssid->size(), "***");
  }
  return text;
}

// The account's profile frame carries personal data (e-mail, name, address):
// its debug record keeps the envelope and withholds the message body.
std::optional<std::string> masked_profile(std::string_view text) {
  auto frame = nlohmann::json::parse(text, nullptr, false);
  if (!frame.is_object()) return std::nullopt;
  auto name = frame.find("name");
  if (name == frame.end() || *name != "profile") return std::nullopt;
  frame["msg"] = "***";
  return frame.dump();
}

// Trust comes from the system bundle at OpenSSL's built-in location, never
// from SSL_CERT_FILE or SSL_CERT_DIR of the environment.
void trust_system_roots(ssl::context& ctx) {
  beast::error_code file_ec, dir_ec;
  ctx.load_verify_file(X509_get_default_cert_file(), file_ec);
  ctx.add_verify_path(X509_get_default_cert_dir(), dir_ec);
  if (file_ec && dir_ec) throw std::runtime_error("no system certificate bundle: " + file_ec.message());
}

struct WsAddress {
  std::string host;
  std::string port = "443";
  std::string target = "/";
};

WsAddress parse_wss(const std::string& url) {
  WsAddress a;
  std::string rest = url;
  if (rest.rfind("wss://", 0) == 0) {
    rest = rest.substr(6);
  } else {
    throw std::runtime_error("only wss addresses are allowed");
  }
  auto slash = rest.find('/');
  std::string authority = slash == std::string::npos ? rest : rest.substr(0, slash);
  a.target = slash == std::string::npos ? "/" : rest.substr(slash);
  auto colon = authority.rfind(':');
  if (colon != std::string::npos) {
    a.port = authority.substr(colon + 1);
    authority = authority.substr(0, colon);
  }
  a.host = authority;
  return a;
}

}  // namespace

struct WebsocketClient::Impl : std::enable_shared_from_this<WebsocketClient::Impl> {
  using Stream = ws_stream::Stream;

  struct Outgoing {
    bool ping = false;
    std::string text;
    std::string request_id;  // a waiting request's id (text form), or empty
  };

  WebsocketClient* owner = nullptr;
  std::shared_ptr<PendingRequests> pending;
  std::string wss_url;
  std::string ca_file;
  net::io_context ioc{1};
  net::strand<net::io_context::executor_type> strand = net::make_strand(ioc);
  ssl::context ctx{ssl::context::tls_client};
  std::unique_ptr<Stream> ws;
  tcp::resolver resolver{strand};
  net::steady_timer ping_timer{strand};
  net::steady_timer pong_deadline{strand};
  net::steady_timer setup_deadline{strand};
  net::steady_timer close_guard{strand};
  beast::flat_buffer buffer;
  std::deque<Outgoing> queue;
  bool writing = false;
  RunOptions options;
  WsAddress address;

  std::atomic<bool> open{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> close_requested{false};
  std::atomic<bool> retired{false};
  // The first error this connection reported, kept for the start-up reason
  // whatever the close report does to the connection state afterwards.
  mutable std::mutex error_mutex;
  std::optional<std::string> first_error;
  // Shared while a frame or a callback runs (the side worker's and the
  // websocket thread's at once); retire() takes it whole.
  std::shared_mutex dispatch_mutex;

  // The side worker for large frames. Frames of a name that has a large
  // frame in flight follow it there, so that each message keeps its order.
  struct Side {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::pair<std::string, std::optional<std::string>>> queue;  // text, name
    std::unordered_map<std::string, int> names;  // in flight, by name
    int unnamed = 0;                             // in flight with no name found
    std::atomic<int> in_flight{0};
    bool stop = false;
    std::thread thread;
  } side;
  std::atomic<std::thread::id> thread_id{};
  bool error_reported = false;  // this connection's end was already reported through on_error
  bool closed_reported = false;
  bool awaiting_pong = false;
  bool closing = false;  // our close frame is on its way

  // --- set-up -------------------------------------------------------------
  void start() {
    if (close_requested.load()) return end_quietly();
    address = parse_wss(wss_url);
    ctx.set_verify_mode(ssl::verify_peer);
    if (!ca_file.empty()) {
      ctx.load_verify_file(ca_file);
    } else {
      trust_system_roots(ctx);
    }
    ws = std::make_unique<Stream>(strand, ctx);
    auto& tls = ws->next_layer();
    beast::error_code ip_ec;
    net::ip::make_address(address.host, ip_ec);
    const bool is_ip = !ip_ec;
    // OpenSSL's own host check, so that a mismatch reports its reason. An
    // address literal is checked as an address and gets no SNI.
    X509_VERIFY_PARAM* param = SSL_get0_param(tls.native_handle());
    if (is_ip) {
      if (X509_VERIFY_PARAM_set1_ip_asc(param, address.host.c_str()) != 1) throw std::runtime_error("bad address");
    } else {
      if (!SSL_set_tlsext_host_name(tls.native_handle(), address.host.c_str())) throw std::runtime_error("cannot set SNI");
      if (SSL_set1_host(tls.native_handle(), address.host.c_str()) != 1) throw std::runtime_error("cannot set host check");
    }
    ws->control_callback([self = this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) {
        self->awaiting_pong = false;
        self->pong_deadline.cancel();
      }
    });

    setup_deadline.expires_after(seconds(options.connect_timeout));
    setup_deadline.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      if (!self->open.load() && !self->finished_reporting()) self->fail("Connection timed out");
    });

    resolver.async_resolve(address.host, address.port, [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type r) {
      if (ec) return self->fail(ec.message());
      if (self->close_requested.load()) return self->end_quietly();
      beast::get_lowest_layer(*self->ws).async_connect(r, [self](beast::error_code ec2, const tcp::endpoint&) {
        if (ec2) return self->fail(ec2.message());
        if (self->close_requested.load()) return self->end_quietly();
        // Small frames go out at once instead of waiting for the peer's ACK.
        beast::error_code nodelay_ec;
        beast::get_lowest_layer(*self->ws).socket().set_option(tcp::no_delay(true), nodelay_ec);
        self->ws->next_layer().async_handshake(ssl::stream_base::client, [self](beast::error_code ec3) {
          if (ec3) return self->fail(self->tls_error_text(ec3));
          if (self->close_requested.load()) return self->end_quietly();
          websocket::stream_base::timeout t{};
          t.handshake_timeout = seconds(self->options.connect_timeout);
          t.idle_timeout = websocket::stream_base::none();
          t.keep_alive_pings = false;
          self->ws->set_option(t);
          std::string host_header = self->address.host;
          if (self->address.port != "443") host_header += ":" + self->address.port;
          ws_stream::async_handshake(*self->ws, host_header, self->address.target, [self](beast::error_code ec4) {
            if (ec4) return self->fail(ec4.message());
            self->setup_deadline.cancel();
            self->opened();
          });
        });
      });
    });
  }

  std::string tls_error_text(const beast::error_code& ec) {
    std::string text = ec.message();
    long verify = SSL_get_verify_result(ws->next_layer().native_handle());
    if (verify != X509_V_OK) {
      text += " (";
      text += X509_verify_cert_error_string(verify);
      text += ")";
    }
    return text;
  }

  bool finished_reporting() const { return error_reported || closed_reported; }

  void opened() {
    open.store(true);
    callback([&] { owner->on_open(); });
    notify_waiting_threads();
    if (close_requested.load()) do_close();
    schedule_ping();
    read();
  }

  // --- reading --------------------------------------------------------------
  // Runs an application callback unless the client was retired; a retire()
  // from another thread waits until it is done.
  template <typename F>
  void callback(F&& f) {
    std::shared_lock lock(dispatch_mutex);
    if (retired.load()) return;
    f();
  }

  void read() {
    ws_stream::async_read(*ws, buffer, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->read_ended(ec);
      auto data = self->buffer.cdata();
      std::string_view text(static_cast<const char*>(data.data()), data.size());
      if (!self->to_side(text)) self->dispatch(text);
      self->buffer.consume(self->buffer.size());
      self->read();
    });
  }

  void dispatch(std::string_view text) {
    try {
      callback([&] { owner->on_message(text); });
    } catch (const std::exception& e) {
      platform_logger().error(redact(std::string("error from callback on_message: ") + e.what()));
    } catch (...) {
      platform_logger().error("error from callback on_message");
    }
  }

  // Hands a large frame, or one that must follow a large one, to the side worker.
  bool to_side(std::string_view text) {
    const bool large = text.size() >= kSideFrameBytes;
    if (!large && side.in_flight.load() == 0) return false;
    std::optional<std::string> name = frame_name(text);
    std::unique_lock lock(side.mutex);
    if (!large) {
      const bool follows = side.unnamed > 0 || !name || side.names.count(*name) != 0;
      if (!follows) return false;
    }
    if (name) ++side.names[*name];
    else ++side.unnamed;
    side.in_flight.fetch_add(1);
    side.queue.emplace_back(std::string(text), std::move(name));
    if (!side.thread.joinable()) {
      side.thread = std::thread([self = shared_from_this()] { self->side_loop(); });
    }
    lock.unlock();
    side.cv.notify_one();
    return true;
  }

  void side_loop() {
    std::unique_lock lock(side.mutex);
    for (;;) {
      side.cv.wait(lock, [&] { return side.stop || !side.queue.empty(); });
      if (side.queue.empty()) return;
      auto [text, name] = std::move(side.queue.front());
      side.queue.pop_front();
      lock.unlock();
      dispatch(text);
      lock.lock();
      if (name) {
        if (--side.names[*name] == 0) side.names.erase(*name);
      } else {
        --side.unnamed;
      }
      side.in_flight.fetch_sub(1);
      side.cv.notify_all();
    }
  }

  // Lets the side worker finish what it holds, then ends it.
  void side_finish() {
    std::unique_lock lock(side.mutex);
    if (!side.thread.joinable()) return;
    side.stop = true;
    side.cv.notify_all();
    std::thread t = std::move(side.thread);
    lock.unlock();
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  }

  void read_ended(const beast::error_code& ec) {
    open.store(false);
    if (ec == websocket::error::closed) {
      // The close handshake completed (ours or the server's).
      auto r = ws->reason();
      std::optional<int> code;
      std::optional<std::string> reason;
      if (r.code != websocket::close_code::none) {
        code = static_cast<int>(r.code);
        reason = std::string(r.reason.c_str());
      }
      return finish(code, reason);
    }
    if (error_reported || close_requested.load()) return finish({}, {});
    fail(std::string(kConnectionLost));
  }

  // --- ending ---------------------------------------------------------------
  // Reports an error (once), then ends the connection and reports the close.
  void fail(const std::string& text) {
    if (finished_reporting()) return;
    open.store(false);
    error_reported = true;
    callback([&] { owner->on_error(text); });
    teardown();
    finish({}, {});
  }

  void end_quietly() {
    open.store(false);
    teardown();
    finish({}, {});
  }

  void finish(std::optional<int> code, std::optional<std::string> reason) {
    if (closed_reported) return;
    closed_reported = true;
    open.store(false);
    teardown();
    fail_queue();
    side_finish();  // replies already received are handled before the end
    pending->end();
    callback([&] { owner->on_close(code, std::move(reason)); });
    notify_waiting_threads();
    // Nothing more to do on this connection; a stream timer left armed
    // (the close handshake's) must not keep the loop alive.
    ioc.stop();
  }

  void teardown() {
    beast::error_code ignored;
    ping_timer.cancel();
    pong_deadline.cancel();
    setup_deadline.cancel();
    close_guard.cancel();
    resolver.cancel();
    if (ws) {
      auto& sock = beast::get_lowest_layer(*ws).socket();
      if (sock.is_open()) {
        sock.shutdown(tcp::socket::shutdown_both, ignored);
        sock.close(ignored);
      }
    }
  }

  void fail_queue() {
    while (!queue.empty()) {
      if (!queue.front().request_id.empty()) pending->write_failed(queue.front().request_id);
      queue.pop_front();
    }
  }

  void do_close() {
    if (finished_reporting() || closing) return;
    if (!open.load()) {
      // Still setting up: abandon it.
      return end_quietly();
    }
    if (writing) return;  // the write completion closes once the queue is done
    closing = true;
    open.store(false);
    fail_queue();
    close_guard.expires_after(seconds(3));
    close_guard.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->teardown();  // the peer never answered the close frame
    });
    ws_stream::async_close(*ws, [self = shared_from_this()](beast::error_code ec) {
      if (ec) self->teardown();
    });
  }

  // --- writing --------------------------------------------------------------
  void enqueue(Outgoing out) {
    if (!open.load() || close_requested.load()) {
      if (!out.request_id.empty()) pending->write_failed(out.request_id);
      return;
    }
    queue.push_back(std::move(out));
    if (!writing) write_next();
  }

  void write_next() {
    if (queue.empty()) {
      writing = false;
      if (close_requested.load()) do_close();
      return;
    }
    writing = true;
    auto& front = queue.front();
    auto self = shared_from_this();
    if (front.ping) {
      ws_stream::async_ping(*ws, [self](beast::error_code ec) { self->written(ec); });
      // The deadline runs from the oldest unanswered ping.
      if (!awaiting_pong) {
        awaiting_pong = true;
        pong_deadline.expires_after(seconds(options.ping_timeout));
        pong_deadline.async_wait([self](beast::error_code ec) {
          if (!ec && self->awaiting_pong && !self->finished_reporting()) self->fail(std::string(kPingPongTimeout));
        });
      }
    } else {
      ws->text(true);
      ws_stream::async_write(*ws, front.text, [self](beast::error_code ec) { self->written(ec); });
    }
  }

  void written(const beast::error_code& ec) {
    if (queue.empty()) return;  // failed and emptied meanwhile
    Outgoing done = std::move(queue.front());
    queue.pop_front();
    if (ec) {
      if (!done.request_id.empty()) pending->write_failed(done.request_id);
      writing = false;
      fail_queue();
      // A connection that cannot write is over; its waiting requests learn it.
      if (!finished_reporting() && !closing) fail("write failed: " + ec.message());
      return;
    }
    write_next();
  }

  void schedule_ping() {
    if (options.ping_interval <= 0) return;
    ping_timer.expires_after(seconds(options.ping_interval));
    ping_timer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->open.load()) return;
      self->enqueue(Outgoing{true, {}, {}});
      self->schedule_ping();
    });
  }
};

// The handlers of each message name in table order; entries without a
// message name see every frame.
struct WebsocketClient::Router {
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::vector<ReceivedHandler>, NameHash, std::equal_to<>> by_name;
  std::vector<ReceivedHandler> every;

  explicit Router(const std::vector<DispatchEntry>& table) {
    for (const auto& entry : table) {
      if (!entry.function) continue;
      if (entry.message.empty()) {
        every.push_back(entry.function);
        for (auto& [name, list] : by_name) list.push_back(entry.function);
      } else {
        auto [it, fresh] = by_name.try_emplace(entry.message, every);
        it->second.push_back(entry.function);
      }
    }
  }

  const std::vector<ReceivedHandler>& route(std::string_view name) const {
    auto it = by_name.find(name);
    return it == by_name.end() ? every : it->second;
  }
};

WebsocketClient::WebsocketClient(BrokerAPI& api_, const std::vector<DispatchEntry>& table)
    : api(api_),
      wss_url(api_.wss_url),
      ca_file(api_.ca_file),
      impl_(std::make_shared<Impl>()),
      pending_(std::make_shared<PendingRequests>()),
      router_(std::make_shared<Router>(table)) {
  crypto::keep_library_through_exit();
  impl_->owner = this;
  impl_->pending = pending_;
  impl_->wss_url = wss_url;
  impl_->ca_file = ca_file;
}

WebsocketClient::~WebsocketClient() { pending_->end(); }

void WebsocketClient::run_forever() {
  RunOptions options;
  auto timing = websocket_timing();
  options.ping_interval = timing.ping_interval;
  options.ping_timeout = timing.ping_timeout;
  options.connect_timeout = kDefaultConnectTimeout;
  run_forever(options);
}

void WebsocketClient::run_forever(const RunOptions& options) {
  impl_->thread_id.store(std::this_thread::get_id());
  impl_->options = options;
  try {
    net::post(impl_->strand, [impl = impl_] {
      try {
        impl->start();
      } catch (const std::exception& e) {
        impl->fail(e.what());
      }
    });
    impl_->ioc.run();
  } catch (const std::exception& e) {
    platform_logger().error(redact(std::string("websocket run loop ended: ") + e.what()));
  } catch (...) {
    platform_logger().error("websocket run loop ended");
  }
  impl_->open.store(false);
  impl_->finished.store(true);
  impl_->side_finish();
  // Writers that posted meanwhile learn that their frame will not go out.
  try {
    impl_->ioc.restart();
    impl_->ioc.poll();
  } catch (...) {
  }
  pending_->end();
  notify_waiting_threads();
  impl_->thread_id.store(std::thread::id{});
}

void WebsocketClient::send(std::string text, std::string request_id) {
  if (impl_->finished.load() || !impl_->open.load()) throw WebsocketClosedError();
  Impl::Outgoing out{false, std::move(text), std::move(request_id)};
  if (on_websocket_thread()) {
    // Within the dispatch: queue it; the strand writes it after this handler.
    impl_->enqueue(std::move(out));
    return;
  }
  // A loop that ends meanwhile still runs this once (run_forever's last poll),
  // so that a waiting request learns that its frame did not go out.
  net::post(impl_->strand, [impl = impl_, out = std::move(out)]() mutable { impl->enqueue(std::move(out)); });
}

void WebsocketClient::retire() {
  if (on_websocket_thread()) {
    impl_->retired.store(true);
    return;
  }
  std::lock_guard lock(impl_->dispatch_mutex);
  impl_->retired.store(true);
}

bool WebsocketClient::retired() const { return impl_->retired.load(); }

void WebsocketClient::close() {
  impl_->close_requested.store(true);
  if (impl_->finished.load()) return;
  net::post(impl_->strand, [impl = impl_] {
    try {
      impl->do_close();
    } catch (...) {
    }
  });
}

bool WebsocketClient::is_open() const { return impl_->open.load(); }

std::optional<std::string> WebsocketClient::first_error() const {
  std::lock_guard lock(impl_->error_mutex);
  return impl_->first_error;
}

bool WebsocketClient::on_websocket_thread() const { return impl_->thread_id.load() == std::this_thread::get_id(); }

// --- callbacks ---------------------------------------------------------------

void WebsocketClient::on_open() {
  logger().debug("Websocket client connected.");
  global_value().check_websocket_if_connect.set(1);
}

void WebsocketClient::on_message(std::string_view text) {
  set_dispatch_flag(true);
  struct ClearFlag {
    ~ClearFlag() { set_dispatch_flag(false); }
  } clear;
  if (logger().is_enabled_for(log::Level::DEBUG)) {
    auto ssid = global_value().SSID.get();
    if (!ssid || ssid->empty() || !contains(text, *ssid)) {
      auto masked = masked_profile(text);
      logger().debug(masked ? *masked : text);
    }
  }
  // The server's member order is kept (handlers walk some maps in order).
  Json frame;
  try {
    frame = Json::parse(text);
  } catch (const Json::parse_error& e) {
    // The parser's text may quote the frame; keep only its position.
    throw std::runtime_error("frame is not JSON (byte " + std::to_string(e.byte) + ")");
  }
  if (!frame.is_object()) throw std::runtime_error("frame without a name");
  auto name = frame.find("name");
  if (name == frame.end()) throw std::runtime_error("frame without a name");
  std::string request_id;
  if (auto id = frame.find("request_id"); id != frame.end() && !id->is_null()) {
    request_id = SlotKey::of(nlohmann::json(*id)).text;
  }
  // Whatever the handlers do, the request this frame answers learns of it
  // after they stored it.
  struct Wake {
    PendingRequests& table;
    const std::string& id;
    ~Wake() {
      bool matched = !id.empty() && table.arrived(id);
      notify_waiting_threads(matched);
    }
  } wake{*pending_, request_id};
  const auto& handlers = name->is_string() ? router_->route(name->get_ref<const std::string&>()) : router_->every;
  for (const auto& handler : handlers) handler(api, frame);
}

void WebsocketClient::on_error(std::string_view text_view) {
  std::string text = redact(std::string(text_view));
  {
    std::lock_guard lock(impl_->error_mutex);
    if (!impl_->first_error) impl_->first_error = text;
  }
  auto& gv = global_value();
  auto set_flags = [&] {
    gv.websocket_error_reason.set(text);
    gv.check_websocket_if_error.store(true);
    gv.check_websocket_if_connect.set(0);
  };
  if (api.close_variant != CloseVariant::close_as_error) {
    logger().error(text);
    set_flags();
    return;
  }
  set_flags();
  if (contains(text, "opcode=8")) {
    logger().debug(fmt::format("WebSocket fechado pelo servidor (normal): {}", text));
    return;
  }
  logger().error(text);
  std::string l = lower(text);
  if ((contains(l, "connection") && contains(l, "lost")) || (contains(l, "ping") && contains(l, "pong")) ||
      contains(l, "remote host")) {
    logger().error("Connection to remote host was lost");
  }
}

void WebsocketClient::on_close(std::optional<int> status_code, std::optional<std::string> reason) {
  auto& gv = global_value();
  bool details = status_code.has_value() || (reason && !reason->empty());
  std::string code_text = status_code ? std::to_string(*status_code) : "None";
  std::string reason_text = reason ? *reason : "None";
  switch (api.close_variant) {
    case CloseVariant::standard:
      logger().debug("WebSocketClient closed connection.");
      gv.check_websocket_if_connect.set(0);
      break;
    case CloseVariant::close_as_error:
      logger().debug("WebSocketClient closed connection.");
      gv.check_websocket_if_connect.set(0);
      gv.check_websocket_if_error.store(true);
      gv.websocket_error_reason.set(details ? "closed (code=" + code_text + ", msg=" + reason_text + ")"
                                            : std::string("Connection closed"));
      break;
    case CloseVariant::close_as_warning:
      logger().warning(std::string("WebSocketClient closed connection. ") +
                       (details ? "close_status_code=" + code_text + ", close_msg=" + reason_text
                                : std::string("sem detalhes")));
      gv.check_websocket_if_connect.set(0);
      gv.check_websocket_if_error.store(false);
      break;
  }
}

// --- bounded stores ------------------------------------------------------------

void WebsocketClient::dict_queue_add(ResultSlots& slots, Slot store, int64_t maxdict, const SlotKey& key1,
                                     const SlotKey& key2, int64_t key3, SlotValue value) {
  slots.update(store, [&](SlotValue& root) {
    if (!root.is_object()) root = SlotValue::object();
    SlotValue& l1 = root[key1.text];
    if (!l1.is_object()) l1 = SlotValue::object();
    SlotValue& level = l1[key2.text];
    if (!level.is_object()) level = SlotValue::object();
    const std::string key = std::to_string(key3);
    auto it = level.find(key);
    if (it != level.end()) {
      it.value() = std::move(value);
      return;
    }
    while (static_cast<int64_t>(level.size()) >= maxdict && !level.empty()) {
      auto smallest = level.begin();
      long long smallest_key = std::stoll(smallest.key());
      for (auto i = level.begin(); i != level.end(); ++i) {
        long long k = std::stoll(i.key());
        if (k < smallest_key) {
          smallest_key = k;
          smallest = i;
        }
      }
      level.erase(smallest);
    }
    level[key] = std::move(value);
  });
}

void WebsocketClient::api_dict_clean(ResultSlots& slots, Slot map) {
  slots.update(map, [](SlotValue& m) {
    if (m.is_object() && m.size() > 5000) m.erase(m.begin());
  });
}

}  // namespace tarvelo::broker
