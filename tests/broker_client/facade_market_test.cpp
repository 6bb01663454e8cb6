// The facade's market data: candles, the asset table, open times, payouts
// and streams, against the simulated broker.
#include <gtest/gtest.h>

#include "broker_client/api.hpp"
#include "broker_client/broker_client.hpp"
#include "broker_client/connect.hpp"
#include "broker_client/profiles/actives.hpp"
#include "foundation/clock.hpp"
#include "support/sim_facade4.hpp"
#include "support/transport_harness.hpp"

namespace tarvelo::broker {
namespace {

using nlohmann::json;
using testing::SimAccount;
using testing::SimulatedBroker;
using testing::WsAction;
using Actions = std::vector<WsAction>;

json candle(long long from, double open, double close) {
  return json{{"id", from}, {"from", from}, {"to", from + 60}, {"open", open}, {"close", close},
              {"min", std::min(open, close)}, {"max", std::max(open, close)}, {"volume", 3}};
}

// A wall clock the test sets (request ids are made of its fraction); waits
// run on real time.
class SetWallClock final : public Clock {
 public:
  explicit SetWallClock(double epoch) : epoch_(epoch) {}
  void set(double epoch) { epoch_ = epoch; }
  double now() const override { return epoch_.load(); }
  double monotonic() const override { return system_.monotonic(); }
  void sleep_for(double seconds) override { system_.sleep_for(seconds); }

 private:
  // Atomic because the test thread moves the epoch with set() while the facade's own threads may
  // be reading now(); monotonic() and sleep_for() go to the system clock, so bounded waits still
  // take real time while the wall clock stands still.
  std::atomic<double> epoch_;
  SystemClock system_;
};

// Every bound is cut to a second or less, so a test that waits out a missing reply costs about a
// second rather than the facade's default bound.
class FacadeMarket : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::reset_global_value();
    ConnectLimits fast;
    fast.open = 5.0;
    fast.ssid = 2.0;
    fast.time_sync = 2.0;
    fast.join = 2.0;
    fast.poll = 0.02;
    set_connect_limits_for_tests(fast);
    FacadeTiming t;
    // The tests that send a request with no handler installed wait out this one-second bound
    // before getting std::nullopt.
    t.reply_bound = 1.0;
    t.poll = 0.01;
    t.balance_id_wait = 1.0;
    t.instruments = 0.3;
    t.init_all = 0.3;
    t.init_all_send_pause = 0.05;
    t.init_all_v2 = 0.3;
    t.underlying = 1.0;
    // A stream start resends its subscription every stream_resend within stream_start, so a silent
    // start sends several subscriptions (0.6 / 0.1 allows up to six) before it gives up.
    t.stream_start = 0.6;
    t.stream_resend = 0.1;
    t.stream_stop = 0.6;
    t.mood_start = 0.6;
    t.mood_resend = 0.1;
    t.single_request = 1.0;
    t.user_resend = 0.05;
    set_facade_timing_for_tests(t);
    run_exit_logouts(0.01);
    // Each test starts from a default SimAccount and installs its own frame handlers on top of it.
    testing::install_account(broker_, SimAccount{});
  }
  void TearDown() override {
    // The client goes first, while the clock, limits and timings it was built with are still
    // installed; the defaults are restored only after its threads are gone.
    client_.reset();
    // The previous clock is restored only when the test installed its own through wall_clock().
    if (wall_clock_) set_clock(previous_clock_);
    set_connect_limits_for_tests(ConnectLimits{});
    set_facade_timing_for_tests(FacadeTiming{});
    testing::reset_global_value();
  }
  BrokerClient& make() {
    // Builds a client that has not connected yet; tests that need a failing first send use make()
    // directly.
    client_ = std::make_unique<BrokerClient>(broker_.profile(), "user@example.com", "secret-pw");
    client_->suspend = 0.01;
    return *client_;
  }
  BrokerClient& connected() {
    auto& c = make();
    // EXPECT rather than ASSERT: a failed connect is reported, but the client is still returned
    // and the test goes on.
    EXPECT_TRUE(c.connect().first);
    return c;
  }
  // Waits (bounded) until the server has read `n` frames of that name.
  void await(const std::string& name, size_t n) {
    // The result of wait_until is ignored: after five seconds the test falls through to its own
    // checks, which then report the shortfall.
    broker_.wait_until([&] { return testing::frames_named(broker_, name).size() >= n; }, 5.0);
  }
  void answer_candles(json list) {
    // The list is captured by value and a later call installs a new handler for get-candles, so
    // each call decides the answer to every following request.
    broker_.on_frame("sendMessage", "get-candles", [list](const json& f) {
      return Actions{WsAction::send_frame(testing::reply_to(f, "candles", {{"candles", list}}))};
    });
  }

