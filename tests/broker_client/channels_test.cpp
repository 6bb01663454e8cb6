/*
 * Drives request channels through a capturing sender and checks the exact frame each one writes,
 * the value each call returns and the argument lists each one refuses. The fixture pins everything
 * the frames depend on: a manual clock whose fractional digits become the default request id, a
 * fixed broker server timestamp, a held balance id, a constant random source and the UTC zone.
 * TearDown restores the clock, the balance and the random source. Each call builds a fresh channel
 * by accessor, and only_frame takes the single frame it wrote and clears the sender. Other tests
 * cover the catalogue, Base request ids, expiry arithmetic, logging and keyword arguments.
 */
#include <cstdlib>
#include <ctime>
#include <set>

#include <gtest/gtest.h>

#include "broker_client/global_value.hpp"
#include "broker_client/profiles/actives.hpp"
#include "broker_client/ws/chanels/channel.hpp"
#include "broker_client/ws/chanels/channel_list.hpp"
#include "broker_client/ws/chanels/references.hpp"
#include "broker_client/ws/objects/websocket_objects.hpp"
#include "foundation/clock.hpp"
#include "foundation/logging.hpp"
#include "support/capturing_sender.hpp"

namespace tarvelo::broker {
namespace {

using testing::CapturingSender;

// Fixture shared by all channel tests; each test starts from the same clock, server time, balance
// id and random source, so frames can be compared as exact strings.
class Channels : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expiry tests compute local minute marks, so the process time zone is pinned to UTC
    // before any time conversion.
    setenv("TZ", "UTC", 1);
    tzset();
    // The fraction .0123 of this clock time yields the default request id 123 seen in most
    // expected frames: the digits after the point, read as an integer.
    clock_ = std::make_shared<ManualClock>(1700000000.0123);
    // set_clock returns the clock it replaces, which is kept so TearDown can put it back.
    previous_ = set_clock(clock_);
    // Balance 10 shows up as user_balance_id in every frame that needs a balance.
    global_value().balance_id.set(10);
    // Server time in milliseconds; heartbeat userTime, the strike-list and binary expiries and the
    // buy "time" field are all derived from it.
    websocket_objects().timesync.server_timestamp(Json(1700000000123LL));
    // Every randomly chosen request id becomes 555, as seen in the digital-option and blitz
    // frames.
    set_random_source([](int64_t, int64_t) { return 555; });
  }
  // Restores the clock, clears the balance and drops the fixed random source so this global state
  // does not leak into other tests; the server timestamp is left as the test set it.
  void TearDown() override {
    set_clock(previous_);
    global_value().balance_id.reset();
    set_random_source(nullptr);
  }

  // Builds a fresh channel for the accessor with the given settings and calls it with the
  // positional arguments; args must be a JSON array, each element being one positional argument.
  Json call(std::string_view accessor, const Json& args, ChannelSettings settings = {}) {
    return make_channel(sender_, accessor, settings).call(args.get<std::vector<Json>>());
  }
  // Expects exactly one frame since the last clear and returns it, clearing the sender so the next
  // call starts empty; returns "" when nothing was sent, so a wrong count still ends in a mismatch
  // rather than a crash.
  std::string only_frame() {
    auto texts = sender_.texts();
    EXPECT_EQ(texts.size(), 1u);
    sender_.clear();
    return texts.empty() ? "" : texts.front();
  }

  CapturingSender sender_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<Clock> previous_;
};

// The catalogue from request_channels must match the X-macro list one to one and in the same
// order, with 55 distinct accessors.
TEST_F(Channels, CatalogueHasEveryKindOnceInOrder) {
  const auto& rows = request_channels();
  ASSERT_EQ(rows.size(), 55u);
  std::vector<std::pair<std::string, std::string>> listed;
// Each macro entry contributes its class and its accessor as strings, in declaration order.
#define X(cls, acc) listed.emplace_back(#cls, #acc);
  TARVELO_REQUEST_CHANNELS(X)
#undef X
  ASSERT_EQ(listed.size(), 55u);
  std::set<std::string> accessors;
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].channel, listed[i].first);
    EXPECT_EQ(rows[i].accessor, listed[i].second);
    accessors.insert(rows[i].accessor);
    // Lookup by class name returns a pointer into the same table, not a copy of the row.
    EXPECT_EQ(channel_row_by_class(rows[i].channel), &rows[i]);
  }
  EXPECT_EQ(accessors.size(), 55u);
  // An unknown accessor gives a null row, while make_channel reports it by throwing
  // std::out_of_range.
  EXPECT_EQ(channel_row_by_accessor("nope"), nullptr);
  EXPECT_THROW(make_channel(sender_, "nope"), std::out_of_range);
}

// One row of the frame table: the accessor, its positional arguments, the exact expected frame
// text and the expected return value.
struct FrameCase {
  const char* accessor;
  Json args;
  const char* frame;
  // Defaults to null, which is what channels return when they hand back nothing; only calls that
  // choose or take a request id return it.
  Json result = nullptr;
};

