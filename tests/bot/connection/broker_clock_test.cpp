/*
 * Tests the broker-time reading. A process-wide timestamp manager, installed by
 * initialize_timestamp_manager around a facade, stores the offset between the server time and the
 * local whole second, then answers later readings from that offset until it expires. Each reading
 * is a pair of a time and a flag that says whether the cache answered. When a server read fails,
 * the reading falls back to the last offset, or to local whole seconds if there is none. A
 * ManualClock set as the global clock lets each test move time exactly. SetUp and TearDown reset
 * the manager and restore the previous clock, so no manager or clock carries over between tests.
 */
#include "bot/connection/broker_clock.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "broker_client/broker_facade.hpp"
#include "foundation/clock.hpp"

namespace tarvelo {
namespace {

// Answers a scripted server time, or throws while `fail` is set.
class ClockFacade : public broker::BrokerFacade {
 public:
  // Server time returned by each successful read.
  double server = 0;
  bool fail = false;
  // Counted before the failure check, so failed reads count too; tests use it to see when the
  // cache saved a server call.
  int calls = 0;

  double get_server_timestamp() override {
    ++calls;
    if (fail) throw std::runtime_error("connection closed");
    return server;
  }

  // The other overrides return fixed values so a manager can be built around this facade; these
  // tests only reach get_server_timestamp.
  broker::ConnectResult connect() override { return {true, ""}; }
  void set_active_account_type(const std::string&) override {}
  bool check_connect() override { return true; }
  void change_balance(const std::string&) override {}
  std::optional<long long> get_balance_id() override { return 1; }
  std::optional<double> get_balance() override { return 100.0; }
  std::optional<std::string> get_currency() override { return "USD"; }
  broker::OpenTimeTable get_all_open_time() override { return {}; }
  std::optional<std::vector<broker::UnderlyingRecord>> get_digital_underlying_list_data() override { return {}; }
  double get_digital_payout(const std::string&, double) override { return 0; }
  std::map<std::string, broker::ProfitPair> get_all_profit() override { return {}; }
  void update_ACTIVES_OPCODE() override {}
  std::optional<Candles> get_candles(const std::string&, int, int, double) override { return {}; }
  void logout() override {}
  void abandon_connect() override {}
  broker::OrderAnswer buy(double, const std::string&, const std::string&, int) override { return {}; }
  broker::OrderAnswer buy_digital_spot_v2(const std::string&, double, const std::string&, int) override { return {}; }
  broker::ResultAnswer check_win_v4(long long) override { return {}; }
  broker::ResultAnswer check_win_digital_v2(long long) override { return {}; }
  std::map<std::string, nlohmann::json> get_async_order(long long) override { return {}; }
};

class BrokerClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The quarter second makes truncation visible: local fallbacks answer 1'700'000'000.0, not
    // .25.
    manual = std::make_shared<ManualClock>(1'700'000'000.25);
    // set_clock returns the clock it replaced, which TearDown puts back.
    previous = set_clock(manual);
    // Without this reset, a manager from an earlier test would answer the first reading.
    reset_timestamp_manager();
    facade = std::make_shared<ClockFacade>();
  }
  void TearDown() override {
    reset_timestamp_manager();
    set_clock(previous);
  }