  // Installs a wall clock that stands still until the test moves it.
  SetWallClock& wall_clock(double epoch) {
    wall_clock_ = std::make_shared<SetWallClock>(epoch);
    // set_clock hands back the clock it replaced; TearDown puts it back.
    previous_clock_ = set_clock(wall_clock_);
    return *wall_clock_;
  }

  SimulatedBroker broker_;
  std::shared_ptr<SetWallClock> wall_clock_;
  std::shared_ptr<Clock> previous_clock_;
  std::unique_ptr<BrokerClient> client_;
};

// The request's end 1700000000.75 goes out as 1700000000, with the fraction dropped, and EURUSD as
// active id 1; an empty candle list gives an empty vector, not std::nullopt.
TEST_F(FacadeMarket, CandlesOldestFirstWithTheEndTruncated) {
  auto& c = connected();
  answer_candles(json::array({candle(60, 1.0, 1.5), candle(120, 1.5, 1.2)}));
  auto got = c.get_candles("EURUSD", 60, 2, 1700000000.75);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].from, 60);
  EXPECT_EQ((*got)[1].close, 1.2);
  auto sent = testing::frames_named(broker_, "get-candles");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["msg"]["body"]["to"], 1700000000);
  EXPECT_EQ(sent[0]["msg"]["body"]["active_id"], 1);
  EXPECT_EQ(sent[0]["msg"]["body"]["split_normalization"], true);  // the Exnova profile

  answer_candles(json::array());
  auto empty = c.get_candles("EURUSD", 60, 2, 1700000000);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// An asset missing from the table ends the call with std::nullopt before any frame is sent.
TEST_F(FacadeMarket, CandlesOfAnUnknownAssetSendNothing) {
  auto& c = connected();
  // Counted by name: frames of the connect itself may still be arriving.
  EXPECT_EQ(c.get_candles("NOPE", 60, 2, 1700000000), std::nullopt);
  EXPECT_TRUE(testing::frames_named(broker_, "get-candles").empty());
}

// No get-candles handler is installed yet, so the call waits out the one-second reply bound, logs
// its warning and returns std::nullopt.
TEST_F(FacadeMarket, CandlesWithoutAReplyGiveUpAtTheBound) {
  auto& c = connected();
  testing::LogCapture logs;
  EXPECT_EQ(c.get_candles("EURUSD", 60, 2, 1700000000), std::nullopt);
  EXPECT_NE(logs.text().find("ERROR:root:**warning** get_candles late 1 sec"), std::string::npos);
  // The next request still works.
  answer_candles(json::array({candle(60, 1.0, 1.5)}));
  EXPECT_TRUE(c.get_candles("EURUSD", 60, 1, 1700000000).has_value());
}

TEST_F(FacadeMarket, CandlesReconnectAfterAFailedSend) {
  // The client has never connected, so the first send fails; the facade logs the reconnect,
  // connects, asks again and gets the candle, leaving the client connected.
  auto& c = make();  // no transport yet: the send fails
  answer_candles(json::array({candle(60, 1.0, 1.5)}));
  testing::LogCapture logs;
  auto got = c.get_candles("EURUSD", 60, 1, 1700000000);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 1u);
  EXPECT_NE(logs.text().find("ERROR:root:**error** get_candles need reconnect"), std::string::npos);
  EXPECT_TRUE(c.check_connect());
}

// The first reply comes 1.3 s late, past the one-second reply bound, so the first call gives up;
// that late candle (from 60) arrives while the second call waits, and the second call must return
// its own candle from 120.
TEST_F(FacadeMarket, LateCandlesAreNotTakenByTheNextRequest) {
  auto& c = connected();
  int calls = 0;
  broker_.on_frame("sendMessage", "get-candles", [&](const json& f) {
    bool first = ++calls == 1;
    json list = json::array({candle(first ? 60 : 120, 1, 2)});
    return Actions{WsAction::send_frame(testing::reply_to(f, "candles", {{"candles", list}}), first ? 1.3 : 0.4)};
  });
  EXPECT_EQ(c.get_candles("EURUSD", 60, 1, 1700000000), std::nullopt);
  auto got = c.get_candles("EURUSD", 60, 1, 1700000001);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->at(0).from, 120);
}

