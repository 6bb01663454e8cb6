/*
 * Tests WebsocketClient, both through real connections to a SimulatedBroker and by calling its
 * callbacks directly on a bare BrokerAPI. Connections are checked for opening, failing on bad
 * certificates or a refused port, and ending by server close, TCP drop, missed pongs or client
 * close. Other tests cover frame dispatch across the handler table, the records and global flags
 * each close variant leaves, the two bounded stores, the shape of the library dispatch table,
 * candle order, and live deals on a worker thread. The fixture's connect does not wait for the
 * connection, so each test waits on check_websocket_if_connect for the state it expects. Global
 * values are reset around every test because the callbacks write them process-wide.
 */
#include "broker_client/ws/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "broker_client/api.hpp"
#include "broker_client/library.hpp"
#include "broker_client/profiles/actives.hpp"
#include "broker_client/ws/deal_worker.hpp"
#include "support/simulated_broker.hpp"
#include "support/transport_harness.hpp"

namespace tarvelo::broker {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tarvelo::testing::LogCapture;
using tarvelo::testing::SimulatedBroker;
using tarvelo::testing::WsAction;

class WebsocketClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tarvelo::testing::reset_global_value();
  }
  void TearDown() override {
    if (api) tarvelo::testing::stop_websocket(*api);
    api.reset();
    tarvelo::testing::reset_global_value();
  }

  // The default table is the library's full dispatch table; tests pass their own table to observe
  // which handler received which frame.
  void connect(SimulatedBroker& broker, const std::vector<DispatchEntry>& table = dispatch_table()) {
    auto profile = broker.profile();
    api = std::make_unique<BrokerAPI>(profile.ws_host, "user@example.com", "pw");
    api->apply_profile(profile);
    tarvelo::testing::start_websocket_thread(*api, table);
  }

  std::unique_ptr<BrokerAPI> api;
};

TEST_F(WebsocketClientTest, VerifiedConnectionOpensAndCarriesFrames) {
  SimulatedBroker broker;
  // The echo action sends the frame back unchanged, so it comes in named "echo" and reaches the
  // record handler.
  broker.on_frame("echo", [](const nlohmann::json& f) { return std::vector{WsAction::send(f.dump())}; });
  std::vector<std::string> seen;
  std::mutex m;
  std::vector<DispatchEntry> table = {{"record", [&](BrokerAPI&, const nlohmann::json& f) {
                                         std::lock_guard lock(m);
                                         seen.push_back(f["name"]);
                                       }}};
  connect(broker, table);
  ASSERT_TRUE(tarvelo::testing::wait_connect_flag(1));
  EXPECT_FALSE(global_value().check_websocket_if_error.load());

  api->send_websocket_request("echo", {{"a", 1}}, 7);
  ASSERT_TRUE(broker.wait_until([&] {
    std::lock_guard lock(m);
    return !seen.empty();
  }));
  EXPECT_EQ(broker.frames_received(), std::vector<std::string>{R"({"name": "echo", "msg": {"a": 1}, "request_id": 7})"});
  // The handshake named the profile host, not the loopback address.
  EXPECT_THAT(broker.log().front(), HasSubstr("websocket upgrade /echo/websocket"));
}

// Pairs a certificate defect with a text that must appear in the connection's error reason.
struct BadCertCase {
  SimulatedBroker::Certificate certificate;
  const char* detail;
};

class WebsocketCertificateTest : public WebsocketClientTest,
                                 public ::testing::WithParamInterface<BadCertCase> {};

