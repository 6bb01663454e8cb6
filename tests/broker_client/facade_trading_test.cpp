// Binary and digital orders and their results against the simulated broker.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/sim_facade5_fixture.hpp"

namespace tarvelo::broker {
namespace {

using nlohmann::json;
using testing::ojson;
using testing::ResultFrame;
using testing::WsAction;

// These are the message names that broker handlers are registered under and that sent frames are
// counted by: binary orders go under kOpen and digital orders under kPlace.
const char* const kOpen = "binary-options.open-option";
const char* const kPlace = "digital-options.place-digital-option";

// Uses the shared trading fixture, which provides broker_, client_, clock_ and the helpers
// last_frame, frames and set_server_time used below.
class Trading : public testing::TradingTest {};

// Compares the whole order frame as text. "CALL" goes out lowercased, the price as 10.0 and
// option_type_id as 3. The expected expired and user_balance_id values follow from the fixture's
// clock and account.
TEST_F(Trading, BuySendsTheTurboOrderAndAnswersItsId) {
  broker_.on_frame("sendMessage", kOpen, testing::option_accepted(777));
  OrderAnswer a = client_->buy(10, "EURUSD", "CALL", 1);
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.id, 777);
  ojson f = last_frame(kOpen);
  EXPECT_EQ(f["msg"].dump(),
            R"({"body":{"price":10.0,"active_id":1,"expired":1741356060,"direction":"call","option_type_id":3,)"
            R"("user_balance_id":40},"name":"binary-options.open-option","version":"1.0"})");
  ASSERT_TRUE(f["request_id"].is_string());
  // The request id is drawn at random, so only its form and range are checked. stoi throws if the
  // string is not a decimal number.
  int rid = std::stoi(f["request_id"].get<std::string>());
  EXPECT_GE(rid, 0);
  EXPECT_LE(rid, 10000);
}

// A refusal ends the wait as soon as it comes, well under the one-second wait the late cases show,
// and the server's message is handed back as the refusal.
TEST_F(Trading, BuyRefusalAnswersAtOnceWithTheServersText) {
  broker_.on_frame("sendMessage", kOpen, testing::option_refused("Time for purchasing options is over"));
  double start = tarvelo::clock().monotonic();
  OrderAnswer a = client_->buy(10, "EURUSD", "put", 1);
  EXPECT_LT(tarvelo::clock().monotonic() - start, 0.9);
  EXPECT_FALSE(a.ok);
  EXPECT_FALSE(a.id);
  EXPECT_EQ(a.refusal, "Time for purchasing options is over");
}

// An id that arrived means the option exists: never reported as failed.
TEST_F(Trading, BuyWithAnIdStandsWhateverTheResultFrame) {
  // ResultFrame::none sends no placement result and ::failure a failed one. Each pass uses its own
  // id, 900 plus the enumerator value, so a pass cannot read the previous one's answer. Both
  // passes must log "accepted" and still answer ok.
  for (ResultFrame r : {ResultFrame::none, ResultFrame::failure}) {
    testing::LogCapture logs(log::Level::ERROR);
    broker_.on_frame("sendMessage", kOpen, testing::option_accepted(900 + static_cast<int>(r), r));
    OrderAnswer a = client_->buy(5, "EURUSD", "call", 1);
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.id, 900 + static_cast<int>(r));
    EXPECT_NE(logs.text().find("accepted"), std::string::npos) << logs.text();
  }
}

// Replies carrying request_id "other" arrive first and must be ignored. The matching option and
// result come 0.1 s later, so an id of 1 would mean the wait took another request's reply.
TEST_F(Trading, ReplyForAnotherRequestIdDoesNotEndTheWait) {
  broker_.on_frame("sendMessage", kOpen, [](const json& f) {
    json other = f;
    other["request_id"] = "other";
    return std::vector<WsAction>{
        WsAction::send_frame(testing::reply_frame(other, "option", ojson{{"id", 1}})),
        WsAction::send_frame(testing::reply_frame(other, "result", ojson{{"success", true}})),
        WsAction::send_frame(testing::reply_frame(f, "option", ojson{{"id", 2}}), 0.1),
        WsAction::send_frame(testing::reply_frame(f, "result", ojson{{"success", true}}), 0.1)};
  });
  OrderAnswer a = client_->buy(5, "EURUSD", "call", 1);
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.id, 2);
}

