#include "broker_client/connect.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "broker_client/api.hpp"
#include "broker_client/global_value.hpp"
#include "broker_client/http/resources.hpp"
#include "broker_client/ws/chanels/channel.hpp"
#include "broker_client/library.hpp"
#include "broker_client/ws/client.hpp"
#include "broker_client/ws/message_settings.hpp"
#include "broker_client/ws/pending_requests.hpp"
#include "broker_client/ws/objects/websocket_objects.hpp"
#include "foundation/busy_gate.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/logging.hpp"

namespace tarvelo::broker {
namespace {

log::Logger& logger() { return log::get_logger("broker_client.api"); }

std::mutex limits_mutex;
ConnectLimits limits_value;

thread_local bool websocket_thread_here = false;
// What the last connect of this thread failed on (its caller words the log).
thread_local ConnectFailure last_failure = ConnectFailure::none;

// The end of one websocket thread, so that a close can wait for it bounded.
struct ThreadEnd {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool wait(double seconds) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return done; });
  }
  bool finished() {
    std::lock_guard lock(mutex);
    return done;
  }
};

std::mutex ends_mutex;
// Never destroyed, like the logouts below: a connect or close abandoned on a
// bounded worker may still reach them while static destructors run.
auto& thread_ends = *new std::unordered_map<const WebsocketClient*, std::shared_ptr<ThreadEnd>>();

std::shared_ptr<ThreadEnd> end_of(const WebsocketClient* client) {
  std::lock_guard lock(ends_mutex);
  auto it = thread_ends.find(client);
  return it == thread_ends.end() ? nullptr : it->second;
}

// Joins the thread of the last start when it has ended; otherwise lets it
// finish on its own (its client stays alive with it).
void retire_thread(BrokerAPI& api) {
  if (!api.websocket_thread.joinable()) return;
  if (api.websocket_thread.get_id() == std::this_thread::get_id()) {
    api.websocket_thread.detach();
    return;
  }
  // One reading of the client: the thread and its end belong to it.
  const auto client = api.websocket_client();
  auto end = end_of(client.get());
  if (!end || end->wait(connect_limits().join)) {
    api.websocket_thread.join();
  } else {
    logger().warning("websocket thread still running after its close; left to end on its own");
    // Its late callbacks must not touch the connection state of the next one.
    if (client) client->retire();
    api.websocket_thread.detach();
  }
  std::lock_guard lock(ends_mutex);
  thread_ends.erase(client.get());
}

void no_wait_on_websocket_thread(const char* operation) {
  if (websocket_thread_here) throw std::logic_error(std::string(operation) + " cannot wait on a websocket thread");
}

// --- logouts at shutdown ----------------------------------------------------------

struct ExitLogout {
  std::string host, auth_host, login_referer, ca_file;
  std::optional<Proxies> proxies;
  CookieJar cookies;  // the transport's whole jar after the login
  std::string ssid;
};
std::mutex logouts_mutex;
auto& exit_logouts = *new std::vector<ExitLogout>();

void register_exit_logout(BrokerAPI& api, const std::string& ssid) {
  CookieJar jar = api.session().cookie_jar();
  std::lock_guard lock(logouts_mutex);
  exit_logouts.push_back({api.host, api.auth_host, api.login_referer, api.ca_file, api.proxies, std::move(jar), ssid});
}

// Accepts a fresh login's session id: the cookie "ssid" of the answer.
std::optional<std::string> take_session_cookie(BrokerAPI& api, const HttpAnswer& answer) {
  auto ssid = answer.cookie("ssid");
  if (!ssid) return std::nullopt;
  global_value().SSID.set(*ssid);
  register_exit_logout(api, *ssid);
  return ssid;
}

}  // namespace

ConnectLimits connect_limits() {
  std::lock_guard lock(limits_mutex);
  return limits_value;
}

void set_connect_limits_for_tests(const ConnectLimits& limits) {
  std::lock_guard lock(limits_mutex);
  limits_value = limits;
}

bool on_any_websocket_thread() { return websocket_thread_here; }

void set_session(BrokerAPI& api, const Headers& headers, const NameValues& cookies) {
  api.session().merge_headers(headers);
  api.session().clear_session_cookies();
  for (const auto& [name, value] : cookies) api.session().set_cookie(name, value);
}

