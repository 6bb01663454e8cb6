// The 55 request kinds, in catalogue order. Plain kinds are rows; kinds whose
// body has logic have a small builder below.
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "broker_client/ws/chanels/channel.hpp"
#include "broker_client/ws/chanels/references.hpp"
#include "broker_client/ws/objects/websocket_objects.hpp"
#include "foundation/clock.hpp"
#include "foundation/logging.hpp"

// Rows leave their trailing members (fields, id rule, builder) at the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tarvelo::broker {
namespace {

// Marks a field whose value is the selected balance id, read when the request is built rather than
// taken from an argument.
constexpr int kBal = FieldSpec::kBalanceId;

// P declares a required parameter and O an optional one whose default fills the argument when
// omitted; the null default of P is never used, since Channel::call throws on a missing required
// argument.
ParamSpec P(std::string name) { return {std::move(name), true, nullptr}; }
ParamSpec O(std::string name, Json def) { return {std::move(name), false, std::move(def)}; }
// A copies argument number arg into key, converted by conv when the message is built; K writes a
// fixed value whatever the arguments; Balance writes user_balance_id from the selected balance.
FieldSpec A(std::string key, int arg, Conv conv = Conv::raw) { return {std::move(key), arg, conv, nullptr}; }
FieldSpec K(std::string key, Json value) { return {std::move(key), FieldSpec::kConstant, Conv::raw, std::move(value)}; }
FieldSpec Balance() { return {"user_balance_id", kBal, Conv::raw, nullptr}; }

// Query text sent unchanged as body.query by financial_information_builder.
const char* const kFinancialQuery =
#include "broker_client/ws/chanels/financial_query.inc"
    ;

// The server clock in seconds (waits, bounded, while it is unset).
double server_seconds() { return websocket_objects().timesync.server_timestamp(); }

// Python's text form of a local date-time: "2024-05-01 12:00:10.123456"
// (the fraction only when there is one).
std::string local_datetime_text(double epoch) {
  // Whole seconds and microseconds are split so the fraction can be printed on its own: epoch
  // 100.25 gives whole 100 and micros 250000, written as ".250000".
  double whole = std::floor(epoch);
  auto micros = static_cast<long>(std::llround((epoch - whole) * 1e6));
  // Rounding can reach a full second: a fraction of 0.9999996 rounds to 1000000 micros, which
  // carries into whole and leaves micros 0, so seven fraction digits are never printed.
  if (micros >= 1000000) {
    whole += 1;
    micros -= 1000000;
  }
  // Date and time fields come from the clock's local time zone, not UTC.
  std::tm tm = tarvelo::clock().local_time(static_cast<std::time_t>(whole));
  std::string text = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (micros != 0) text += fmt::format(".{:06}", micros);
  return text;
}

// The direct shape sends the built msg as it stands, so the ssid argument itself is the whole
// message.
Built ssid_builder(const CallContext& c) { return {c.arg(0)}; }

Built heartbeat_builder(const CallContext& c) {
  // The broker clock, read without waiting: this runs on the websocket thread.
  auto stored = websocket_objects().timesync.stored_milliseconds();
  // Without a stored server clock there is nothing to answer with, so the call fails with
  // ChannelError before anything is sent.
  if (!stored) throw ChannelError("no server clock to answer the heartbeat with");
  Json inner = Json::object();
  // Both times go out as integers: heartbeatTime echoes the caller's argument and userTime is the
  // stored broker milliseconds.
  inner["heartbeatTime"] = to_integer(c.arg(0));
  inner["userTime"] = to_integer(*stored);
  Built b;
  b.msg = Json{{"msg", inner}};
  b.no_force_send = false;  // written from inside the dispatch
  return b;
}

// Built by hand because split_normalization appears only when the channel settings ask for it;
// with the setting off the body has no such key at all.
Built get_candles_builder(const CallContext& c) {
  Json body = Json::object();
  body["active_id"] = to_integer(c.arg(0));
  if (c.settings.candles_split_normalization) body["split_normalization"] = true;
  body["size"] = c.arg(1);
  // The end time is forced to an integer, while size and count go out as the caller passed them.
  body["to"] = to_integer(c.arg(3));
  body["count"] = c.arg(2);
  body[""] = c.arg(0);
  Json msg = Json::object();
  msg["name"] = "get-candles";
  msg["version"] = "2.0";
  msg["body"] = std::move(body);
  return {msg};
}

Built financial_information_builder(const CallContext& c) {
  Json body = Json::object();
  body["query"] = kFinancialQuery;
  body["operationName"] = "GetAssetProfileInfo";
  body["variables"] = Json{{"activeId", c.arg(0)}};
  Json msg = Json::object();
  msg["name"] = "get-financial-information";
  msg["version"] = "1.0";
  msg["body"] = std::move(body);
  return {msg};
}

// The expiry from get_digital_expiration_time is in seconds and is sent in milliseconds; the
// period is sent in seconds, so 5 minutes gives period 300.
Built strike_list_builder(const CallContext& c) {
  int64_t minutes = to_integer(c.arg(1));
  int64_t expiry = get_digital_expiration_time(minutes);
  Json body = Json::object();
  body["type"] = "digital-option";
  body["underlying"] = c.arg(0);
  body["expiration"] = expiry * 1000;
  body["period"] = minutes * 60;
  Json msg = Json::object();
  msg["name"] = "get-strike-list";
  msg["body"] = std::move(body);
  msg["version"] = "4.0";
  return {msg};
}

// The asset must be text because channel_active_id looks it up by name; a number or null fails
// before any message is built. The expiration argument is in minutes and goes out in seconds (1
// gives 60).
Built quotes_builder(const CallContext& c) {
  if (!c.arg(0).is_string()) throw ChannelError("asset name must be a text");
  Json filters = Json::object();
  filters["active"] = channel_active_id(c.arg(0).get<std::string>());
  filters["expiration_period"] = to_integer(c.arg(1)) * 60;
  filters["kind"] = "digital-option";
  Json msg = Json::object();
  msg["name"] = "instrument-quotes-generated";
  msg["params"] = Json{{"routingFilters", filters}};
  msg["version"] = "1.0";
  return {msg};
}

// Expiry and option type of a binary order from the server clock.
struct BinaryExpiry {
  // The server time with its fraction, read once so expiry and time agree.
  double server_time;
  int64_t expiry;
  int option_type;
};

// The floor of the server time is what channel_expiration_time works from, while server_time keeps
// the fraction.
BinaryExpiry binary_expiry(const Json& minutes_arg) {
  int64_t minutes = to_integer(minutes_arg);
  double now = server_seconds();
  auto [expiry, index] = channel_expiration_time(static_cast<int64_t>(std::floor(now)), minutes);
  // An index below 5 from channel_expiration_time selects option type 3 and any other index type
  // 1: index 4 gives 3, index 5 gives 1.
  return {now, expiry, index < 5 ? 3 : 1};
}

// Direction and balance are read before binary_expiry, which can wait on the server clock.
Built buyv2_builder(const CallContext& c) {
  std::string direction = to_lower_text(c.arg(2));
  int64_t balance = selected_balance_id();
  BinaryExpiry e = binary_expiry(c.arg(3));
  Json msg = Json::object();
  msg["price"] = c.arg(0);
  msg["act"] = c.arg(1);
  msg["exp"] = e.expiry;
  msg["type"] = e.option_type;
  msg["direction"] = direction;
  msg["user_balance_id"] = balance;
  // time is the unfloored server time, fraction included.
  msg["time"] = e.server_time;
  return {msg};
}

// Common envelope of both open-option builders: the given body under version 1.0.
Json open_option_msg(const Json& body) {
  Json msg = Json::object();
  msg["body"] = body;
  msg["name"] = "binary-options.open-option";
  msg["version"] = "1.0";
  return msg;
}

// The request id is converted to text and handed to Base, which replaces only an empty text with a
// clock-digit id.
Built buyv3_builder(const CallContext& c) {
  std::string direction = to_lower_text(c.arg(2));
  int64_t balance = selected_balance_id();
  std::string request_id = to_text(c.arg(4));
  BinaryExpiry e = binary_expiry(c.arg(3));
  Json body = Json::object();
  body["price"] = c.arg(0);
  body["active_id"] = c.arg(1);
  body["expired"] = e.expiry;
  body["direction"] = direction;
  body["option_type_id"] = e.option_type;
  body["user_balance_id"] = balance;
  Built b{open_option_msg(body), request_id};
  // With buyv3_returns_expiry set, the call returns a two-item array of the expiry second and the
  // server time as written by local_datetime_text; otherwise the result stays the Built default.
  if (c.settings.buyv3_returns_expiry) b.result = Json::array({e.expiry, local_datetime_text(e.server_time)});
  return b;
}

// Unlike Buyv3, the expiry is the caller's expired value rather than one computed from the server
// clock, and the option word picks the type directly.
Built buyv3_raw_builder(const CallContext& c) {
  std::string direction = to_lower_text(c.arg(2));
  const Json& word = c.arg(3);
  int type = 0;
  // Only the exact texts "turbo" and "binary" are accepted, giving types 3 and 1; anything else
  // throws before the balance is read.
  if (word == "turbo") type = 3;
  else if (word == "binary") type = 1;
  else throw ChannelError("option must be \"turbo\" or \"binary\"");
  int64_t expired = to_integer(c.arg(4));
  int64_t balance = selected_balance_id();
  std::string request_id = to_text(c.arg(5));
  Json body = Json::object();
  body["price"] = c.arg(0);
  body["active_id"] = c.arg(1);
  body["expired"] = expired;
  body["direction"] = direction;
  body["option_type_id"] = type;
  body["user_balance_id"] = balance;
  return {open_option_msg(body), request_id};
}

// Blitz orders always carry option type 12 and a refund value of 0.
Built blitz_builder(const CallContext& c) {
  Json body = Json::object();
  body["user_balance_id"] = selected_balance_id();
  body["active_id"] = to_integer(c.arg(1));
  body["option_type_id"] = 12;
  body["direction"] = to_lower_text(c.arg(2));
  int64_t size = to_integer(c.arg(3));
  // The expiry is the local clock, floored, plus the size in seconds: now 1000.7 with size 30
  // gives 1030. It does not read the server clock as binary_expiry does.
  body["expired"] = static_cast<int64_t>(std::floor(tarvelo::clock().now())) + size;
  body["refund_value"] = 0;
  body["price"] = to_floating(c.arg(0));
  body["profit_percent"] = to_integer(c.arg(4));
  body["expiration_size"] = size;
  // value is sent only when given; a null leaves the key out.
  if (!c.arg(5).is_null()) body["value"] = c.arg(5);
  Json msg = Json::object();
  msg["name"] = "binary-options.open-option";
  msg["version"] = "2.0";
  msg["body"] = std::move(body);
  // With no request_id, a random one in [0, 10000] that no waiting request uses is drawn; the same
  // id is sent and also returned, so the caller can match the reply.
  Json request_id = c.arg(6).is_null() ? Json(free_random_request_id(0, 10000)) : c.arg(6);
  return {msg, request_id, request_id};
}

Built sell_option_builder(const CallContext& c) {
  // A single id is wrapped so that options_ids is always an array: 42 becomes [42], and [1, 2]
  // stays as it is.
  Json ids = c.arg(0).is_array() ? c.arg(0) : Json::array({c.arg(0)});
  Json msg = Json::object();
  msg["name"] = "sell-options";
  msg["version"] = "2.0";
  msg["body"] = Json{{"options_ids", ids}};
  return {msg};
}

Built betinfo_builder(const CallContext& c) {
  Json msg = Json::object();
  msg["currency"] = "USD";
  const Json& ids = c.arg(0);
  // A null id list is only logged; the message still goes out, carrying the currency alone.
  if (ids.is_null()) {
    tarvelo::log::root().error("**error** Game_betinfo can not input None type,please input buy id");
  } else if (ids.is_array()) {
    // Each id becomes an indexed key converted to an integer: [7, 9] gives "id[0]": 7 and "id[1]":
    // 9, and a single id gives "id[0]" only.
    for (size_t i = 0; i < ids.size(); ++i) msg["id[" + std::to_string(i) + "]"] = to_integer(ids[i]);
  } else {
    msg["id[0]"] = to_integer(ids);
  }
  return {msg};
}

Built sell_digital_builder(const CallContext& c) {
  Json msg = Json::object();
  // An array of position ids switches to the batch request and the plural body key, while a single
  // id keeps the single-position form; either way the request goes out under a clock-digit id
  // moved past any id still waiting.
  bool batch = c.arg(0).is_array();
  msg["name"] = batch ? "digital-options.close-position-batch" : "digital-options.close-position";
  msg["version"] = "1.0";
  msg["body"] = Json{{batch ? "position_ids" : "position_id", c.arg(0)}};
  return {msg, free_clock_digit_id()};
}

Built get_positions_builder(const CallContext& c) {
  const Json& type = c.arg(0);
  Json msg = Json::object();
  // The request name follows the instrument type; types other than the two listed use the plain
  // get-positions name, and the body always carries the type as given.
  if (type == "digital-option") msg["name"] = "digital-options.get-positions";
  else if (type == "fx-option") msg["name"] = "trading-fx-option.get-positions";
  else msg["name"] = "get-positions";
  Json body = Json::object();
  body["instrument_type"] = type;
  body["user_balance_id"] = selected_balance_id();
  msg["body"] = std::move(body);
  return {msg};
}

// The caller names the id key, so it must be text to serve as an object key.
std::string id_key(const Json& id_name) {
  if (!id_name.is_string()) throw ChannelError("ID_Name must be a text");
  return id_name.get<std::string>();
}

Built change_tpsl_builder(const CallContext& c) {
  Json body = Json::object();
  // The id goes under the caller's key: ID_Name "position_id" with ID 5 gives "position_id": 5.
  body[id_key(c.arg(0))] = c.arg(1);
  body["stop_lose_kind"] = c.arg(2);
  body["stop_lose_value"] = c.arg(3);
  body["take_profit_kind"] = c.arg(4);
  body["take_profit_value"] = c.arg(5);
  body["use_trail_stop"] = c.arg(6);
  // Both kinds are repeated under extra, alongside their top-level copies.
  Json extra = Json::object();
  extra["stop_lose_kind"] = c.arg(2);
  extra["take_profit_kind"] = c.arg(4);
  body["extra"] = std::move(extra);
  Json msg = Json::object();
  msg["name"] = "change-tpsl";
  msg["version"] = "2.0";
  msg["body"] = std::move(body);
  return {msg};
}

Built auto_margin_builder(const CallContext& c) {
  Json body = Json::object();
  body[id_key(c.arg(0))] = c.arg(1);
  // The flag is normalised with to_truth, while the id goes out as passed.
  body["auto_margin_call"] = to_truth(c.arg(2));
  Json msg = Json::object();
  msg["name"] = "change-auto-margin-call";
  msg["version"] = "2.0";
  msg["body"] = std::move(body);
  return {msg};
}

// Filter key names for each live-deal stream; the stream-name argument picks the entry.
struct LiveDealStream {
  const char* name;
  const char* asset_key;
  const char* type_key;
};
constexpr LiveDealStream kLiveDealStreams[] = {
    {"live-deal-binary-option-placed", "active_id", "option_type"},
    {"live-deal-digital-option", "instrument_active_id", "expiration_type"},
    {"live-deal", "instrument_active_id", "instrument_type"},
};

Built live_deal_builder(const CallContext& c) {
  const LiveDealStream* stream = nullptr;
  // The name must equal one of the three stream names exactly; anything else leaves stream null
  // and throws below.
  for (const auto& s : kLiveDealStreams)
    if (c.arg(0) == s.name) stream = &s;
  if (!stream) throw ChannelError("unknown live-deal stream");
  Json filters = Json::object();
  // The asset id is sent as an integer and the type as text, under the stream's own key names.
  filters[stream->asset_key] = to_integer(c.arg(1));
  filters[stream->type_key] = to_text(c.arg(2));
  Json msg = Json::object();
  msg["name"] = stream->name;
  msg["params"] = Json{{"routingFilters", filters}};
  msg["version"] = "2.0";
  return {msg};
}

// Rows with a builder leave their field list and id rule unused, since Channel::call runs the
// builder in place of build_generic_msg and the id rule.
std::vector<ChannelRow> make_rows() {
  using S = Shape;
  using C = Conv;
  // Envelope names shared by most rows; the rows with another envelope spell it out.
  const std::string send = "sendMessage", sub = "subscribeMessage", unsub = "unsubscribeMessage";
  std::vector<ChannelRow> rows;
  auto row = [&](ChannelRow r) { rows.push_back(std::move(r)); };
  // with takes a row by value and sets its builder, leaving the other members as written.
  auto with = [](ChannelRow r, Builder b) {
    r.builder = b;
    return r;
  };

  // Session, clock and balances.
  row(with({"Ssid", "ssid", "ssid", "", "", S::direct, true, {P("ssid")}}, ssid_builder));
  // Goes through heartbeat_builder, which needs the stored server clock and sends without forcing.
  row(with({"Heartbeat", "heartbeat", "heartbeat", "", "", S::direct, true, {P("heartbeatTime")}}, heartbeat_builder));
  // The actives argument passes through unchanged under actives.
  row({"SetActives", "setactives", "setActives", "", "", S::direct, true, {P("actives")}, {A("actives", 0)}});
  // No parameters and no body: the message carries only name and version.
  row({"Get_Balances", "get_balances", send, "get-balances", "1.0", S::name_version_body, false});

  // Candles.
  row(with({"GetCandles", "getcandles", send, "get-candles", "2.0", S::name_version_body, true,
            {P("active_id"), P("interval"), P("count"), P("endtime")}},
           get_candles_builder));
  // The candle stream filters on the asset as text and the size as an integer.
  row({"Subscribe", "subscribe", sub, "candle-generated", "", S::name_params_version, true,
       {P("active_id"), P("size")}, {A("active_id", 0, C::text), A("size", 1, C::integer)}});
  row({"Subscribe_candles", "subscribe_all_size", sub, "candles-generated", "", S::name_params_version, true,
       {P("active_id")}, {A("active_id", 0, C::text)}});
  // size defaults to 1 when omitted.
  row({"Unsubscribe", "unsubscribe", unsub, "candle-generated", "", S::name_params_version, true,
       {P("active_id"), O("size", 1)}, {A("active_id", 0, C::text), A("size", 1, C::integer)}});
  // The size parameter is accepted but has no field, so its value never reaches the message.
  row({"Unsubscribe_candles", "unsubscribe_all_size", unsub, "candles-generated", "", S::name_params_version, true,
       {P("active_id"), O("size", 1)}, {A("active_id", 0, C::text)}});

  // Reference data.
  row({"Get_instruments", "get_instruments", send, "get-instruments", "4.0", S::name_version_body, true,
       {P("types")}, {A("type", 0)}});
  row(with({"GetFinancialInformation", "get_financial_information", send, "get-financial-information", "1.0",
            S::name_version_body, true, {P("activeId")}},
           financial_information_builder));

  // Digital quotes, strike lists and payouts.
  row(with({"Strike_list", "get_strike_list", send, "get-strike-list", "4.0", S::name_body_version, true,
            {P("name"), P("duration")}},
           strike_list_builder));
  // Subscribe and unsubscribe share quotes_builder and differ only in their envelope.
  row(with({"Subscribe_Instrument_Quites_Generated", "subscribe_instrument_quites_generated", sub,
            "instrument-quotes-generated", "1.0", S::name_params_version, true, {P("ACTIVE"), P("EXPIRATION")}},
           quotes_builder));
  row(with({"Unsubscribe_Instrument_Quites_Generated", "unsubscribe_instrument_quites_generated", unsub,
            "instrument-quotes-generated", "1.0", S::name_params_version, true, {P("ACTIVE"), P("EXPIRATION")}},
           quotes_builder));
  // Shared by the splitter pair: a constant digital-option type and the asset id as an integer.
  const std::vector<FieldSpec> splitter = {K("instrument_type", "digital-option"), A("asset_id", 0, C::integer)};
  row({"SubscribeDigitalPriceSplitter", "subscribe_digital_price_splitter", sub,
       "price-splitter.client-price-generated", "1.0", S::name_version_params, true, {P("asset_id")}, splitter});
  row({"UnsubscribeDigitalPriceSplitter", "unsubscribe_digital_price_splitter", unsub,
       "price-splitter.client-price-generated", "1.0", S::name_version_params, true, {P("asset_id")}, splitter});

  // Binary, turbo and blitz options.
  row(with({"Buyv2", "buy", send, "", "", S::direct, true,
            {P("price"), P("active"), P("direction"), P("duration")}},
           buyv2_builder));
  // The fifth argument, the request id, is required; an empty text lets Base choose a clock-digit
  // id.
  row(with({"Buyv3", "buyv3", send, "binary-options.open-option", "1.0", S::body_name_version, true,
            {P("price"), P("active"), P("direction"), P("duration"), P("request_id")}},
           buyv3_builder));
  row(with({"Buyv3_by_raw_expired", "buyv3_by_raw_expired", send, "binary-options.open-option", "1.0",
            S::body_name_version, true,
            {P("price"), P("active"), P("direction"), P("option"), P("expired"), P("request_id")}},
           buyv3_raw_builder));
  row(with({"BuyBlitzOption", "buy_blitz_option", send, "binary-options.open-option", "2.0", S::name_version_body,
            true,
            {P("price"), P("active"), P("direction"), P("expiration_size"), P("profit_percent"),
             O("value", nullptr), O("request_id", nullptr)}},
           blitz_builder));
  // Sell_Option accepts either one id or a list of ids.
  row(with({"Sell_Option", "sell_option", send, "sell-options", "2.0", S::name_version_body, true,
            {P("options_ids")}},
           sell_option_builder));
  // Direct shape with its own envelope: the message is just limit as an integer and
  // user_balance_id.
  row({"Get_options", "get_options", "api_game_getoptions", "", "", S::direct, true, {P("limit")},
       {A("limit", 0, C::integer), Balance()}});
  // The version is empty, so the message has no version key.
  row({"Get_options_v2", "get_options_v2", send, "get-options", "", S::name_version_body, true,
       {P("limit"), P("instrument_type")}, {A("limit", 0), A("instrument_type", 1), Balance()}});
  // Built by hand because each id becomes its own indexed key.
  row(with({"Game_betinfo", "get_betinfo", "api_game_betinfo", "", "", S::direct, true, {P("id_number_list")}},
           betinfo_builder));

  // Digital options.
  ChannelRow place{"Digital_options_place_digital_option", "place_digital_option", send,
                   "digital-options.place-digital-option", "1.0", S::name_version_body, true,
                   {P("instrument_id"), P("amount")},
                   {Balance(), A("instrument_id", 0, C::text), A("amount", 1, C::text)}};
  // The request id is a random decimal text in [0, 100000] not used by any waiting request, and
  // the call returns it.
  place.id_rule = IdRule::random_100000_text;
  row(place);
  ChannelRow place2{"DigitalOptionsPlaceDigitalOptionV2", "place_digital_option_v2", send,
                    "digital-options.place-digital-option", "2.0", S::name_version_body, true,
                    {P("instrument_id"), P("asset_id"), P("amount")},
                    {A("amount", 2, C::text), A("asset_id", 1, C::integer), A("instrument_id", 0),
                     K("instrument_index", 0), Balance()}};
  // Same id rule as the first version; this one adds the asset id and a constant instrument_index
  // of 0.
  place2.id_rule = IdRule::random_100000_text;
  row(place2);
  // Converts the id to an integer, unlike Sell_Digital_Option, which passes it as given and can
  // batch.
  row({"Digital_options_close_position", "close_digital_option", send, "digital-options.close-position", "1.0",
       S::name_version_body, true, {P("position_id")}, {A("position_id", 0, C::integer)}});
  row(with({"Sell_Digital_Option", "sell_digital_option", send, "digital-options.close-position", "1.0",
            S::name_version_body, true, {P("position_id")}},
           sell_digital_builder));
  row(with({"Get_positions", "get_positions", send, "get-positions", "", S::name_version_body, true,
            {P("instrument_type")}},
           get_positions_builder));
  row({"Get_position", "get_position", send, "get-position", "", S::name_version_body, true, {P("position_id")},
       {A("position_id", 0)}});
  row({"Get_digital_position", "get_digital_position", send, "digital-options.get-position", "",
       S::name_version_body, true, {P("position_id")}, {A("position_id", 0)}});
  row({"Get_position_history", "get_position_history", send, "get-position-history", "", S::name_version_body, true,
       {P("instrument_type")}, {A("instrument_type", 0), Balance()}});
  // A single instrument type is wrapped in a one-item list ("digital-option" becomes
  // ["digital-option"]); start and end default to 0.
  row({"Get_position_history_v2", "get_position_history_v2", send, "portfolio.get-history-positions", "",
       S::name_version_body, true,
       {P("instrument_types"), P("limit"), P("offset"), O("start", 0), O("end", 0)},
       {A("instrument_types", 0, C::one_list), A("limit", 1), A("offset", 2), A("start", 3), A("end", 4),
        Balance()}});

  // Margin instruments.
  row({"Buy_place_order_temp", "buy_order", send, "place-order-temp", "4.0", S::name_version_body, true,
       {P("instrument_type"), P("instrument_id"), P("side"), P("amount"), P("leverage"), P("type"),
        O("limit_price", nullptr), O("stop_price", nullptr), O("stop_lose_kind", nullptr),
        O("stop_lose_value", nullptr), O("take_profit_kind", nullptr), O("take_profit_value", nullptr),
        O("use_trail_stop", false), O("auto_margin_call", false), O("use_token_for_commission", false)},
       {A("instrument_type", 0, C::text), A("instrument_id", 1, C::text), A("side", 2, C::text),
        A("amount", 3, C::floating), A("leverage", 4, C::integer), A("type", 5), A("limit_price", 6),
        A("stop_price", 7), A("stop_lose_kind", 8), A("stop_lose_value", 9), A("take_profit_kind", 10),
        A("take_profit_value", 11), A("use_trail_stop", 12, C::truth), A("auto_margin_call", 13, C::truth),
        A("use_token_for_commission", 14, C::truth), Balance(), K("client_platform_id", "9")}});
  row({"Cancel_order", "cancel_order", send, "cancel-order", "1.0", S::name_version_body, true, {P("order_id")},
       {A("order_id", 0)}});
  row(with({"ChangeAutoMarginCall", "change_auto_margin_call", send, "change-auto-margin-call", "2.0",
            S::name_version_body, true, {P("ID_Name"), P("ID"), P("auto_margin_call")}},
           auto_margin_builder));
  row(with({"Change_Tpsl", "change_order", send, "change-tpsl", "2.0", S::name_version_body, true,
            {P("ID_Name"), P("ID"), P("stop_lose_kind"), P("stop_lose_value"), P("take_profit_kind"),
             P("take_profit_value"), P("use_trail_stop")}},
           change_tpsl_builder));
  row({"Close_position", "close_position", send, "close-position", "1.0", S::name_version_body, true,
       {P("position_id")}, {A("position_id", 0)}});
  // actives is wrapped in a one-item list, like the other one_list fields.
  row({"Get_available_leverages", "get_available_leverages", send, "get-available-leverages", "2.0",
       S::name_version_body, true, {P("instrument_type"), O("actives", "")},
       {A("instrument_type", 0), A("actives", 1, C::one_list)}});
  row({"GetDeferredOrders", "get_pending", send, "get-deferred-orders", "1.0", S::name_version_body, true,
       {P("instrument_type")}, {Balance(), A("instrument_type", 0)}});
  row({"Get_order", "get_order", send, "get-order", "", S::name_version_body, true, {P("order_id")},
       {A("order_id", 0, C::integer)}});
  // user_group_id is a fixed 1, not an argument.
  row({"Get_overnight_fee", "get_overnight_fee", send, "get-overnight-fee", "1.0", S::name_version_body, true,
       {P("instrument_type"), P("active_id")},
       {K("user_group_id", 1), A("instrument_type", 0), A("active_id", 1)}});

  // Market streams.
  const std::vector<FieldSpec> by_type = {A("instrument_type", 0, C::text)};
  row({"Subscribe_commission_changed", "Subscribe_Commission_Changed", sub, "commission-changed", "1.0",
       S::name_params_version, true, {P("instrument_type")}, by_type});
  row({"Unsubscribe_commission_changed", "Unsubscribe_Commission_Changed", unsub, "commission-changed", "1.0",
       S::name_params_version, true, {P("instrument_type")}, by_type});
  row({"Subscribe_top_assets_updated", "Subscribe_Top_Assets_Updated", sub, "top-assets-updated", "1.2",
       S::name_params_version, true, {P("instrument_type")}, by_type});
  row({"Unsubscribe_top_assets_updated", "Unsubscribe_Top_Assets_Updated", unsub, "top-assets-updated", "1.2",
       S::name_params_version, true, {P("instrument_type")}, by_type});
  // Shared by the mood pair; instrument defaults to "turbo-option" when omitted.
  const std::vector<FieldSpec> mood = {A("instrument", 1), A("asset_id", 0)};
  row({"Traders_mood_subscribe", "subscribe_Traders_mood", sub, "traders-mood-changed", "", S::name_params_version,
       true, {P("active"), O("instrument", "turbo-option")}, mood});
  row({"Traders_mood_unsubscribe", "unsubscribe_Traders_mood", unsub, "traders-mood-changed", "",
       S::name_params_version, true, {P("active"), O("instrument", "turbo-option")}, mood});
  ChannelRow indicators{"Technical_indicators", "get_Technical_indicators", send,
                        "trading-signals.get-technical-indicators", "1.0", S::name_version_body, true,
                        {P("active")}, {A("id", 0)}};
  // The id is the clock's fraction digits as text, moved past any waiting id, and the call returns
  // it.
  indicators.id_rule = IdRule::clock_digits_text;
  row(indicators);

  // Leaderboard, users and live deals.
  row({"Leader_Board", "Get_Leader_Board", send, "request-leaderboard-deals-client", "1.0", S::name_version_body,
       true,
       {P("country_id"), P("user_country_id"), P("from_position"), P("to_position"),
        P("near_traders_country_count"), P("near_traders_count"), P("top_country_count"), P("top_count"),
        P("top_type")},
       {A("country_id", 0), A("user_country_id", 1), A("from_position", 2), A("to_position", 3),
        A("near_traders_country_count", 4), A("near_traders_count", 5), A("top_country_count", 6),
        A("top_count", 7), A("top_type", 8)}});
  row({"Get_user_profile_client", "Get_User_Profile_Client", send, "get-user-profile-client", "1.0",
       S::name_body_version, true, {P("user_id")}, {A("user_id", 0, C::integer)}});
  // The fields are not in parameter order: country_ids comes from the second argument, wrapped in
  // a list, and requested_user_id from the first.
  row({"Request_leaderboard_userinfo_deals_client", "Request_Leaderboard_Userinfo_Deals_Client", send,
       "request-leaderboard-userinfo-deals-client", "1.0", S::name_body_version, true,
       {P("user_id"), P("country_id")},
       {A("country_ids", 1, C::one_list), A("requested_user_id", 0, C::integer)}});
  row({"Get_users_availability", "Get_Users_Availability", send, "get-users-availability", "1.0",
       S::name_body_version, true, {P("user_id")}, {A("user_ids", 0, C::one_list)}});
  // The inner name is empty here; live_deal_builder writes the chosen stream name instead.
  row(with({"Subscribe_live_deal", "Subscribe_Live_Deal", sub, "", "2.0", S::name_params_version, true,
            {P("name"), P("active_id"), P("_type")}},
           live_deal_builder));
  row(with({"Unscribe_live_deal", "Unscribe_Live_Deal", unsub, "", "2.0", S::name_params_version, true,
            {P("name"), P("active_id"), P("_type")}},
           live_deal_builder));
  return rows;
}

}  // namespace

