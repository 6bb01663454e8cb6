// Whole automatic sessions of the program against the simulated market: the
// road from connection to booking, and every way a session ends by itself.
#include <cmath>

#include "bot/session_harness.hpp"
#include "foundation/i18n.hpp"
#include "support/sim_facade5.hpp"

namespace tarvelo::testing {
namespace {

double total_profit(const std::vector<SimOrder>& orders) {
  double sum = 0;
  for (const auto& o : orders) sum += o.profit;
  return sum;
}

std::string money(double v) { return fmt::format("$ {:.2f}", v); }

// What the bot booked agrees with what the broker settled.
void expect_bookings_match(const SessionTest& s, const std::vector<SimOrder>& orders) {
  int wins = 0, losses = 0;
  for (const auto& o : orders) {
    EXPECT_TRUE(o.settled) << "order " << o.id;
    if (o.outcome == Outcome::win) ++wins;
    if (o.outcome == Outcome::loss) ++losses;
  }
  EXPECT_EQ(s.report_value(t("total_operations")), fmt::format("{} ({}x{})", wins + losses, wins, losses));
  EXPECT_EQ(s.report_value(t("current_result")), money(total_profit(orders)));
}

TEST_F(SessionTest, AutomaticSessionTradesByPayoutAndStrategyUntilStopWin) {
  auto cfg = base_config();
  cfg["AJUSTES"]["stop_win"] = "20";
  write_config(cfg);

  EXPECT_EQ(run(), 0);

  const auto orders = market_.orders();
  ASSERT_EQ(orders.size(), 3u) << plain();  // 3 x 8.80 passes 20
  for (const auto& o : orders) {
    EXPECT_EQ(o.asset, "EURUSD");  // the only asset paying 70% or more
    EXPECT_TRUE(o.digital);
    EXPECT_EQ(o.direction, "call");  // a rising market: the trend strategy calls
    EXPECT_EQ(o.amount, 10.0);
    EXPECT_EQ(o.balance_id, market_.balance_id(4));  // the practice balance of "conta = 1"
    // Early in a candle on the broker's clock (decided by second 15; the
    // scaled clock runs on while the order travels), expiring at the next one.
    EXPECT_LT(std::fmod(o.placed_at, 60.0), 30.0);
    EXPECT_EQ(o.expiry % 60, 0);
    EXPECT_GT(o.expiry, o.placed_at);
    EXPECT_LE(o.expiry - o.placed_at, 60.0);
  }
  // The strategy read the configured candles of the asset.
  const auto requests = sent_frames(market_.broker(), "sendMessage", "get-candles");
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests) {
    EXPECT_EQ(r["msg"]["body"]["active_id"], 1);
    EXPECT_EQ(r["msg"]["body"]["size"], 60);
    EXPECT_EQ(r["msg"]["body"]["count"], 30);
  }
  expect_bookings_match(*this, orders);
  EXPECT_EQ(report_value(t("closed_by")), "STOP WIN");
  EXPECT_EQ(report_value(t("current_balance")), money(market_.balance(4)));
  EXPECT_EQ(count("EURUSD | CALL | WIN | PnL: +8.80"), 3u);
  EXPECT_EQ(out().find("sim-secret-pw"), std::string::npos);
  EXPECT_EQ(out().find(SimulatedBroker::kDefaultSsid), std::string::npos);
}

struct LimitCase {
  const char* name;
  const char* key;
  const char* value;
  std::vector<Outcome> script;
  size_t orders;
  std::string closed_by;  // a text key when it names one, else the text
};

class SessionLimits : public SessionTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(SessionLimits, EndTheSessionAfterTheOrderThatReachesThem) {
  const LimitCase& c = GetParam();
  auto cfg = base_config();
  cfg["AJUSTES"][c.key] = c.value;
  write_config(cfg);
  market_.script(c.script);

  EXPECT_EQ(run(), 0);

  const auto orders = market_.orders();
  EXPECT_EQ(orders.size(), c.orders) << plain();
  expect_bookings_match(*this, orders);
  const bool key = c.closed_by.find('_') != std::string::npos;
  EXPECT_EQ(report_value(t("closed_by")), key ? t(c.closed_by) : c.closed_by);
}

using O = Outcome;
INSTANTIATE_TEST_SUITE_P(
    Session, SessionLimits,
    ::testing::Values(LimitCase{"stop_loss", "stop_loss", "15", {O::loss, O::loss}, 2, "stop_loss"},
                      LimitCase{"limite_win", "limite_win", "2", {O::win, O::loss, O::win}, 3, "LIMITE DE WINS"},
                      LimitCase{"limite_loss", "limite_loss", "2", {O::loss, O::win, O::loss}, 3, "LIMITE DE LOSS"},
                      LimitCase{"max_win_consecutivo", "max_win_consecutivo", "2", {O::win, O::loss, O::win, O::win},
                                4, "closure_max_win_consecutivo"},
                      LimitCase{"max_loss_consecutivo", "max_loss_consecutivo", "2", {O::loss, O::win, O::loss, O::loss},
                                4, "closure_max_loss_consecutivo"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, DurationLimitCountsFromTheTradingLoopAndEndsAfterAnOrder) {
  auto cfg = base_config();
  cfg["AJUSTES"]["limite_duracao"] = "2";
  write_config(cfg);
  market_.script({O::loss, O::win, O::win, O::win});

  EXPECT_EQ(run(), 0);

  const auto orders = market_.orders();
  ASSERT_GE(orders.size(), 1u) << plain();
  expect_bookings_match(*this, orders);
  const std::string closed_by = report_value(t("closed_by"));
  EXPECT_TRUE(closed_by == t("time_limit_stop_win") || closed_by == t("time_limit_stop_loss")) << closed_by;
  // The limit is checked when an order is booked: the last one ended it, with
  // the minutes counted from the trading loop (not from the banner).
  const std::string s = plain();
  const auto at = s.find("Limite de duração atingido! Tempo: ");
  ASSERT_NE(at, std::string::npos);
  const double minutes = std::stod(s.substr(at + std::string("Limite de duração atingido! Tempo: ").size()));
  EXPECT_GE(minutes, 2.0);
  EXPECT_LT(minutes, 4.0);
}

}  // namespace
}  // namespace tarvelo::testing
