// BrokerClient: market streams, leaderboard and other traders.
#include <algorithm>

#include "broker_client/api.hpp"
#include "broker_client/broker_client.hpp"
#include "broker_client/facade_reply_ids.hpp"
#include "broker_client/profiles/actives.hpp"
#include "broker_client/profiles/countries.hpp"
#include "foundation/clock.hpp"
#include "foundation/logging.hpp"

namespace tarvelo::broker {
namespace {

// Throws FacadeError for an unknown asset name, before any frame is sent.
int active_id_of(const std::string& asset) {
  auto id = ACTIVES().id_of(asset);
  if (!id) throw FacadeError("unknown asset " + asset);
  return *id;
}

// True only for a reply that was taken and is not null.
bool filled(const std::optional<SlotValue>& v) { return v && !v->is_null(); }

}  // namespace

// ---- sends without a wait ----------------------------------------------------------

void BrokerClient::subscribe_top_assets_updated(const std::string& instrument_type) {
  // These sends use the plain subscription path and discard the returned id; nothing waits.
  send_request(*transport(), "Subscribe_Top_Assets_Updated", {instrument_type});
}
void BrokerClient::unsubscribe_top_assets_updated(const std::string& instrument_type) {
  send_request(*transport(), "Unsubscribe_Top_Assets_Updated", {instrument_type});
}
void BrokerClient::subscribe_commission_changed(const std::string& instrument_type) {
  send_request(*transport(), "Subscribe_Commission_Changed", {instrument_type});
}
void BrokerClient::unsubscribe_commission_changed(const std::string& instrument_type) {
  send_request(*transport(), "Unsubscribe_Commission_Changed", {instrument_type});
}

void BrokerClient::subscribe_live_deal(const std::string& name, const std::string& active, const std::string& type,
                                       int /*buffersize: bounds nothing*/) {
  // The asset name is sent as its numeric active id.
  send_request(*transport(), "Subscribe_Live_Deal", {name, active_id_of(active), type});
}
void BrokerClient::unscribe_live_deal(const std::string& name, const std::string& active, const std::string& type) {
  send_request(*transport(), "Unscribe_Live_Deal", {name, active_id_of(active), type});
}

// ---- stored data ---------------------------------------------------------------------

std::optional<Json> BrokerClient::get_top_assets_updated(const std::string& instrument_type) {
  // nullopt when nothing has been stored for this instrument type yet.
  return transport()->slots.find_in(Slot::top_assets_updated_data, {instrument_type});
}

Json BrokerClient::get_commission_change(const std::string& instrument_type) {
  return transport()->slots.get_in(Slot::subscribe_commission_changed_data, {instrument_type});
}

Json BrokerClient::get_traders_mood(const std::string& ACTIVES_name) {
  // Mood is stored under the asset's active id, not its name.
  auto mood = transport()->slots.find_in(Slot::traders_mood, {SlotKey(active_id_of(ACTIVES_name))});
  if (!mood) throw FacadeError("no traders' mood of " + ACTIVES_name + " yet");
  return *mood;
}

Json BrokerClient::get_all_traders_mood() { return transport()->slots.get(Slot::traders_mood); }

void BrokerClient::set_digital_live_deal_cb(LiveDealCallback cb) { transport()->set_digital_live_deal_cb(std::move(cb)); }
void BrokerClient::set_binary_live_deal_cb(LiveDealCallback cb) { transport()->set_binary_live_deal_cb(std::move(cb)); }

Json BrokerClient::get_live_deal(const std::string& name, const std::string& active, const std::string& type) {
  Json queue = transport()->slots.get_in(Slot::live_deal_data, {name, active, type});
  // The queue is either an object with a "deals" array, as clear_live_deal writes it, or a bare
  // array. Any other value reads as an empty array.
  if (queue.is_object() && queue.contains("deals")) return queue["deals"];
  return queue.is_array() ? queue : Json::array();
}

Json BrokerClient::pop_live_deal(const std::string& name, const std::string& active, const std::string& type) {
  auto api = transport();
  api->slots.get_in(Slot::live_deal_data, {name, active, type});  // creates the queue
  // The back element is removed and returned inside update. FacadeError is thrown from within when
  // the queue is empty or not an array.
  return api->slots.update(Slot::live_deal_data, [&](SlotValue& root) {
    SlotValue& queue = root[name][active][type];
    SlotValue& deals = queue.is_object() ? queue["deals"] : queue;
    if (!deals.is_array() || deals.empty()) throw FacadeError("no live deal to pop");
    SlotValue last = deals.back();
    deals.erase(deals.size() - 1);
    return last;
  });
}

void BrokerClient::clear_live_deal(const std::string& name, const std::string& active, const std::string& type,
                                   int buffersize) {
  // Replaces any existing deals with an empty list, recording buffersize as "maxlen".
  SlotValue queue = SlotValue::object();
  queue["maxlen"] = buffersize;
  queue["deals"] = SlotValue::array();
  transport()->slots.set_in(Slot::live_deal_data, {name, active, type}, std::move(queue));
}

// ---- mood streams --------------------------------------------------------------------

void BrokerClient::start_mood_stream(const std::string& ACTIVES_name, const std::string& instrument) {
  // The asset is remembered before any send, so a reconnect restarts it even if this wait gives
  // up. Each round sends, checks for a stored mood, and waits min(mood_resend, time left). With
  // mood_start 10 and mood_resend 3, and no answer, frames go out near 0, 3, 6, 9 and 10 s before
  // it logs and returns.
  refuse_on_websocket_thread("start_mood_stream");
  remember(subscribe_mood_, ACTIVES_name);
  const int id = active_id_of(ACTIVES_name);
  const FacadeTiming t = facade_timing();
  auto& clk = tarvelo::clock();
  const double start = clk.monotonic();
  for (;;) {
    // Fetched again each round, so a transport that a reconnect put in place is used.
    auto api = transport();
    send_request(*api, "subscribe_Traders_mood", {id, instrument});
    if (api->slots.find_in(Slot::traders_mood, {SlotKey(id)})) return;
    double left = t.mood_start - (clk.monotonic() - start);
    if (left <= 0) {
      log_late("start_mood_stream", t.mood_start);
      return;
    }
    // Look again within the pause: a value may arrive before the next send.
    if (wait_until(std::min(t.mood_resend, left),
                   [&] { return api->slots.find_in(Slot::traders_mood, {SlotKey(id)}).has_value(); }))
      return;
  }
}

void BrokerClient::stop_mood_stream(const std::string& ACTIVES_name, const std::string& instrument) {
  {
    std::lock_guard lock(state_mutex_);
    // Erase-remove drops every copy of the asset from the remembered list, so a reconnect no
    // longer restarts it.
    subscribe_mood_.erase(std::remove(subscribe_mood_.begin(), subscribe_mood_.end(), ACTIVES_name),
                          subscribe_mood_.end());
  }
  send_request(*transport(), "unsubscribe_Traders_mood", {active_id_of(ACTIVES_name), instrument});
}

// ---- waits for one reply ---------------------------------------------------------------

std::optional<Json> BrokerClient::get_leader_board(const std::string& country, long long from_position,
                                                   long long to_position, long long near_traders_count,
                                                   long long user_country_id, long long near_traders_country_count,
                                                   long long top_country_count, long long top_count,
                                                   long long top_type) {
  refuse_on_websocket_thread("get_leader_board");
  auto api = transport();
  // The lock for this reply kind serializes such requests across all clients. The reply is cleared
  // before sending, so an older reply cannot count. The wait then ends only on a non-null reply to
  // this request's id.
  std::lock_guard lock(request_lock("leaderboard_deals_client"));
  clear_reply(*api, "leaderboard_deals_client", [&] { api->slots.reset(Slot::leaderboard_deals_client); });
  const int country_id = broker::country_id(country);
  Json id = send_request(*api, "Get_Leader_Board",
                         {country_id, user_country_id, from_position, to_position, near_traders_country_count,
                          near_traders_count, top_country_count, top_count, top_type});
  std::optional<SlotValue> got;
  const double bound = facade_timing().single_request;
  // `got` is assigned inside the predicate, so it holds the last value read when the wait ends.
  if (!wait_until(bound, [&] { return filled(got = reply_for(*api, Slot::leaderboard_deals_client, id)); })) {
    log_late("get_leader_board", bound);
    return std::nullopt;
  }
  return *got;
}

std::optional<Json> BrokerClient::get_user_profile_client(long long user_id) {
  refuse_on_websocket_thread("get_user_profile_client");
  auto api = transport();
  std::lock_guard lock(request_lock("user_profile_client"));
  clear_reply(*api, "user_profile_client", [&] { api->slots.reset(Slot::user_profile_client); });
  Json id = send_request(*api, "Get_User_Profile_Client", {user_id});
  std::optional<SlotValue> got;
  const double bound = facade_timing().single_request;
  if (!wait_until(bound, [&] { return filled(got = reply_for(*api, Slot::user_profile_client, id)); })) {
    log_late("get_user_profile_client", bound);
    return std::nullopt;
  }
  return *got;
}

std::optional<Json> BrokerClient::get_technical_indicators(const std::string& ACTIVES_name) {
  refuse_on_websocket_thread("get_technical_indicators");
  auto api = transport();
  Json id = send_request(*api, "get_Technical_indicators", {active_id_of(ACTIVES_name)});
  // No request lock or clear is needed here: the replies are stored under the text of their
  // request id, so each call finds only its own answer.
  const SlotPath key{to_text(id)};
  std::optional<SlotValue> got;
  const double bound = facade_timing().single_request;
  if (!wait_until(bound, [&] { return (got = api->slots.find_in(Slot::technical_indicators, key)).has_value(); })) {
    log_late("get_technical_indicators", bound);
    return std::nullopt;
  }
  return *got;
}

// Sends again every period until `accept` takes the slot's reply to one of the
// requests sent, or the common bound passes.
namespace {

// Looks before each send. On the first pass `sent` is empty, so no stale reply can be taken. Every
// id sent is kept, so an answer to any earlier resend counts. With reply_bound 5 and user_resend
// 1, about five frames go out before it logs and returns nullopt.
template <typename Accept>
std::optional<SlotValue> resend_until(BrokerAPI& api, Slot slot, const std::function<Json()>& send, Accept accept,
                                      std::string_view operation) {
  const FacadeTiming t = facade_timing();
  auto& clk = tarvelo::clock();
  const double start = clk.monotonic();
  std::vector<Json> sent;
  for (;;) {
    SlotValue value;
    auto id = read_reply(api, slot_info(slot).name, [&] { value = api.slots.get(slot); });
    bool ours = id && std::any_of(sent.begin(), sent.end(), [&](const Json& s) { return same_request_id(*id, s); });
    if (ours && accept(value)) return value;
    if (clk.monotonic() - start >= t.reply_bound) {
      BrokerClient::log_late(operation, t.reply_bound);
      return std::nullopt;
    }
    sent.push_back(send());
    clk.sleep_for(t.user_resend);
  }
}

}  // namespace

std::optional<Json> BrokerClient::request_leaderboard_userinfo_deals_client(long long user_id, long long country_id) {
  refuse_on_websocket_thread("request_leaderboard_userinfo_deals_client");
  auto api = transport();
  std::lock_guard lock(request_lock("leaderboard_userinfo_deals_client"));
  // Cleared before the first send, so only replies noted after this point are read.
  clear_reply(*api, "leaderboard_userinfo_deals_client",
              [&] { api->slots.reset(Slot::leaderboard_userinfo_deals_client); });
  return resend_until(
      *api, Slot::leaderboard_userinfo_deals_client,
      [&] { return send_request(*api, "Request_Leaderboard_Userinfo_Deals_Client", {user_id, country_id}); },
      [](const SlotValue& v) { return v.is_object() && v.value("isSuccessful", false) == true; },
      "request_leaderboard_userinfo_deals_client");
}

std::optional<Json> BrokerClient::get_users_availability(long long user_id) {
  refuse_on_websocket_thread("get_users_availability");
  auto api = transport();
  std::lock_guard lock(request_lock("users_availability"));
  clear_reply(*api, "users_availability", [&] { api->slots.reset(Slot::users_availability); });
  return resend_until(
      *api, Slot::users_availability, [&] { return send_request(*api, "Get_Users_Availability", {user_id}); },
      [](const SlotValue& v) { return !v.is_null(); }, "get_users_availability");
}

}  // namespace tarvelo::broker