// The rows are built on the first call; later calls return the same vector, so pointers into it
// stay valid.
const std::vector<ChannelRow>& request_channels() {
  // Never destroyed: a call given up on a bounded worker may still send
  // while static destructors run, and the indexes point into these rows.
  static const auto* rows = new std::vector<ChannelRow>(make_rows());
  return *rows;
}

// Rounds the server time up to the next multiple of minutes, counted on the local clock minute,
// and skips a boundary less than 10 seconds away. A period below one minute throws, which also
// keeps the modulo below from dividing by zero.
int64_t get_digital_expiration_time(int64_t minutes) {
  if (minutes < 1) throw ChannelError("expiry period must be at least one minute");
  auto t = static_cast<int64_t>(std::floor(server_seconds()));
  int64_t m = tarvelo::clock().local_time(static_cast<std::time_t>(t)).tm_min;
  // With minutes 5, at second 30 of local minute 7: t % 60 is 30 and 7 % 5 is 2, so e = t − 30 + 3
  // × 60 = t + 150.
  int64_t e = t - (t % 60) + (minutes - (m % minutes)) * 60;
  // At second 55 of minute 9, e would be t + 5; since t > e − 10, another 5 minutes are added,
  // giving t + 305.
  if (t > e - 10) e += minutes * 60;
  return e;
}

}  // namespace tarvelo::broker