// No id within the bound: logged and (false, nothing); the id that comes late
// is booked for the repeated order, which is not placed a second time.
TEST_F(Trading, LateBinaryIdIsBookedForTheRetryInsteadOfASecondOrder) {
  testing::LogCapture logs(log::Level::ERROR);
  // The id is sent 1.3 s after the order, later than the one-second wait named in the log line.
  broker_.on_frame("sendMessage", kOpen, testing::option_accepted(4242, ResultFrame::success, 1.3));
  OrderAnswer first = client_->buy(7, "EURUSD", "call", 1);
  EXPECT_FALSE(first.ok);
  EXPECT_FALSE(first.id);
  EXPECT_TRUE(first.refusal.is_null());
  EXPECT_NE(logs.text().find("ERROR:root:**warning** buy late 1 sec"), std::string::npos) << logs.text();
  // After 600 ms more, about 1.6 s have passed since the order, so the late id 4242 is already
  // booked when the same order is repeated.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  OrderAnswer retry = client_->buy(7, "EURUSD", "call", 1);
  EXPECT_TRUE(retry.ok);
  EXPECT_EQ(retry.id, 4242);
  // Still one frame under kOpen: the retry was answered from the booked id.
  EXPECT_EQ(frames(kOpen), 1u);
  EXPECT_NE(logs.text().find("late id 4242"), std::string::npos);
}

// An unknown asset "NOPE", or the raw-expiry order with the kind "digital", throws before any
// frame goes out on both the binary and the digital path.
TEST_F(Trading, OrdersThatCannotBeBuiltSendNothing) {
  EXPECT_ANY_THROW(client_->buy(1, "NOPE", "call", 1));
  EXPECT_ANY_THROW(client_->buy_by_raw_expirations(1, "EURUSD", "call", "digital", 1741356120));
  EXPECT_ANY_THROW(client_->buy_digital_spot_v2("NOPE", 1, "call", 5));
  EXPECT_EQ(frames(kOpen), 0u);
  EXPECT_EQ(frames(kPlace), 0u);
}

// The raw-expiry order sends the given instant unchanged as expired, uses request_id "buyraw" and
// lowercases the direction. It maps "turbo" to option_type_id 3 and "binary" to 1, answers a pair
// of success with the id or the refusal text, and logs "buyno" on a refusal.
TEST_F(Trading, RawExpiryOrderSendsTheKindAndInstantAsGiven) {
  testing::LogCapture logs(log::Level::ERROR);
  broker_.on_frame("sendMessage", kOpen, testing::option_accepted(31));
  auto ok = client_->buy_by_raw_expirations(2, "EURUSD", "PUT", "turbo", 1741356120);
  EXPECT_EQ(ok, (JsonPair{true, 31}));
  ojson f = last_frame(kOpen);
  EXPECT_EQ(f["request_id"], "buyraw");
  EXPECT_EQ(f["msg"]["body"]["option_type_id"], 3);
  EXPECT_EQ(f["msg"]["body"]["expired"], 1741356120);
  EXPECT_EQ(f["msg"]["body"]["direction"], "put");
  broker_.on_frame("sendMessage", kOpen, testing::option_refused("no"));
  auto refused = client_->buy_by_raw_expirations(2, "EURUSD", "put", "binary", 1741356900);
  EXPECT_EQ(refused, (JsonPair{false, "no"}));
  EXPECT_EQ(last_frame(kOpen)["msg"]["body"]["option_type_id"], 1);
  EXPECT_NE(logs.text().find("ERROR:root:**warning** buyno"), std::string::npos);
}

TEST_F(Trading, BuyMultiAnswersIdsInListOrder) {
  // The handler reads the list index from request_id, refuses index 5 and delays each reply by
  // 0.01*(12-i) s. Index 0 therefore waits 0.12 s and index 11 only 0.01 s, so replies arrive in
  // reverse, yet the answer keeps list order with null for the refused entry.
  broker_.on_frame("sendMessage", kOpen, [](const json& f) {
    int i = std::stoi(f["request_id"].get<std::string>());
    ojson msg = i == 5 ? ojson{{"message", "refused"}} : ojson{{"id", 1000 + i}};
    return std::vector<WsAction>{WsAction::send_frame(testing::reply_frame(f, "option", msg), 0.01 * (12 - i))};
  });
  std::vector<double> prices(12, 1.0);
  std::vector<std::string> assets(12, "EURUSD"), dirs(12, "call");
  std::vector<int> exps(12, 1);
  auto ids = client_->buy_multi(prices, assets, dirs, exps);
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 12u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ((*ids)[i], i == 5 ? Json(nullptr) : Json(1000 + i)) << i;
  size_t before = frames(kOpen);
  // Lists of unequal length, here three expiries for two orders, answer empty and send nothing.
  EXPECT_FALSE(client_->buy_multi({1, 1}, {"EURUSD", "EURUSD"}, {"call", "call"}, {1, 1, 1}));
  EXPECT_EQ(frames(kOpen), before);
}