ConnectResult start_websocket(BrokerAPI& api) {
  auto& gv = global_value();
  gv.check_websocket_if_connect.reset();
  gv.check_websocket_if_error.store(false);
  gv.websocket_error_reason.reset();

  retire_thread(api);
  if (auto current = api.websocket_client()) current->retire();
  const ConnectLimits lim = connect_limits();
  auto client = std::make_shared<WebsocketClient>(api);
  auto end = std::make_shared<ThreadEnd>();
  {
    std::lock_guard lock(ends_mutex);
    thread_ends[client.get()] = end;
  }
  // The client's own set-up bound comes after this function's deadline, so
  // that a silent server always ends here with "WebSocket connection timeout".
  WebsocketClient::RunOptions options;
  const auto timing = websocket_timing();
  options.ping_interval = timing.ping_interval;
  options.ping_timeout = timing.ping_timeout;
  options.connect_timeout = lim.open + 5.0;
  api.set_websocket_client(client);
  api.websocket_thread = std::thread([client, end, options] {
    websocket_thread_here = true;
    client->run_forever(options);
    {
      std::lock_guard lock(end->mutex);
      end->done = true;
    }
    end->cv.notify_all();
  });

  // The outcome is this client's own: a late report of an earlier client
  // cannot end the wait. The client wakes waiting threads when it opens or ends.
  wait_for_replies(lim.open, [&] { return client->is_open() || end->finished(); }, false);
  if (client->is_open()) return {true, std::nullopt};
  if (end->finished()) {
    // The cause, not what the profile's close report made of it ("Connection
    // closed", or a cleared error flag): the user sees why it failed.
    if (auto cause = client->first_error()) {
      last_failure = ConnectFailure::connection_logged;  // the client logged its error
      return {false, *cause};
    }
    if (gv.check_websocket_if_error.load()) {
      last_failure = ConnectFailure::connection_logged;  // the client logged its error
      return {false, gv.websocket_error_reason.get().value_or("")};
    }
    return {false, "Websocket connection closed."};
  }
  client->close();
  return {false, "WebSocket connection timeout"};
}

void setTokenSMS(BrokerAPI& api, const HttpAnswer& answer) {
  nlohmann::json j = answer.json();
  const auto& token = j.at("token");
  api.token_sms = token.is_null() ? std::nullopt : std::optional<std::string>(token.get<std::string>());
}

void setToken2FA(BrokerAPI& api, const HttpAnswer& answer) {
  nlohmann::json j = answer.json();
  const auto& token = j.at("token");
  api.token_login2fa = token.is_null() ? std::nullopt : std::optional<std::string>(token.get<std::string>());
}

LoginOutcome get_ssid(BrokerAPI& api) {
  try {
    if (api.token_login2fa) return {Login2FA(api)(api.username, api.password, *api.token_login2fa), {}};
    return {Login(api)(api.username, api.password), {}};
  } catch (const std::exception& e) {
    logger().error(e.what());
    return {std::nullopt, e.what()};
  }
}

bool send_ssid(BrokerAPI& api, std::optional<double> timeout_seconds) {
  no_wait_on_websocket_thread("send_ssid");
  const ConnectLimits lim = connect_limits();
  auto& profile = websocket_objects().profile;
  profile.msg(nullptr);
  make_channel(api, "ssid", message_layer_settings().channels)(global_value().SSID.get().value_or(""));
  // The profile frame answers it; the wait wakes on every frame.
  Json msg;
  if (!wait_for_replies(
          timeout_seconds.value_or(lim.ssid),
          [&] { return !(msg = profile.msg()).is_null() || api.connect_abandoned.load(); }, false) ||
      msg.is_null())
    return false;
  return !(msg.is_boolean() && !msg.get<bool>());
}

ConnectFailure last_connect_failure() { return last_failure; }