  std::shared_ptr<ManualClock> manual;
  std::shared_ptr<Clock> previous;
  std::shared_ptr<ClockFacade> facade;
};

// With no manager, the reading is the local time cut to whole seconds, never flagged as cached,
// and the status carries only an error text.
TEST_F(BrokerClockTest, WithoutManagerAnswersLocalWholeSecondsAndTheErrorStatus) {
  auto [ts, used_cache] = get_broker_timestamp();
  EXPECT_EQ(ts, 1'700'000'000.0);
  EXPECT_FALSE(used_cache);
  EXPECT_EQ(get_broker_timestamp_with_log(true), 1'700'000'000.0);
  auto status = get_timestamp_status();
  EXPECT_FALSE(status.status.has_value());
  EXPECT_EQ(status.error, "Timestamp manager not initialized");
}

TEST_F(BrokerClockTest, FirstReadingReadsTheServerThenTheCacheAnswersWithoutCalls) {
  facade->server = 1'700'000'005.75;  // broker 5.75 s ahead of the local whole second
  initialize_timestamp_manager(facade);

  auto [first, cached1] = get_broker_timestamp();
  EXPECT_DOUBLE_EQ(first, 1'700'000'005.75);  // the server's own fraction
  EXPECT_FALSE(cached1);
  EXPECT_EQ(facade->calls, 1);

  manual->advance(1.0);
  auto [second, cached2] = get_broker_timestamp();
  EXPECT_TRUE(cached2);
  EXPECT_EQ(second, 1'700'000'006.0);  // 1'700'000'001 + 5.75, truncated
  EXPECT_EQ(facade->calls, 1);

  auto status = get_timestamp_status();
  ASSERT_TRUE(status.status.has_value());
  EXPECT_TRUE(status.status->api_available);
  EXPECT_TRUE(status.status->cache.has_cache);
  EXPECT_TRUE(status.status->cache.is_valid);
  EXPECT_DOUBLE_EQ(*status.status->cache.offset, 5.75);
  // The cache lasts 600 s from the first read; 1 s has passed, so 599 s are left.
  EXPECT_DOUBLE_EQ(*status.status->cache.time_until_expiry, 599.0);
}

// Validity is strict: 599.999 s after caching the cache still answers, but at exactly 600 s the
// server is read again.
TEST_F(BrokerClockTest, ExactlyAtTheExpiryTheServerIsReadAgain) {
  facade->server = 1'700'000'010.0;
  initialize_timestamp_manager(facade);
  get_broker_timestamp();
  manual->advance(599.999);
  EXPECT_TRUE(get_broker_timestamp().second);
  EXPECT_EQ(facade->calls, 1);
  // Set to an absolute time so the boundary is exactly 600 s, with no sum of fractional advances.
  manual->set(1'700'000'000.25 + 600.0);
  facade->server = 1'700'000'620.5;
  auto [ts, used_cache] = get_broker_timestamp();
  EXPECT_FALSE(used_cache);
  EXPECT_EQ(ts, 1'700'000'620.5);
  EXPECT_EQ(facade->calls, 2);
}

// A zero offset still counts as cached: 1'700'000'003.25 cut to 1'700'000'003 plus 0, with the
// flag set.
TEST_F(BrokerClockTest, ZeroOffsetIsValid) {
  facade->server = 1'700'000'000.0;
  initialize_timestamp_manager(facade);
  get_broker_timestamp();
  manual->advance(3);
  EXPECT_EQ(get_broker_timestamp(), (BrokerReading{1'700'000'003.0, true}));
}

// Offset is 1'699'999'999.6 minus 1'700'000'000 = -0.4; ten seconds later 1'700'000'010 - 0.4 =
// ...009.6, which becomes ...009.0.
TEST_F(BrokerClockTest, NegativeFractionalOffsetTruncatesTowardsZero) {
  facade->server = 1'699'999'999.6;  // offset -0.4
  initialize_timestamp_manager(facade);
  get_broker_timestamp();
  manual->advance(10);
  EXPECT_EQ(get_broker_timestamp(), (BrokerReading{1'700'000'009.0, true}));
}

// After 700 s the 600 s cache has expired and the read fails, so the stale +30 offset gives
// 1'700'000'700 + 30 = ...730, flagged as not cached.
TEST_F(BrokerClockTest, FailingReadAfterExpiryUsesTheOldOffsetAndCountsErrors) {
  facade->server = 1'700'000'030.0;  // +30 s
  auto manager = initialize_timestamp_manager(facade);
  get_broker_timestamp();
  manual->advance(700);
  facade->fail = true;

  EXPECT_EQ(get_broker_timestamp(), (BrokerReading{1'700'000'730.0, false}));
  EXPECT_EQ(manager->error_count(), 1);
  EXPECT_TRUE(manager->last_error_time().has_value());
  EXPECT_EQ(get_broker_timestamp(), (BrokerReading{1'700'000'730.0, false}));
  EXPECT_EQ(manager->error_count(), 2);
  auto status = manager->get_status();
  EXPECT_TRUE(status.cache.has_cache);
  EXPECT_FALSE(status.cache.is_valid);
  // 600 - 700 gives -100 s; an expired cache reports negative time left.
  EXPECT_LT(*status.cache.time_until_expiry, 0);
  ASSERT_TRUE(status.last_error.has_value());
  EXPECT_NE(status.last_error->find('T'), std::string::npos);

  // The next good read clears the errors.
  facade->fail = false;
  facade->server = 1'700'000'800.0;
  // A good read answers the server value itself, uncached, and resets the error count and last
  // error.
  EXPECT_EQ(get_broker_timestamp(), (BrokerReading{1'700'000'800.0, false}));
  EXPECT_EQ(manager->error_count(), 0);
  EXPECT_FALSE(manager->get_status().last_error.has_value());
}

// With no offset ever stored, each failed read gives local whole seconds, and each read, logged or
// not, adds one error.
TEST_F(BrokerClockTest, FailingReadWithoutAnyOffsetAnswersLocalSeconds) {
  facade->fail = true;
  auto manager = initialize_timestamp_manager(facade);
  EXPECT_EQ(get_broker_timestamp(), (BrokerReading{1'700'000'000.0, false}));
  EXPECT_EQ(get_broker_timestamp_with_log(), 1'700'000'000.0);
  EXPECT_EQ(manager->error_count(), 2);
}

// Passing false turns off the fallback; the failure still counts before it reaches the caller.
TEST_F(BrokerClockTest, WithoutFallbackTheErrorPassesToTheCaller) {
  facade->fail = true;
  initialize_timestamp_manager(facade);
  EXPECT_THROW(get_broker_timestamp(false), std::runtime_error);
  EXPECT_EQ(timestamp_manager()->error_count(), 1);
}

// A manager with no facade falls back locally, throws when fallback is off, refuses a forced
// refresh and reports the API as unavailable.
TEST_F(BrokerClockTest, ManagerWithoutFacadeFallsBackToLocal) {
  auto manager = initialize_timestamp_manager(nullptr);
  EXPECT_EQ(get_broker_timestamp(), (BrokerReading{1'700'000'000.0, false}));
  EXPECT_THROW(manager->get_broker_timestamp(false), std::runtime_error);
  EXPECT_FALSE(manager->force_refresh_cache());
  EXPECT_FALSE(manager->get_status().api_available);
}

// NaN from the server counts as a failed read: one error and no stored offset.
TEST_F(BrokerClockTest, NonNumericServerTimeIsAFailedRead) {
  facade->server = std::numeric_limits<double>::quiet_NaN();
  auto manager = initialize_timestamp_manager(facade);
  EXPECT_EQ(get_broker_timestamp(), (BrokerReading{1'700'000'000.0, false}));
  EXPECT_EQ(manager->error_count(), 1);
  EXPECT_FALSE(manager->cache().cached_offset.has_value());
}

// A forced refresh reads the server even while the cache is valid (new offset 1'700'000'009 -
// 1'700'000'000 = 9). Its failure returns false without adding to the error count.
TEST_F(BrokerClockTest, ForceRefreshStoresAnOffsetEvenWhileValidAndDoesNotCountErrors) {
  facade->server = 1'700'000'002.0;
  auto manager = initialize_timestamp_manager(facade);
  get_broker_timestamp();
  facade->server = 1'700'000'009.0;
  EXPECT_TRUE(manager->force_refresh_cache());
  EXPECT_DOUBLE_EQ(*manager->cache().get_cached_offset(), 9.0);
  facade->fail = true;
  EXPECT_FALSE(manager->force_refresh_cache());
  EXPECT_EQ(manager->error_count(), 0);
}

// Initializing again replaces the global manager; the new one starts with no cache, so its first
// reading calls the new facade.
TEST_F(BrokerClockTest, NewManagerReplacesTheOldAndReadsTheServerAgain) {
  facade->server = 1'700'000'002.0;
  auto first = initialize_timestamp_manager(facade);
  get_broker_timestamp();
  auto second_facade = std::make_shared<ClockFacade>();
  second_facade->server = 1'700'000'004.0;
  auto second = initialize_timestamp_manager(second_facade);
  EXPECT_NE(first, second);
  EXPECT_EQ(timestamp_manager(), second);
  EXPECT_EQ(get_broker_timestamp(), (BrokerReading{1'700'000'004.0, false}));
  EXPECT_EQ(second_facade->calls, 1);
}

// TimestampCache(2) lasts 2 minutes: set at 1000, it expires at 1000 + 120 = 1120, and at exactly
// 1120 it is already invalid.
TEST(TimestampCacheTest, SetClearAndInfo) {
  auto manual = std::make_shared<ManualClock>(1000.0);
  auto previous = set_clock(manual);
  TimestampCache cache(2);
  EXPECT_FALSE(cache.is_cache_valid());
  auto empty = cache.get_cache_info();
  EXPECT_FALSE(empty.has_cache);
  EXPECT_FALSE(empty.time_until_expiry.has_value());

  cache.set_cache(-1.5);
  EXPECT_EQ(cache.get_cached_offset(), -1.5);
  EXPECT_EQ(cache.cache_timestamp, 1000.0);
  EXPECT_EQ(cache.cache_expires_at, 1120.0);
  manual->advance(120);
  EXPECT_FALSE(cache.is_cache_valid());
  EXPECT_FALSE(cache.get_cached_offset().has_value());
  EXPECT_EQ(cache.cached_offset, -1.5);  // kept for the fallback

  // Clearing empties the offset and both times, unlike expiry, which keeps the offset.
  cache.clear_cache();
  EXPECT_FALSE(cache.cached_offset || cache.cache_timestamp || cache.cache_expires_at);
  set_clock(previous);
}

}  // namespace
}  // namespace tarvelo
