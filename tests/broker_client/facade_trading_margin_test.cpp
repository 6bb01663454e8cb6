// Strike lists, quotes, sale estimates and margin orders against the simulated broker.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/sim_facade5_fixture.hpp"

namespace tarvelo::broker {
namespace {

using nlohmann::json;
using testing::ojson;
using testing::WsAction;

// Adds nothing to the TradingTest fixture. Each test drives client_ against the simulated broker_
// and checks both the client's answer and the frames broker_ received.
class TradingMore : public testing::TradingTest {};

TEST_F(TradingMore, StrikeListMapsStrikeTextsToInstrumentIds) {
  // Strike 1000000 comes once as a number and once as text. The map has a single "1.000000" key
  // holding c3/p3, so both forms give the same key and the later row wins. Each strike is divided
  // by 1e6 and written with six decimals, so 2000000 becomes "2.000000".
  ojson strikes = ojson::array({ojson::array({1000000, "c1", "p1"}), ojson::array({"2000000", "c2", "p2"}),
                                ojson::array({"1000000", "c3", "p3"})});
  broker_.on_frame("sendMessage", "get-strike-list",
                   testing::answer_with("strike-list", testing::strike_list_msg(strikes, 1741356300)));
  auto [reply, map] = client_->get_strike_list("EURUSD", 5);
  EXPECT_EQ(reply["name"], "strike-list");
  EXPECT_EQ(map.dump(), R"({"1.000000":{"call":"c3","put":"p3"},"2.000000":{"call":"c2","put":"p2"}})");
  // The expiration 1741356300 in seconds goes out as 1741356300000 in milliseconds, and the
  // duration 5 goes out as a period of 300 seconds.
  EXPECT_EQ(last_frame_body("get-strike-list"), R"({"type":"digital-option","underlying":"EURUSD",)"
                                                  R"("expiration":1741356300000,"period":300})");

  testing::LogCapture logs(log::Level::ERROR);
  // Here the answer has the same name but 4000 as answer_with's third argument. The call still
  // returns that reply, but the map is null and a read error is logged.
  broker_.on_frame("sendMessage", "get-strike-list", testing::answer_with("strike-list", ojson{{"message", "no"}}, 4000));
  auto [bad, none] = client_->get_strike_list("EURUSD", 5);
  EXPECT_FALSE(bad.is_null());
  EXPECT_TRUE(none.is_null());
  EXPECT_NE(logs.text().find("ERROR:root:**error** get_strike_list read problem..."), std::string::npos);
}

TEST_F(TradingMore, QuotesProfitAndUnsubscribe) {
  // With no quotes received yet for the asset, the profit is false, not null.
  EXPECT_EQ(client_->get_digital_current_profit("EURUSD-op", 5), false);
  ojson quotes = ojson::array({ojson{{"symbols", {"do1861A20250307D140500T5MC1SPT"}}, {"price", {{"ask", nullptr}, {"bid", 1}}}},
                               ojson{{"symbols", {"X2SPT"}}, {"price", {{"ask", 50}, {"bid", 40}}}}});
  broker_.push_frame(testing::quotes_frame(1861, 300, 1741356300, quotes));
  ASSERT_FALSE(client_->get_instrument_quites_generated_data("EURUSD-op", 5).is_null());
  // The quote for the first symbol has a null ask, so there is no profit to give, and the result
  // is null rather than false.
  EXPECT_TRUE(client_->get_digital_current_profit("EURUSD-op", 5).is_null());  // first spot id has no ask
  // After unsubscribing, profit is false again, yet the generated quote data is still there.
  client_->unsubscribe_strike_list("EURUSD-op", 5);
  EXPECT_EQ(client_->get_digital_current_profit("EURUSD-op", 5), false);
  EXPECT_FALSE(client_->get_instrument_quites_generated_data("EURUSD-op", 5).is_null());
  // The unsubscribe frame can reach broker_ after the call returns, so the test polls for it
  // before reading its routing filters.
  broker_.wait_until([&] { return !last_frame_of("unsubscribeMessage").is_null(); });
  EXPECT_EQ(last_frame_of("unsubscribeMessage")["msg"]["params"]["routingFilters"].dump(),
            R"({"active":1861,"expiration_period":300,"kind":"digital-option"})");
}

TEST_F(TradingMore, SaleEstimate) {
  struct Case {
    const char* side;  // "P", "C" or "" (no marker)
    double K, L, U, lower_bid, upper_bid, count, buy_amount, expected;
  };
  // The expected values fit V = lower_bid + (K−L)/(U−L)·(upper_bid−lower_bid), then V·count −
  // buy_amount. The first case gives 40 + 0.25·20 = 45, then 45·2 − 80 = 10. The second gives 60 +
  // (−0.5)·(−20) = 70, then 70 − 50 = 20.
  const Case cases[] = {
      {"P", 1.25, 1.0, 2.0, 40, 60, 2, 80, 10},  // between: V 45
      {"C", 0.5, 1.0, 2.0, 60, 40, 1, 50, 20},   // below: V 70
      {"C", 2.5, 1.0, 2.0, 60, 40, 1, 0, 30},    // above: V 30
      {"P", 2.5, 1.0, 2.0, 40, 60, 1, 0, 70},    // above: V 70
      {"", 1.0, 1.0, 2.0, 33, 60, 1, 0, 33},     // K = L: the lower bid
  };
  // Every case gets a new position id, from 701 to 705, so no case reads a result left by an
  // earlier one.
  long long position = 700;
  for (const Case& c : cases) {
    ++position;
    // The side marker goes just before "SPT"; an empty side leaves the id with no marker.
    std::string id = std::string("doEURUSD202503071405PT5M") + c.side + "SPT";
    // Strikes are scaled by 1e6, the same units as the strike list.
    ojson raw = {{"instrument_underlying", "EURUSD-op"}, {"buy_amount", c.buy_amount}, {"sell_amount", 0},
                 {"count", c.count}, {"currency_rate", 1}, {"instrument_strike_value", c.K * 1e6},
                 {"extra_data", {{"lower_instrument_strike", c.L * 1e6}, {"upper_instrument_strike", c.U * 1e6},
                                 {"lower_instrument_id", "low"}, {"upper_instrument_id", "up"}}}};
    broker_.push_frame(testing::position_changed_frame(position, ojson{{"instrument_id", id}, {"raw_event", raw}}));
    ojson quotes = ojson::array({ojson{{"symbols", {"low"}}, {"price", {{"ask", 50}, {"bid", c.lower_bid}}}},
                                 ojson{{"symbols", {"up"}}, {"price", {{"ask", 50}, {"bid", c.upper_bid}}}}});
    broker_.push_frame(testing::quotes_frame(1861, 300, 1741356300, quotes));
    // The frames are handled by the client's reader thread, so the test waits before asking.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto v = client_->get_digital_spot_profit_after_sale(position);
    ASSERT_TRUE(v) << position;
    EXPECT_NEAR(*v, c.expected, 1e-9) << position;
  }
  // A neighbour missing from the frame: the bid found earlier for the position.
  ojson only_up = ojson::array({ojson{{"symbols", {"up"}}, {"price", {{"ask", 50}, {"bid", 60}}}}});
  // This frame has no "low" symbol. Position 701 still gives 10, which matches its earlier lower
  // bid of 40 with the new upper bid of 60.
  broker_.push_frame(testing::quotes_frame(1861, 300, 1741356301, only_up));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NEAR(client_->get_digital_spot_profit_after_sale(701).value_or(-1), 10, 1e-9);
}

TEST_F(TradingMore, MarginOrderFrameAndStatusPolling) {
  broker_.on_frame("sendMessage", "place-order-temp", testing::answer_with("order-placed-temp", ojson{{"id", 3131}}));
  // Three pending_new answers come before filled. The one-for-each-answer match of four get-order
  // frames on the next lines shows buy_order polls until filled.
  broker_.on_frame("sendMessage", "get-order",
                   testing::answer_in_turn("order", {ojson{{"status", "pending_new"}}, ojson{{"status", "pending_new"}},
                                                     ojson{{"status", "pending_new"}}, ojson{{"status", "filled"}}}));
  json args = {{"instrument_type", "forex"}, {"instrument_id", "EURUSD"}, {"side", "buy"}, {"amount", 10},
               {"leverage", 100}, {"type", "market"}};
  EXPECT_EQ(client_->buy_order(args), (JsonPair{true, 3131}));
  EXPECT_EQ(frames("get-order"), 4u);
  // The integer amount 10 goes out as 10.0. Every option not given is sent as null or false, and
  // the balance id 40 and platform "9" are added from the client's state.
  EXPECT_EQ(last_frame_body("place-order-temp"),
            R"({"instrument_type":"forex","instrument_id":"EURUSD","side":"buy","amount":10.0,"leverage":100,)"
            R"("type":"market","limit_price":null,"stop_price":null,"stop_lose_kind":null,"stop_lose_value":null,)"
            R"("take_profit_kind":null,"take_profit_value":null,"use_trail_stop":false,"auto_margin_call":false,)"
            R"("use_token_for_commission":false,"user_balance_id":40,"client_platform_id":"9"})");

  broker_.on_frame("sendMessage", "get-order",
                   testing::answer_with("order", ojson{{"status", "rejected"}, {"reject_status", "Not enough money"}}));
  // A rejected status turns the result into false plus the broker's reject_status text.
  EXPECT_EQ(client_->buy_order(args), (JsonPair{false, "Not enough money"}));
}

// An order that has an id stands unless the broker says "rejected": a status
// that stays pending, or a lookup that goes unanswered, is no failure.
TEST_F(TradingMore, AcceptedMarginOrderIsNeverReportedAsFailed) {
  broker_.on_frame("sendMessage", "place-order-temp", testing::answer_with("order-placed-temp", ojson{{"id", 4141}}));
  json args = {{"instrument_type", "forex"}, {"instrument_id", "EURUSD"}, {"side", "buy"}, {"amount", 10},
               {"leverage", 100}, {"type", "market"}};
  struct Case {
    const char* what;
    testing::WsResponder lookup;
  };
  const Case cases[] = {{"pending", testing::answer_with("order", ojson{{"status", "pending_new"}})},
                        {"unanswered", testing::silent()},
                        {"failed lookup", testing::answer_with("order", ojson::object(), 4000)}};
  // Each case places a fresh order, so place-order-temp is counted once per case: three in all.
  for (const Case& c : cases) {
    testing::LogCapture logs(log::Level::ERROR);
    broker_.on_frame("sendMessage", "get-order", c.lookup);
    EXPECT_EQ(client_->buy_order(args), (JsonPair{true, 4141})) << c.what;
    EXPECT_NE(logs.text().find("**warning** buy_order 4141"), std::string::npos) << c.what << logs.text();
  }
  EXPECT_EQ(frames("place-order-temp"), 3u);
}

TEST_F(TradingMore, MarginLookupsAndChanges) {
  struct Names {
    const char* type;
    const char* inner;
  };
  // The instrument type picks which inner message name get_positions sends; cfd uses the bare
  // "get-positions".
  for (const Names& n : {Names{"digital-option", "digital-options.get-positions"},
                         Names{"fx-option", "trading-fx-option.get-positions"}, Names{"cfd", "get-positions"}}) {
    broker_.on_frame("sendMessage", n.inner, testing::answer_with("positions", ojson::object()));
    EXPECT_EQ(client_->get_positions(n.type), (JsonPair{true, json::object()})) << n.type;
  }
  broker_.on_frame("sendMessage", "get-order", testing::answer_with("order", ojson{{"position_id", nullptr}}));
  // If the order lookup gives a null position_id, close_position returns false and sends no
  // close-position frame.
  EXPECT_FALSE(client_->close_position(1));
  EXPECT_EQ(frames("close-position"), 0u);

  broker_.on_frame("sendMessage", "change-tpsl", testing::answer_with("tpsl-changed", ojson{{"ok", 1}}));
  size_t lookups = frames("get-order");
  // Passing true as the last argument sends a change-auto-margin-call frame. The result is still
  // the tpsl answer, and no order lookup is made.
  auto r = client_->change_order("order_id", 55, "percent", 10, "percent", 20, false, true);
  EXPECT_EQ(r, (JsonPair{true, json{{"ok", 1}}}));  // without an auto-margin-call answer
  EXPECT_EQ(frames("get-order"), lookups);
  EXPECT_EQ(last_frame_body("change-auto-margin-call"), R"({"order_id":55,"auto_margin_call":true})");

  testing::LogCapture logs(log::Level::ERROR);
  size_t sent = broker_.frames_received().size();
  // An id name other than "order_id" is refused before anything is sent: the frame count stays the
  // same and an input error is logged.
  EXPECT_EQ(client_->change_order("other", 55, "percent", 10, "percent", 20, false, true), (JsonPair{false, nullptr}));
  EXPECT_EQ(broker_.frames_received().size(), sent);
  EXPECT_NE(logs.text().find("ERROR:root:change_order input error ID_Name"), std::string::npos);
}

TEST_F(TradingMore, OptionsOpenedElsewhere) {
  // The numeric id 12 from a socket-option-opened frame is kept under the string key "12".
  broker_.push_frame(ojson{{"name", "socket-option-opened"}, {"msg", {{"id", 12}}}});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(client_->get_option_open_by_other_pc().contains("12"));
  client_->del_option_open_by_other_pc(12);
  EXPECT_FALSE(client_->get_option_open_by_other_pc().contains("12"));
  // Deleting an id that is no longer held throws FacadeError instead of passing in silence.
  EXPECT_THROW(client_->del_option_open_by_other_pc(12), FacadeError);
}

}  // namespace
}  // namespace tarvelo::broker