// The TLS handshake must fail before any upgrade, so the broker accepts no websocket. The error
// flag is set, and the reason carries both the verification failure and the defect's detail.
TEST_P(WebsocketCertificateTest, UnverifiableCertificateFailsWithErrorText) {
  SimulatedBroker::Options o;
  o.certificate = GetParam().certificate;
  SimulatedBroker broker(o);
  connect(broker);
  ASSERT_TRUE(tarvelo::testing::wait_connect_flag(0));
  EXPECT_TRUE(global_value().check_websocket_if_error.load());
  auto reason = global_value().websocket_error_reason.get();
  ASSERT_TRUE(reason.has_value());
  EXPECT_THAT(*reason, HasSubstr("certificate verify failed"));
  EXPECT_THAT(*reason, HasSubstr(GetParam().detail));
  EXPECT_EQ(broker.websockets_accepted(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Certificates, WebsocketCertificateTest,
                         ::testing::Values(BadCertCase{SimulatedBroker::Certificate::untrusted, "issuer"},
                                           BadCertCase{SimulatedBroker::Certificate::wrong_host, "mismatch"}));

TEST_F(WebsocketClientTest, RefusedPortReportsErrorAtOnce) {
  SimulatedBroker broker;  // only for its CA file
  // The profile keeps the broker's CA file but points at a port that refuses connections. The
  // three-second bound checks that the refusal is reported promptly.
  auto profile = testing_override_hosts(broker.profile(), "127.0.0.1:" + std::to_string(SimulatedBroker::refused_port()),
                                        broker.ca_file());
  api = std::make_unique<BrokerAPI>(profile.ws_host, "u", "p");
  api->apply_profile(profile);
  auto t0 = std::chrono::steady_clock::now();
  tarvelo::testing::start_websocket_thread(*api);
  ASSERT_TRUE(tarvelo::testing::wait_connect_flag(0));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_THAT(global_value().websocket_error_reason.get().value_or(""), HasSubstr("refused"));
}

TEST_F(WebsocketClientTest, DispatchRunsHandlersInOrderAndContainsFailures) {
  SimulatedBroker broker;
  std::vector<std::string> calls;
  std::mutex m;
  std::atomic<bool> flag_seen{false};
  // Each handler records who ran for which frame name, and notes whether the dispatch flag
  // ssl_Mutual_exclusion was raised while it ran.
  auto rec = [&](std::string who) {
    return [&, who](BrokerAPI&, const nlohmann::json& f) {
      if (global_value().ssl_Mutual_exclusion.load()) flag_seen = true;
      std::lock_guard lock(m);
      calls.push_back(who + ":" + f["name"].get<std::string>());
    };
  };
  // "empty" has no function and is skipped. For "boom", first runs and thrower throws, after which
  // last is not called, so a throwing handler ends that frame's dispatch. The text frame and the
  // array reach no handler, and "b" again reaches first and last.
  std::vector<DispatchEntry> table = {
      {"first", rec("first")},
      {"empty", {}},
      {"thrower",
       [&](BrokerAPI&, const nlohmann::json& f) {
         if (f["name"] == "boom") throw std::runtime_error("handler failed");
       }},
      {"last", rec("last")},
  };
  LogCapture logs;
  connect(broker, table);
  ASSERT_TRUE(tarvelo::testing::wait_connect_flag(1));
  broker.push(R"({"name":"a","msg":1})");
  broker.push(R"({"name":"boom","msg":1})");
  // Neither this text nor the array that follows is a JSON object, so neither has a name to
  // dispatch on.
  broker.push("this is not json");
  broker.push(R"([1,2,3])");
  broker.push(R"({"name":"b","msg":2})");
  ASSERT_TRUE(broker.wait_until([&] {
    std::lock_guard lock(m);
    return calls.size() >= 5;
  }));
  {
    std::lock_guard lock(m);
    EXPECT_EQ(calls, (std::vector<std::string>{"first:a", "last:a", "first:boom", "first:b", "last:b"}));
  }
  EXPECT_TRUE(flag_seen.load());
  // The last handler has stored its call before its dispatch ends and clears the flag.
  EXPECT_TRUE(broker.wait_until([] { return !global_value().ssl_Mutual_exclusion.load(); }));
  // The connection and its flags are untouched by the failed frames.
  EXPECT_EQ(global_value().check_websocket_if_connect.get(), 1);
  EXPECT_FALSE(global_value().check_websocket_if_error.load());
  EXPECT_TRUE(api->websocket().is_open());
  auto platform = logs.lines_of("websocket");
  // Failures are logged on the "websocket" logger: the handler's exception text, and the not-JSON
  // notice without echoing the bad payload.
  ASSERT_EQ(platform.size(), 3u);
  EXPECT_THAT(platform[0], HasSubstr("handler failed"));
  EXPECT_THAT(platform[1], HasSubstr("not JSON"));
  EXPECT_THAT(platform[1], ::testing::Not(HasSubstr("this is not json")));
}

// Close variants: the exact records and final state for each, driven through
// the callbacks.
struct CloseCase {
  // Each case gives the code and reason passed to on_close (nullopt when none is given), the exact
  // client records, and the error flag and error reason expected after the close.
  CloseVariant variant;
  std::optional<int> code;
  std::optional<std::string> reason;
  std::vector<std::string> records;
  bool error_flag;
  std::optional<std::string> error_reason;
};

class WebsocketCloseVariantTest : public WebsocketClientTest, public ::testing::WithParamInterface<CloseCase> {};

// The client runs on a BrokerAPI that never connects. The connect flag is preset to 1 so that its
// reset to 0 by on_close can be seen.
TEST_P(WebsocketCloseVariantTest, OnCloseRecordsAndState) {
  const auto& c = GetParam();
  BrokerAPI a("ws.trade.example", "u", "p");
  a.close_variant = c.variant;
  WebsocketClient client(a);
  LogCapture logs;
  global_value().check_websocket_if_connect.set(1);
  client.on_close(c.code, c.reason);
  EXPECT_EQ(logs.lines_of("broker_client.ws.client"), c.records);
  EXPECT_EQ(global_value().check_websocket_if_connect.get(), 0);
  EXPECT_EQ(global_value().check_websocket_if_error.load(), c.error_flag);
  EXPECT_EQ(global_value().websocket_error_reason.get(), c.error_reason);
}

// standard logs at DEBUG and sets no error. close_as_error sets the error, with "Connection
// closed" when no code is given and otherwise "closed (code=..., msg=...)". close_as_warning logs
// at WARNING, with the code and message or a fixed text, and leaves no error.
INSTANTIATE_TEST_SUITE_P(
    Variants, WebsocketCloseVariantTest,
    ::testing::Values(
        CloseCase{CloseVariant::standard, 1000, "", {"DEBUG:broker_client.ws.client:WebSocketClient closed connection."},
                  false, std::nullopt},
        CloseCase{CloseVariant::close_as_error, std::nullopt, std::nullopt,
                  {"DEBUG:broker_client.ws.client:WebSocketClient closed connection."}, true, "Connection closed"},
        CloseCase{CloseVariant::close_as_error, 1000, "", {"DEBUG:broker_client.ws.client:WebSocketClient closed connection."},
                  true, "closed (code=1000, msg=)"},
        CloseCase{CloseVariant::close_as_error, 4001, "bye", {"DEBUG:broker_client.ws.client:WebSocketClient closed connection."},
                  true, "closed (code=4001, msg=bye)"},
        CloseCase{CloseVariant::close_as_warning, std::nullopt, std::nullopt,
                  {"WARNING:broker_client.ws.client:WebSocketClient closed connection. sem detalhes"}, false, std::nullopt},
        CloseCase{CloseVariant::close_as_warning, 1000, "",
                  {"WARNING:broker_client.ws.client:WebSocketClient closed connection. close_status_code=1000, close_msg="},
                  false, std::nullopt}));

// Under standard, an error logs at ERROR and records its text as the reason. Under close_as_error,
// the "already closed" text is logged at DEBUG yet still sets the error flag. A ping/pong timeout
// adds a second lost-connection record, and on_open sets the connect flag back to 1.
TEST_F(WebsocketClientTest, OnErrorPerVariant) {
  BrokerAPI a("ws.trade.example", "u", "p");
  WebsocketClient client(a);
  {
    LogCapture logs;
    client.on_error("Connection to remote host was lost.");
    EXPECT_EQ(logs.lines_of("broker_client.ws.client"),
              std::vector<std::string>{"ERROR:broker_client.ws.client:Connection to remote host was lost."});
    EXPECT_TRUE(global_value().check_websocket_if_error.load());
    EXPECT_EQ(global_value().check_websocket_if_connect.get(), 0);
    EXPECT_EQ(global_value().websocket_error_reason.get(), "Connection to remote host was lost.");
  }
  a.close_variant = CloseVariant::close_as_error;
  {
    // The flags from the first block are cleared, so this block's error flag can only come from
    // this call.
    tarvelo::testing::reset_global_value();
    LogCapture logs;
    client.on_error("Connection is already closed. opcode=8");
    EXPECT_EQ(logs.lines_of("broker_client.ws.client"),
              std::vector<std::string>{"DEBUG:broker_client.ws.client:WebSocket fechado pelo servidor (normal): "
                                       "Connection is already closed. opcode=8"});
    EXPECT_TRUE(global_value().check_websocket_if_error.load());
    EXPECT_EQ(global_value().check_websocket_if_connect.get(), 0);
  }
  {
    LogCapture logs;
    client.on_error("ping/pong timed out");
    EXPECT_EQ(logs.lines_of("broker_client.ws.client"),
              (std::vector<std::string>{"ERROR:broker_client.ws.client:ping/pong timed out",
                                        "ERROR:broker_client.ws.client:Connection to remote host was lost"}));
  }
  {
    LogCapture logs;
    global_value().check_websocket_if_connect.reset();
    client.on_open();
    EXPECT_EQ(logs.lines_of("broker_client.ws.client"),
              std::vector<std::string>{"DEBUG:broker_client.ws.client:Websocket client connected."});
    EXPECT_EQ(global_value().check_websocket_if_connect.get(), 1);
  }
}

// The same callbacks through a real connection: a server close with code and
// reason, and an error followed by the close of the same connection.
TEST_F(WebsocketClientTest, ServerCloseReachesOnCloseWithCodeAndReason) {
  SimulatedBroker broker;
  connect(broker);
  // The variant is changed after connecting; on_close reads it when the close arrives, so the
  // close_as_error reason text applies.
  api->close_variant = CloseVariant::close_as_error;
  ASSERT_TRUE(tarvelo::testing::wait_connect_flag(1));
  broker.close_websockets(4001, "maintenance");
  ASSERT_TRUE(tarvelo::testing::wait_connect_flag(0));
  api->websocket_thread.join();
  EXPECT_TRUE(global_value().check_websocket_if_error.load());
  EXPECT_EQ(global_value().websocket_error_reason.get(), "closed (code=4001, msg=maintenance)");
  // Once the run loop has ended, a send throws WebsocketClosedError and leaves the write flag
  // cleared.
  EXPECT_THROW(api->send_websocket_request("x", 1), WebsocketClosedError);
  EXPECT_FALSE(global_value().ssl_Mutual_exclusion_write.load());
}

TEST_F(WebsocketClientTest, TcpDropIsReportedAsLostConnection) {
  for (auto variant : {CloseVariant::standard, CloseVariant::close_as_warning}) {
    tarvelo::testing::reset_global_value();
    SimulatedBroker broker;
      LogCapture logs;
    connect(broker);
    api->close_variant = variant;
    ASSERT_TRUE(tarvelo::testing::wait_connect_flag(1));
    broker.drop_websockets();
    ASSERT_TRUE(tarvelo::testing::wait_connect_flag(0));
    api->websocket_thread.join();
    EXPECT_THAT(logs.lines_of("broker_client.ws.client"),
                ::testing::Contains("ERROR:broker_client.ws.client:Connection to remote host was lost."));
    EXPECT_EQ(global_value().websocket_error_reason.get(), "Connection to remote host was lost.");
    // standard keeps the error; close_as_warning clears it on the close that follows.
    EXPECT_EQ(global_value().check_websocket_if_error.load(), variant == CloseVariant::standard);
    // This iteration's api is destroyed while its broker is still alive; the broker leaves scope
    // at the end of the loop body.
    api.reset();
  }
}

TEST_F(WebsocketClientTest, WithheldPongIsDetectedAfterThePingTimeout) {
  SimulatedBroker::Options o;
  o.withhold_pongs = true;
  SimulatedBroker broker(o);
  broker.set_ping_timing(/*ping_interval=*/0.2, /*ping_timeout=*/0.5);
  LogCapture logs;
  connect(broker);
  ASSERT_TRUE(tarvelo::testing::wait_connect_flag(1));
  auto opened = std::chrono::steady_clock::now();
  // The bound is raised to five seconds so the ping deadline, and not the wait, decides the
  // outcome.
  ASSERT_TRUE(tarvelo::testing::wait_connect_flag(0, 5));
  auto after = std::chrono::steady_clock::now() - opened;
  EXPECT_GE(after, std::chrono::milliseconds(600));  // first ping at 0.2 s + 0.5 s deadline, minus slack
  EXPECT_LT(after, std::chrono::seconds(3));
  EXPECT_EQ(global_value().websocket_error_reason.get(), "ping/pong timed out");
  EXPECT_THAT(logs.lines_of("broker_client.ws.client"),
              ::testing::Contains("ERROR:broker_client.ws.client:ping/pong timed out"));
}

TEST_F(WebsocketClientTest, AnsweredPingsKeepTheConnection) {
  SimulatedBroker broker;
  // With a 0.05 s interval and a 0.3 s timeout, 700 ms spans more than two timeouts, so the
  // connection stays open only if the pings keep being answered.
  broker.set_ping_timing(0.05, 0.3);
  connect(broker);
  ASSERT_TRUE(tarvelo::testing::wait_connect_flag(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(global_value().check_websocket_if_connect.get(), 1);
  EXPECT_TRUE(api->websocket().is_open());
}

TEST_F(WebsocketClientTest, ClientCloseEndsTheRunLoopAndClearsConnected) {
  SimulatedBroker broker;
  connect(broker);
  ASSERT_TRUE(tarvelo::testing::wait_connect_flag(1));
  // A close started by the client ends the run loop without raising the error flag, and the broker
  // logs a normal close with code 1000.
  api->websocket().close();
  api->websocket_thread.join();
  EXPECT_EQ(global_value().check_websocket_if_connect.get(), 0);
  EXPECT_FALSE(global_value().check_websocket_if_error.load());
  EXPECT_TRUE(broker.wait_until([&] { return broker.open_websockets() == 0; }));
  // The broker's session stops counting as open before it logs the close
  // frame: wait for the line itself. The log then holds this one connection,
  // its upgrade followed by its normal close.
  auto has_close = [&] {
    for (const auto& line : broker.log())
      if (line.rfind("C> close", 0) == 0) return true;
    return false;
  };
  EXPECT_TRUE(broker.wait_until(has_close));
  EXPECT_THAT(broker.log(), ElementsAre(HasSubstr("websocket upgrade /echo/websocket"), HasSubstr("C> close 1000")));
}

// With limit 3, adding 280 to {100, 160, 220} evicts the smallest, 100. Re-adding 160 replaces its
// value in place without evicting anything.
TEST(WebsocketBoundedStores, DictQueueAddEvictsSmallestStartTimes) {
  ResultSlots::reset_shared_for_tests();
  ResultSlots slots;
  auto keys = [&] {
    std::vector<std::string> out;
    SlotValue level = slots.get_in(Slot::real_time_candles, {"EURUSD", 60});
    for (auto& [k, v] : level.items()) out.push_back(k);
    // Keys are sorted as text, so "1000" comes before "340".
    std::sort(out.begin(), out.end());
    return out;
  };
  for (int t : {100, 160, 220}) WebsocketClient::dict_queue_add(slots, Slot::real_time_candles, 3, "EURUSD", 60, t, {{"from", t}});
  WebsocketClient::dict_queue_add(slots, Slot::real_time_candles, 3, "EURUSD", 60, 280, {{"from", 280}});
  EXPECT_EQ(keys(), (std::vector<std::string>{"160", "220", "280"}));
  WebsocketClient::dict_queue_add(slots, Slot::real_time_candles, 3, "EURUSD", 60, 160, {{"from", 160}, {"v", 2}});
  EXPECT_EQ(keys(), (std::vector<std::string>{"160", "220", "280"}));
  EXPECT_EQ(slots.get_in(Slot::real_time_candles, {"EURUSD", 60, 160})["v"], 2);
  // A level above its (lowered) limit shrinks before the insertion.
  for (int t : {340, 1000}) WebsocketClient::dict_queue_add(slots, Slot::real_time_candles, 5, "EURUSD", 60, t, {});
  WebsocketClient::dict_queue_add(slots, Slot::real_time_candles, 3, "EURUSD", 60, 400, {});
  EXPECT_EQ(keys(), (std::vector<std::string>{"1000", "340", "400"}));
  // An empty store gets its levels.
  WebsocketClient::dict_queue_add(slots, Slot::real_time_candles, 3, "GBPUSD", 5, 10, {{"x", 1}});
  EXPECT_EQ(slots.get_in(Slot::real_time_candles, {"GBPUSD", 5}).size(), 1u);
}

// At 5000 keys nothing is dropped. At 5001 exactly one key goes, the earliest inserted "5001",
// whose place the overwrite does not change. At 6000 still only one goes, leaving 5999.
TEST(WebsocketBoundedStores, ApiDictCleanDropsOneOldestKeyAbove5000) {
  ResultSlots::reset_shared_for_tests();
  ResultSlots slots;
  auto fill = [&](int n) {
    slots.update(Slot::technical_indicators, [&](SlotValue& m) {
      m = SlotValue::object();
      // Keys are inserted in descending number order, so eviction by insertion order and eviction
      // by key order remove different keys.
      for (int i = 0; i < n; ++i) m[std::to_string(n - i)] = i;  // insertion order differs from key order
    });
  };
  fill(5000);
  WebsocketClient::api_dict_clean(slots, Slot::technical_indicators);
  EXPECT_EQ(slots.get(Slot::technical_indicators).size(), 5000u);
  fill(5001);
  slots.set_in(Slot::technical_indicators, {"5001"}, "again");  // overwriting keeps its place
  WebsocketClient::api_dict_clean(slots, Slot::technical_indicators);
  auto m = slots.get(Slot::technical_indicators);
  EXPECT_EQ(m.size(), 5000u);
  EXPECT_FALSE(m.contains("5001"));
  fill(6000);
  WebsocketClient::api_dict_clean(slots, Slot::technical_indicators);
  EXPECT_EQ(slots.get(Slot::technical_indicators).size(), 5999u);
  ResultSlots::reset_shared_for_tests();
}

}  // namespace
}  // namespace tarvelo::broker

namespace tarvelo::broker {
namespace {

// The table has 55 entries and order_placed_temp sits at both positions 27 and 31. Every entry
// must carry a callable function.
TEST(WebsocketDispatchTable, FiftyFivePositionsInOrderAllServed) {
  const auto& table = dispatch_table();
  ASSERT_EQ(table.size(), 55u);
  EXPECT_EQ(table[0].handler, "technical_indicators");
  EXPECT_EQ(table[27].handler, "order_placed_temp");
  EXPECT_EQ(table[31].handler, "order_placed_temp");
  EXPECT_EQ(table[42].handler, "digital_option_placed");
  EXPECT_EQ(table[54].handler, "client_price_generated");
  for (const auto& e : table) EXPECT_TRUE(static_cast<bool>(e.function)) << e.handler;
}

}  // namespace
}  // namespace tarvelo::broker

namespace tarvelo::broker {
namespace {

// The server sends candle sizes in the order 60, 5, 300, 15, and the stored level keeps that order
// instead of sorting it. The ACTIVES entry lets active_id 9901 be stored under the name ORDERTEST.
TEST(WebsocketDispatchOrder, CandleSizesKeepTheServersOrder) {
  ResultSlots::reset_shared_for_tests();
  ACTIVES().set("ORDERTEST", 9901);
  BrokerAPI a("ws.trade.example", "u", "p");
  WebsocketClient client(a);
  client.on_message(
      R"({"name":"candles-generated","msg":{"active_id":9901,"at":1,"ask":1.0,"bid":1.0,"value":1.0,)"
      R"("candles":{"60":{"from":60},"5":{"from":5},"300":{"from":300},"15":{"from":15}}}})");
  std::vector<std::string> sizes;
  const SlotValue stored = a.slots.get_in(Slot::real_time_candles, {"ORDERTEST"});
  for (auto it = stored.begin(); it != stored.end(); ++it) sizes.push_back(it.key());
  EXPECT_EQ(sizes, (std::vector<std::string>{"60", "5", "300", "15"}));
  ResultSlots::reset_shared_for_tests();
}

}  // namespace
}  // namespace tarvelo::broker

namespace tarvelo::broker {
namespace {

// Deals reach the callback on the DealWorker's thread, never the caller's, and in the order
// on_message received them. ACTIVES maps id 9902 to the "active" name the callback checks.
TEST(WebsocketLiveDeals, CallbacksRunInArrivalOrderOnTheOwnersWorkerAndStopWithIt) {
  ACTIVES().set("DEALTEST", 9902);
  BrokerAPI a("ws.trade.example", "u", "p");
  auto worker = std::make_shared<DealWorker>();
  a.set_deal_worker(worker);
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> seen;
  std::atomic<bool> on_caller_thread{false};
  const auto caller = std::this_thread::get_id();
  a.set_binary_live_deal_cb([&](const nlohmann::json& deal) {
    if (std::this_thread::get_id() == caller) on_caller_thread = true;
    EXPECT_EQ(deal["active"], "DEALTEST");
    std::lock_guard lock(m);
    seen.push_back(deal["n"].get<int>());
    cv.notify_all();
  });
  WebsocketClient client(a);
  for (int n = 0; n < 50; ++n)
    client.on_message(R"({"name":"live-deal-binary-option-placed","msg":{"active_id":9902,"n":)" + std::to_string(n) + "}}");
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return seen.size() == 50; }));
    for (int n = 0; n < 50; ++n) EXPECT_EQ(seen[n], n);
  }
  EXPECT_FALSE(on_caller_thread.load());
  // Once its owner stopped it (or let it go), deals are dropped.
  worker->stop();
  client.on_message(R"({"name":"live-deal-binary-option-placed","msg":{"active_id":9902,"n":99}})");
  worker.reset();
  client.on_message(R"({"name":"live-deal-binary-option-placed","msg":{"active_id":9902,"n":100}})");
  // The pause gives the worker time to run any deal it had queued before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard lock(m);
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace tarvelo::broker