// Names are cut from the broker's "front." names: "front.NEWBIN.extra" becomes NEWBIN. Forex
// instruments get no answer and a notice is printed. Crypto and cfd instruments both carry id
// 2999, so one id has two names and opcode_to_name gives the one added first.
TEST_F(FacadeMarket, UpdateActivesAddsBinaryTurboAndInstrumentsThenOrdersById) {
  auto& c = connected();
  json init = {{"isSuccessful", true},
               {"result",
                {{"binary", {{"actives", {{"3001", {{"name", "front.NEWBIN.extra"}}}}}}},
                 {"turbo", {{"actives", {{"3002", {{"name", "front.NEWTURBO"}}}}}}}}}};
  broker_.on_frame("api_option_init_all", [init](const json& f) {
    return Actions{WsAction::send_frame(testing::reply_to(f, "api_option_init_all_result", init))};
  });
  broker_.on_frame("sendMessage", "get-instruments", [](const json& f) {
    std::string type = f["msg"]["body"]["type"];
    if (type == "forex") return Actions{};  // no answer
    json list = {{"instruments", json::array({{{"id", "INSTR-" + type}, {"active_id", 2999}}})}};
    return Actions{WsAction::send_frame(testing::reply_to(f, "instruments", list))};
  });
  ::testing::internal::CaptureStdout();
  c.update_ACTIVES_OPCODE();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[i] Nenhum ativo obtido do tipo 'forex'.\n");
  EXPECT_EQ(ACTIVES().id_of("NEWBIN"), 3001);
  EXPECT_EQ(ACTIVES().id_of("NEWTURBO"), 3002);
  EXPECT_EQ(ACTIVES().id_of("INSTR-crypto"), 2999);
  EXPECT_EQ(ACTIVES().id_of("INSTR-cfd"), 2999);
  EXPECT_EQ(c.opcode_to_name(2999), "INSTR-crypto");  // the earlier name of an id
  auto all = c.get_all_ACTIVES_OPCODE();
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](auto& a, auto& b) { return a.second < b.second; }));
  // An id that no asset carries raises std::out_of_range instead of returning a placeholder name.
  EXPECT_THROW(c.opcode_to_name(987654), std::out_of_range);
}

// Each reply says isSuccessful false: the facade asks three times in all and gives up with
// std::nullopt; the profit table then raises FacadeError, and the blitz payout falls back to 85
// and logs why.
TEST_F(FacadeMarket, UnsuccessfulInitialisationIsAskedAgainThenGivenUp) {
  auto& c = connected();
  broker_.on_frame("api_option_init_all", [](const json& f) {
    return Actions{WsAction::send_frame(testing::reply_to(f, "api_option_init_all_result", {{"isSuccessful", false}}))};
  });
  EXPECT_EQ(c.get_all_init(), std::nullopt);
  EXPECT_EQ(testing::frames_named(broker_, "api_option_init_all").size(), 3u);
  EXPECT_THROW(c.get_all_profit(), FacadeError);
  testing::LogCapture logs;
  EXPECT_EQ(c.get_blitz_payout("EURUSD"), 85);
  EXPECT_NE(logs.text().find("Não foi possível obter payout para EURUSD: "), std::string::npos);
}

TEST_F(FacadeMarket, ProfitTableAndBlitzPayout) {
  auto& c = connected();
  auto record = [](const char* name, double commission) {
    return json{{"name", name}, {"option", {{"profit", {{"commission", commission}}}}}};
  };
  json init = {{"isSuccessful", true},
               {"result",
                {{"binary", {{"actives", {{"1", record("front.EURUSD", 20)}, {"7", record("front.AUD.X", 71)}}}}},
                 {"turbo", {{"actives", {{"1", record("front.EURUSD", 13)}}}}}}}};
  broker_.on_frame("api_option_init_all", [init](const json& f) {
    return Actions{WsAction::send_frame(testing::reply_to(f, "api_option_init_all_result", init))};
  });
  auto table = c.get_all_profit();
  EXPECT_DOUBLE_EQ(*table["EURUSD"].turbo, 0.87);
  EXPECT_DOUBLE_EQ(*table["EURUSD"].binary, 0.80);
  EXPECT_FALSE(table["AUD.X"].turbo.has_value());
  EXPECT_EQ(c.get_blitz_payout("EURUSD"), 87);
  EXPECT_EQ(c.get_blitz_payout("AUD.X"), 28);  // 0.29 x 100 falls just below 29
  testing::LogCapture logs;
  // "1" is an id, not an asset name, so the payout falls back to 85, and in this case the facade
  // logs nothing.
  EXPECT_EQ(c.get_blitz_payout("1"), 85);
  EXPECT_EQ(logs.text().find("Não foi possível"), std::string::npos);
}