// A bad name anywhere in the lists stops the call before the first order goes.
TEST_F(Trading, BuyMultiChecksEveryAssetBeforeSending) {
  // The handler would accept and count an order if one were sent, so a zero count proves none was.
  broker_.on_frame("sendMessage", kOpen, testing::option_accepted(1));
  EXPECT_THROW(client_->buy_multi({1, 1, 1}, {"EURUSD", "EURUSD", "NOPE"}, {"call", "put", "call"}, {1, 1, 1}),
               FacadeError);
  // The pause gives any frame sent before the throw time to be counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(frames(kOpen), 0u);
}

// Profit is the received amount minus the price: 10-10=0, 0-10=-10 with the price given as the
// text "10", and 18.5-10=8.5. Each id is asked twice to show that reading a closing record does
// not remove it.
TEST_F(Trading, ClosingRecordsGiveOutcomeAndProfit) {
  broker_.push_frame(testing::socket_option_closed_frame(1, "equal", 10, 10));
  broker_.push_frame(testing::socket_option_closed_frame(2, "loose", "10", 0));
  broker_.push_frame(testing::socket_option_closed_frame(3, "win", 10, 18.5));
  struct Case {
    long long id;
    std::string outcome;
    double profit;
  };
  for (const Case& c : {Case{1, "equal", 0}, Case{2, "loose", -10}, Case{3, "win", 8.5}}) {
    for (int twice = 0; twice < 2; ++twice) {
      ResultAnswer r = client_->check_win_v4(c.id);
      EXPECT_TRUE(r.closed) << c.id;
      EXPECT_EQ(r.outcome, c.outcome);
      EXPECT_DOUBLE_EQ(r.profit.value_or(-99), c.profit);
    }
  }
  // Id 4 never closes, so the wait runs out and logs the late warning.
  testing::LogCapture logs(log::Level::ERROR);
  ResultAnswer none = client_->check_win_v4(4);  // only other ids closed
  EXPECT_FALSE(none.closed);
  EXPECT_NE(logs.text().find("**warning** check_win_v4 late 1 sec"), std::string::npos);
}

// ---- results from the server's records ----------------------------------------

// Waits that are meant to give up end sooner; waits for a frame keep the
// fixture's bound.
void set_reply_bound(double seconds) {
  // Copies the current timing and changes only reply_bound, so the other bounds stay as the
  // fixture set them.
  FacadeTiming t = facade_timing();
  t.reply_bound = seconds;
  set_facade_timing_for_tests(t);
}

// Builds an option-closed frame under a chosen service name; check_binary_order below finds only
// those pushed under binary-options.
ojson option_closed_frame(const char* service, long long option_id, const char* result) {
  return ojson{{"name", "option-closed"},
               {"microserviceName", service},
               {"msg", {{"option_id", option_id}, {"result", result}}}};
}

// 501 is first closed under digital-options, which check_binary_order ignores. 502's record is
// taken by its first read and is gone for the second. 501 is found only once it closes under
// binary-options.
TEST_F(Trading, BinaryOrderCloseIsTakenOnceAndOnlyFromBinaryOptions) {
  broker_.push_frame(option_closed_frame("digital-options", 501, "win"));
  broker_.push_frame(option_closed_frame("binary-options", 502, "loose"));
  // Frames are handled in order: once the second is there, so was the first.
  EXPECT_EQ(client_->check_binary_order(502), (Json{{"option_id", 502}, {"result", "loose"}}));
  // A short bound lets the reads that are expected to find nothing give up after 0.3 s.
  set_reply_bound(0.3);
  EXPECT_EQ(client_->check_binary_order(501), std::nullopt);
  EXPECT_EQ(client_->check_binary_order(502), std::nullopt);  // taken already
  set_reply_bound(1.0);
  broker_.push_frame(option_closed_frame("binary-options", 501, "win"));
  EXPECT_EQ(client_->check_binary_order(501), (Json{{"option_id", 501}, {"result", "win"}}));
}

