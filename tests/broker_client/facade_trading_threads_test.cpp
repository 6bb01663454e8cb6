// Binary and digital orders placed from several threads while their results
// (and unrelated frames) arrive on the websocket thread: every order gets its
// own id and every result wait its own order's outcome.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/sim_facade5_fixture.hpp"

namespace tarvelo::broker {
namespace {

using nlohmann::json;
using testing::ojson;
using testing::WsAction;

const char* const kOpen = "binary-options.open-option";
const char* const kPlace = "digital-options.place-digital-option";
constexpr double kPayout = 0.85;

class TradingThreads : public testing::TradingTest {
 protected:
  void SetUp() override {
    testing::TradingTest::SetUp();
    if (HasFatalFailure()) return;
    // Room for the waits under a sanitizer; nothing here measures speed.
    FacadeTiming t = facade_timing();
    t.reply_bound = 10.0;
    set_facade_timing_for_tests(t);
    BrokerClient::TradingTiming tt = BrokerClient::trading_timing();
    tt.binary_order = 10.0;
    BrokerClient::set_trading_timing_for_tests(tt);
  }

  // Binary: the option id, the placement result, and a little later the
  // closing record, a win of the order's own price.
  void accept_binary_orders() {
    broker_.on_frame("sendMessage", kOpen, [this](const json& f) {
      const int64_t id = next_id_++;
      const double price = f["msg"]["body"]["price"].get<double>();
      return std::vector<WsAction>{
          WsAction::send_frame(testing::reply_frame(f, "option", ojson{{"id", id}})),
          WsAction::send_frame(testing::reply_frame(f, "result", ojson{{"success", true}})),
          WsAction::send_frame(testing::socket_option_closed_frame(id, "win", price, price * (1 + kPayout)), 0.05)};
    });
  }

  // Digital: the order id and a little later its closed position, a loss of
  // the order's own amount.
  void accept_digital_orders() {
    broker_.on_frame("sendMessage", kPlace, [this](const json& f) {
      const int64_t id = next_id_++;
      const double amount = std::stod(f["msg"]["body"]["amount"].get<std::string>());
      return std::vector<WsAction>{
          WsAction::send_frame(testing::reply_frame(f, "digital-option-placed", ojson{{"id", id}})),
          WsAction::send_frame(testing::position_changed_frame(
                                   id, ojson{{"status", "closed"}, {"close_reason", "default"}, {"pnl_realized", -amount}}),
                               0.05)};
    });
  }