// Binary assets count as open only when enabled and not suspended; digital and crypto ones only
// when now lies inside a schedule window, so a past window or an empty schedule is closed.
TEST_F(FacadeMarket, OpenTimesFromTheThreeSources) {
  auto& c = connected();
  double now = tarvelo::clock().now();
  json open_window = json::array({{{"open", now - 100}, {"close", now + 100}}});
  json past_window = json::array({{{"open", now - 200}, {"close", now - 100}}});
  json init2 = {{"binary",
                 {{"actives",
                   {{"1", {{"name", "front.EURUSD"}, {"enabled", true}, {"is_suspended", false}}},
                    {"2", {{"name", "front.EURGBP.x"}, {"enabled", true}, {"is_suspended", true}}},
                    {"3", {{"name", "front.GBPJPY"}, {"enabled", false}, {"is_suspended", false}}}}}}}};
  broker_.on_frame("sendMessage", "get-initialization-data", [init2](const json& f) {
    return Actions{WsAction::send_frame(testing::reply_to(f, "initialization-data", init2))};
  });
  json underlying = {{"underlying", json::array({{{"underlying", "EURUSD"}, {"schedule", open_window}},
                                                 {{"underlying", "GBPUSD"}, {"schedule", past_window}},
                                                 {{"underlying", "USDJPY"}, {"schedule", json::array()}}})}};
  broker_.on_frame("sendMessage", "digital-option-instruments.get-underlying-list", [underlying](const json& f) {
    return Actions{WsAction::send_frame(testing::reply_to(f, "underlying-list", underlying))};
  });
  broker_.on_frame("sendMessage", "get-instruments", [open_window](const json& f) {
    std::string type = f["msg"]["body"]["type"];
    if (type != "crypto") return Actions{};
    json list = {{"instruments", json::array({{{"id", "BTC"}, {"active_id", 816}, {"name", "BTCUSD"},
                                               {"schedule", open_window}}})}};
    return Actions{WsAction::send_frame(testing::reply_to(f, "instruments", list))};
  });
  OpenTimeTable table = c.get_all_open_time();
  EXPECT_EQ(table["binary"], (std::map<std::string, bool>{{"EURUSD", true}, {"EURGBP", false}, {"GBPJPY", false}}));
  EXPECT_EQ(table["digital"], (std::map<std::string, bool>{{"EURUSD", true}, {"GBPUSD", false}, {"USDJPY", false}}));
  EXPECT_EQ(table["crypto"], (std::map<std::string, bool>{{"BTCUSD", true}}));
  // Turbo is absent from the initialization data and forex instruments get no answer, so neither
  // type gets a table entry.
  EXPECT_EQ(table.count("turbo"), 0u);
  EXPECT_EQ(table.count("forex"), 0u);
  // OPEN_TIME() must give back the very table get_all_open_time() built.
  EXPECT_EQ(c.OPEN_TIME(), table);
}

// No handler answers the underlying list, so the call waits out its bound and logs the warning.
TEST_F(FacadeMarket, UnderlyingListTimeOutLogsItsWarnings) {
  auto& c = connected();
  testing::LogCapture logs;
  EXPECT_EQ(c.get_digital_underlying_list_data(), std::nullopt);
  EXPECT_NE(logs.text().find("ERROR:root:**warning** get_digital_underlying_list_data late 1 sec"),
            std::string::npos);
}