// Frames are compared as whole strings, so key order, the ", " and ": " separators and number
// formatting all matter. For example, getcandles truncates "to" from 1699.9 to 1699, and buy_order
// turns amount 10 into 10.0 and leverage 3.9 into 3. buyv3_by_raw_expired maps "turbo" to
// option_type_id 3 and "binary" to 1 and lowercases the direction.
TEST_F(Channels, ExactFrameOfEveryKindWithAFixedForm) {
  // More conversions traced by these rows. get_strike_list with 5 minutes sends expiration
  // 1700000100000 ms and period 300. A blitz expiry is the current time in whole seconds plus
  // expiration_size, 1700000000 + 30. get_Technical_indicators sends the clock digits as the text
  // "0123". Scalar option ids are wrapped into arrays. get_positions chooses its message name from
  // the instrument type, and Subscribe_Live_Deal chooses its routing filter keys from the message
  // name.
  const FrameCase cases[] = {
      {"ssid", {"abc\u00e9"}, R"({"name": "ssid", "msg": "abc\u00e9", "request_id": 123})"},
      {"setactives", {Json::array({1, 2})}, R"({"name": "setActives", "msg": {"actives": [1, 2]}, "request_id": 123})"},
      {"get_balances", Json::array(),
       R"({"name": "sendMessage", "msg": {"name": "get-balances", "version": "1.0"}, "request_id": 123})"},
      {"getcandles", {76, 60, 100, 1699.9},
       R"({"name": "sendMessage", "msg": {"name": "get-candles", "version": "2.0", "body": {"active_id": 76, "size": 60, "to": 1699, "count": 100, "": 76}}, "request_id": 123})"},
      {"subscribe", {76, 60},
       R"({"name": "subscribeMessage", "msg": {"name": "candle-generated", "params": {"routingFilters": {"active_id": "76", "size": 60}}}, "request_id": 123})"},
      {"subscribe_all_size", {76},
       R"({"name": "subscribeMessage", "msg": {"name": "candles-generated", "params": {"routingFilters": {"active_id": "76"}}}, "request_id": 123})"},
      {"unsubscribe", {76},
       R"({"name": "unsubscribeMessage", "msg": {"name": "candle-generated", "params": {"routingFilters": {"active_id": "76", "size": 1}}}, "request_id": 123})"},
      {"unsubscribe_all_size", {76, 60},
       R"({"name": "unsubscribeMessage", "msg": {"name": "candles-generated", "params": {"routingFilters": {"active_id": "76"}}}, "request_id": 123})"},
      {"get_instruments", {"crypto"},
       R"({"name": "sendMessage", "msg": {"name": "get-instruments", "version": "4.0", "body": {"type": "crypto"}}, "request_id": 123})"},
      {"get_strike_list", {"EURUSD", 5},
       R"({"name": "sendMessage", "msg": {"name": "get-strike-list", "body": {"type": "digital-option", "underlying": "EURUSD", "expiration": 1700000100000, "period": 300}, "version": "4.0"}, "request_id": 123})"},
      {"subscribe_digital_price_splitter", {"76"},
       R"({"name": "subscribeMessage", "msg": {"name": "price-splitter.client-price-generated", "version": "1.0", "params": {"routingFilters": {"instrument_type": "digital-option", "asset_id": 76}}}, "request_id": 123})"},
      {"unsubscribe_digital_price_splitter", {76},
       R"({"name": "unsubscribeMessage", "msg": {"name": "price-splitter.client-price-generated", "version": "1.0", "params": {"routingFilters": {"instrument_type": "digital-option", "asset_id": 76}}}, "request_id": 123})"},
      {"buyv3_by_raw_expired", {1.5, 76, "CALL", "turbo", 1700000060.7, 42},
       R"({"name": "sendMessage", "msg": {"body": {"price": 1.5, "active_id": 76, "expired": 1700000060, "direction": "call", "option_type_id": 3, "user_balance_id": 10}, "name": "binary-options.open-option", "version": "1.0"}, "request_id": "42"})"},
      {"buyv3_by_raw_expired", {1, 76, "put", "binary", 1700000900, "7"},
       R"({"name": "sendMessage", "msg": {"body": {"price": 1, "active_id": 76, "expired": 1700000900, "direction": "put", "option_type_id": 1, "user_balance_id": 10}, "name": "binary-options.open-option", "version": "1.0"}, "request_id": "7"})"},
      {"buy_blitz_option", {2, "76", "Put", 30, 85.9},
       R"({"name": "sendMessage", "msg": {"name": "binary-options.open-option", "version": "2.0", "body": {"user_balance_id": 10, "active_id": 76, "option_type_id": 12, "direction": "put", "expired": 1700000030, "refund_value": 0, "price": 2.0, "profit_percent": 85, "expiration_size": 30}}, "request_id": "555"})",
       "555"},
      {"buy_blitz_option", {2.5, 76, "call", 5, 80, 3, 9},
       R"({"name": "sendMessage", "msg": {"name": "binary-options.open-option", "version": "2.0", "body": {"user_balance_id": 10, "active_id": 76, "option_type_id": 12, "direction": "call", "expired": 1700000005, "refund_value": 0, "price": 2.5, "profit_percent": 80, "expiration_size": 5, "value": 3}}, "request_id": 9})",
       9},
      {"sell_option", {7},
       R"({"name": "sendMessage", "msg": {"name": "sell-options", "version": "2.0", "body": {"options_ids": [7]}}, "request_id": 123})"},
      {"sell_option", {Json::array({7, "8"})},
       R"({"name": "sendMessage", "msg": {"name": "sell-options", "version": "2.0", "body": {"options_ids": [7, "8"]}}, "request_id": 123})"},
      {"get_options", {5.0},
       R"({"name": "api_game_getoptions", "msg": {"limit": 5, "user_balance_id": 10}, "request_id": 123})"},
      {"get_options_v2", {10, "binary,turbo"},
       R"({"name": "sendMessage", "msg": {"name": "get-options", "body": {"limit": 10, "instrument_type": "binary,turbo", "user_balance_id": 10}}, "request_id": 123})"},
      {"get_betinfo", {Json::array({11, "22"})},
       R"({"name": "api_game_betinfo", "msg": {"currency": "USD", "id[0]": 11, "id[1]": 22}, "request_id": 123})"},
      {"get_betinfo", {5}, R"({"name": "api_game_betinfo", "msg": {"currency": "USD", "id[0]": 5}, "request_id": 123})"},
      {"get_betinfo", {Json::array()}, R"({"name": "api_game_betinfo", "msg": {"currency": "USD"}, "request_id": 123})"},
      {"place_digital_option", {"do76A", 2},
       R"({"name": "sendMessage", "msg": {"name": "digital-options.place-digital-option", "version": "1.0", "body": {"user_balance_id": 10, "instrument_id": "do76A", "amount": "2"}}, "request_id": "555"})",
       "555"},
      {"place_digital_option_v2", {"do1A20240501D143000T5MCSPT", "1", 2.5},
       R"({"name": "sendMessage", "msg": {"name": "digital-options.place-digital-option", "version": "2.0", "body": {"amount": "2.5", "asset_id": 1, "instrument_id": "do1A20240501D143000T5MCSPT", "instrument_index": 0, "user_balance_id": 10}}, "request_id": "555"})",
       "555"},
      {"place_digital_option_v2", {"x", 1, 2.0},
       R"({"name": "sendMessage", "msg": {"name": "digital-options.place-digital-option", "version": "2.0", "body": {"amount": "2.0", "asset_id": 1, "instrument_id": "x", "instrument_index": 0, "user_balance_id": 10}}, "request_id": "555"})",
       "555"},
      {"close_digital_option", {"12"},
       R"({"name": "sendMessage", "msg": {"name": "digital-options.close-position", "version": "1.0", "body": {"position_id": 12}}, "request_id": 123})"},
      {"sell_digital_option", {Json::array({1, 2})},
       R"({"name": "sendMessage", "msg": {"name": "digital-options.close-position-batch", "version": "1.0", "body": {"position_ids": [1, 2]}}, "request_id": 123})"},
      {"sell_digital_option", {"5"},
       R"({"name": "sendMessage", "msg": {"name": "digital-options.close-position", "version": "1.0", "body": {"position_id": "5"}}, "request_id": 123})"},
      {"get_positions", {"digital-option"},
       R"({"name": "sendMessage", "msg": {"name": "digital-options.get-positions", "body": {"instrument_type": "digital-option", "user_balance_id": 10}}, "request_id": 123})"},
      {"get_positions", {"fx-option"},
       R"({"name": "sendMessage", "msg": {"name": "trading-fx-option.get-positions", "body": {"instrument_type": "fx-option", "user_balance_id": 10}}, "request_id": 123})"},
      {"get_positions", {"cfd"},
       R"({"name": "sendMessage", "msg": {"name": "get-positions", "body": {"instrument_type": "cfd", "user_balance_id": 10}}, "request_id": 123})"},
      {"get_position", {"9"},
       R"({"name": "sendMessage", "msg": {"name": "get-position", "body": {"position_id": "9"}}, "request_id": 123})"},
      {"get_digital_position", {9},
       R"({"name": "sendMessage", "msg": {"name": "digital-options.get-position", "body": {"position_id": 9}}, "request_id": 123})"},
      {"get_position_history", {"forex"},
       R"({"name": "sendMessage", "msg": {"name": "get-position-history", "body": {"instrument_type": "forex", "user_balance_id": 10}}, "request_id": 123})"},
      {"get_position_history_v2", {"digital-option", 10, 0},
       R"({"name": "sendMessage", "msg": {"name": "portfolio.get-history-positions", "body": {"instrument_types": ["digital-option"], "limit": 10, "offset": 0, "start": 0, "end": 0, "user_balance_id": 10}}, "request_id": 123})"},
      {"buy_order", {"forex", 1, "buy", 10, 100.0, "market"},
       R"({"name": "sendMessage", "msg": {"name": "place-order-temp", "version": "4.0", "body": {"instrument_type": "forex", "instrument_id": "1", "side": "buy", "amount": 10.0, "leverage": 100, "type": "market", "limit_price": null, "stop_price": null, "stop_lose_kind": null, "stop_lose_value": null, "take_profit_kind": null, "take_profit_value": null, "use_trail_stop": false, "auto_margin_call": false, "use_token_for_commission": false, "user_balance_id": 10, "client_platform_id": "9"}}, "request_id": 123})"},
      {"buy_order", {"crypto", "BTCUSD", "sell", "2.5", 3.9, "limit", 1.1, nullptr, "percent", 5, "percent", 10, 1, 0, "x"},
       R"({"name": "sendMessage", "msg": {"name": "place-order-temp", "version": "4.0", "body": {"instrument_type": "crypto", "instrument_id": "BTCUSD", "side": "sell", "amount": 2.5, "leverage": 3, "type": "limit", "limit_price": 1.1, "stop_price": null, "stop_lose_kind": "percent", "stop_lose_value": 5, "take_profit_kind": "percent", "take_profit_value": 10, "use_trail_stop": true, "auto_margin_call": false, "use_token_for_commission": true, "user_balance_id": 10, "client_platform_id": "9"}}, "request_id": 123})"},
      {"cancel_order", {"77"},
       R"({"name": "sendMessage", "msg": {"name": "cancel-order", "version": "1.0", "body": {"order_id": "77"}}, "request_id": 123})"},
      {"change_auto_margin_call", {"position_id", 5, 1},
       R"({"name": "sendMessage", "msg": {"name": "change-auto-margin-call", "version": "2.0", "body": {"position_id": 5, "auto_margin_call": true}}, "request_id": 123})"},
      {"change_auto_margin_call", {"order_id", "5", 0},
       R"({"name": "sendMessage", "msg": {"name": "change-auto-margin-call", "version": "2.0", "body": {"order_id": "5", "auto_margin_call": false}}, "request_id": 123})"},
      {"change_order", {"position_id", 5, "percent", 10, "price", 1.2, 1},
       R"({"name": "sendMessage", "msg": {"name": "change-tpsl", "version": "2.0", "body": {"position_id": 5, "stop_lose_kind": "percent", "stop_lose_value": 10, "take_profit_kind": "price", "take_profit_value": 1.2, "use_trail_stop": 1, "extra": {"stop_lose_kind": "percent", "take_profit_kind": "price"}}}, "request_id": 123})"},
      {"close_position", {8},
       R"({"name": "sendMessage", "msg": {"name": "close-position", "version": "1.0", "body": {"position_id": 8}}, "request_id": 123})"},
      {"get_available_leverages", {"forex"},
       R"({"name": "sendMessage", "msg": {"name": "get-available-leverages", "version": "2.0", "body": {"instrument_type": "forex", "actives": [""]}}, "request_id": 123})"},
      {"get_available_leverages", {"forex", 1},
       R"({"name": "sendMessage", "msg": {"name": "get-available-leverages", "version": "2.0", "body": {"instrument_type": "forex", "actives": [1]}}, "request_id": 123})"},
      {"get_pending", {"forex"},
       R"({"name": "sendMessage", "msg": {"name": "get-deferred-orders", "version": "1.0", "body": {"user_balance_id": 10, "instrument_type": "forex"}}, "request_id": 123})"},
      {"get_order", {"42"},
       R"({"name": "sendMessage", "msg": {"name": "get-order", "body": {"order_id": 42}}, "request_id": 123})"},
      {"get_overnight_fee", {"forex", 1},
       R"({"name": "sendMessage", "msg": {"name": "get-overnight-fee", "version": "1.0", "body": {"user_group_id": 1, "instrument_type": "forex", "active_id": 1}}, "request_id": 123})"},
      {"Subscribe_Commission_Changed", {"forex"},
       R"({"name": "subscribeMessage", "msg": {"name": "commission-changed", "params": {"routingFilters": {"instrument_type": "forex"}}, "version": "1.0"}, "request_id": 123})"},
      {"Unsubscribe_Commission_Changed", {"forex"},
       R"({"name": "unsubscribeMessage", "msg": {"name": "commission-changed", "params": {"routingFilters": {"instrument_type": "forex"}}, "version": "1.0"}, "request_id": 123})"},
      {"Subscribe_Top_Assets_Updated", {3},
       R"({"name": "subscribeMessage", "msg": {"name": "top-assets-updated", "params": {"routingFilters": {"instrument_type": "3"}}, "version": "1.2"}, "request_id": 123})"},
      {"Unsubscribe_Top_Assets_Updated", {"forex"},
       R"({"name": "unsubscribeMessage", "msg": {"name": "top-assets-updated", "params": {"routingFilters": {"instrument_type": "forex"}}, "version": "1.2"}, "request_id": 123})"},
      {"subscribe_Traders_mood", {76},
       R"({"name": "subscribeMessage", "msg": {"name": "traders-mood-changed", "params": {"routingFilters": {"instrument": "turbo-option", "asset_id": 76}}}, "request_id": 123})"},
      {"unsubscribe_Traders_mood", {76, "digital-option"},
       R"({"name": "unsubscribeMessage", "msg": {"name": "traders-mood-changed", "params": {"routingFilters": {"instrument": "digital-option", "asset_id": 76}}}, "request_id": 123})"},
      {"get_Technical_indicators", {76},
       R"({"name": "sendMessage", "msg": {"name": "trading-signals.get-technical-indicators", "version": "1.0", "body": {"id": 76}}, "request_id": "0123"})",
       "0123"},
      {"Get_Leader_Board", {0, 0, 1, 64, 64, 64, 64, "64", 2},
       R"({"name": "sendMessage", "msg": {"name": "request-leaderboard-deals-client", "version": "1.0", "body": {"country_id": 0, "user_country_id": 0, "from_position": 1, "to_position": 64, "near_traders_country_count": 64, "near_traders_count": 64, "top_country_count": 64, "top_count": "64", "top_type": 2}}, "request_id": 123})"},
      {"Get_User_Profile_Client", {"123"},
       R"({"name": "sendMessage", "msg": {"name": "get-user-profile-client", "body": {"user_id": 123}, "version": "1.0"}, "request_id": 123})"},
      {"Request_Leaderboard_Userinfo_Deals_Client", {"123", 30},
       R"({"name": "sendMessage", "msg": {"name": "request-leaderboard-userinfo-deals-client", "body": {"country_ids": [30], "requested_user_id": 123}, "version": "1.0"}, "request_id": 123})"},
      {"Get_Users_Availability", {"123"},
       R"({"name": "sendMessage", "msg": {"name": "get-users-availability", "body": {"user_ids": ["123"]}, "version": "1.0"}, "request_id": 123})"},
      {"Subscribe_Live_Deal", {"live-deal-digital-option", "76", "PT1M"},
       R"({"name": "subscribeMessage", "msg": {"name": "live-deal-digital-option", "params": {"routingFilters": {"instrument_active_id": 76, "expiration_type": "PT1M"}}, "version": "2.0"}, "request_id": 123})"},
      {"Unscribe_Live_Deal", {"live-deal-digital-option", "76", "PT1M"},
       R"({"name": "unsubscribeMessage", "msg": {"name": "live-deal-digital-option", "params": {"routingFilters": {"instrument_active_id": 76, "expiration_type": "PT1M"}}, "version": "2.0"}, "request_id": 123})"},
      {"Subscribe_Live_Deal", {"live-deal", 76, "forex"},
       R"({"name": "subscribeMessage", "msg": {"name": "live-deal", "params": {"routingFilters": {"instrument_active_id": 76, "instrument_type": "forex"}}, "version": "2.0"}, "request_id": 123})"},
      {"Subscribe_Live_Deal", {"live-deal-binary-option-placed", 76, 3},
       R"({"name": "subscribeMessage", "msg": {"name": "live-deal-binary-option-placed", "params": {"routingFilters": {"active_id": 76, "option_type": "3"}}, "version": "2.0"}, "request_id": 123})"},
  };
  // Each case runs on its own fresh channel, and SCOPED_TRACE names the accessor in any failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accessor);
    Json result = call(c.accessor, c.args);
    EXPECT_EQ(only_frame(), c.frame);
    // Also checks the return value, which equals the request id only for the calls that pick one
    // or are given one.
    EXPECT_EQ(result, c.result);
  }
}