// An entry counts only when its game_state is 1. Entry 701 at game_state 0 gives nothing until a
// later frame closes it, and a result once read is not given again.
TEST_F(Trading, ListInfoResultOnlyOnceTheGameIsOver) {
  auto list_info = [](const json& entries) { return ojson{{"name", "listInfoData"}, {"msg", entries}}; };
  broker_.push_frame(list_info(json::array({{{"id", 701}, {"win", "loose"}, {"game_state", 0}},
                                            {{"id", 702}, {"win", "win"}, {"game_state", 1}}})));
  EXPECT_EQ(client_->check_win(702), Json("win"));
  set_reply_bound(0.3);
  EXPECT_EQ(client_->check_win(701), std::nullopt);  // still running
  set_reply_bound(1.0);
  broker_.push_frame(list_info(json::array({{{"id", 701}, {"win", "equal"}, {"game_state", 1}}})));
  EXPECT_EQ(client_->check_win(701), Json("equal"));
  set_reply_bound(0.3);
  EXPECT_EQ(client_->check_win(701), std::nullopt);  // taken already
}

// The bet information is asked for again, after the caller's pause, until it
// holds a result for this option.
TEST_F(Trading, BetInfoIsAskedAgainUntilTheOptionHasAResult) {
  // Builds a bet-info answer whose data maps the option id, as text, to its win, profit and
  // deposit.
  auto bet = [](long long id, const char* win, double profit, double deposit) {
    return ojson{{"isSuccessful", true},
                 {"result", {{"data", {{std::to_string(id), {{"win", win}, {"profit", profit}, {"deposit", deposit}}}}}}}};
  };
  struct Case {
    const char* what;
    ojson first;  // the first answer, which has no result for option 801
    ojson second;
    double profit;
  };
  // In every case the first answer has no usable result for 801 (an empty win, an unsuccessful
  // answer, or only 802) and the second does. Profit is profit minus deposit: 18.5-10=8.5,
  // 0-10=-10 and 10-10=0.
  const Case cases[] = {
      {"still open", bet(801, "", 0, 10), bet(801, "win", 18.5, 10), 8.5},
      {"unsuccessful", ojson{{"isSuccessful", false}}, bet(801, "loose", 0, 10), -10},
      {"another option", bet(802, "win", 18.5, 10), bet(801, "equal", 10, 10), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    broker_.on_frame("api_game_betinfo", testing::answer_in_turn("api_game_betinfo_result", {c.first, c.second}));
    const size_t before = testing::sent_frames(broker_, "api_game_betinfo").size();
    // 0.01 is the pause before asking again. Exactly two requests per case show that the first
    // answer was passed over and the second was taken.
    auto profit = client_->check_win_v2(801, 0.01);
    ASSERT_TRUE(profit.has_value());
    EXPECT_DOUBLE_EQ(*profit, c.profit);
    EXPECT_EQ(testing::sent_frames(broker_, "api_game_betinfo").size(), before + 2);
  }
}

// The single id goes out wrapped in a list under options_ids, and the reply frame is handed back.
TEST_F(Trading, SellOptionSendsAListOfOneId) {
  broker_.on_frame("sendMessage", "sell-options", testing::answer_with("sold-options", ojson{{"ok", 1}}));
  auto reply = client_->sell_option(123);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["name"], "sold-options");
  EXPECT_EQ(last_frame("sell-options")["msg"]["body"].dump(), R"({"options_ids":[123]})");
}

// ---- digital ------------------------------------------------------------------

TEST_F(Trading, DigitalPlacementFrameAndAnswer) {
  // The random source is fixed to 4711 so the frame's request_id can be compared.
  broker::set_random_source([](int64_t, int64_t) { return 4711; });
  broker_.on_frame("sendMessage", kPlace, testing::digital_placed(88001));
  set_server_time(1741356010.0);  // 14:00:10 UTC; expiry 14:05
  // The mixed-case "Call" is accepted, and the amount goes out as the text "10.0" under version
  // 2.0.
  OrderAnswer a = client_->buy_digital_spot_v2("EURUSD", 10, "Call", 5);
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.id, 88001);
  ojson f = last_frame(kPlace);
  EXPECT_EQ(f["request_id"], "4711");
  EXPECT_EQ(f["msg"].dump(),
            R"({"name":"digital-options.place-digital-option","version":"2.0","body":{"amount":"10.0",)"
            R"("asset_id":1861,"instrument_id":"do1861A20250307D140500T5MCSPT","instrument_index":0,)"
            R"("user_balance_id":40}})");
}

