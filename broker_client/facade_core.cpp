// BrokerClient: construction, reply waits, connection and session.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <iostream>
#include <unordered_map>

#include <fmt/format.h>

#include "broker_client/accessors.hpp"
#include "broker_client/api.hpp"
#include "broker_client/broker_client.hpp"
#include "broker_client/connect.hpp"
#include "broker_client/facade_reply_ids.hpp"
#include "broker_client/library.hpp"
#include "broker_client/ws/chanels/direct_builders.hpp"
#include "broker_client/ws/deal_worker.hpp"
#include "broker_client/ws/message_settings.hpp"
#include "broker_client/ws/objects/websocket_objects.hpp"
#include "broker_client/ws/pending_requests.hpp"
#include "foundation/clock.hpp"
#include "foundation/logging.hpp"

namespace tarvelo::broker {
namespace {

// Guarded by timing_mutex. facade_timing hands out a copy, so one operation keeps a single
// consistent set of bounds even if set_facade_timing_for_tests swaps them meanwhile.
std::mutex timing_mutex;
FacadeTiming timing_value;

// Each byte is passed as unsigned char, because std::tolower and std::toupper are undefined for
// negative char values other than EOF.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// True for an empty string as well, since all_of over no elements holds. connect_locked therefore
// treats empty and whitespace-only reasons alike.
bool blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

// A JSON string gives its content without quotes; any other value gives its serialized text, e.g.
// 42 gives "42" and {"a":1} gives "{\"a\":1}".
std::string json_text(const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Sends a frame as a request of the calling thread, so that its next reply
// wait wakes on the answer (a subscription is sent plainly), and records the
// request id that went out.
class CapturingSender final : public RequestSender {
 public:
  // `waits` picks the send path for every frame that passes through this sender; send_request sets
  // it from is_subscription.
  CapturingSender(BrokerAPI& api, bool waits) : api_(api), waits_(waits) {}
  void send_websocket_request(const std::string& name, const nlohmann::ordered_json& msg,
                              const nlohmann::ordered_json& request_id, bool no_force_send) override {
    // Overwritten on each frame, so only the id of the last frame sent through this sender is
    // kept.
    last_id = request_id;
    if (waits_) api_.send_waiting_request(name, msg, request_id);
    else api_.send_websocket_request(name, msg, request_id, no_force_send);
  }
  Json last_id;

 private:
  BrokerAPI& api_;
  bool waits_;
};

// Stream (un)subscriptions: nobody waits for an answer to them.
bool is_subscription(std::string_view accessor) {
  // rfind(prefix, 0) == 0 is a starts-with test on the lowered name.
  // "Subscribe_Top_Assets_Updated" and "Unscribe_Live_Deal" both count, while
  // "get_Technical_indicators" does not.
  std::string a = lower(std::string(accessor));
  return a.rfind("subscribe", 0) == 0 || a.rfind("unsubscribe", 0) == 0 || a.rfind("unscribe", 0) == 0;
}

// One portfolio subscription per entry is sent by position_change_all and by order_changed_all.
constexpr const char* kPortfolioTypes[] = {"cfd", "forex", "crypto", "digital-option", "turbo-option",
                                           "binary-option"};

}  // namespace

FacadeTiming facade_timing() {
  std::lock_guard lock(timing_mutex);
  return timing_value;
}

// Replaces the bounds for every client in the process. Operations already running keep the copy
// they took.
void set_facade_timing_for_tests(const FacadeTiming& timing) {
  std::lock_guard lock(timing_mutex);
  timing_value = timing;
}

// ---- reply waits -------------------------------------------------------------

std::mutex& BrokerClient::request_lock(std::string_view reply_kind) {
  // One mutex per reply kind, shared by all BrokerClient objects of the process. The map is
  // allocated on the heap and never deleted, so a returned reference stays valid up to exit. Each
  // mutex sits behind a unique_ptr, so its address survives rehashing. map_mutex covers only the
  // lookup; the caller locks the returned mutex after map_mutex is released.
  static std::mutex map_mutex;
  static auto* locks = new std::unordered_map<std::string, std::unique_ptr<std::mutex>>;
  std::lock_guard lock(map_mutex);
  auto& slot = (*locks)[std::string(reply_kind)];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// Every waiting operation calls this first, so it fails at once with FacadeError instead of
// starting a wait on a websocket thread.
void BrokerClient::refuse_on_websocket_thread(std::string_view operation) {
  if (on_any_websocket_thread())
    throw FacadeError(std::string(operation) + " waits for the broker and cannot run on a websocket thread");
}

bool BrokerClient::wait_until(double bound, const std::function<bool()>& filled) {
  return wait_for_replies(bound, filled);
}

// The cast truncates toward zero, e.g. 2.9 seconds is logged as "late 2 sec".
void BrokerClient::log_late(std::string_view operation, double seconds) {
  log::root().error(fmt::format("**warning** {} late {} sec", operation, static_cast<long long>(seconds)));
}

// Chooses the message from last_request_outcome(). An ended connection or a failed write reports
// `waited` to one decimal. A reply or a plain timeout falls through to the late message, which
// reports `bound` instead.
void BrokerClient::log_gave_up(std::string_view operation, double bound, double waited) {
  switch (last_request_outcome()) {
    case RequestOutcome::connection_ended:
      log::root().error(fmt::format("**warning** {} gave up after {:.1f} sec: the connection ended before the reply",
                                    operation, waited));
      return;
    case RequestOutcome::write_failed:
      log::root().error(
          fmt::format("**warning** {} gave up after {:.1f} sec: the request could not be written", operation, waited));
      return;
    case RequestOutcome::replied:
    case RequestOutcome::timed_out:
      break;
  }
  log_late(operation, bound);
}

Json BrokerClient::send_request(BrokerAPI& api, std::string_view accessor, const std::vector<Json>& args,
                                const Json& named) {
  // Subscriptions go out plainly. Every other accessor goes through send_waiting_request, so the
  // caller's next wait wakes on the answer.
  CapturingSender sender(api, !is_subscription(accessor));
  // The buy result slot is emptied before the frame goes out, so a stored result of an earlier
  // purchase cannot be read as this one's.
  if (accessor == "buy") api.slots.set(Slot::buy_successful, nullptr);
  make_channel(sender, accessor, message_layer_settings().channels).call(args, named);
  return sender.last_id;
}

// The slot value and its noted id are read in one locked step. Returns nullopt when no reply was
// noted since the last clear, or when the noted reply answers another request. A reply that
// carried no id is accepted.
std::optional<SlotValue> BrokerClient::reply_for(BrokerAPI& api, Slot slot, const Json& request_id) {
  SlotValue value;
  auto id = read_reply(api, slot_info(slot).name, [&] { value = api.slots.get(slot); });
  if (!id || !same_request_id(*id, request_id)) return std::nullopt;
  return value;
}

// ---- construction -------------------------------------------------------------

const std::vector<int>& BrokerClient::candle_sizes() {
  // Never destroyed: a call given up on a bounded worker may read it at exit.
  static const auto* sizes = new std::vector<int>{1,    5,    10,    15,    30,    60,    120,    300,    600,   900,
                                                  1800, 3600, 7200, 14400, 28800, 43200, 86400, 604800, 2592000};
  return *sizes;
}

// `size` refers to the shared static list of candle sizes.
BrokerClient::BrokerClient(const BrokerProfile& profile, std::string email, std::string password,
                           std::string account_type)
    : size(candle_sizes()),
      profile_(profile),
      email_(std::move(email)),
      password_(std::move(password)),
      deals_(std::make_shared<DealWorker>()) {
  // The library's loggers get their starting set-up with the first client of
  // the process, before any transport exists.
  init_library(profile_.quiet_facade_log);
  // The account type is kept only under the by_account_type balance preference; otherwise the
  // argument is dropped.
  if (profile_.balance_preference == BalancePreference::by_account_type)
    active_account_type = std::move(account_type);
  SESSION_HEADER = {{"User-Agent",
                     "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
                     "Chrome/66.0.3359.139 Safari/537.36"}};
  // The process's broker: its channel variants and its seed asset table.
  configure_message_layer(profile_);
  seed_actives_once(profile_);
}

// Stops the deal worker first, then takes api_ out under api_mutex_, so any later transport() call
// throws. Only then does it retire, close and forget the transport. Errors from close are
// swallowed, because a destructor must not throw.
BrokerClient::~BrokerClient() {
  deals_->stop();
  std::shared_ptr<BrokerAPI> api;
  {
    std::lock_guard lock(api_mutex_);
    api = std::move(api_);
  }
  if (!api) return;
  // A facade that goes is not always the current one (a facade made anew
  // after a lost connection): its connection's end must not mark the current
  // connection down, nor reach handlers of this facade while it goes.
  if (auto ws = api->websocket_client()) ws->retire();
  try {
    close(*api);
  } catch (...) {
  }
  // The noted ids are keyed by the transport's address. Once this transport is freed, a new one
  // could get the same address and would otherwise inherit stale ids.
  forget_replies(*api);
}

// Returns a shared_ptr copy, so an operation keeps its transport alive even if a reconnect
// replaces api_ meanwhile.
std::shared_ptr<BrokerAPI> BrokerClient::transport() const {
  std::lock_guard lock(api_mutex_);
  if (!api_) throw FacadeError("not connected: connect first");
  return api_;
}

std::vector<std::string> BrokerClient::subscribe_candle() const {
  std::lock_guard lock(state_mutex_);
  return subscribe_candle_;
}
std::vector<std::string> BrokerClient::subscribe_candle_all_size() const {
  std::lock_guard lock(state_mutex_);
  return subscribe_candle_all_size_;
}
std::vector<std::string> BrokerClient::subscribe_mood() const {
  std::lock_guard lock(state_mutex_);
  return subscribe_mood_;
}
OpenTime BrokerClient::OPEN_TIME() const {
  std::lock_guard lock(state_mutex_);
  return open_time_;
}

// Duplicates are ignored, so re_subscribe_stream restarts each stream once however often it was
// started.
void BrokerClient::remember(std::vector<std::string>& list, const std::string& value) {
  std::lock_guard lock(state_mutex_);
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

std::unique_ptr<BrokerClient> make_broker_client(std::string_view broker_key, std::string email,
                                                 std::string password, std::string account_type) {
  const BrokerProfile* profile = profile_for_selector(broker_key);
  // An unknown broker key yields nullptr rather than an exception.
  if (!profile) return nullptr;
  return std::make_unique<BrokerClient>(*profile, std::move(email), std::move(password), std::move(account_type));
}

// ---- connection and session ----------------------------------------------------

std::shared_ptr<BrokerAPI> BrokerClient::new_transport() {
  auto api = std::make_shared<BrokerAPI>(profile_.ws_host, email_, password_);
  api->apply_profile(profile_);
  api->set_deal_worker(deals_);
  if (profile_.balance_preference == BalancePreference::by_account_type) {
    std::lock_guard lock(state_mutex_);
    // An empty account type becomes "PRACTICE"; any other is uppercased, e.g. "real" becomes
    // "REAL".
    api->active_account_type.set(active_account_type.empty() ? "PRACTICE" : upper(active_account_type));
  }
  std::shared_ptr<BrokerAPI> old;
  {
    std::lock_guard lock(api_mutex_);
    // The new transport is swapped in under api_mutex_, and the old one's noted replies are
    // dropped. The old transport is not closed here; connect_locked closes it before calling this.
    old = std::exchange(api_, api);
  }
  if (old) forget_replies(*old);
  return api;
}

ConnectResult BrokerClient::connect(std::optional<std::string> sms_code) {
  // The websocket-thread check runs before connect_mutex_ is taken, so such a thread never blocks
  // on it. Connects of one client run one at a time.
  refuse_on_websocket_thread("connect");
  std::lock_guard lock(connect_mutex_);
  return connect_locked(sms_code);
}

ConnectResult BrokerClient::connect_2fa(const std::string& sms_code) { return connect(sms_code); }

// Sets the client's flag, which connect_locked checks once the connect returns. It also sets the
// current transport's own flag and closes its websocket, then wakes all waiting threads so their
// waits look again.
void BrokerClient::abandon_connect() {
  connect_abandoned_.store(true);
  std::shared_ptr<BrokerAPI> api;
  {
    std::lock_guard lock(api_mutex_);
    api = api_;
  }
  // A websocket still being set up ends at once and the connect's waits end
  // at their next look; the connect then returns.
  if (api) {
    api->connect_abandoned.store(true);
    if (auto ws = api->websocket_client()) ws->close();
  }
  notify_waiting_threads();
}

void BrokerClient::set_active_account_type(const std::string& account_type) {
  if (profile_.balance_preference != BalancePreference::by_account_type) return;
  std::lock_guard lock(state_mutex_);
  active_account_type = upper(account_type);
}

ConnectResult BrokerClient::connect_locked(const std::optional<std::string>& sms_code) {
  // Cleared at the start, so an abandon_connect issued before this connect began does not cancel
  // it.
  connect_abandoned_.store(false);
  {
    std::shared_ptr<BrokerAPI> old;
    {
      std::lock_guard lock(api_mutex_);
      old = api_;
    }
    // The previous transport is closed before a new one replaces it. Close errors are ignored, so
    // a broken old connection cannot block a new connect.
    if (old) {
      try {
        close(*old);
      } catch (...) {
      }
    }
  }
  auto api = new_transport();
  // The SMS path needs resp_sms_ from an earlier connect that returned "2FA". A failed
  // verification is returned without any login attempt.
  if (sms_code) {
    if (!resp_sms_) throw FacadeError("no SMS code was requested before");
    setTokenSMS(*api, *resp_sms_);
    ConnectResult verified = connect2fa(*api, *sms_code);
    if (!verified.first) return verified;
  }
  broker::set_session(*api, SESSION_HEADER, SESSION_COOKIE);

  ConnectResult result;
  // Stays `connection` whenever an exception replaces the connect's result, so such text is logged
  // as a connection failure.
  ConnectFailure failure = ConnectFailure::connection;  // an error raised by the transport
  if (profile_.canonical_name() == "exnova") {
    // The extended variant: a transport that finds its socket already closed
    // is replaced once.
    try {
      result = broker::connect(*api);
      failure = last_connect_failure();
    } catch (const std::exception& first) {
      std::string text = first.what();
      // The match ignores case. Only an "already closed" error gets one fresh transport and one
      // retry. Any other exception, or one from the retry, becomes a failed result carrying its
      // text.
      if (lower(text).find("already closed") != std::string::npos) {
        try {
          close(*api);
        } catch (...) {
        }
        api = new_transport();
        broker::set_session(*api, SESSION_HEADER, SESSION_COOKIE);
        try {
          result = broker::connect(*api);
          failure = last_connect_failure();
        } catch (const std::exception& second) {
          result = {false, std::string(second.what())};
        }
      } else {
        result = {false, text};
      }
    }
  } else {
    result = broker::connect(*api);
    failure = last_connect_failure();
  }

  // Nobody waits for this connect any more: it ends quietly, its websocket
  // closed and its thread joined (none is left to the process's end).
  if (connect_abandoned_.exchange(false)) {
    close(*api);
    return {false, std::string("Conexão abandonada")};
  }
  // After a successful connect, the remembered streams are restarted and the balance id is
  // awaited. Then position and order changes are subscribed for every portfolio type, and options
  // are set. A missing balance id makes the whole connect fail.
  if (result.first) {
    re_subscribe_stream();
    const FacadeTiming t = facade_timing();
    // The profile frame selects it; the wait wakes on every frame.
    if (!wait_for_replies(t.balance_id_wait, [] { return global_value().balance_id.has_value(); }, false))
      return {false, std::string("Balance id timeout")};
    position_change_all("subscribeMessage", *global_value().balance_id.get());
    order_changed_all("subscribeMessage");
    setOptions(*api, 1, true);
    return {true, std::nullopt};
  }

  const std::optional<std::string>& reason = result.second;
  // A failure without a reason, or with a blank one, is returned unchanged.
  if (!reason || blank(*reason)) return result;
  nlohmann::json answer;
  try {
    // The reason is parsed as the login's JSON answer. Text that is not JSON is logged according
    // to `failure` and returned with a prefix.
    answer = nlohmann::json::parse(*reason);
  } catch (const nlohmann::json::parse_error&) {
    // The login's answer that is no JSON (a proxy's page) is a decoding
    // failure; a network or websocket failure is no broker answer at all. A
    // failed login request was logged where it failed: once is enough.
    switch (failure) {
      case ConnectFailure::login_answer:
        log::root().error("Failed to decode JSON: " + *reason);
        break;
      case ConnectFailure::login_request:
      case ConnectFailure::connection_logged:
        break;
      case ConnectFailure::none:
      case ConnectFailure::connection:
        log::root().error("Connection failed: " + *reason);
        break;
    }
    return {false, "Falha na conexão: " + *reason};
  }
  try {
    // A "verify" code means a second factor is needed. The SMS code is requested with the answer's
    // token, and the SMS reply is kept in resp_sms_ for the next connect(sms_code). A missing
    // token or code makes at() throw, which is caught below.
    if (answer.is_object() && answer.contains("code") && answer["code"] == "verify") {
      HttpAnswer sms = accessors::send_sms_code(*api)(answer.at("token").get<std::string>());
      nlohmann::json sms_answer;
      try {
        sms_answer = nlohmann::json::parse(sms.text);
      } catch (const nlohmann::json::parse_error&) {
        // The login body holds the verification token: it never reaches a log
        // or the caller.
        log::root().error("Failed to decode JSON: resposta do pedido de código SMS");
        return {false, std::string("Falha na conexão: resposta do pedido de código SMS não é JSON")};
      }
      // A refused SMS request returns the broker's message as text.
      if (sms_answer.at("code") != "success") return {false, json_text(sms_answer.at("message"))};
      resp_sms_ = std::move(sms);
      return {false, std::string("2FA")};
    }
  } catch (const std::exception& e) {
    log::root().error(std::string("Error in connect: ") + e.what());
    return {false, std::string("Erro na conexão: ") + e.what()};
  }
  // Any other JSON answer is returned as the failure reason, unchanged.
  return result;
}

bool BrokerClient::check_connect() {
  auto flag = global_value().check_websocket_if_connect.get();
  // False when the flag was never set, and when it is zero.
  return flag.has_value() && *flag != 0;
}

double BrokerClient::get_server_timestamp() {
  refuse_on_websocket_thread("get_server_timestamp");
  // Called only so that it throws when the client is not connected.
  transport();
  auto& ts = websocket_objects().timesync;
  const double bound = facade_timing().reply_bound;
  // Waits at most reply_bound seconds, then logs and throws ServerClockTimeout.
  if (!ts.wait_for_server_timestamp(bound)) {
    log_late("get_server_timestamp", bound);
    throw ServerClockTimeout("no server clock within the bound");
  }
  return ts.server_timestamp();
}

void BrokerClient::re_subscribe_stream() {
  try {
    // Each entry is "asset,size": the text before the first comma is the asset and the rest is the
    // size, e.g. "EURUSD,60" gives ("EURUSD", 60). Each group has its own try, so a failure ends
    // only its own group.
    for (const std::string& text : subscribe_candle()) {
      auto comma = text.find(',');
      start_candles_one_stream(text.substr(0, comma), std::stoi(text.substr(comma + 1)));
    }
  } catch (...) {
    // A failed restart ends its group; the next group still runs.
  }
  try {
    for (const std::string& asset : subscribe_candle_all_size()) start_candles_all_size_stream(asset);
  } catch (...) {
  }
  try {
    for (const std::string& asset : subscribe_mood()) start_mood_stream(asset);
  } catch (...) {
  }
}

// The header and cookie are used from the next connect on; the current transport keeps what it was
// given.
void BrokerClient::set_session(Headers header, NameValues cookie) {
  SESSION_HEADER = std::move(header);
  SESSION_COOKIE = std::move(cookie);
}

void BrokerClient::logout() { accessors::logout(*transport())(); }

// Position changes are subscribed with the user's balance id; order changes in order_changed_all
// are subscribed without it.
void BrokerClient::position_change_all(const std::string& Main_Name, long long user_balance_id) {
  auto api = transport();
  for (const char* type : kPortfolioTypes)
    portfolio(*api, Main_Name, "portfolio.position-changed", type, user_balance_id);
}

void BrokerClient::order_changed_all(const std::string& Main_Name) {
  auto api = transport();
  for (const char* type : kPortfolioTypes) portfolio(*api, Main_Name, "portfolio.order-changed", type);
}

}  // namespace tarvelo::broker