TEST_F(FacadeMarket, DigitalPayoutOfTheAskedAssetOnly) {
  auto& c = connected();
  // The frame of the asset after the asked one comes first with ask 50, and the asked asset's own
  // frame 0.05 s later with ask 53.5.
  broker_.on_frame("subscribeMessage", "price-splitter.client-price-generated", [](const json& f) {
    int asset = f["msg"]["params"]["routingFilters"]["asset_id"];
    auto frame = [](int id, double ask) {
      return json{{"name", "client-price-generated"},
                  {"msg", {{"asset_id", id}, {"prices", json::array({{{"strike", "SPT"}, {"call", {{"ask", ask}}}}})}}}};
    };
    // Another asset's price comes first.
    return Actions{WsAction::send(frame(asset + 1, 50).dump()), WsAction::send(frame(asset, 53.5).dump(), 0.05)};
  });
  // 86 comes from the asked asset's ask 53.5, not the other asset's ask 50 sent first; the
  // subscription is then withdrawn.
  EXPECT_EQ(c.get_digital_payout("EURUSD"), 86);
  await("price-splitter.client-price-generated", 2);
  EXPECT_EQ(testing::frames_named(broker_, "price-splitter.client-price-generated").size(), 2u);  // sub + unsub
  // An asset missing from the table raises FacadeError rather than returning 0.
  EXPECT_THROW(c.get_digital_payout("NOPE"), FacadeError);
}

// No price arrives within the 0.2 s bound, so the payout is 0, and the subscription is still
// withdrawn by a second frame.
TEST_F(FacadeMarket, DigitalPayoutWithoutPricesIsZeroAndUnsubscribes) {
  auto& c = connected();
  EXPECT_EQ(c.get_digital_payout("EURUSD", 0.2), 0);
  await("price-splitter.client-price-generated", 2);
  auto frames = testing::frames_named(broker_, "price-splitter.client-price-generated");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1]["name"], "unsubscribeMessage");
}

TEST_F(FacadeMarket, CandleStreamStartsRememberedAndRestartedAfterConnect) {
  auto& c = connected();
  // Each subscription is answered 0.15 s later by a candle of the asked active and size that
  // starts at 600; the stored candles are keyed by that start as text, hence "600".
  broker_.on_frame("subscribeMessage", "candle-generated", [](const json& f) {
    json params = f["msg"]["params"]["routingFilters"];
    json msg = {{"active_id", std::stoi(params["active_id"].get<std::string>())}, {"size", params["size"]},
                {"from", 600}, {"close", 1.1}};
    return Actions{WsAction::send(json{{"name", "candle-generated"}, {"msg", msg}}.dump(), 0.15)};
  });
  EXPECT_TRUE(c.start_candles_one_stream("EURUSD", 60));
  EXPECT_EQ(c.subscribe_candle(), std::vector<std::string>{"EURUSD,60"});
  json stored = c.get_realtime_candles("EURUSD", 60);
  ASSERT_TRUE(stored.contains("600"));

  size_t subs = testing::frames_named(broker_, "candle-generated").size();
  // Connecting again subscribes the remembered stream anew, so the server sees more
  // candle-generated frames than before.
  ASSERT_TRUE(c.connect().first);
  EXPECT_GT(testing::frames_named(broker_, "candle-generated").size(), subs);  // restarted

  EXPECT_TRUE(c.stop_candles_one_stream("EURUSD", 60));
  EXPECT_TRUE(c.subscribe_candle().empty());
  testing::LogCapture logs;
  // 7 is not a size the facade knows, so it logs the error and returns a null Json.
  EXPECT_EQ(c.get_realtime_candles("EURUSD", 7), Json(nullptr));
  EXPECT_NE(logs.text().find("**error** get_realtime_candles() please input right \"size\""), std::string::npos);
}

// The stream never answers: the start resends until its bound and then returns false, but the
// stream stays in the remembered list.
TEST_F(FacadeMarket, SilentCandleStreamReturnsFalseAndStaysRemembered) {
  auto& c = connected();
  testing::LogCapture logs;
  EXPECT_FALSE(c.start_candles_one_stream("EURUSD", 60));
  EXPECT_NE(logs.text().find("**error** start_candles_one_stream late for 20 sec"), std::string::npos);
  EXPECT_EQ(c.subscribe_candle(), std::vector<std::string>{"EURUSD,60"});
  await("candle-generated", 3);
  EXPECT_GE(testing::frames_named(broker_, "candle-generated").size(), 3u);
  // A stop after a failed start needs no frame.
  size_t before = broker_.frames_received().size();
  // A stream whose start failed was never running, so stopping it sends no frame and only forgets
  // it.
  EXPECT_TRUE(c.stop_candles_one_stream("EURUSD", 60));
  EXPECT_EQ(broker_.frames_received().size(), before);
  c.start_candles_stream("EURUSD", 7, 10);
  EXPECT_NE(logs.text().find("**error** start_candles_stream please input right size"), std::string::npos);
}

