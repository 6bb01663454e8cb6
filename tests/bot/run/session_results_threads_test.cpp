// Whole sessions, binary and digital, on the facade's production bounds:
// every order the broker settled is booked once, whatever the money
// management, and an order whose result was never seen is said as unknown.
#include <cmath>

#include "bot/session_harness.hpp"
#include "foundation/i18n.hpp"

namespace tarvelo::testing {
namespace {

using O = Outcome;

std::string money(double v) { return fmt::format("$ {:.2f}", v); }

struct BookCase {
  const char* name;
  const char* tipo;
  ConfigSections settings;  // merged over the base configuration
  std::vector<Outcome> script;
  size_t orders;  // what the broker must have taken
};

class SessionBooks : public SessionTest, public ::testing::WithParamInterface<BookCase> {};

// The broker's book and the program's bookings agree order by order.
TEST_P(SessionBooks, EveryOrderTheBrokerSettledIsBookedOnce) {
  const BookCase& c = GetParam();
  auto cfg = base_config();
  cfg["ESTRATEGIA"]["tipo"] = c.tipo;
  for (const auto& [section, keys] : c.settings)
    for (const auto& [k, v] : keys) cfg[section][k] = v;
  write_config(cfg);
  market_.script(c.script);

  EXPECT_EQ(run(), 0);

  const auto orders = market_.orders();
  ASSERT_EQ(orders.size(), c.orders) << plain();
  int wins = 0, losses = 0;
  double profit = 0;
  for (const auto& o : orders) {
    EXPECT_TRUE(o.settled) << "order " << o.id;
    EXPECT_EQ(o.digital, std::string(c.tipo) == "DIGITAL");
    wins += o.outcome == O::win;
    losses += o.outcome == O::loss;
    profit += o.profit;
  }
  EXPECT_EQ(report_value(t("total_operations")), fmt::format("{} ({}x{})", wins + losses, wins, losses)) << plain();
  EXPECT_EQ(report_value(t("current_result")), money(profit));
  EXPECT_EQ(count("resultado não recebido"), 0u);
  EXPECT_EQ(count(t("unknown_result_orders")), 0u);
  EXPECT_EQ(count("UNKNOWN"), 0u);
}

const ConfigSections kMartingale = {
    {"AJUSTES", {{"stop_win", "12"}}},
    {"MARTINGALE", {{"usar_martingale", "S"}, {"niveis_martingale", "2"}, {"fator_martingale", "2.0"}}}};
const ConfigSections kSoros = {{"AJUSTES", {{"stop_win", "15"}}},
                               {"SOROS", {{"usar_soros", "S"}, {"niveis_soros", "1"}}}};
const ConfigSections kMasaniello = {
    {"AJUSTES", {{"stop_win", "1000"}}},
    {"MASANIELLO",
     {{"usar_masaniello", "S"}, {"num_eventos", "4"}, {"vitorias_esperadas", "2"}, {"payout_medio", "1.88"}}}};

INSTANTIATE_TEST_SUITE_P(
    Session, SessionBooks,
    ::testing::Values(
        BookCase{"binary_fixed", "BINARY", {{"AJUSTES", {{"stop_win", "15"}}}}, {O::win, O::loss, O::win, O::win}, 4},
        BookCase{"digital_fixed", "DIGITAL", {{"AJUSTES", {{"stop_win", "15"}}}}, {O::loss, O::win, O::win, O::win}, 4},
        BookCase{"binary_martingale", "BINARY", kMartingale, {O::loss, O::win, O::win}, 3},
        BookCase{"binary_soros", "BINARY", kSoros, {O::win, O::loss, O::win, O::win}, 4},
        BookCase{"binary_masaniello", "BINARY", kMasaniello, {O::win, O::loss, O::win}, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// The second order's result never reaches the program: it stays in the
// bookings as unknown, the figures say so, and nothing is guessed for it.
TEST_F(SessionTest, AnOrderWhoseResultStaysUnknownIsListedAndCounted) {
  auto cfg = base_config();
  cfg["ESTRATEGIA"]["tipo"] = "BINARY";
  cfg["AJUSTES"]["stop_win"] = "15";
  write_config(cfg);
  market_.script({O::win, O::win, O::win});
  market_.show_result(2, ResultShown::nowhere);

  EXPECT_EQ(run(), 0);

  const auto orders = market_.orders();
  ASSERT_EQ(orders.size(), 3u) << plain();
  // Two booked wins; the unknown one is neither a win, a loss nor a draw.
  EXPECT_EQ(report_value(t("total_operations")), "2 (2x0)") << plain();
  EXPECT_EQ(report_value(t("current_result")), money(orders[0].profit + orders[2].profit));
  EXPECT_EQ(report_value(t("unknown_result_orders")), "1");
  EXPECT_EQ(count("EURUSD | CALL | UNKNOWN"), 1u);
  EXPECT_EQ(count("EURUSD | CALL | WIN | PnL: +8.80"), 2u);
  EXPECT_GE(count(fmt::format("Ordem {} (EURUSD CALL) sem resultado visto", orders[1].id)), 1u);
}

// A closing message that never came: the broker's records give the result,
// which is booked once, in binary and in digital.
class SessionListed : public SessionTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(SessionListed, AResultWithoutItsClosingMessageComesFromTheBrokersRecords) {
  auto cfg = base_config();
  cfg["ESTRATEGIA"]["tipo"] = GetParam();
  cfg["AJUSTES"]["stop_win"] = "15";
  write_config(cfg);
  market_.script({O::win, O::loss, O::win, O::win});
  market_.show_result(2, ResultShown::listed);

  EXPECT_EQ(run(), 0);

  const auto orders = market_.orders();
  ASSERT_EQ(orders.size(), 4u) << plain();
  EXPECT_EQ(report_value(t("total_operations")), "4 (3x1)") << plain();
  EXPECT_EQ(report_value(t("current_result")), money(3 * 8.8 - 10));
  EXPECT_EQ(count(fmt::format("Resultado da operação {} obtido da corretora", orders[1].id)), 1u);
  EXPECT_EQ(count("UNKNOWN"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Session, SessionListed, ::testing::Values("BINARY", "DIGITAL"));

}  // namespace
}  // namespace tarvelo::testing
