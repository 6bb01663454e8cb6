/*
 * Tests BrokerAPI's transport pieces, some without any connection and some against a
 * SimulatedBroker. Result slots are checked for shared versus per-connection lifetime, for nested
 * access and for key text. Addresses are checked as derived from the host, frames for their exact
 * envelope text with no session id logged, writers for not blocking on the dispatch and send
 * flags, writes after a close, and the library's logging setup. TransportTest resets the
 * process-wide values in both SetUp and TearDown, because the connection callbacks write them and
 * a later test would otherwise see stale flags.
 */
#include "broker_client/api.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "broker_client/library.hpp"
#include "support/simulated_broker.hpp"
#include "support/transport_harness.hpp"

namespace tarvelo::broker {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tarvelo::testing::LogCapture;
using tarvelo::testing::SimulatedBroker;

// Values the first instance writes to the shared slots are still readable after it is destroyed.
// The per-connection slots of a new instance hold their initial value, which is null, an empty
// object or an empty array depending on the slot.
TEST(ResultSlots, SharedSlotsOutliveATransportAndPerConnectionOnesStartFresh) {
  ResultSlots::reset_shared_for_tests();
  {
    BrokerAPI first("ws.trade.example", "u", "p");
    first.slots.set_in(Slot::socket_option_closed, {123}, {{"msg", {{"win", "win"}}}});
    first.slots.set_in(Slot::real_time_candles, {"EURUSD", 60, 1000}, {{"close", 1.5}});
    first.slots.set(Slot::balances_raw, {{"name", "balances"}});
    first.slots.set(Slot::result, true);
    first.slots.set(Slot::buy_multi_option, {{"7", {{"id", 99}}}});
  }
  BrokerAPI second("ws.trade.example", "u", "p");
  EXPECT_EQ(second.slots.get_in(Slot::socket_option_closed, {123})["msg"]["win"], "win");
  EXPECT_EQ(second.slots.get_in(Slot::real_time_candles, {"EURUSD", 60, 1000})["close"], 1.5);
  EXPECT_TRUE(second.slots.get(Slot::balances_raw).is_null());
  EXPECT_TRUE(second.slots.get(Slot::result).is_null());
  EXPECT_EQ(second.slots.get(Slot::buy_multi_option), SlotValue::object());
  EXPECT_EQ(second.slots.get(Slot::api_option_init_all_result), SlotValue::array());
  ResultSlots::reset_shared_for_tests();
}

TEST(ResultSlots, NestedReadsCreateWhatIsMissing) {
  ResultSlots::reset_shared_for_tests();
  ResultSlots slots;
  // A missing nested key is created by the read itself: get_in returns an empty object and leaves
  // "EURUSD" behind in the store.
  EXPECT_EQ(slots.get_in(Slot::instrument_quites_generated_data, {"EURUSD"}), SlotValue::object());
  EXPECT_TRUE(slots.get(Slot::instrument_quites_generated_data).contains("EURUSD"));
  EXPECT_EQ(slots.get_in(Slot::live_deal_data, {"live-deal-binary-option-placed", "EURUSD", "turbo"}),
            SlotValue::array());  // a queue leaf
  EXPECT_EQ(slots.get_in(Slot::order_async, {42, "position-changed"}), SlotValue::object());
  // A plain map has no such levels: an absent key is an error, find_in does not create.
  EXPECT_THROW(slots.get_in(Slot::socket_option_closed, {1}), std::out_of_range);
  EXPECT_FALSE(slots.find_in(Slot::socket_option_closed, {1}).has_value());
  EXPECT_EQ(slots.get(Slot::socket_option_closed), SlotValue::object());
  slots.set_in(Slot::order_binary, {5}, "x");
  // take_in removes what it returns, so the second take of key 5 finds nothing.
  EXPECT_EQ(slots.take_in(Slot::order_binary, {5}), SlotValue("x"));
  EXPECT_FALSE(slots.take_in(Slot::order_binary, {5}).has_value());
  // Keys of JSON numbers are their decimal text.
  EXPECT_EQ(SlotKey::of(nlohmann::json(17)).text, "17");
  // The integral float 17.0 gives the same key as the integer 17. 7.5e79 is beyond any integer and
  // keeps its exponent text.
  EXPECT_EQ(SlotKey::of(nlohmann::json(17.0)).text, "17");
  EXPECT_EQ(SlotKey::of(nlohmann::json(7.5e79)).text, "7.5e+79");  // a float past any integer keeps its text
  EXPECT_EQ(SlotKey::of(nlohmann::json("abc")).text, "abc");
  // The slot table has one entry per Slot value, so kCount must follow the enum.
  EXPECT_EQ(slot_table().size(), static_cast<size_t>(Slot::kCount));
  EXPECT_EQ(slot_by_name("digital_option_placed_id"), Slot::digital_option_placed_id);
  ResultSlots::reset_shared_for_tests();
}

TEST(BrokerApiFields, AddressesFromTheHost) {
  BrokerAPI api("ws.trade.example", "u", "p");
  // Every address follows from "ws.trade.example". The HTTPS and WSS URLs use the host whole,
  // while auth_host and login_referer replace or drop its leading "ws." label.
  EXPECT_EQ(api.https_url, "https://ws.trade.example/api");
  EXPECT_EQ(api.wss_url, "wss://ws.trade.example/echo/websocket");
  EXPECT_EQ(api.auth_host, "auth.trade.example");
  EXPECT_EQ(api.login_referer, "https://trade.example/en/login");
  EXPECT_EQ(api.prepare_http_url("appinit"), "https://ws.trade.example/api/appinit");
  // With no websocket thread started, both websocket() and a send throw, and the failed send
  // leaves the write flag cleared.
  EXPECT_THROW(api.websocket(), std::runtime_error);
  EXPECT_THROW(api.send_websocket_request("x", 1), std::runtime_error);
  EXPECT_FALSE(global_value().ssl_Mutual_exclusion_write.load());
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tarvelo::testing::reset_global_value();
    start();
  }
  void TearDown() override {
    if (api) tarvelo::testing::stop_websocket(*api);
    api.reset();
    tarvelo::testing::reset_global_value();
  }
  // If api already exists it is reused, so a test that joined the run loop can reconnect the same
  // object; the wait for connect flag 1 makes each test start on an open connection.
  void start() {
    if (!api) {
      auto p = broker.profile();
      api = std::make_unique<BrokerAPI>(p.ws_host, "u@example.com", "pw");
      api->apply_profile(p);
    }
    tarvelo::testing::start_websocket_thread(*api);
    ASSERT_TRUE(tarvelo::testing::wait_connect_flag(1));
  }

