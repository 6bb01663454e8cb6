#include "broker_client/api.hpp"

#include <atomic>
#include <stdexcept>

#include "broker_client/ws/frame_json.hpp"
#include "foundation/logging.hpp"

namespace tarvelo::broker {
namespace {

log::Logger& logger() {
  static log::Logger& l = log::get_logger("broker_client.api");
  return l;
}

std::atomic<double>& wait_bound() {
  static std::atomic<double> bound{15.0};
  return bound;
}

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
  if (websocket_client) websocket_client->close();
  if (websocket_thread.joinable()) {
    if (websocket_thread.get_id() == std::this_thread::get_id()) {
      websocket_thread.detach();
    } else {
      websocket_thread.join();
    }
  }
}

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

BrokerAPI::LiveDealCallback BrokerAPI::digital_live_deal_cb() const {
  std::lock_guard lock(callbacks_mutex_);
  return digital_live_deal_cb_;
}

BrokerAPI::LiveDealCallback BrokerAPI::binary_live_deal_cb() const {
  std::lock_guard lock(callbacks_mutex_);
  return binary_live_deal_cb_;
}

BrokerAPI::LiveDealCallback BrokerAPI::live_deal_cb() const { return {}; }

std::string BrokerAPI::prepare_http_url(std::string_view resource_url) const {
  return https_url + "/" + std::string(resource_url);
}

HttpAnswer BrokerAPI::send_http_request(std::string_view resource_url, std::string_view method, const HttpBody& data,
                                        const QueryParams& params, const Headers& headers) {
  std::string url = prepare_http_url(resource_url);
  logger().logf(log::Level::DEBUG, "{}: {}", method, url);
  HttpAnswer answer = session_->request(method, url, data, params, headers, proxies);
  logger().logf(log::Level::DEBUG, "{}", answer.status_code);
  if (answer.status_code >= 400) {
    throw HttpError(std::to_string(answer.status_code) + " error for " + std::string(method) + " " + url);
  }
  return answer;
}

HttpAnswer BrokerAPI::send_http_request_v2(const std::string& url, std::string_view method, const HttpBody& data,
                                           const QueryParams& params, const Headers& headers) {
  logger().logf(log::Level::DEBUG, "{}: {}", method, url);
  HttpAnswer answer = session_->request(method, url, data, params, headers, proxies);
  logger().logf(log::Level::DEBUG, "{}", answer.status_code);
  return answer;
}

WebsocketClient& BrokerAPI::websocket() const {
  if (!websocket_client) throw std::runtime_error("no websocket started");
  return *websocket_client;
}

void BrokerAPI::set_send_wait_bound_for_tests(double seconds) { wait_bound().store(seconds); }
double BrokerAPI::send_wait_bound() { return wait_bound().load(); }

void BrokerAPI::send_websocket_request(const std::string& name, const nlohmann::ordered_json& msg,
                                       const nlohmann::ordered_json& request_id, bool no_force_send) {
  nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
  envelope["name"] = name;
  envelope["msg"] = msg;
  envelope["request_id"] = request_id;
  const std::string text = dump_frame(envelope);

  WebsocketClient& ws = websocket();
  auto& gv = global_value();
  bool took_flag = true;
  if (no_force_send) {
    if (!acquire_send_flag(send_wait_bound())) {
      throw std::runtime_error("send of \"" + name + "\" gave up: the websocket stayed busy");
    }
  } else {
    took_flag = !gv.ssl_Mutual_exclusion_write.exchange(true);
  }
  try {
    ws.send(text);
  } catch (...) {
    if (took_flag) release_send_flag();
    throw;
  }
  if (took_flag) release_send_flag();

  if (logger().is_enabled_for(log::Level::DEBUG)) {
    auto ssid = gv.SSID.get();
    if (name == "ssid" || (ssid && !ssid->empty() && text.find(*ssid) != std::string::npos)) {
      logger().debug(name);
    } else {
      logger().debug(text);
    }
  }
}

}  // namespace tarvelo::broker