TEST_F(FacadeMarket, MoodStreamAndStoredData) {
  auto& c = connected();
  broker_.on_frame("subscribeMessage", "traders-mood-changed", [](const json& f) {
    json msg = {{"asset_id", f["msg"]["params"]["routingFilters"]["asset_id"]}, {"value", 0.61}};
    return Actions{WsAction::send(json{{"name", "traders-mood-changed"}, {"msg", msg}}.dump())};
  });
  // Before any mood frame has arrived, asking for one raises FacadeError.
  EXPECT_THROW(c.get_traders_mood("EURUSD"), FacadeError);
  c.start_mood_stream("EURUSD");
  // Starting the same mood stream twice leaves one entry in the subscription list.
  c.start_mood_stream("EURUSD");
  EXPECT_EQ(c.subscribe_mood(), std::vector<std::string>{"EURUSD"});
  EXPECT_EQ(c.get_traders_mood("EURUSD"), 0.61);
  c.stop_mood_stream("EURUSD");
  EXPECT_TRUE(c.subscribe_mood().empty());
  // Stores that no frame has filled: top assets give std::nullopt, commission changes an empty
  // object and a cleared live-deal list an empty array, and popping that empty list raises
  // FacadeError.
  EXPECT_EQ(c.get_top_assets_updated("forex"), std::nullopt);
  EXPECT_EQ(c.get_commission_change("forex"), Json::object());
  c.clear_live_deal("live-deal", "EURUSD", "turbo", 5);
  EXPECT_EQ(c.get_live_deal("live-deal", "EURUSD", "turbo"), Json::array());
  EXPECT_THROW(c.pop_live_deal("live-deal", "EURUSD", "turbo"), FacadeError);
}

// Each answer is stored under the request id as it came (a text id keeps its
// leading zero), and one without indicators as the broker's error record.
TEST_F(FacadeMarket, TechnicalIndicatorsOrTheErrorRecordUnderTheRequestId) {
  // The request id is made of the clock's fraction, so 1700000000.0123 gives "0123" and
  // 1700000000.75 gives "75"; the handler answers only "0123" with indicators and any other id
  // with a null list and a message.
  auto& clock = wall_clock(1700000000.0123);
  auto& c = connected();
  broker_.on_frame("sendMessage", "trading-signals.get-technical-indicators", [](const json& f) {
    json msg = {{"indicators", json::array({{{"name", "RSI"}, {"value", 61.5}}})}};
    if (f["request_id"] != "0123") msg = {{"indicators", nullptr}, {"message", "No indicators for this asset"}};
    return Actions{WsAction::send_frame(testing::reply_to(f, "technical-indicators", msg))};
  });
  struct Case {
    double clock;
    const char* request_id;
    Json answer;
  };
  const Case cases[] = {
      {1700000000.0123, "0123", Json::array({{{"name", "RSI"}, {"value", 61.5}}})},
      {1700000000.75, "75",
       Json{{"code", "no_technical_indicator_available"}, {"message", "No indicators for this asset"}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.request_id);
    clock.set(k.clock);
    EXPECT_EQ(c.get_technical_indicators("EURUSD"), k.answer);
    auto sent = testing::frames_named(broker_, "trading-signals.get-technical-indicators");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back()["request_id"], k.request_id);
    EXPECT_EQ(sent.back()["msg"]["body"], (json{{"id", 1}}));
    ResultSlots stores;
    // A fresh ResultSlots finds what the facade stored under the request id: the indicator list,
    // or the error record with its code when the list was null.
    EXPECT_EQ(stores.find_in(Slot::technical_indicators, {k.request_id}), k.answer);
  }
}