  SimulatedBroker broker;
  std::unique_ptr<BrokerAPI> api;
};

TEST_F(TransportTest, EnvelopeTextIsExactAndTheSessionIdIsNeverLogged) {
  // The session id is also set globally, so any redaction that depends on the global value is
  // active during these sends.
  global_value().SSID.set("SECRET-SSID-42");
  LogCapture logs;
  api->send_websocket_request("ssid", "SECRET-SSID-42");
  api->send_websocket_request("sendMessage", {{"name", "get-balances"}, {"version", "1.0"}}, "1718");
  api->send_websocket_request("heartbeat", {{"userTime", 1.0}, {"heartbeatTime", 1700000000123}}, 17, false);
  api->send_websocket_request("setOptions", {{"text", "ação"}}, 0);
  ASSERT_TRUE(broker.wait_for_frames(4));
  EXPECT_EQ(broker.frames_received(),
            (std::vector<std::string>{
                R"({"name": "ssid", "msg": "SECRET-SSID-42", "request_id": ""})",
                R"({"name": "sendMessage", "msg": {"name": "get-balances", "version": "1.0"}, "request_id": "1718"})",
                R"({"name": "heartbeat", "msg": {"userTime": 1.0, "heartbeatTime": 1700000000123}, "request_id": 17})",
                R"({"name": "setOptions", "msg": {"text": "a\u00e7\u00e3o"}, "request_id": 0})",
            }));
  auto records = logs.lines_of("broker_client.api");
  ASSERT_EQ(records.size(), 4u);
  // The ssid send is logged by name only, without its msg.
  EXPECT_EQ(records[0], "DEBUG:broker_client.api:ssid");
  EXPECT_THAT(logs.text(), Not(HasSubstr("SECRET-SSID-42")));
  EXPECT_FALSE(global_value().ssl_Mutual_exclusion_write.load());
}