// The "-OTC" suffix selects a different asset id than the plain name, and "-op" the same one.
// "PUT" in capitals is accepted, while "buy" is not a direction: the answer is not ok, no frame is
// sent, and an "active error" line is logged.
TEST_F(Trading, DigitalAssetSuffixAndDirection) {
  broker_.on_frame("sendMessage", kPlace, testing::digital_placed(1));
  client_->buy_digital_spot_v2("EURUSD-OTC", 1, "put", 1);
  EXPECT_EQ(last_frame(kPlace)["msg"]["body"]["asset_id"], 76);
  client_->buy_digital_spot_v2("EURUSD-op", 1, "PUT", 1);
  EXPECT_EQ(last_frame(kPlace)["msg"]["body"]["asset_id"], 1861);
  size_t before = frames(kPlace);
  testing::LogCapture logs(log::Level::ERROR);
  OrderAnswer bad = client_->buy_digital_spot_v2("EURUSD", 1, "buy", 1);
  EXPECT_FALSE(bad.ok);
  EXPECT_FALSE(bad.id);
  EXPECT_EQ(frames(kPlace), before);
  EXPECT_NE(logs.text().find("ERROR:root:buy_digital_spot_v2 active error"), std::string::npos);
}

// The instrument id's date-and-time piece names the expiry boundary. A boundary is kept only while
// more than 30 s remain before it: for 5 minutes, 12:04:29 keeps 12:05 and 12:04:30 moves on to
// 12:10. For 1 minute, 23:59:45 moves past midnight to the next day's 00:01.
TEST_F(Trading, DigitalExpiryMinute) {
  broker_.on_frame("sendMessage", kPlace, testing::digital_placed(1));
  struct Case {
    long zone;
    double server;  // UTC epoch
    int minutes;
    const char* date_time;  // date and time pieces of the instrument id
  };
  const double noon = 1741348800.0;  // 2025-03-07 12:00:00 UTC
  const Case cases[] = {
      {0, noon + 10, 5, "20250307D1205"},          {0, noon + 209, 5, "20250307D1205"},
      {0, noon + 269, 5, "20250307D1205"},         {0, noon + 270, 5, "20250307D1210"},
      {0, noon + 869, 15, "20250307D1215"},        {0, noon + 871, 15, "20250307D1230"},
      {0, noon + 3569, 60, "20250307D1300"},       {0, noon + 3571, 60, "20250307D1400"},
      {0, noon + 29, 1, "20250307D1201"},          {0, noon + 30, 1, "20250307D1202"},
      {0, noon + 43185, 1, "20250308D0001"},       {19800, noon - 19800 + 10, 60, "20250307D0730"},
  };
  for (const Case& c : cases) {
    // With zone_seconds 19800, 06:30:10 UTC is 12:00:10 on the offset clock. The hourly boundary
    // is taken there, at 13:00, and written in UTC as 07:30.
    clock_->zone_seconds = c.zone;
    set_server_time(c.server);
    client_->buy_digital_spot_v2("EURUSD", 1, "call", c.minutes);
    std::string id = last_frame(kPlace)["msg"]["body"]["instrument_id"];
    EXPECT_EQ(id.substr(7, 13), c.date_time) << id << " at " << std::fixed << c.server << " for " << c.minutes;
  }
}

// The acknowledgement's id as a number or as its text is an accepted order.
TEST_F(Trading, DigitalIdAsTextIsAnAcceptedOrder) {
  // The acknowledgement carries the id as the text "5151" rather than as a number.
  broker_.on_frame("sendMessage", kPlace, [](const json& f) {
    return std::vector<WsAction>{
        WsAction::send_frame(testing::reply_frame(f, "digital-option-placed", ojson{{"id", "5151"}}))};
  });
  OrderAnswer a = client_->buy_digital_spot_v2("EURUSD", 1, "call", 1);
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.id, 5151);
  // The answer also carries what was sent: the instrument id and the request id of the placement
  // frame.
  EXPECT_EQ(a.fate, OrderFate::placed);
  EXPECT_EQ(a.ticket.instrument_id, last_frame(kPlace)["msg"]["body"]["instrument_id"]);
  EXPECT_EQ(a.ticket.request_id, last_frame(kPlace)["request_id"]);
}