// The setting inserts split_normalization right after active_id in the candle body; the rest of
// the frame is the same as in the default case.
TEST_F(Channels, CandleBodyCarriesSplitNormalisationOnlyWhenTheProfileAsks) {
  ChannelSettings exnova;
  exnova.candles_split_normalization = true;
  call("getcandles", {76, 60, 100, 1699.9}, exnova);
  EXPECT_EQ(only_frame(),
            R"({"name": "sendMessage", "msg": {"name": "get-candles", "version": "2.0", "body": {"active_id": 76, "split_normalization": true, "size": 60, "to": 1699, "count": 100, "": 76}}, "request_id": 123})");
}

// The body keeps the key order query, operationName, variables. The query text is checked by its
// size, its line count and its first and last characters rather than in full.
TEST_F(Channels, FinancialInformationSendsTheWholeQuery) {
  call("get_financial_information", {76});
  Json frame = Json::parse(only_frame());
  const Json& msg = frame["msg"];
  // The message carries exactly three keys, name, version and body, with name first.
  ASSERT_EQ(msg.size(), 3u);
  EXPECT_EQ(msg.begin().key(), "name");
  EXPECT_EQ(msg["name"], "get-financial-information");
  EXPECT_EQ(msg["version"], "1.0");
  const Json& body = msg["body"];
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"query", "operationName", "variables"}));
  std::string query = body["query"];
  EXPECT_EQ(query.size(), 723u);
  EXPECT_EQ(std::count(query.begin(), query.end(), '\n'), 65);
  EXPECT_EQ(query.substr(0, 26), "query GetAssetProfileInfo(");
  EXPECT_EQ(query.substr(query.size() - 3), "\n }");
  // No line of the query ends in a space.
  EXPECT_EQ(query.find(" \n"), std::string::npos);
  EXPECT_EQ(body["operationName"], "GetAssetProfileInfo");
  // The variables object uses the camel-case key activeId, holding the numeric asset id.
  EXPECT_EQ(body["variables"].dump(), R"({"activeId":76})");
}