// Both the dispatch flag and the write flag are raised before some sends, yet all three frames
// arrive in call order.
TEST_F(TransportTest, WritersNeverWaitForTheDispatchOrSendFlags) {
  // The flags stay observable, but a writer hands its frame over and returns
  // whatever they show (and in the order the writers came).
  set_dispatch_flag(true);
  api->send_websocket_request("first", 1, 1);
  api->send_websocket_request("heartbeat", 2, 2, /*no_force_send=*/false);
  global_value().ssl_Mutual_exclusion_write.store(true);
  api->send_websocket_request("third", 3, 3);
  ASSERT_TRUE(broker.wait_for_frames(3));
  auto frames = broker.frames_received();
  EXPECT_THAT(frames[0], HasSubstr("first"));
  EXPECT_THAT(frames[1], HasSubstr("heartbeat"));
  EXPECT_THAT(frames[2], HasSubstr("third"));
  set_dispatch_flag(false);
  global_value().ssl_Mutual_exclusion_write.store(false);
}

TEST_F(TransportTest, WriteAfterCloseFailsWithAlreadyClosedAndTheNextStartIsNotHeldUp) {
  // The broker closes normally with code 1000, and the wait for flag 0 ensures the client saw the
  // close before the write is attempted.
  broker.close_websockets(1000, "");
  ASSERT_TRUE(tarvelo::testing::wait_connect_flag(0));
  try {
    api->send_websocket_request("late", 1, 1);
    ADD_FAILURE() << "a write on a closed websocket succeeded";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), HasSubstr("already closed"));
  }
  // The failed write must not leave the write flag raised; a raised flag would hold up the
  // connection that start() opens below.
  EXPECT_FALSE(global_value().ssl_Mutual_exclusion_write.load());
  // The finished run loop is joined before start() launches a new websocket thread on the same
  // api.
  api->websocket_thread.join();
  start();
  api->send_websocket_request("again", 1, 2);
  ASSERT_TRUE(broker.wait_for_frames(1));
  EXPECT_THAT(broker.frames_received().back(), HasSubstr("again"));
}

// With quiet_facade_log true, the websocket and stable_api loggers drop to WARNING and
// broker_client gets exactly one handler. The platform's info is then dropped, its warning kept,
// and broker_client.api debug lines still pass. With false, stable_api stays at NOTSET.
TEST(LibraryLogging, PrepareLoggingSilencesTheLibraryWithoutProcessOutput) {
  log::reset_for_tests();
  _prepare_logging(/*quiet_facade_log=*/true);
  EXPECT_EQ(log::get_logger("websocket").level(), log::Level::WARNING);
  EXPECT_EQ(log::get_logger("broker_client.stable_api").level(), log::Level::WARNING);
  EXPECT_EQ(log::get_logger("broker_client").handlers().size(), 1u);
  {
    LogCapture logs(log::Level::DEBUG);
    log::get_logger("websocket").info("platform chatter");
    log::get_logger("websocket").warning("platform warning");
    log::get_logger("broker_client.stable_api").info("instrument id 5");
    log::get_logger("broker_client.api").debug("GET: https://x");
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"WARNING:websocket:platform warning",
                                                      "DEBUG:broker_client.api:GET: https://x"}));
  }
  log::reset_for_tests();
  _prepare_logging(false);
  EXPECT_EQ(log::get_logger("broker_client.stable_api").level(), log::Level::NOTSET);
  log::reset_for_tests();
}

}  // namespace
}  // namespace tarvelo::broker
