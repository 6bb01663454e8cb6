#pragma once
// The simulated broker: one TLS listener on 127.0.0.1 (ephemeral port) with a
// certificate from a test CA made at start. It serves the HTTPS login
// resources and the websocket at "/echo/websocket", answers as the test
// scripts it, and logs every HTTP request and every frame as raw text.
//
//   SimulatedBroker broker;                 // certificate for 127.0.0.1 from a fresh test CA
//   BrokerProfile p = broker.profile();     // a profile whose hosts are this server, trusting the CA
//   BrokerAPI api(p.ws_host, "user@example.com", "secret"); api.apply_profile(p);
//   broker.on_frame("sendMessage", "get-balances", [](const nlohmann::json& f) {
//     return std::vector{WsAction::send_frame({{"name", "balances"}, {"request_id", f["request_id"]}, {"msg", ...}})};
//   });
//   broker.push(R"({"name":"timeSync","msg":1700000000000})");
//   broker.close_websockets(1000, "bye");   broker.drop_websockets();
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "broker_client/profiles/broker_profile.hpp"
#include "support/test_ca.hpp"

namespace tarvelo::testing {

using NameValueList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequestRecord {
  std::string method;
  std::string target;
  NameValueList headers;  // as received, in order
  std::string body;
  std::string raw;  // request line, header lines and body as text
  // The first header of that name (any case), or "" when absent.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

struct HttpReply {
  int status = 200;
  NameValueList headers;  // e.g. {"Set-Cookie", "ssid=...; Path=/"}
  std::string body;
  double delay_seconds = 0;
};
using HttpResponder = std::function<HttpReply(const HttpRequestRecord&)>;

// What the server does in answer to a frame.
struct WsAction {
  enum class Kind { send, close, drop };
  Kind kind = Kind::send;
  std::string text;
  double delay_seconds = 0;
  int code = 1000;
  std::string reason;

  static WsAction send(std::string text, double delay = 0) { return {Kind::send, std::move(text), delay, 0, {}}; }
  static WsAction send_frame(const nlohmann::ordered_json& frame, double delay = 0) { return send(frame.dump(), delay); }
  static WsAction close(int code, std::string reason, double delay = 0) {
    return {Kind::close, {}, delay, code, std::move(reason)};
  }
  static WsAction drop(double delay = 0) { return {Kind::drop, {}, delay, 0, {}}; }
};
using WsResponder = std::function<std::vector<WsAction>(const nlohmann::json& frame)>;

class SimulatedBroker {
 public:
  enum class Certificate { trusted, untrusted, wrong_host };
  struct Options {
    Certificate certificate = Certificate::trusted;
    bool withhold_pongs = false;  // websockets are never read: pings stay unanswered
  };

  SimulatedBroker();
  explicit SimulatedBroker(Options options);
  ~SimulatedBroker();
  SimulatedBroker(const SimulatedBroker&) = delete;
  SimulatedBroker& operator=(const SimulatedBroker&) = delete;

  uint16_t port() const;
  std::string host_port() const { return "127.0.0.1:" + std::to_string(port()); }
  const std::string& ca_file() const { return ca_file_; }

  // A copy of `base` (Exnova when none) whose trading and authentication
  // hosts are this server and whose trust anchor is the test CA.
  broker::BrokerProfile profile() const;
  broker::BrokerProfile profile(const broker::BrokerProfile& base) const;
  // Shortens the websocket keep-alive timing of the library until the broker goes.
  void set_ping_timing(double ping_interval, double ping_timeout);
  // A port on 127.0.0.1 where nothing listens.
  static uint16_t refused_port();

  // HTTP: a responder per path; defaults answer login (with a "ssid" cookie),
  // 2FA and logout.
  void on_http(const std::string& path, HttpResponder responder);
  // Websocket: a responder per envelope name and inner msg name ("" = any).
  void on_frame(const std::string& name, const std::string& inner_name, WsResponder responder);
  void on_frame(const std::string& name, WsResponder responder) { on_frame(name, "", std::move(responder)); }

  // To every open websocket, and to one whose upgrade is being answered right
  // after it: the client may already count itself connected.
  void push(const std::string& text);
  void push_frame(const nlohmann::ordered_json& frame) { push(frame.dump()); }
  void close_websockets(int code, const std::string& reason);
  void drop_websockets();  // TCP closed without a close frame
  // The next `count` websocket upgrades are answered 403 and open nothing.
  void refuse_websocket_upgrades(size_t count);
  // Sends {"name": "timeSync", "msg": <ms>} on open and every interval.
  void start_time_sync(double interval_seconds, std::function<int64_t()> clock_ms = {});
  void stop_time_sync();

  // Logs.
  std::vector<HttpRequestRecord> http_requests() const;
  std::vector<std::string> frames_received() const;
  std::vector<std::string> frames_sent() const;
  std::vector<std::string> log() const;  // "HTTP> ", "C> " and "S> " lines, in order
  size_t open_websockets() const;
  size_t websockets_accepted() const;
  // Waits until `pred` holds (checked whenever something is logged), at most `timeout`.
  bool wait_until(const std::function<bool()>& pred, double timeout_seconds = 5.0) const;
  bool wait_for_frames(size_t count, double timeout_seconds = 5.0) const;

  // The session id the default login answer sets, and the 2FA tokens.
  static constexpr const char* kDefaultSsid = "sim-ssid-0123456789abcdef";

  struct Impl;

 private:
  Options options_;
  TempDir dir_;
  std::string ca_file_;
  std::shared_ptr<Impl> impl_;
  bool timing_set_ = false;
};

}  // namespace tarvelo::testing