TEST_F(Channels, HeartbeatAnswerIsWrittenAtOnceWithTheBrokerClock) {
  websocket_objects().timesync.server_timestamp(Json(1700000000456LL));
  // The server timestamp was just moved to 1700000000456, so userTime shows the broker clock, not
  // the local ManualClock.
  call("heartbeat", {1700000000999.7});
  auto sent = sender_.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text,
            R"({"name": "heartbeat", "msg": {"msg": {"heartbeatTime": 1700000000999, "userTime": 1700000000456}}, "request_id": 123})");
  EXPECT_FALSE(sent[0].no_force_send);
  // Every other kind waits for its turn.
  sender_.clear();
  call("get_balances", Json::array());
  EXPECT_TRUE(sender_.sent().at(0).no_force_send);
  // No broker clock: no answer, and no wait.
  websocket_objects().timesync.unset_server_timestamp();
  // With no server timestamp the heartbeat throws before writing anything, so the count stays at
  // the one frame from get_balances.
  EXPECT_THROW(call("heartbeat", {1}), ChannelError);
  EXPECT_TRUE(sender_.sent().size() == 1);
}

// get_digital_expiration_time rounds the server time up to the next multiple of the given minutes.
// When fewer than ten seconds would remain, it skips on to the multiple after that.
TEST_F(Channels, StrikeListExpiryFollowsTheLocalMinuteMarks) {
  // 2023-11-14 22:13:20 UTC.
  auto& ts = websocket_objects().timesync;
  // server_ms is the broker time in milliseconds; expiry is in seconds.
  struct Case { int64_t server_ms; int64_t minutes; int64_t expiry; };
  // Example: 1700000095 lies 295 s into a 300 s slot, leaving only 5 s to 1700000100, so the
  // expiry moves on to 1700000400. By contrast, 1699999970 leaves 10 s to 1699999980 and keeps it.
  const Case cases[] = {
      {1700000000000, 5, 1700000100},  // 22:13:20 -> 22:15:00
      {1700000095000, 5, 1700000400},  // 22:14:55 -> 22:20:00 (5 s left)
      {1700000100000, 5, 1700000400},  // 22:15:00 -> 22:20:00
      {1699999970000, 1, 1699999980},  // 22:12:50 -> 22:13:00
      {1699999971000, 1, 1700000040},  // 22:12:51 -> 22:14:00 (9 s left)
  };
  for (const auto& c : cases) {
    ts.server_timestamp(Json(c.server_ms));
    EXPECT_EQ(get_digital_expiration_time(c.minutes), c.expiry) << c.server_ms;
  }
  // Zero minutes is refused with ChannelError, and nothing is written.
  EXPECT_THROW(call("get_strike_list", {"EURUSD", 0}), ChannelError);
  EXPECT_TRUE(sender_.sent().empty());
}

