/*
 * Checks the state objects that websocket frames fill: Profile, TimeSync, Candles, ListInfoData
 * and Game_betinfo_data, plus the process-wide websocket_objects() accessor. Each test builds its
 * own instance, except the last, which only compares addresses. The TimeSync tests swap the
 * process clock with set_clock, which returns the clock it replaced, and put that clock back
 * themselves.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "broker_client/ws/objects/websocket_objects.hpp"
#include "foundation/clock.hpp"

namespace tarvelo::broker {
namespace {

TEST(ProfileObject, FieldsAndTheirRules) {
  Profile p;
  // msg starts as null, meaning no answer yet; a stored false must stay a boolean so a refusal is
  // not mistaken for silence.
  EXPECT_TRUE(p.msg().is_null());
  p.msg(false);
  EXPECT_TRUE(p.msg().is_boolean());  // refused is not "no answer yet"
  EXPECT_FALSE(p.msg().is_null());
  p.msg(nullptr);
  EXPECT_TRUE(p.msg().is_null());

  // The minimum starts at 1.0. Setting lower-case "brl" raises it to 2.0, and a later "USD" leaves
  // it there, while a fresh profile given "USD" keeps 1.0.
  EXPECT_EQ(p.minimum_amount(), 1.0);
  p.currency("brl");
  EXPECT_EQ(p.minimum_amount(), 2.0);
  p.currency("USD");
  EXPECT_EQ(p.minimum_amount(), 2.0);
  EXPECT_EQ(p.currency(), "USD");
  Profile q;
  q.currency("USD");
  EXPECT_EQ(q.minimum_amount(), 1.0);

  // time_zone defaults to -3. The setter takes minutes and the getter gives whole hours, dropping
  // the fraction toward zero: -180 gives -3, -90 gives -1 and 90 gives 1.
  EXPECT_EQ(p.time_zone(), -3);
  p.time_zone(-180);
  EXPECT_EQ(p.time_zone(), -3);
  p.time_zone(-90);
  EXPECT_EQ(p.time_zone(), -1);
  p.time_zone(90);
  EXPECT_EQ(p.time_zone(), 1);
}

TEST(TimeSyncObject, StartsAtTheLocalClockOfCreation) {
  // The manual clock is restored right after construction, so only the constructor sees
  // 1700000000.25.
  auto previous = set_clock(std::make_shared<ManualClock>(1700000000.25));
  TimeSync ts;
  set_clock(previous);
  EXPECT_TRUE(ts.has_server_timestamp());
  EXPECT_DOUBLE_EQ(ts.server_timestamp(), 1700000000.25);
  // The setter takes milliseconds as Json: 250 reads back as 0.25 seconds, and stored_milliseconds
  // returns the raw Json.
  ts.server_timestamp(Json(250));
  EXPECT_DOUBLE_EQ(ts.server_timestamp(), 0.25);
  EXPECT_EQ(ts.stored_milliseconds(), Json(250));
  EXPECT_THROW(ts.server_timestamp(Json("x")), std::invalid_argument);
}

TEST(TimeSyncObject, ReadWaitsForAFreshValueWithinItsBound) {
  TimeSync ts;
  ts.set_wait_limit(5.0);
  // With no value stored, has_server_timestamp answers without waiting, unlike the plain read.
  ts.unset_server_timestamp();
  EXPECT_FALSE(ts.has_server_timestamp());  // answers at once
  EXPECT_FALSE(ts.stored_milliseconds().has_value());
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ts.server_timestamp(Json(1700000000123LL));
  });
  // The read blocks until the writer stores 1700000000123 ms about 50 ms later, then returns it as
  // 1700000000.123 seconds.
  EXPECT_DOUBLE_EQ(ts.server_timestamp(), 1700000000.123);
  writer.join();
  EXPECT_TRUE(ts.has_server_timestamp());

  ts.unset_server_timestamp();
  // With a 0.05 s limit and nothing stored, the read throws ServerClockTimeout. The check allows 5
  // ms of slack below the limit.
  ts.set_wait_limit(0.05);
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(ts.server_timestamp(), ServerClockTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
  EXPECT_FALSE(ts.wait_for_server_timestamp(0.01));
  ts.server_timestamp(Json(5000));
  // A value is already present, so even a zero-length wait succeeds.
  EXPECT_TRUE(ts.wait_for_server_timestamp(0.0));
}

TEST(TimeSyncObject, ExpiryHelpers) {
  // Fixing TZ to UTC makes the broken-down time fields checked below independent of the host's
  // zone.
  setenv("TZ", "UTC", 1);
  tzset();
  TimeSync ts;
  ts.server_timestamp(Json(1700000000999LL));  // 2023-11-14 22:13:20 UTC
  EXPECT_EQ(ts.server_datetime().tm_min, 13);
  // The expiration defaults to 1 minute. Setting 5 moves the minute from 13 to 18, and the
  // timestamp is the whole server second plus 5 × 60: 1700000000 + 300.
  EXPECT_EQ(ts.expiration_time(), 1);
  ts.expiration_time(5);
  EXPECT_EQ(ts.expiration_datetime().tm_min, 18);
  EXPECT_EQ(ts.expiration_timestamp(), 1700000300);
}

TEST(CandlesObject, DataAndReaders) {
  Candles c;
  EXPECT_TRUE(c.candles_data().is_null());
  c.candles_data(Json::array());
  EXPECT_TRUE(c.candles_data().is_array());  // an empty answer is an answer
  // An empty list has no current candle, so the reader throws out_of_range instead of returning a
  // default.
  EXPECT_THROW(c.current_candle(), std::out_of_range);
  c.candles_data(Json::array({Json::array({1, 1.0, 2.0, 3.0, 0.5}), Json::array({2, 2.0, 1.0, 3.0, 0.5}),
                              Json::array({3, 1.0, 1.0, 1.0, 1.0})}));
  // The second value below the third gives green (1.0 to 2.0) and above it gives red (2.0 to 1.0).
  // Equal values, as in the last row, give no type.
  EXPECT_EQ(c.first_candle().candle_type(), "green");
  EXPECT_EQ(c.second_candle().candle_type(), "red");
  EXPECT_FALSE(c.current_candle().candle_type().has_value());
  // The current candle here is the last of the three rows.
  EXPECT_EQ(c.current_candle().candle_time(), 3);
}

TEST(ListInfoDataObject, SetGetRemove) {
  ListInfoData l;
  // Arguments are a result, a game state and an id. A second set on id 7 replaces that entry's
  // result.
  l.set("win", 1, 7);
  l.set("loose", 0, 8);
  l.set("equal", 1, 7);  // replaces
  EXPECT_EQ(l.get(7), (Json{{"win", "equal"}, {"game_state", 1}}));
  l.remove(7);
  // Both get and remove on an absent id throw ListInfoMissing. Only id 8 is left afterwards.
  EXPECT_THROW(l.get(7), ListInfoMissing);
  EXPECT_THROW(l.remove(7), ListInfoMissing);
  EXPECT_EQ(l.listinfodata_dict().size(), 1u);
}

TEST(GameBetinfoObject, Fields) {
  Game_betinfo_data g;
  EXPECT_TRUE(g.isSuccessful().is_null());
  EXPECT_EQ(g.dict(), Json::object());
  g.isSuccessful(true);
  g.dict(Json{{"isSuccessful", true}});
  EXPECT_EQ(g.isSuccessful(), true);
}

TEST(WebsocketObjectsOfTheProcess, OneOfEach) {
  // Each call returns the same object, and so the same timesync member.
  EXPECT_EQ(&websocket_objects(), &websocket_objects());
  EXPECT_EQ(&websocket_objects().timesync, &websocket_objects().timesync);
}

}  // namespace
}  // namespace tarvelo::broker