TEST_F(FacadeMarket, CommissionChangeStoresTheWholeNumberOfAKnownAsset) {
  // The stores are shared by the whole process, so earlier tests' commission changes are cleared
  // first.
  ResultSlots::reset_shared_for_tests();  // stores of the process: start empty
  // The time sync reports 1700000000123 ms, which becomes the key "1700000000.123" of the stored
  // change.
  broker_.start_time_sync(0.05, [] { return int64_t{1700000000123}; });
  auto& c = connected();
  auto change = [](int active_id, double value) {
    return json{{"name", "commission-changed"},
                {"msg", {{"instrument_type", "cfd"}, {"active_id", active_id}, {"commission", {{"value", value}}}}}};
  };
  broker_.push_frame(change(999999, 5));  // no asset has that id
  broker_.push_frame(change(1, 12.9));
  // Frames are handled in order: once the second is stored, the first was seen.
  EXPECT_TRUE(BrokerClient::wait_until(5.0, [&] { return !c.get_commission_change("cfd").empty(); }));
  // Only the known active 1 (EURUSD) is stored, and its commission 12.9 is kept as the whole
  // number 12.
  EXPECT_EQ(c.get_commission_change("cfd"), (Json{{"EURUSD", {{"1700000000.123", 12}}}}));
}

TEST_F(FacadeMarket, TopAssetsOfATypeAreReplacedByTheNextFrame) {
  ResultSlots::reset_shared_for_tests();
  auto& c = connected();
  auto top = [](const char* type, int active_id) {
    return json{{"name", "top-assets-updated"},
                {"msg", {{"instrument_type", type}, {"data", json::array({{{"active_id", active_id}}})}}}};
  };
  // Top assets are stored per instrument type: the third frame replaces the first one's cfd list,
  // while the crypto list stays as the second frame left it.
  broker_.push_frame(top("cfd", 1));
  broker_.push_frame(top("crypto", 7));
  broker_.push_frame(top("cfd", 2));
  const Json second = Json::array({{{"active_id", 2}}});
  EXPECT_TRUE(BrokerClient::wait_until(5.0, [&] { return c.get_top_assets_updated("cfd") == second; }));
  EXPECT_EQ(c.get_top_assets_updated("cfd"), second);
  EXPECT_EQ(c.get_top_assets_updated("crypto"), (Json::array({{{"active_id", 7}}})));
}

TEST_F(FacadeMarket, LeaderboardRequestAndItsTimeOut) {
  auto& c = connected();
  testing::LogCapture logs;
  // No handler answers yet, so the request waits out its bound, logs its warning and returns
  // std::nullopt.
  EXPECT_EQ(c.get_leader_board("Worldwide", 1, 10, 0), std::nullopt);
  EXPECT_NE(logs.text().find("ERROR:root:**warning** get_leader_board late 1 sec"), std::string::npos);
  auto sent = testing::frames_named(broker_, "request-leaderboard-deals-client");
  ASSERT_EQ(sent.size(), 1u);
  // The body keys go out in the broker's order.
  bool ordered = false;
  // The check runs on the raw text of every received frame, since a parsed object would not keep
  // the order of its keys.
  for (const auto& raw : broker_.frames_received())
    ordered |= raw.find(R"("body": {"country_id": 0, "user_country_id": 0, "from_position": 1, "to_position": 10, )"
                        R"("near_traders_country_count": 0, "near_traders_count": 0, "top_country_count": 0, )"
                        R"("top_count": 0, "top_type": 2})") != std::string::npos;
  EXPECT_TRUE(ordered);
  broker_.on_frame("sendMessage", "request-leaderboard-deals-client", [](const json& f) {
    return Actions{WsAction::send_frame(testing::reply_to(f, "leaderboard-deals-client", {{"top", 1}}))};
  });
  EXPECT_EQ(c.get_leader_board("Worldwide", 1, 10, 0), (Json{{"top", 1}}));
  // "Atlantis" is not a country the facade knows, so the request raises std::out_of_range instead
  // of being sent.
  EXPECT_THROW(c.get_leader_board("Atlantis", 1, 10, 0), std::out_of_range);
}

TEST_F(FacadeMarket, UserInfoIsAskedAgainUntilSuccessful) {
  auto& c = connected();
  int calls = 0;
  // The first two replies say isSuccessful false and the third says true; the facade asks again
  // after each unsuccessful reply, so the handler runs at least three times.
  broker_.on_frame("sendMessage", "request-leaderboard-userinfo-deals-client", [&](const json& f) {
    return Actions{WsAction::send_frame(
        testing::reply_to(f, "leaderboard-userinfo-deals-client", {{"isSuccessful", ++calls >= 3}}))};
  });
  auto got = c.request_leaderboard_userinfo_deals_client(7, 30);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["isSuccessful"], true);
  EXPECT_GE(calls, 3);
}

}  // namespace
}  // namespace tarvelo::broker