TEST_F(Channels, BinaryOrdersTakeExpiryAndTypeFromTheServerClock) {
  // Server and local clock at 2023-11-14 22:13:20(.123) UTC.
  Json result = call("buyv3", {1.5, 76, "CALL", 1, 42});
  // With one minute the expiry is the next minute mark, 1700000040, which is 40 s after the server
  // time 1700000000.123. The result pairs it with the server time formatted in UTC with
  // microseconds.
  EXPECT_EQ(only_frame(),
            R"({"name": "sendMessage", "msg": {"body": {"price": 1.5, "active_id": 76, "expired": 1700000040, "direction": "call", "option_type_id": 3, "user_balance_id": 10}, "name": "binary-options.open-option", "version": "1.0"}, "request_id": "42"})");
  EXPECT_EQ(result, Json::array({1700000040, "2023-11-14 22:13:20.123000"}));

  // This setting makes buyv3 return null instead of the expiry pair; the frame keeps the same
  // form.
  ChannelSettings exnova;
  exnova.buyv3_returns_expiry = false;
  // Fifteen minutes gives expiry 1700001000, a multiple of 900, and option_type_id 1 instead of 3;
  // the request id 3 is sent as the text "3".
  result = call("buyv3", {2, 76, "put", 15, 3}, exnova);
  EXPECT_EQ(only_frame(),
            R"({"name": "sendMessage", "msg": {"body": {"price": 2, "active_id": 76, "expired": 1700001000, "direction": "put", "option_type_id": 1, "user_balance_id": 10}, "name": "binary-options.open-option", "version": "1.0"}, "request_id": "3"})");
  EXPECT_TRUE(result.is_null());

  // The older buy form uses the short keys act, exp and type, and sends the server time in seconds
  // as time (1700000000.123) with the default request id.
  call("buy", {1.5, 76, "Put", 15});
  EXPECT_EQ(only_frame(),
            R"({"name": "sendMessage", "msg": {"price": 1.5, "act": 76, "exp": 1700001000, "type": 1, "direction": "put", "user_balance_id": 10, "time": 1700000000.123}, "request_id": 123})");

  // Without a balance, both buy forms throw before writing anything.
  global_value().balance_id.reset();
  EXPECT_THROW(call("buyv3", {1, 76, "call", 1, 1}), ChannelError);
  EXPECT_THROW(call("buy", {1, 76, "call", 1}), ChannelError);
  EXPECT_TRUE(sender_.sent().empty());
}