  std::atomic<int64_t> next_id_{1000};
};

TEST_F(TradingThreads, OrdersAndResultsFromSeveralThreadsMeetTheirOwnRecords) {
  accept_binary_orders();
  accept_digital_orders();
  constexpr int kTraders = 4;  // two binary, two digital
  constexpr int kOrders = 6;
  std::mutex ids_mutex;
  std::vector<int64_t> ids;
  std::atomic<int> failures{0};

  std::atomic<bool> stop{false};
  std::thread noise([&] {
    // Market frames for the same websocket thread that delivers the results.
    for (int i = 0; !stop.load() && i < 2000; ++i) {
      broker_.push_frame(ojson{{"name", "candle-generated"},
                               {"msg", {{"active_id", 1}, {"size", 60}, {"from", 1741356000 + 60 * (i % 50)},
                                        {"close", 1.1}}}});
      broker_.push_frame(ojson{{"name", "traders-mood-changed"}, {"msg", {{"asset_id", 1}, {"value", 0.5}}}});
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  std::vector<std::thread> traders;
  for (int t = 0; t < kTraders; ++t) {
    traders.emplace_back([&, t] {
      const bool binary = t % 2 == 0;
      for (int i = 0; i < kOrders; ++i) {
        const double amount = 1 + t * 10 + i;  // unique per order
        OrderAnswer placed = binary ? client_->buy(amount, "EURUSD", i % 2 ? "put" : "call", 1)
                                    : client_->buy_digital_spot_v2("EURUSD", amount, i % 2 ? "put" : "call", 1);
        if (!placed.ok || !placed.id) {
          ++failures;
          continue;
        }
        {
          std::lock_guard lock(ids_mutex);
          ids.push_back(*placed.id);
        }
        ResultAnswer r = binary ? client_->check_win_v4(*placed.id) : client_->check_win_digital_v2(*placed.id);
        const double expected = binary ? amount * kPayout : -amount;
        if (!r.closed || !r.profit || std::fabs(*r.profit - expected) > 1e-9) ++failures;
        if (binary && r.outcome != "win") ++failures;
      }
    });
  }
  for (auto& t : traders) t.join();
  stop = true;
  noise.join();

  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(ids.size(), static_cast<size_t>(kTraders * kOrders));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "an id was handed to two orders";
  // One frame per order: nothing was placed twice.
  EXPECT_EQ(frames(kOpen) + frames(kPlace), static_cast<size_t>(kTraders * kOrders));
}

// Several result waits at once, their records arriving in another order and
// among records of other options.
TEST_F(TradingThreads, ConcurrentResultWaitsTakeTheirOwnRecords) {
  constexpr int kWaiters = 6;
  std::vector<ResultAnswer> answers(kWaiters);
  std::vector<std::thread> waiters;
  for (int w = 0; w < kWaiters; ++w) {
    waiters.emplace_back([&, w] {
      answers[w] = w % 2 == 0 ? client_->check_win_v4(500 + w) : client_->check_win_digital_v2(500 + w);
    });
  }
  // In reverse order, with frames of other orders in between.
  for (int w = kWaiters - 1; w >= 0; --w) {
    broker_.push_frame(testing::socket_option_closed_frame(900 + w, "loose", 1, 0));
    if (w % 2 == 0)
      broker_.push_frame(testing::socket_option_closed_frame(500 + w, "win", 10, 10 + w));
    else
      broker_.push_frame(testing::position_changed_frame(
          500 + w, ojson{{"status", "closed"}, {"close_reason", "expired"}, {"close_profit", 10 + w}, {"invest", 10}}));
  }
  for (auto& t : waiters) t.join();
  for (int w = 0; w < kWaiters; ++w) {
    SCOPED_TRACE(w);
    EXPECT_TRUE(answers[w].closed);
    EXPECT_DOUBLE_EQ(answers[w].profit.value_or(-1), w);
  }
}

}  // namespace
}  // namespace tarvelo::broker

namespace tarvelo::broker {
namespace {

// A result comes when the option closes, later than any reply: the wait as
// long as the option gets it where the reply bound gave up; an open position
// keeps that wait going.
TEST_F(TradingThreads, AResultWaitLastsAsLongAsTheOptionNotTheReplyBound) {
  FacadeTiming t = facade_timing();
  t.reply_bound = 0.3;
  set_facade_timing_for_tests(t);
  broker_.push_frame(testing::position_changed_frame(702, ojson{{"status", "open"}}));
  std::thread closer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    broker_.push_frame(testing::socket_option_closed_frame(701, "loose", 10, 0));
    broker_.push_frame(testing::position_changed_frame(
        702, ojson{{"status", "closed"}, {"close_reason", "expired"}, {"close_profit", 18.5}, {"invest", 10}}));
  });
  EXPECT_FALSE(client_->check_win_v4(701).closed);  // the reply bound passes first
  EXPECT_FALSE(client_->socket_option_closed(701).frame);
  const ResultAnswer binary = client_->result_within(OrderKind::binary, 701, 10);
  const ResultAnswer digital = client_->result_within(OrderKind::digital, 702, 10);
  closer.join();
  EXPECT_TRUE(binary.closed);
  EXPECT_DOUBLE_EQ(binary.profit.value_or(0), -10.0);
  EXPECT_TRUE(digital.closed);
  EXPECT_DOUBLE_EQ(digital.profit.value_or(0), 8.5);
  const ClosedOptionLook look = client_->socket_option_closed(701);
  EXPECT_TRUE(look.readable);
  ASSERT_TRUE(look.frame);
  EXPECT_EQ((*look.frame)["msg"]["win"], "loose");
}

}  // namespace
}  // namespace tarvelo::broker
