#pragma once
// The transport of one broker connection: its HTTP session, its websocket and
// the result slots in which the received-message handlers leave the server's
// answers. The facade builds a new one at every connect.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "broker_client/global_value.hpp"
#include "broker_client/http/session.hpp"
#include "broker_client/profiles/broker_profile.hpp"
#include "broker_client/result_slots.hpp"
#include "broker_client/ws/client.hpp"
#include "broker_client/ws/request_sender.hpp"

namespace tarvelo::broker {

// The message layer's websocket objects: one of each per process, shared by
// every transport (the message layer defines them and BrokerAPI's accessors).
class Profile;
class TimeSync;
class Candles;
class ListInfoData;
class Game_betinfo_data;
class DealWorker;

class BrokerAPI : public RequestSender {
 public:
  using LiveDealCallback = std::function<void(const nlohmann::json& deal)>;

  BrokerAPI(std::string host, std::string username, std::string password,
            std::optional<Proxies> proxies = std::nullopt);
  ~BrokerAPI() override;
  BrokerAPI(const BrokerAPI&) = delete;
  BrokerAPI& operator=(const BrokerAPI&) = delete;

  // Addresses.
  const std::string host;       // the trading host (ws_host)
  const std::string https_url;  // "https://" + host + "/api"
  const std::string wss_url;    // "wss://" + host + "/echo/websocket"
  // The authentication host and login page of the profile; derived from `host`
  // ("ws." replaced by "auth.", page "https://<domain>/en/login") until the
  // facade sets the profile's own values.
  std::string auth_host;
  std::string login_referer;
  CloseVariant close_variant = CloseVariant::standard;
  // Extra trust anchor (PEM file) for TLS; empty: the system's store. Only a
  // test profile carries one.
  std::string ca_file;

  // Takes the profile's authentication host, login page, close variant and
  // trust anchor.
  void apply_profile(const BrokerProfile& profile);

  // Account. Never logged.
  const std::string username;
  const std::string password;
  // Two-factor tokens (the connect thread only).
  std::optional<std::string> token_login2fa;
  std::optional<std::string> token_sms;
  std::optional<Proxies> proxies;

  // The websocket of the last start, and its thread.
  // The current websocket client; replaced by a connect while request
  // threads read it, hence the lock.
  std::shared_ptr<WebsocketClient> websocket_client() const {
    std::lock_guard lock(websocket_client_mutex_);
    return websocket_client_;
  }
  void set_websocket_client(std::shared_ptr<WebsocketClient> client) {
    std::lock_guard lock(websocket_client_mutex_);
    websocket_client_ = std::move(client);
  }
  std::thread websocket_thread;
  // Nobody waits for this transport's connect any more (the facade's
  // abandon_connect): it ends at its next step instead of waiting on.
  std::atomic<bool> connect_abandoned{false};

  // The run's account type in upper case (set by the facade for profiles that
  // select the balance by account type); unset reads as "PRACTICE".
  AtomicText active_account_type;

  // Result slots: the process's shared stores and this connection's replies.
  ResultSlots slots;

  // Live-deal callbacks of this transport.
  void set_digital_live_deal_cb(LiveDealCallback cb);
  void set_binary_live_deal_cb(LiveDealCallback cb);
  LiveDealCallback digital_live_deal_cb() const;
  LiveDealCallback binary_live_deal_cb() const;
  LiveDealCallback live_deal_cb() const;  // nothing sets it
  // The facade's worker that runs the live-deal callbacks; without one (or
  // once it is gone) deals are dropped.
  void set_deal_worker(std::weak_ptr<DealWorker> worker);
  bool post_deal(std::function<void()> job);

  // The HTTP session (default headers and cookie jar).
  HttpSession& session() { return *session_; }

  std::string prepare_http_url(std::string_view resource_url) const;
  // Relative resource under https_url; an HTTP error status (400 and above)
  // fails with HttpError.
  HttpAnswer send_http_request(std::string_view resource_url, std::string_view method, const HttpBody& data = {},
                               const QueryParams& params = {}, const Headers& headers = {});
  // Absolute address; the answer comes back whatever its status.
  HttpAnswer send_http_request_v2(const std::string& url, std::string_view method, const HttpBody& data = {},
                                  const QueryParams& params = {}, const Headers& headers = {});

  // The current websocket application; before the first start an error.
  WebsocketClient& websocket() const;

  // Queues {"name": name, "msg": msg, "request_id": request_id} on the
  // websocket and returns; nothing waits for its reply. no_force_send is
  // kept for the callers' sake: no writer waits for anything.
  void send_websocket_request(const std::string& name, const nlohmann::ordered_json& msg,
                              const nlohmann::ordered_json& request_id = "", bool no_force_send = true) override;
  // The same for a request whose reply the calling thread will wait for
  // (wait_for_replies): it is registered under its id first. An id that still
  // waits is refused before anything is written. An empty or null id makes an
  // untracked send.
  void send_waiting_request(const std::string& name, const nlohmann::ordered_json& msg,
                            const nlohmann::ordered_json& request_id);
  // Sends a waiting request and waits, at most `bound` seconds, for the
  // first of its reply, its write failure or the end of the connection.
  RequestOutcome request(const std::string& name, const nlohmann::ordered_json& msg,
                         const nlohmann::ordered_json& request_id, double bound);

  // Websocket objects of the process (defined by the message layer).
  static Profile& profile();
  static TimeSync& timesync();
  static Candles& candles();
  static ListInfoData& listinfodata();
  static Game_betinfo_data& game_betinfo();

 private:
  mutable std::mutex websocket_client_mutex_;
  std::shared_ptr<WebsocketClient> websocket_client_;
  std::unique_ptr<HttpSession> session_;
  mutable std::mutex callbacks_mutex_;
  LiveDealCallback digital_live_deal_cb_;
  LiveDealCallback binary_live_deal_cb_;
  std::weak_ptr<DealWorker> deal_worker_;
};

}  // namespace tarvelo::broker