// The asset name is resolved through ACTIVES() to its id, 99, and minutes become seconds in
// expiration_period (5 gives 300, 1 gives 60).
TEST_F(Channels, QuoteSubscriptionsLookTheAssetUp) {
  // Registers a test-only asset name; the unregistered name below makes the subscribe throw and
  // write nothing.
  ACTIVES().set("CHANNELTEST", 99);
  call("subscribe_instrument_quites_generated", {"CHANNELTEST", 5});
  EXPECT_EQ(only_frame(),
            R"({"name": "subscribeMessage", "msg": {"name": "instrument-quotes-generated", "params": {"routingFilters": {"active": 99, "expiration_period": 300, "kind": "digital-option"}}, "version": "1.0"}, "request_id": 123})");
  call("unsubscribe_instrument_quites_generated", {"CHANNELTEST", 1});
  EXPECT_EQ(only_frame(),
            R"({"name": "unsubscribeMessage", "msg": {"name": "instrument-quotes-generated", "params": {"routingFilters": {"active": 99, "expiration_period": 60, "kind": "digital-option"}}, "version": "1.0"}, "request_id": 123})");
  EXPECT_THROW(call("subscribe_instrument_quites_generated", {"NO-SUCH-ASSET", 5}), ChannelError);
  EXPECT_TRUE(sender_.sent().empty());
}