// The refusal is the server's whole record, both code and message, not only its text.
TEST_F(Trading, DigitalRefusalIsTheServersRecord) {
  broker_.on_frame("sendMessage", kPlace, testing::digital_refused("Invalid Instrument"));
  OrderAnswer a = client_->buy_digital_spot_v2("EURUSD", 1, "call", 1);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.refusal, (json{{"code", "error_place_digital_order"}, {"message", "Invalid Instrument"}}));
}

// A stale entry under the drawn request id does not answer the new request;
// the id that comes late is booked for the repeated order.
TEST_F(Trading, DigitalLateAnswerAndStaleEntry) {
  // The drawn request id is fixed to 77 and a slot already holds 555 under "77". The first order
  // must not take that stale value as its answer.
  broker::set_random_source([](int64_t, int64_t) { return 77; });
  ResultSlots stores;
  stores.set_in(Slot::digital_option_placed_id, {"77"}, 555);
  // The placement is acknowledged 1.3 s after the order, after the first wait has given up.
  broker_.on_frame("sendMessage", kPlace, testing::digital_placed(9001, 1.3));
  testing::LogCapture logs(log::Level::ERROR);
  OrderAnswer first = client_->buy_digital_spot_v2("EURUSD", 3, "call", 1);
  EXPECT_FALSE(first.ok);
  EXPECT_NE(logs.text().find("**warning** buy_digital_spot_v2 late 1 sec"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  // The repeat finds the late id 9001 booked, so no second placement frame is sent.
  OrderAnswer retry = client_->buy_digital_spot_v2("EURUSD", 3, "call", 1);
  EXPECT_TRUE(retry.ok);
  EXPECT_EQ(retry.id, 9001);
  EXPECT_EQ(frames(kPlace), 1u);
}

TEST_F(Trading, DigitalResults) {
  // An unknown order gives an empty record, and that empty record then stays in the order_async
  // slot.
  EXPECT_TRUE(client_->get_async_order(5150).empty());
  ResultSlots stores;
  EXPECT_TRUE(stores.find_in(Slot::order_async, {"5150"}).has_value());  // the empty record stays

  // Position 601 is still open. Position 602 expired, so its profit is close_profit minus invest:
  // 18.5-10=8.5. Position 603 closed for another reason, so its profit is pnl_realized as given,
  // -3.25.
  broker_.push_frame(testing::position_changed_frame(601, ojson{{"status", "open"}}));
  broker_.push_frame(testing::position_changed_frame(
      602, ojson{{"status", "closed"}, {"close_reason", "expired"}, {"close_profit", 18.5}, {"invest", 10}}));
  broker_.push_frame(testing::position_changed_frame(
      603, ojson{{"status", "closed"}, {"close_reason", "default"}, {"pnl_realized", -3.25}}));
  ResultAnswer open = client_->check_win_digital_v2(601);
  EXPECT_FALSE(open.closed);
  ResultAnswer expired = client_->check_win_digital_v2(602);
  EXPECT_TRUE(expired.closed);
  EXPECT_DOUBLE_EQ(expired.profit.value_or(0), 8.5);
  EXPECT_DOUBLE_EQ(client_->check_win_digital_v2(603).profit.value_or(0), -3.25);
  // The async record keeps the position-changed frame under its name, invest included.
  auto record = client_->get_async_order(602);
  ASSERT_EQ(record.count("position-changed"), 1u);
  EXPECT_EQ(record["position-changed"]["msg"]["invest"], 10);
}

// Both ids go out in one close-position-batch frame under position_ids, and the reply frame is
// handed back.
TEST_F(Trading, SellDigitalListSendsTheBatch) {
  broker_.on_frame("sendMessage", "digital-options.close-position-batch",
                   testing::answer_with("position-closed", ojson{{"ok", true}}));
  auto reply = client_->sell_digital_option(json::array({5, 7}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(last_frame("digital-options.close-position-batch")["msg"]["body"].dump(), R"({"position_ids":[5,7]})");
}

}  // namespace
}  // namespace tarvelo::broker
