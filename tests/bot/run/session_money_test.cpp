// Each money management end to end: the stakes the broker received and the
// bookings of a whole automatic session.
#include <gmock/gmock.h>

#include "bot/session_harness.hpp"
#include "foundation/i18n.hpp"

namespace tarvelo::testing {
namespace {

using O = Outcome;

struct MoneyCase {
  const char* name;
  ConfigSections settings;  // merged over the base configuration
  std::vector<Outcome> script;
  std::vector<double> stakes;  // what the broker must receive, in order
  std::string closed_by = "STOP WIN";
};

class SessionMoney : public SessionTest, public ::testing::WithParamInterface<MoneyCase> {};

TEST_P(SessionMoney, TheBrokerReceivesTheStakesOfTheManagement) {
  const MoneyCase& c = GetParam();
  auto cfg = base_config();
  for (const auto& [section, keys] : c.settings) {
    for (const auto& [k, v] : keys) cfg[section][k] = v;
  }
  write_config(cfg);
  market_.script(c.script);

  EXPECT_EQ(run(), 0);

  const auto orders = market_.orders();
  std::vector<double> stakes;
  double profit = 0;
  for (const auto& o : orders) {
    EXPECT_TRUE(o.settled);
    stakes.push_back(o.amount);
    profit += o.profit;
  }
  EXPECT_EQ(stakes, c.stakes) << plain();
  EXPECT_EQ(report_value(t("current_result")), fmt::format("$ {:.2f}", profit));
  EXPECT_EQ(report_value(t("closed_by")), c.closed_by);
}

// EURUSD pays 88%: a win of 10 returns 8.80.
INSTANTIATE_TEST_SUITE_P(
    Session, SessionMoney,
    ::testing::Values(
        MoneyCase{"fixed", {{"AJUSTES", {{"stop_win", "15"}}}}, {O::loss, O::win, O::win, O::win}, {10, 10, 10, 10}},
        // 1% of the practice balance of 10000, whatever the balance does later.
        MoneyCase{"percentage",
                  {{"AJUSTES", {{"valor_entrada", "1%"}, {"stop_win", "0.1%"}}}},
                  {O::loss, O::win, O::win},
                  {100, 100, 100}},
        // A lost order is followed at once by the next level; a new cycle starts at the base.
        MoneyCase{"martingale",
                  {{"AJUSTES", {{"stop_win", "12"}}},
                   {"MARTINGALE", {{"usar_martingale", "S"}, {"niveis_martingale", "2"}, {"fator_martingale", "2.0"}}}},
                  {O::loss, O::loss, O::win, O::win},
                  {10, 20, 40, 10}},
        // A win's profit is added to the next stake for the configured levels.
        MoneyCase{"soros",
                  {{"AJUSTES", {{"stop_win", "35"}}}, {"SOROS", {{"usar_soros", "S"}, {"niveis_soros", "2"}}}},
                  {O::win, O::win, O::loss, O::win, O::win, O::win},
                  {10, 18.8, 35.34, 10, 18.8, 35.34}},
        MoneyCase{"soros_protection",
                  {{"AJUSTES", {{"stop_win", "10"}}},
                   {"SOROS",
                    {{"usar_soros", "S"},
                     {"niveis_soros", "1"},
                     {"usar_protecao", "S"},
                     {"niveis_protecao", "1"},
                     {"fator_protecao", "2.0"}}}},
                  {O::loss, O::win, O::win},
                  {10, 20, 10}},
        // A complete cycle without restart ends the session.
        MoneyCase{"masaniello",
                  {{"AJUSTES", {{"stop_win", "1000"}}},
                   {"MASANIELLO",
                    {{"usar_masaniello", "S"}, {"num_eventos", "4"}, {"vitorias_esperadas", "2"}, {"payout_medio", "1.88"}}}},
                  // The plan's stakes for a bankroll of 10000 and a stop loss of 1000,
                  // scaled once so that the first is the configured 10.
                  {O::win, O::loss, O::win},
                  {10, 5.12, 12.58},
                  "Ciclo Masaniello concluído! Vitórias: 2/2"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvelo::testing