// Base.send_websocket_request uses the clock digits as the request id when none is given, but
// sends an explicit id as it is, including 0, null and text.
TEST_F(Channels, RequestIdRulesOfTheBase) {
  Base base(sender_);
  base.send_websocket_request("x", Json::object());
  base.send_websocket_request("x", Json::object(), 0);
  base.send_websocket_request("x", Json::object(), nullptr);
  base.send_websocket_request("x", Json::object(), "abc");
  // Times 1700000001.0, .5 and .12 give ids 0, 5 and 12: the digits after the point in the
  // shortest printed form, so .12 gives 12 rather than 120.
  clock_->set(1700000001.0);
  base.send_websocket_request("x", Json::object());
  clock_->set(1700000001.5);
  base.send_websocket_request("x", Json::object());
  clock_->set(1700000001.12);  // shortest form: no trailing zero
  base.send_websocket_request("x", Json::object());
  EXPECT_EQ(sender_.texts(), (std::vector<std::string>{
                                 R"({"name": "x", "msg": {}, "request_id": 123})",
                                 R"({"name": "x", "msg": {}, "request_id": 0})",
                                 R"({"name": "x", "msg": {}, "request_id": null})",
                                 R"({"name": "x", "msg": {}, "request_id": "abc"})",
                                 R"({"name": "x", "msg": {}, "request_id": 0})",
                                 R"({"name": "x", "msg": {}, "request_id": 5})",
                                 R"({"name": "x", "msg": {}, "request_id": 12})",
                             }));
  // Neither unique nor increasing.
  clock_->set(1700000002.25);
  // At .25 both reads give 25; later, .125 gives 125 and .0625 gives 625, while the text form
  // keeps the leading zero as "0625".
  int64_t a = clock_digit_id();
  int64_t b = clock_digit_id();
  clock_->set(1700000003.125);
  int64_t later = clock_digit_id();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, 25);
  EXPECT_EQ(later, 125);
  clock_->set(1700000004.0625);
  EXPECT_EQ(clock_digit_id(), 625);
  EXPECT_EQ(clock_digits_text(), "0625");
}

// Uses the real random source. place_digital_option_v2 ids lie within 0..100000 and blitz ids
// within 0..10000, and both are returned as text.
TEST_F(Channels, RandomIdsStayInTheirRanges) {
  // Drops the fixed 555 source so each call draws a fresh value.
  set_random_source(nullptr);
  std::set<std::string> seen;
  for (int i = 0; i < 300; ++i) {
    Json id = call("place_digital_option_v2", {"x", 1, 1});
    ASSERT_TRUE(id.is_string());
    int64_t n = std::stoll(id.get<std::string>());
    EXPECT_GE(n, 0);
    EXPECT_LE(n, 100000);
    seen.insert(id.get<std::string>());
    Json blitz = call("buy_blitz_option", {1, 1, "call", 30, 80});
    int64_t m = std::stoll(blitz.get<std::string>());
    EXPECT_GE(m, 0);
    EXPECT_LE(m, 10000);
    // The frame carries the id that was returned.
    auto texts = sender_.texts();
    EXPECT_NE(texts[0].find("\"request_id\": \"" + id.get<std::string>() + "\""), std::string::npos);
    EXPECT_NE(texts[1].find("\"request_id\": \"" + blitz.get<std::string>() + "\""), std::string::npos);
    sender_.clear();
  }
  // More than 200 distinct ids in 300 draws shows that the ids really vary.
  EXPECT_GT(seen.size(), 200u);
}

