// Received-message handlers: plain stores are rows (message -> slot, the whole
// frame, its msg or one member of msg); the rest are small functions.
#include "broker_client/ws/received/handlers.hpp"

#include <cmath>
#include <stdexcept>
#include <string>
#include <iostream>
#include <unordered_map>

#include "broker_client/api.hpp"
#include "broker_client/facade_reply_ids.hpp"
#include "broker_client/global_value.hpp"
#include "broker_client/profiles/actives.hpp"
#include "broker_client/ws/chanels/convert.hpp"
#include "broker_client/ws/client.hpp"
#include "broker_client/ws/message_settings.hpp"
#include "broker_client/ws/objects/websocket_objects.hpp"
#include "broker_client/ws/received/session_messages.hpp"
#include "foundation/logging.hpp"
#include "foundation/number_format.hpp"

namespace tarvelo::broker::received {
namespace {

// Frames keep the server's member order.
using json = nlohmann::ordered_json;

// A frame without a "name" member throws from at(). A name that is not a string simply compares
// unequal, so the handler ignores the frame.
bool named(const json& frame, std::string_view name) { return frame.at("name") == name; }

int64_t whole(const json& v) { return to_integer(Json(v)); }

// The first asset name of an active id in the current asset table.
std::string asset_name(const json& active_id) { return ACTIVES().name_of(static_cast<int>(whole(active_id))); }

// --- rows -------------------------------------------------------------------

enum class Take { frame, msg, msg_member };

// Describes one plain store: handler is the dispatch-table name, message is the frame's "name"
// value, and slots lists every slot that receives the same taken value, so "position-closed" fills
// two.
struct StoreRow {
  const char* handler;
  const char* message;
  Take take;
  const char* member;  // Take::msg_member
  std::vector<Slot> slots;
};

// Never destroyed: each row's handler refers to its row, and a websocket
// thread may still dispatch a frame while static destructors run.
const std::vector<StoreRow>& store_rows() {
  // Handler names use underscores and message names are the server's spellings, mostly hyphenated;
  // for example, "order_placed_temp" acts on "order-placed-temp".
  static const auto* rows = new std::vector<StoreRow>{
      {"balances", "balances", Take::frame, nullptr, {Slot::balances_raw}},
      {"training_balance_reset", "training-balance-reset", Take::msg_member, "isSuccessful",
       {Slot::training_balance_reset_request}},
      {"position_history", "position-history", Take::frame, nullptr, {Slot::position_history}},
      {"api_option_init_all_result", "api_option_init_all_result", Take::msg, nullptr,
       {Slot::api_option_init_all_result}},
      {"initialization_data", "initialization-data", Take::msg, nullptr, {Slot::api_option_init_all_result_v2}},
      {"underlying_list", "underlying-list", Take::msg, nullptr, {Slot::underlying_list_data}},
      {"instruments", "instruments", Take::msg, nullptr, {Slot::instruments}},
      {"financial_information", "financial-information", Take::frame, nullptr, {Slot::financial_information}},
      {"strike_list", "strike-list", Take::frame, nullptr, {Slot::strike_list}},
      {"order_placed_temp", "order-placed-temp", Take::msg_member, "id", {Slot::buy_order_id}},
      {"order", "order", Take::frame, nullptr, {Slot::order_data}},
      {"position", "position", Take::frame, nullptr, {Slot::position}},
      {"positions", "positions", Take::frame, nullptr, {Slot::positions}},
      {"deferred_orders", "deferred-orders", Take::frame, nullptr, {Slot::deferred_orders}},
      {"history_positions", "history-positions", Take::frame, nullptr, {Slot::position_history_v2}},
      {"available_leverages", "available-leverages", Take::frame, nullptr, {Slot::available_leverages}},
      {"order_canceled", "order-canceled", Take::frame, nullptr, {Slot::order_canceled}},
      {"position_closed", "position-closed", Take::frame, nullptr,
       {Slot::close_position_data, Slot::sold_digital_options_respond}},
      {"overnight_fee", "overnight-fee", Take::frame, nullptr, {Slot::overnight_fee}},
      {"api_game_getoptions_result", "api_game_getoptions_result", Take::frame, nullptr,
       {Slot::api_game_getoptions_result}},
      {"sold_options", "sold-options", Take::frame, nullptr, {Slot::sold_options_respond}},
      {"tpsl_changed", "tpsl-changed", Take::frame, nullptr, {Slot::tpsl_changed_respond}},
      {"auto_margin_call_changed", "auto-margin-call-changed", Take::frame, nullptr,
       {Slot::auto_margin_call_changed_respond}},
      {"result", "result", Take::msg_member, "success", {Slot::result}},
      {"leaderboard_deals_client", "leaderboard-deals-client", Take::msg, nullptr, {Slot::leaderboard_deals_client}},
      {"user_profile_client", "user-profile-client", Take::msg, nullptr, {Slot::user_profile_client}},
      {"leaderboard_userinfo_deals_client", "leaderboard-userinfo-deals-client", Take::msg, nullptr,
       {Slot::leaderboard_userinfo_deals_client}},
      {"users_availability", "users-availability", Take::msg, nullptr, {Slot::users_availability}},
  };
  return *rows;
}

// The lambda holds the row by reference. That reference stays valid because the row vector is
// never freed or resized after it is created.
ReceivedHandler store_handler(const StoreRow& row) {
  return [&row](BrokerAPI& api, json& frame) {
    if (!named(frame, row.message)) return;
    // The request id goes with the reply, so that a waiting operation can
    // tell its own answer from a late one.
    const nlohmann::json request_id = frame.contains("request_id") ? nlohmann::json(frame["request_id"]) : nlohmann::json();
    // A whole frame or msg is moved into its slot (no later position of the
    // same message reads it); a single member is copied, since
    // "order-placed-temp" is handled twice.
    SlotValue value;
    // With Take::msg only the msg member is moved out, so the rest of the frame, such as its name,
    // stays readable. A missing msg or member throws from at() before any slot changes.
    switch (row.take) {
      case Take::frame: value = std::move(frame); break;
      case Take::msg: value = std::move(frame.at("msg")); break;
      case Take::msg_member: value = frame.at("msg").at(row.member); break;
    }
    // Every slot but the last gets a copy, and the last takes the value by move. With two slots,
    // as for "position-closed", one copy is made and the second slot receives the original.
    for (size_t i = 0; i < row.slots.size(); ++i) {
      Slot s = row.slots[i];
      const bool last = i + 1 == row.slots.size();
      // The store is made inside record_reply's callback and tagged with the slot's registered
      // name, so a row with two slots calls record_reply once per slot.
      record_reply(api, slot_info(s).name, request_id, [&] { api.slots.set(s, last ? std::move(value) : value); });
    }
  };
}

// --- session, clock, profile and balances -------------------------------------

void time_sync(BrokerAPI&, const json& frame) { handle_time_sync_frame(frame, websocket_objects().timesync); }

void heartbeat(BrokerAPI& api, const json& frame) { handle_heartbeat_frame(frame, api); }

// The profile handler also picks the starting balance, so it is given the configured balance
// preference, the active account type and std::cout for its warning.
void profile(BrokerAPI& api, const json& frame) {
  if (!named(frame, "profile")) return;
  handle_profile_frame(frame, websocket_objects().profile, global_value(),
                       message_layer_settings().balance_preference, api.active_account_type.get(), std::cout);
}

void balance_changed(BrokerAPI&, const json& frame) {
  handle_balance_changed_frame(frame, websocket_objects().profile);
}

// --- candles ------------------------------------------------------------------

void candles(BrokerAPI& api, const json& frame) {
  if (!named(frame, "candles")) return;
  const json& msg = frame.at("msg");
  // A candles reply whose msg is not an object, or that lacks "candles", is dropped without
  // recording any reply.
  if (!msg.is_object() || !msg.contains("candles")) return;
  const nlohmann::json request_id = frame.contains("request_id") ? nlohmann::json(frame["request_id"]) : nlohmann::json();
  // The candle list is stored inside record_reply's callback under the name "candles", with the
  // frame's request id, or null when the frame has none.
  record_reply(api, "candles", request_id, [&] { websocket_objects().candles.candles_data(Json(msg["candles"])); });
}

// The bound recorded for an asset and size; none recorded keeps every candle.
int64_t candle_bound(BrokerAPI& api, const std::string& name, int64_t size) {
  // Looks up the table by asset name, then by size. A missing or non-numeric entry yields
  // INT64_MAX, which is what dict_queue_add receives as its bound.
  SlotValue bound = api.slots.get_in(Slot::real_time_candles_maxdict_table, {name, SlotKey(size)});
  return bound.is_number() ? to_integer(bound) : INT64_MAX;
}

void candle_generated_realtime(BrokerAPI& api, const json& frame) {
  if (!named(frame, "candle-generated")) return;
  const json& msg = frame.at("msg");
  // Candles are stored under the asset name resolved from active_id, then the size, then the start
  // time taken from "from", with the recorded bound passed along.
  std::string name = asset_name(msg.at("active_id"));
  int64_t size = whole(msg.at("size"));
  int64_t start = whole(msg.at("from"));
  WebsocketClient::dict_queue_add(api.slots, Slot::real_time_candles, candle_bound(api, name, size), name,
                                  SlotKey(size), start, SlotValue(msg));
  // The check flag for this asset and size is set only after the candle is queued.
  api.slots.set_in(Slot::candle_generated_check, {name, SlotKey(size)}, true);
}

void candle_generated_v2(BrokerAPI& api, const json& frame) {
  if (!named(frame, "candles-generated")) return;
  const json& msg = frame.at("msg");
  std::string name = asset_name(msg.at("active_id"));
  // Each member of msg.candles is keyed by its candle size as text. Key "60" becomes size 60, and
  // its value is the candle for that size.
  for (auto it = msg.at("candles").begin(); it != msg.at("candles").end(); ++it) {
    SlotValue candle(it.value());
    // Fields shared by all sizes are copied into each candle from msg, and msg's "value" is stored
    // as the candle's "close".
    candle["active_id"] = msg.at("active_id");
    candle["at"] = msg.at("at");
    candle["ask"] = msg.at("ask");
    candle["bid"] = msg.at("bid");
    candle["close"] = msg.at("value");
    int64_t size = to_integer(Json(it.key()));
    candle["size"] = size;
    // The start time comes from the candle's own "from" member, not from msg.
    int64_t start = whole(candle.at("from"));
    WebsocketClient::dict_queue_add(api.slots, Slot::real_time_candles, candle_bound(api, name, size), name,
                                    SlotKey(size), start, std::move(candle));
  }
  // Set once per frame after the loop, even when msg.candles is empty.
  api.slots.set_in(Slot::candle_generated_all_size_check, {name}, true);
}

// --- binary options -------------------------------------------------------------

void buy_complete(BrokerAPI& api, const json& frame) {
  if (!named(frame, "buyComplete")) return;
  // If isSuccessful is missing, nothing is stored. If only result.id is missing, the success flag
  // set just before it stays.
  try {
    api.slots.set(Slot::buy_successful, SlotValue(frame.at("msg").at("isSuccessful")));
    api.slots.set(Slot::buy_id, SlotValue(frame.at("msg").at("result").at("id")));
  } catch (const std::exception&) {
    // An answer without these members changes nothing further.
  }
}

void option(BrokerAPI& api, const json& frame) {
  if (!named(frame, "option")) return;
  // Keyed by the frame's request id; a frame without one throws from at().
  api.slots.set_in(Slot::buy_multi_option, {SlotKey::of(frame.at("request_id"))}, SlotValue(frame.at("msg")));
}

void list_info_data(BrokerAPI&, const json& frame) {
  if (!named(frame, "listInfoData")) return;
  // msg is walked as a list, and each item's win, game_state and id go to the list-info object.
  for (const auto& item : frame.at("msg"))
    websocket_objects().listinfodata.set(Json(item.at("win")), Json(item.at("game_state")), Json(item.at("id")));
}

void socket_option_opened(BrokerAPI& api, const json& frame) {
  if (!named(frame, "socket-option-opened")) return;
  // The whole frame is kept, keyed by msg.id. socket_option_closed stores its frames the same way
  // in its own slot.
  api.slots.set_in(Slot::socket_option_opened, {SlotKey::of(frame.at("msg").at("id"))}, SlotValue(frame));
}

void socket_option_closed(BrokerAPI& api, const json& frame) {
  if (!named(frame, "socket-option-closed")) return;
  api.slots.set_in(Slot::socket_option_closed, {SlotKey::of(frame.at("msg").at("id"))}, SlotValue(frame));
}

void option_opened(BrokerAPI& api, const json& frame) {
  if (!named(frame, "option-opened")) return;
  // order_async is keyed by the option id as a whole number and then by the event name, so the
  // opened, closed and position-changed events for one id sit side by side.
  api.slots.set_in(Slot::order_async, {SlotKey(whole(frame.at("msg").at("option_id"))), "option-opened"},
                   SlotValue(frame));
}

void option_closed(BrokerAPI& api, const json& frame) {
  if (!named(frame, "option-closed")) return;
  const json& id = frame.at("msg").at("option_id");
  api.slots.set_in(Slot::order_async, {SlotKey(whole(id)), "option-closed"}, SlotValue(frame));
  // Binary-options closes are also stored in order_binary, keyed by the raw option id, with msg
  // only.
  if (frame.at("microserviceName") == "binary-options")
    api.slots.set_in(Slot::order_binary, {SlotKey::of(id)}, SlotValue(frame.at("msg")));
}

void api_game_betinfo_result(BrokerAPI&, const json& frame) {
  if (!named(frame, "api_game_betinfo_result")) return;
  try {
    // isSuccessful is read before dict, so a missing flag throws before either is set.
    auto& betinfo = websocket_objects().game_betinfo;
    betinfo.isSuccessful(Json(frame.at("msg").at("isSuccessful")));
    betinfo.dict(Json(frame.at("msg")));
  } catch (const std::exception&) {
    // An answer without the flag leaves the bet information as it was.
  }
}

// --- digital options -----------------------------------------------------------

void digital_option_placed(BrokerAPI& api, const json& frame) {
  if (!named(frame, "digital-option-placed")) return;
  const json& msg = frame.at("msg");
  SlotKey key = SlotKey::of(frame.at("request_id"));
  // A present, non-null id means a placed order: older entries are cleaned first, then the id is
  // stored under the request id. Otherwise a refusal with a fixed code and the server's message is
  // stored under the same key, without cleaning. A refusal lacking "message" throws from at().
  if (msg.contains("id") && !msg["id"].is_null()) {
    WebsocketClient::api_dict_clean(api.slots, Slot::digital_option_placed_id);
    api.slots.set_in(Slot::digital_option_placed_id, {key}, SlotValue(msg["id"]));
  } else {
    SlotValue refusal = SlotValue::object();
    refusal["code"] = "error_place_digital_order";
    refusal["message"] = msg.at("message");
    api.slots.set_in(Slot::digital_option_placed_id, {key}, std::move(refusal));
  }
}

void position_changed(BrokerAPI& api, const json& frame) {
  if (!named(frame, "position-changed")) return;
  const json& service = frame.at("microserviceName");
  const json& msg = frame.at("msg");
  const json& source = msg.at("source");
  // Portfolio frames from digital-options, and any frame whose source is "trading", are routed by
  // the first of raw_event.order_ids. Portfolio frames from binary-options are routed by
  // external_id. Every other frame overwrites the single position_changed slot. For example,
  // service "portfolio", source "binary-options" and external_id 42 land at
  // order_async[42]["position-changed"].
  if ((service == "portfolio" && source == "digital-options") || source == "trading") {
    // An empty order_ids list throws from at(0).
    int64_t order_id = whole(msg.at("raw_event").at("order_ids").at(0));
    api.slots.set_in(Slot::order_async, {SlotKey(order_id), "position-changed"}, SlotValue(frame));
  } else if (service == "portfolio" && source == "binary-options") {
    api.slots.set_in(Slot::order_async, {SlotKey(whole(msg.at("external_id"))), "position-changed"},
                     SlotValue(frame));
  } else {
    api.slots.set(Slot::position_changed, SlotValue(frame));
  }
}

// --- digital quotes and payouts ------------------------------------------------

void instrument_quotes_generated(BrokerAPI& api, const json& frame) {
  if (!named(frame, "instrument-quotes-generated")) return;
  const json& msg = frame.at("msg");
  std::string name = asset_name(msg.at("active"));
  const json& expiration = msg.at("expiration");
  SlotKey period = SlotKey::of(expiration.at("period"));
  SlotValue profits = SlotValue::object();
  // Each quote's profit is written under every one of its symbols, so symbols that share a quote
  // share one value.
  for (const auto& quote : msg.at("quotes")) {
    const json& ask = quote.at("price").at("ask");
    SlotValue profit = nullptr;
    if (!ask.is_null()) {
      double a = to_floating(Json(ask));
      // Profit is the percentage gain over the ask: an ask of 80 gives (100 - 80) * 100 / 80 = 25.
      // A null ask, like a zero one, leaves the profit null.
      if (a != 0.0) profit = (100.0 - a) * 100.0 / a;  // no profit for a zero ask
    }
    for (const auto& symbol : quote.at("symbols")) profits[symbol.get<std::string>()] = profit;
  }
  // The timestamp, the profits and the raw frame are stored under the same asset name and
  // expiration period.
  api.slots.set_in(Slot::instrument_quites_generated_timestamp, {name, period}, SlotValue(expiration.at("timestamp")));
  api.slots.set_in(Slot::instrument_quites_generated_data, {name, period}, std::move(profits));
  api.slots.set_in(Slot::instrument_quotes_generated_raw_data, {name, period}, SlotValue(frame));
}

// A server number truncated to a whole one; a value no 64-bit integer holds
// (or not finite) is a malformed frame, never undefined behaviour.
int64_t whole_number(double value, const char* what) {
  // Truncates toward zero, so 12.7 gives 12 and -3.9 gives -3. The ±9.2e18 bounds sit just inside
  // the int64_t range of about ±9.22e18, so the cast is defined.
  const double t = std::trunc(value);
  if (!std::isfinite(t) || t < -9.2e18 || t > 9.2e18) throw std::out_of_range(std::string(what) + " out of range");
  return static_cast<int64_t>(t);
}

void client_price_generated(BrokerAPI& api, const json& frame) {
  if (!named(frame, "client-price-generated")) return;
  const json& msg = frame.at("msg");
  for (const auto& price : msg.at("prices")) {
    // Only the first price with strike "SPT" is used; any later ones are ignored.
    if (price.at("strike") != "SPT") continue;
    double ask = to_floating(Json(price.at("call").at("ask")));
    if (ask == 0.0) throw std::domain_error("spot price with a zero ask");
    // An ask of 80 gives a payout of (100 - 80) * 100 / 80 = 25, and an ask of 30 gives 233.33,
    // stored as 233. The payout is stored before the message, and an out-of-range payout throws
    // before either slot changes.
    api.slots.set(Slot::digital_payout, whole_number((100.0 - ask) * 100.0 / ask, "spot payout"));
    api.slots.set(Slot::client_price_generated, SlotValue(msg));
    return;
  }
  // Reached only when no price had strike "SPT", including when the prices list is empty.
  throw std::out_of_range("no spot price in the frame");
}

// --- market streams --------------------------------------------------------------

void technical_indicators(BrokerAPI& api, const json& frame) {
  if (!named(frame, "technical-indicators")) return;
  const json& msg = frame.at("msg");
  SlotKey key = SlotKey::of(frame.at("request_id"));
  // Works the same way as digital_option_placed: indicators replace older entries after a clean,
  // and a missing or null list stores a fixed-code answer with the server's message, without
  // cleaning.
  if (msg.contains("indicators") && !msg["indicators"].is_null()) {
    WebsocketClient::api_dict_clean(api.slots, Slot::technical_indicators);
    api.slots.set_in(Slot::technical_indicators, {key}, SlotValue(msg["indicators"]));
  } else {
    SlotValue none = SlotValue::object();
    none["code"] = "no_technical_indicator_available";
    none["message"] = msg.at("message");
    api.slots.set_in(Slot::technical_indicators, {key}, std::move(none));
  }
}

void commission_changed(BrokerAPI& api, const json& frame) {
  if (!named(frame, "commission-changed")) return;
  const json& msg = frame.at("msg");
  const json& type = msg.at("instrument_type");
  std::string name = asset_name(msg.at("active_id"));
  // The commission is parsed and truncated before the clock check, so a malformed value throws
  // even when the frame would have been dropped.
  int64_t value = whole_number(to_floating(Json(msg.at("commission").at("value"))), "commission");
  auto& ts = websocket_objects().timesync;
  // Never wait for the clock here: only this thread stores it.
  if (!ts.has_server_timestamp()) {
    log::get_logger("broker_client.ws").debug("commission change without a server clock dropped");
    return;
  }
  // The server timestamp, written as its shortest decimal text, is the third key after the
  // instrument type and asset name. Each change is therefore kept rather than overwritten, unless
  // two changes share a timestamp.
  std::string time = shortest_double(ts.server_timestamp());
  api.slots.set_in(Slot::subscribe_commission_changed_data, {SlotKey::of(type), name, time}, value);
}

void top_assets_updated(BrokerAPI& api, const json& frame) {
  if (!named(frame, "top-assets-updated")) return;
  const json& msg = frame.at("msg");
  // Keyed by the instrument type as text; each update replaces the data for that type.
  api.slots.set_in(Slot::top_assets_updated_data, {to_text(Json(msg.at("instrument_type")))},
                   SlotValue(msg.at("data")));
}

void traders_mood_changed(BrokerAPI& api, const json& frame) {
  if (!named(frame, "traders-mood-changed")) return;
  const json& msg = frame.at("msg");
  // Keyed by the asset id as given; each change replaces the last value for that asset.
  api.slots.set_in(Slot::traders_mood, {SlotKey::of(msg.at("asset_id"))}, SlotValue(msg.at("value")));
}

// --- live deals --------------------------------------------------------------------

// Hands the deal to the facade's deal worker: callbacks run one at a time in
// arrival order, never on this thread and never after the facade is gone.
void deliver_deal(BrokerAPI& api, const json& frame, const char* asset_field,
                  const BrokerAPI::LiveDealCallback& callback) {
  const json& msg = frame.at("msg");
  // The asset name is resolved before the callback check, so the lookup runs even when no callback
  // is registered.
  std::string name = asset_name(msg.at(asset_field));
  if (!callback) return;
  nlohmann::json deal = nlohmann::json::object();
  deal["active"] = name;
  // msg members are copied after "active" is set, so a msg member named "active" would replace the
  // resolved name.
  for (auto it = msg.begin(); it != msg.end(); ++it) deal[it.key()] = it.value();
  // The callback and the deal are captured by value, so the posted task owns them after this frame
  // is gone.
  api.post_deal([callback, deal = std::move(deal)] { callback(deal); });
}

void live_deal_binary_option_placed(BrokerAPI& api, const json& frame) {
  if (named(frame, "live-deal-binary-option-placed")) deliver_deal(api, frame, "active_id", api.binary_live_deal_cb());
}

void live_deal_digital_option(BrokerAPI& api, const json& frame) {
  if (named(frame, "live-deal-digital-option"))
    deliver_deal(api, frame, "instrument_active_id", api.digital_live_deal_cb());
}

void live_deal(BrokerAPI& api, const json& frame) {
  if (named(frame, "live-deal")) deliver_deal(api, frame, "instrument_active_id", api.live_deal_cb());
}

// message views either a string literal or a store row's message text, and both live for the whole
// program.
struct Known {
  ReceivedHandler function;
  std::string_view message;
};

const std::unordered_map<std::string_view, Known>& handlers() {
  static const auto* map = [] {
    // Keys view string literals, so the map never holds dangling text.
    auto* m = new std::unordered_map<std::string_view, Known>{
        {"technical_indicators", {technical_indicators, "technical-indicators"}},
        {"time_sync", {time_sync, "timeSync"}},
        {"heartbeat", {heartbeat, "heartbeat"}},
        {"profile", {profile, "profile"}},
        {"balance_changed", {balance_changed, "balance-changed"}},
        {"candles", {candles, "candles"}},
        {"buy_complete", {buy_complete, "buyComplete"}},
        {"option", {option, "option"}},
        {"list_info_data", {list_info_data, "listInfoData"}},
        {"candle_generated_realtime", {candle_generated_realtime, "candle-generated"}},
        {"candle_generated_v2", {candle_generated_v2, "candles-generated"}},
        {"commission_changed", {commission_changed, "commission-changed"}},
        {"socket_option_opened", {socket_option_opened, "socket-option-opened"}},
        {"position_changed", {position_changed, "position-changed"}},
        {"option_opened", {option_opened, "option-opened"}},
        {"option_closed", {option_closed, "option-closed"}},
        {"top_assets_updated", {top_assets_updated, "top-assets-updated"}},
        {"api_game_betinfo_result", {api_game_betinfo_result, "api_game_betinfo_result"}},
        {"traders_mood_changed", {traders_mood_changed, "traders-mood-changed"}},
        {"digital_option_placed", {digital_option_placed, "digital-option-placed"}},
        {"instrument_quotes_generated", {instrument_quotes_generated, "instrument-quotes-generated"}},
        {"socket_option_closed", {socket_option_closed, "socket-option-closed"}},
        {"live_deal_binary_option_placed", {live_deal_binary_option_placed, "live-deal-binary-option-placed"}},
        {"live_deal_digital_option", {live_deal_digital_option, "live-deal-digital-option"}},
        {"live_deal", {live_deal, "live-deal"}},
        {"client_price_generated", {client_price_generated, "client-price-generated"}},
    };
    // Store rows are added after the functions. emplace leaves an existing key alone, so a name
    // present in both lists would keep its function entry.
    for (const auto& row : store_rows()) m->emplace(row.handler, Known{store_handler(row), row.message});
    return m;
  }();
  return *map;
}

}  // namespace

ReceivedHandler handler_named(std::string_view handler) {
  // Unknown names, including the empty one, yield an empty function rather than throwing.
  auto it = handlers().find(handler);
  return it == handlers().end() ? ReceivedHandler{} : it->second.function;
}

std::string_view message_of(std::string_view handler) {
  // The returned view stays valid because the map is never freed.
  auto it = handlers().find(handler);
  return it == handlers().end() ? std::string_view{} : it->second.message;
}

}  // namespace tarvelo::broker::received
