/*
 * Holds one broker connection: URLs derived from the host, an HTTP session, the websocket client
 * and the live-deal hooks guarded by one mutex. HTTP calls go through the session, the plain
 * variant throwing on error statuses and the v2 variant returning any answer for a full URL.
 * Websocket frames are either sent unattended or, with a request id, first registered in the
 * client's pending table; request() then waits until that id is seen or failed and returns the
 * last request outcome.
 */
#include "broker_client/api.hpp"

#include <atomic>
#include <stdexcept>

#include "broker_client/connect.hpp"
#include "broker_client/ws/deal_worker.hpp"
#include "broker_client/ws/frame_json.hpp"
#include "foundation/logging.hpp"

namespace tarvelo::broker {
namespace {

// The static reference makes the lookup happen once, on first use.
log::Logger& logger() {
  static log::Logger& l = log::get_logger("broker_client.api");
  return l;
}

// The text form under which a reply's id is matched ("" for none).
std::string request_key(const nlohmann::ordered_json& request_id) {
  // A null id yields "", which the senders take to mean no reply is tracked.
  if (request_id.is_null()) return {};
  return SlotKey::of(nlohmann::json(request_id)).text;
}

// Strips "ws." only as a prefix, so "ws.host.tld" gives "host.tld" and any other host is kept
// whole.
std::string trading_domain(const std::string& host) {
  return host.rfind("ws.", 0) == 0 ? host.substr(3) : host;
}

}  // namespace

BrokerAPI::BrokerAPI(std::string host_, std::string username_, std::string password_,
                     std::optional<Proxies> proxies_)
    : host(std::move(host_)),
      https_url("https://" + host + "/api"),
      wss_url("wss://" + host + "/echo/websocket"),
      auth_host("auth." + trading_domain(host)),
      login_referer("https://" + trading_domain(host) + "/en/login"),
      username(std::move(username_)),
      password(std::move(password_)),
      proxies(std::move(proxies_)),
      session_(std::make_unique<HttpSession>()) {}

BrokerAPI::~BrokerAPI() {
  // Bounded: a thread that outlives the bound is left to end on its own, its
  // client retired so that it never reaches this transport again.
  try {
    // A destructor must not throw, so any failure while closing is swallowed.
    close(*this);
  } catch (...) {
  }
  if (auto current = websocket_client()) current->retire();
  if (websocket_thread.joinable()) websocket_thread.detach();
}

// Replaces the host-derived auth host and referer and hands the profile's CA file to the session
// as its trust anchor.
void BrokerAPI::apply_profile(const BrokerProfile& profile) {
  auth_host = profile.auth_host;
  login_referer = profile.login_referer;
  close_variant = profile.close_variant;
  ca_file = profile.testing_ca_file;
  session_->set_trust_anchor(ca_file);
}

void BrokerAPI::set_digital_live_deal_cb(LiveDealCallback cb) {
  std::lock_guard lock(callbacks_mutex_);
  digital_live_deal_cb_ = std::move(cb);
}

void BrokerAPI::set_binary_live_deal_cb(LiveDealCallback cb) {
  std::lock_guard lock(callbacks_mutex_);
  binary_live_deal_cb_ = std::move(cb);
}

// A copy is returned so the caller runs the hook after the lock is released.
BrokerAPI::LiveDealCallback BrokerAPI::digital_live_deal_cb() const {
  std::lock_guard lock(callbacks_mutex_);
  return digital_live_deal_cb_;
}

BrokerAPI::LiveDealCallback BrokerAPI::binary_live_deal_cb() const {
  std::lock_guard lock(callbacks_mutex_);
  return binary_live_deal_cb_;
}

// Always the empty hook.
BrokerAPI::LiveDealCallback BrokerAPI::live_deal_cb() const { return {}; }

// Held weakly: the transport never keeps the worker alive.
void BrokerAPI::set_deal_worker(std::weak_ptr<DealWorker> worker) {
  std::lock_guard lock(callbacks_mutex_);
  deal_worker_ = std::move(worker);
}

// The lock covers only promoting the weak pointer; the job is posted outside it. False when the
// worker is gone or refuses the job.
bool BrokerAPI::post_deal(std::function<void()> job) {
  std::shared_ptr<DealWorker> worker;
  {
    std::lock_guard lock(callbacks_mutex_);
    worker = deal_worker_.lock();
  }
  return worker && worker->post(std::move(job));
}

std::string BrokerAPI::prepare_http_url(std::string_view resource_url) const {
  return https_url + "/" + std::string(resource_url);
}

HttpAnswer BrokerAPI::send_http_request(std::string_view resource_url, std::string_view method, const HttpBody& data,
                                        const QueryParams& params, const Headers& headers) {
  std::string url = prepare_http_url(resource_url);
  logger().logf(log::Level::DEBUG, "{}: {}", method, url);
  HttpAnswer answer = session_->request(method, url, data, params, headers, proxies);
  logger().logf(log::Level::DEBUG, "{}", answer.status_code);
  // The status is logged before the throw, so error answers still show in the debug log.
  if (answer.status_code >= 400) {
    throw HttpError(std::to_string(answer.status_code) + " error for " + std::string(method) + " " + url);
  }
  return answer;
}

// Takes a complete URL and never checks the status; the caller must judge the answer.
HttpAnswer BrokerAPI::send_http_request_v2(const std::string& url, std::string_view method, const HttpBody& data,
                                           const QueryParams& params, const Headers& headers) {
  logger().logf(log::Level::DEBUG, "{}: {}", method, url);
  HttpAnswer answer = session_->request(method, url, data, params, headers, proxies);
  logger().logf(log::Level::DEBUG, "{}", answer.status_code);
  return answer;
}

WebsocketClient& BrokerAPI::websocket() const {
  auto current = websocket_client();
  if (!current) throw std::runtime_error("no websocket started");
  return *current;  // the transport keeps it alive
}

namespace {

void log_sent(const std::string& name, const std::string& text) {
  if (!logger().is_enabled_for(log::Level::DEBUG)) return;
  auto ssid = global_value().SSID.get();
  // At debug level, a frame named ssid or containing the current SSID is logged by name only,
  // never by text.
  if (name == "ssid" || (ssid && !ssid->empty() && text.find(*ssid) != std::string::npos)) {
    logger().debug(name);
  } else {
    logger().debug(text);
  }
}

// Hands one frame to the websocket, showing the send flag meanwhile.
void hand_over(WebsocketClient& ws, std::string text, std::string key) {
  auto& flag = global_value().ssl_Mutual_exclusion_write;
  // Only the caller that turned the flag on clears it, on success and on throw alike, so a nested
  // send never clears another's flag.
  const bool took = !flag.exchange(true);
  try {
    ws.send(std::move(text), std::move(key));
  } catch (...) {
    if (took) flag.store(false);
    throw;
  }
  if (took) flag.store(false);
}

}  // namespace

void BrokerAPI::send_websocket_request(const std::string& name, const nlohmann::ordered_json& msg,
                                       const nlohmann::ordered_json& request_id, bool) {
  std::string text = dump_envelope(name, msg, request_id);
  WebsocketClient& ws = websocket();
  log_sent(name, text);
  hand_over(ws, std::move(text), {});
}

void BrokerAPI::send_waiting_request(const std::string& name, const nlohmann::ordered_json& msg,
                                     const nlohmann::ordered_json& request_id) {
  std::string key = request_key(request_id);
  // Without a key the frame goes out untracked.
  if (key.empty()) return send_websocket_request(name, msg, request_id);
  std::string text = dump_envelope(name, msg, request_id);
  std::shared_ptr<WebsocketClient> ws = websocket_client();
  if (!ws) throw std::runtime_error("no websocket started");
  const auto& table = ws->pending();
  // A second request with an id still waiting is refused before anything is sent.
  if (!table->add(key)) throw std::runtime_error("request id " + key + " still waits for its reply");
  // Registration precedes sending so a fast reply always finds its entry; a failed send removes it
  // again.
  note_thread_request(table, key);
  try {
    log_sent(name, text);
    hand_over(*ws, std::move(text), key);
  } catch (...) {
    drop_thread_request(table, key);
    throw;
  }
}

RequestOutcome BrokerAPI::request(const std::string& name, const nlohmann::ordered_json& msg,
                                  const nlohmann::ordered_json& request_id, double bound) {
  std::string key = request_key(request_id);
  if (key.empty()) throw std::invalid_argument("a waiting request needs a request id");
  std::shared_ptr<WebsocketClient> ws = websocket_client();
  // With no websocket this call throws, so the wait below never dereferences a null client.
  send_waiting_request(name, msg, request_id);
  // Returns once the key is seen or failed, or when the bound runs out.
  wait_for_replies(bound, [&] { return ws->pending()->seen(key) || ws->pending()->failed(key); });
  return last_request_outcome();
}

}  // namespace tarvelo::broker