// Every bad argument list must throw ChannelError before any frame is written. So must every
// balance-dependent channel once the balance is cleared.
TEST_F(Channels, RequestsThatCannotBeBuiltWriteNothing) {
  struct Bad { const char* accessor; Json args; };
  // "TURBO" is refused while "turbo" is accepted. "12a", "1.5", "ten" and "3.9" fail integer or
  // number parsing. An asset given by name where an id is required is refused, as are too few or
  // too many positional arguments.
  const Bad bad[] = {
      {"buyv3_by_raw_expired", {1, 76, "call", "TURBO", 1, 1}},
      {"Subscribe_Live_Deal", {"Live-Deal", 76, "x"}},
      {"Unscribe_Live_Deal", {"live-deal-x", 76, "x"}},
      {"close_digital_option", {"12a"}},
      {"get_order", {"1.5"}},
      {"buy_order", {"forex", 1, "buy", "ten", 100, "market"}},
      {"buy_order", {"forex", 1, "buy", 10, "3.9", "market"}},
      {"get_betinfo", {Json::array({1, "x"})}},
      {"subscribe_digital_price_splitter", {"EURUSD"}},
      {"getcandles", {76, 60}},                 // missing argument
      {"get_balances", {1}},                    // too many
      {"buy_blitz_option", {1, 76, 3, 30, 80}},  // direction must be a text
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.accessor);
    EXPECT_THROW(call(b.accessor, b.args), ChannelError);
  }
  // Checked once after the loop: none of the failing cases wrote anything.
  EXPECT_TRUE(sender_.sent().empty());

  // Clearing the balance makes each of the following channels throw, even though their other
  // arguments are valid.
  global_value().balance_id.reset();
  const Bad need_balance[] = {
      {"get_options", {5}},          {"get_options_v2", {5, "binary"}},
      {"place_digital_option", {"x", 1}}, {"place_digital_option_v2", {"x", 1, 1}},
      {"get_positions", {"cfd"}},    {"get_position_history", {"cfd"}},
      {"get_position_history_v2", {"cfd", 1, 0}}, {"buy_order", {"forex", 1, "buy", 10, 100, "market"}},
      {"get_pending", {"forex"}},    {"buyv3_by_raw_expired", {1, 76, "call", "turbo", 1, 1}},
      {"buy_blitz_option", {1, 76, "call", 30, 80}},
  };
  for (const auto& b : need_balance) {
    SCOPED_TRACE(b.accessor);
    EXPECT_THROW(call(b.accessor, b.args), ChannelError);
  }
  EXPECT_TRUE(sender_.sent().empty());
}

// A null bet id is logged once at error level, and the request still goes out carrying only the
// currency.
TEST_F(Channels, BetInfoWithoutIdLogsAndStillAsks) {
  std::vector<std::string> lines;
  // Collects each log record as "LEVEL:message" through a handler attached to the root logger for
  // this one call only.
  auto handler = std::make_shared<log::CallbackHandler>(
      [&](const log::Record& r) { lines.push_back(std::string(log::level_name(r.level)) + ":" + r.message); });
  log::root().add_handler(handler);
  // Removing the handler right after the call keeps later logging out of lines.
  call("get_betinfo", {nullptr});
  log::root().remove_handler(handler);
  EXPECT_EQ(only_frame(), R"({"name": "api_game_betinfo", "msg": {"currency": "USD"}, "request_id": 123})");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "ERROR:**error** Game_betinfo can not input None type,please input buy id");
}

// make_channel builds a new Channel on each call, and building one writes nothing. call takes
// keyword arguments as a JSON object after the positional ones.
TEST_F(Channels, NamedArgumentsAndFreshObjectsPerAccess) {
  Channel a = make_channel(sender_, "buy_order");
  Channel b = make_channel(sender_, "buy_order");
  EXPECT_NE(&a, &b);
  EXPECT_EQ(a.name(), "sendMessage");
  EXPECT_TRUE(sender_.sent().empty());  // reading an accessor writes nothing
  // Keyword arguments fill parameters that were left at their defaults, here stop_price and
  // use_trail_stop.
  a.call({"forex", 1, "buy", 10, 100, "market"}, Json{{"use_trail_stop", true}, {"stop_price", 1.5}});
  std::string frame = only_frame();
  EXPECT_NE(frame.find(R"("stop_price": 1.5)"), std::string::npos);
  EXPECT_NE(frame.find(R"("use_trail_stop": true)"), std::string::npos);
  // An unknown keyword name is refused with ChannelError.
  EXPECT_THROW(a.call({"forex"}, Json{{"nope", 1}}), ChannelError);
  // side is already the third positional argument, so giving it again by keyword is refused.
  EXPECT_THROW(a.call({"forex", 1, "buy", 10, 100, "market"}, Json{{"side", "buy"}}), ChannelError);
  // The variadic form.
  make_channel(sender_, "get_instruments")("forex");
  // operator() takes the positional arguments directly instead of as a vector.
  EXPECT_EQ(only_frame(),
            R"({"name": "sendMessage", "msg": {"name": "get-instruments", "version": "4.0", "body": {"type": "forex"}}, "request_id": 123})");
}

}  // namespace
}  // namespace tarvelo::broker