ConnectResult connect(BrokerAPI& api) {
  no_wait_on_websocket_thread("connect");
  last_failure = ConnectFailure::connection;
  // One connect at a time; a second caller waits a bounded time. Never
  // destroyed: a connect given up on a bounded worker may still wait here or
  // leave while static destructors run.
  static auto* gate = new BusyGate();
  const BusyGatePass pass(*gate, std::chrono::duration<double>(connect_limits().busy));
  if (!pass) return {false, "Another connect is still running (timeout)"};

  auto& gv = global_value();
  gv.ssl_Mutual_exclusion.store(false);
  gv.ssl_Mutual_exclusion_write.store(false);
  try {
    close(api);
  } catch (...) {
  }
  if (auto started = start_websocket(api); !started.first) return started;

  // An abandoned connect logs in no more and waits for nothing more.
  const auto abandoned = [&] { return api.connect_abandoned.load(); };
  const ConnectResult given_up{false, "Connect abandoned"};
  bool authenticated = false;
  if (gv.SSID.has_value()) {
    if (send_ssid(api)) {
      authenticated = true;
    } else {
      if (abandoned()) return given_up;
      LoginOutcome login = get_ssid(api);
      if (!login.answer) {
        last_failure = ConnectFailure::login_request;
        return {false, login.error};
      }
      if (!take_session_cookie(api, *login.answer)) {
        last_failure = ConnectFailure::login_answer;
        return {false, login.answer->text};
      }
      close(api);
      start_websocket(api);  // a failed start shows in the next write
      last_failure = ConnectFailure::connection;
    }
  } else {
    if (abandoned()) return given_up;
    LoginOutcome login = get_ssid(api);
    if (!login.answer || !take_session_cookie(api, *login.answer)) {
      close(api);
      last_failure = login.answer ? ConnectFailure::login_answer : ConnectFailure::login_request;
      return {false, login.answer ? login.answer->text : login.error};
    }
  }
  if (!authenticated) {
    if (abandoned()) return given_up;
    // A fresh session id must be accepted; success is never reported without it.
    if (!send_ssid(api)) {
      Json answer = websocket_objects().profile.msg();
      return {false, answer.is_null() ? "Session id timeout" : "Session id refused"};
    }
  }

  if (abandoned()) return given_up;
  api.session().set_cookie("ssid", gv.SSID.get().value_or(""));
  auto& ts = websocket_objects().timesync;
  ts.unset_server_timestamp();
  if (!ts.wait_for_server_timestamp(connect_limits().time_sync)) return {false, "Time sync timeout"};
  last_failure = ConnectFailure::none;
  return {true, std::nullopt};
}

ConnectResult connect2fa(BrokerAPI& api, const std::string& sms_code) {
  HttpAnswer answer = Verify(api)(sms_code, api.token_sms.value_or(""));
  nlohmann::json j = answer.json();
  if (j.at("code") != "success") {
    const auto& message = j.at("message");
    return {false, message.is_string() ? message.get<std::string>() : message.dump()};
  }
  setToken2FA(api, answer);
  if (!api.token_login2fa) return {false, std::nullopt};
  return {true, std::nullopt};
}

void close(BrokerAPI& api, std::optional<double> join_timeout_seconds) {
  const auto client = api.websocket_client();
  if (!client) return;
  try {
    client->close();
  } catch (...) {
  }
  if (!api.websocket_thread.joinable()) return;
  if (websocket_thread_here) return;  // never wait on a websocket thread
  auto end = end_of(client.get());
  double limit = join_timeout_seconds.value_or(connect_limits().join);
  if (!end || end->wait(limit)) {
    api.websocket_thread.join();
    std::lock_guard lock(ends_mutex);
    thread_ends.erase(client.get());
  }
}

bool websocket_alive(const BrokerAPI& api) {
  const auto client = api.websocket_client();
  if (!client) return false;
  auto end = end_of(client.get());
  return end ? !end->finished() : false;
}

size_t pending_exit_logouts() {
  std::lock_guard lock(logouts_mutex);
  return exit_logouts.size();
}

size_t run_exit_logouts(double timeout_seconds) {
  std::vector<ExitLogout> todo;
  {
    std::lock_guard lock(logouts_mutex);
    todo.swap(exit_logouts);
  }
  if (todo.empty()) return 0;
  struct Progress {
    std::mutex mutex;
    std::condition_variable cv;
    size_t sent = 0;
    bool done = false;
  };
  auto progress = std::make_shared<Progress>();
  std::thread([todo = std::move(todo), progress] {
    for (auto it = todo.rbegin(); it != todo.rend(); ++it) {
      try {
        BrokerAPI transport(it->host, "", "", it->proxies);
        transport.auth_host = it->auth_host;
        transport.login_referer = it->login_referer;
        transport.ca_file = it->ca_file;
        transport.session().set_trust_anchor(it->ca_file);
        transport.session().set_cookie_jar(it->cookies);
        if (!transport.session().cookie("ssid")) transport.session().set_cookie("ssid", it->ssid);
        Logout{transport}();
        std::lock_guard lock(progress->mutex);
        ++progress->sent;
      } catch (const std::exception& e) {
        logger().error(std::string("logout failed: ") + e.what());
      }
    }
    {
      std::lock_guard lock(progress->mutex);
      progress->done = true;
    }
    progress->cv.notify_all();
  }).detach();
  // A stop on the main thread ends the wait (the logouts go on in their
  // thread while the process lasts); it stays pending for the caller.
  interrupt::WakeScope wake([progress] {
    std::lock_guard lock(progress->mutex);
    progress->cv.notify_all();
  });
  std::unique_lock lock(progress->mutex);
  progress->cv.wait_for(lock, std::chrono::duration<double>(timeout_seconds),
                        [&] { return progress->done || interrupt::interrupted_here(); });
  return progress->sent;
}

}  // namespace tarvelo::broker
