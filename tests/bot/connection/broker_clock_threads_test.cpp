/*
 * Checks that the process-wide timestamp manager can be replaced while other threads read through
 * it. One thread installs 300 new managers while three readers keep reading the broker time and
 * the status. The facade here answers the global clock plus 2.5 s and fails on every third call,
 * so readers meet both fresh readings and fallbacks during replacements.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bot/connection/broker_clock.hpp"
#include "broker_client/broker_facade.hpp"
#include "foundation/clock.hpp"

namespace tarvelo {
namespace {

// Two seconds and a half ahead of the local clock; every third read fails.
class ClockFacade : public broker::BrokerFacade {
 public:
  // Atomic because the reader threads call the same facade at once.
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};

  double get_server_timestamp() override {
    // The third, sixth and later multiples of three fail, so the fallback path runs alongside the
    // replacements.
    if (++calls % 3 == 0 || fail) throw std::runtime_error("connection closed");
    // No ManualClock is installed here, so this is the real clock moved 2.5 s ahead.
    return clock().now() + 2.5;
  }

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

// A reconnection worker replaces the manager while the main thread reads.
TEST(BrokerClockThreadsTest, ReadersSurviveManagerReplacement) {
  // Clears any manager left by another test before the slot is first filled.
  reset_timestamp_manager();
  initialize_timestamp_manager(std::make_shared<ClockFacade>());
  std::atomic<bool> stop{false};
  std::thread replacer([&] {
    for (int i = 0; i < 300; ++i) initialize_timestamp_manager(std::make_shared<ClockFacade>(), i % 2);
    stop = true;
  });
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      int n = 0;
      // Readers keep going until the replacer has finished and each has done at least 100 reads,
      // so reads overlap replacements even if the replacer ends first.
      while (!stop || n < 100) {
        double local = clock().now();
        double ts = get_broker_timestamp_with_log();
        // Always within the fallback (local) and the fresh reading (+2.5 s).
        if (ts < local - 1.0 || ts > local + 4.0) ++bad;
        auto status = get_timestamp_status();
        // A manager is installed for the whole test, so an empty status would mean a reader caught
        // the slot between replacements.
        if (!status.status) ++bad;
        ++n;
      }
    });
  replacer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Leaves no manager in the global slot for later tests.
  reset_timestamp_manager();
}

}  // namespace
}  // namespace tarvelo
