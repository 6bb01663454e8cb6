/*
 * Tests the bot's martingale, Soros and Soros-with-protection money management through the
 * MoneyTest fixture. In that fixture, script() supplies the results of the placed orders, and
 * orders, stakes(), levels(), directions() and entry_waits show what the bot sent. Two
 * parametrised tables cover martingale cycles and protection outcomes against stakes, levels,
 * directions and scoreboard counters. Single tests cover history records, one Telegram message per
 * leg, recovery staking from the payout, resumed cycles and legs booked outside their cycle. The
 * last test checks recovery_stake, payout_factor and is_placeable_stake directly.
 */
#include <gtest/gtest.h>

#include "bot/money/money_management.hpp"
#include "bot/money_test_fixture.hpp"
#include "records/operation_history.hpp"
#include "records/telegram_manager.hpp"
#include "support/http_server.hpp"

namespace tarvelo {
namespace {

using testing::MoneyTest;
using R = std::optional<double>;

// --- martingale cycle ---------------------------------------------------------

struct CycleCase {
  // One martingale cycle: its settings, the scripted leg results, and the stakes, directions and
  // counters expected after executar_operacao_com_martingale.
  const char* name;
  int levels;
  bool inverter;
  bool oposto;
  std::vector<R> results;
  std::vector<double> stakes;
  std::vector<std::string> directions;
  // What the cycle call returns: the last placed leg's result, or nullopt when that result is
  // unknown.
  R answer;
  // wins and losses are the cycle scoreboard (one per cycle at most); orders and order_losses
  // count single orders.
  int wins, losses, orders, order_losses;
  // Entry i counts cycles won at level i; win_at_level_2 expects {0, 0, 1}.
  std::vector<int> won_step_head;  // first three entries
  // True only when every level was lost.
  bool esgotado;
};

class MartingaleCycle : public MoneyTest, public ::testing::WithParamInterface<CycleCase> {};

TEST_P(MartingaleCycle, StakesLevelsDirectionsAndScoreboard) {
  const auto& c = GetParam();
  auto& bot = make();
  bot.mp.valor_entrada = 10;
  // With a factor of 2 on a 10 entry, the stakes run 10, 20, 40, 80.
  bot.mp.fator_mg = 2;
  bot.mp.martingale = c.levels;
  bot.mp.inverter_gale = c.inverter;
  bot.mp.gale_oposto = c.oposto;
  // Each result is scripted on its own, so each leg takes the next one.
  for (auto r : c.results) script({r});
  const auto answer = bot.executar_operacao_com_martingale("EURUSD", "CALL", 60);

  EXPECT_EQ(answer, c.answer);
  EXPECT_EQ(stakes(), c.stakes);
  EXPECT_EQ(directions(), c.directions);
  std::vector<int> expected_levels;
  // Leg i is placed at level i.
  for (std::size_t i = 0; i < c.stakes.size(); ++i) expected_levels.push_back(static_cast<int>(i));
  EXPECT_EQ(levels(), expected_levels);
  EXPECT_EQ(entry_waits, 1);  // the first leg only
  EXPECT_EQ(bot.win_count, c.wins);
  EXPECT_EQ(bot.loss_count, c.losses);
  EXPECT_EQ(bot.total_operacoes, c.orders);
  EXPECT_EQ(bot.total_operacoes_loss, c.order_losses);
  EXPECT_EQ(std::vector<int>(bot.won_step.begin(), bot.won_step.begin() + 3), c.won_step_head);
  EXPECT_EQ(bot.martingale_esgotado, c.esgotado);
  // The level returns to 0 once the cycle ends.
  EXPECT_EQ(bot.nivel_martingale_ciclo_atual, 0);
  EXPECT_EQ(bot.gerenciamento_ativo, "martingale");
  double pnl = 0;
  // Profit sums only the placed legs' results; an unknown result adds 0.
  for (std::size_t i = 0; i < c.stakes.size() && i < c.results.size(); ++i) pnl += c.results[i].value_or(0);
  EXPECT_DOUBLE_EQ(bot.lucro_total, pnl);
}

// In win_at_level_2, 10 and 20 are lost and the 40 leg wins 34, so the cycle nets 4. A draw or an
// unknown result ends the cycle with no scoreboard change, and an unknown leg is left out of the
// order count. inverter_gale flips the direction at every leg, gale_oposto flips it once and keeps
// it, and with both set the flipping pattern applies.
INSTANTIATE_TEST_SUITE_P(
    Cycles, MartingaleCycle,
    ::testing::Values(
        CycleCase{"win_at_level_2", 2, false, false, {-10.0, -20.0, 34.0}, {10, 20, 40}, {"call", "call", "call"},
                  34.0, 1, 0, 3, 2, {0, 0, 1}, false},
        CycleCase{"exhausted", 2, false, false, {-10.0, -20.0, -40.0}, {10, 20, 40}, {"call", "call", "call"},
                  -40.0, 0, 1, 3, 3, {0, 0, 0}, true},
        CycleCase{"first_win", 2, false, false, {8.5}, {10}, {"call"}, 8.5, 1, 0, 1, 0, {1, 0, 0}, false},
        CycleCase{"draw_at_level_1", 2, false, false, {-10.0, 0.0}, {10, 20}, {"call", "call"}, 0.0, 0, 0, 2, 1,
                  {0, 0, 0}, false},
        CycleCase{"no_result_at_level_1", 2, false, false, {-10.0, std::nullopt}, {10, 20}, {"call", "call"},
                  std::nullopt, 0, 0, 1, 1, {0, 0, 0}, false},
        CycleCase{"one_level_two_orders", 1, false, false, {-10.0, -20.0}, {10, 20}, {"call", "call"}, -20.0, 0, 1,
                  2, 2, {0, 0, 0}, true},
        CycleCase{"inverter_gale", 3, true, false, {-10.0, -20.0, -40.0, -80.0}, {10, 20, 40, 80},
                  {"call", "put", "call", "put"}, -80.0, 0, 1, 4, 4, {0, 0, 0}, true},
        CycleCase{"gale_oposto", 3, false, true, {-10.0, -20.0, -40.0, -80.0}, {10, 20, 40, 80},
                  {"call", "put", "put", "put"}, -80.0, 0, 1, 4, 4, {0, 0, 0}, true},
        CycleCase{"both_inverter_wins", 3, true, true, {-10.0, -20.0, -40.0, -80.0}, {10, 20, 40, 80},
                  {"call", "put", "call", "put"}, -80.0, 0, 1, 4, 4, {0, 0, 0}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MoneyTest, MartingaleLegsWriteTheLocalHistoryAndTheSessionLevel) {
  auto& bot = make();
  bot.mp.martingale = 2;
  // Two losses, then a win at level 2.
  script({-10.0, -20.0, 34.0});
  bot.executar_operacao_com_martingale("EURUSD", "PUT", 60);
  // Each leg writes one history record carrying its own level.
  const auto& ops = bot.operations_manager->operacoes_registradas();
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[0].resultado, "LOSS");
  EXPECT_EQ(ops[1].nivel_martingale, 1);
  EXPECT_EQ(ops[2].resultado, "WIN");
  EXPECT_EQ(ops[2].nivel_martingale, 2);
  EXPECT_EQ(ops[2].pnl, 34.0);
  // The session maximum follows the highest level reached.
  EXPECT_EQ(bot.nivel_martingale_max_sessao, 2);
  EXPECT_EQ(blacklisted.size(), 2u);
  // The win that ends the cycle starts a one-win streak.
  EXPECT_EQ(bot.win_consecutivo, 1);
}

// Configuration held in a map: section -> key -> value.
class MapConfig : public ConfigSource {
 public:
  // std::less<> lets the outer map be searched by string_view directly; the inner map needs a
  // std::string key, hence the conversion in get.
  std::map<std::string, std::map<std::string, std::string>, std::less<>> values;
  // A missing section or key gives default_value. A found value always comes back as text wrapped
  // in ConfigValue.
  std::optional<ConfigValue> get(std::string_view section, std::string_view key,
                                 std::optional<ConfigValue> default_value = std::nullopt) const override {
    auto sec = values.find(section);
    if (sec == values.end()) return default_value;
    auto k = sec->second.find(std::string(key));
    if (k == sec->second.end()) return default_value;
    return ConfigValue(k->second);
  }
  void reload_config() override {}
  bool is_config_missing() const override { return false; }
  std::string config_file() const override { return "memory"; }
};

TEST_F(MoneyTest, EveryMartingaleLegSendsItsResultWithTheGaleText) {
  // A local HTTP server with its own CA takes the place of the Telegram API, so every sent message
  // can be read back as a form request.
  test_support::HttpServer server;
  MapConfig cfg;
  cfg.values["TELEGRAM"]["token"] = "123456:test-token";
  cfg.values["LOGIN"]["notificar_telegram"] = "S";
  cfg.values["LOGIN"]["telegram_chat_id"] = "111222333";
  TelegramEndpointForTesting endpoint;
  endpoint.api_base = server.base_url();
  endpoint.ca_pem = server.ca_pem();
  auto& bot = make();
  // Built after make() so it replaces the bot's manager for this run only.
  bot.telegram_manager = std::make_unique<TelegramManager>(cfg, ServerTimeSource{}, endpoint);
  bot.mp.martingale = 2;
  script({-10.0, -20.0, 34.0});
  bot.executar_operacao_com_martingale("EURUSD", "call", 60);
  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 3u);
  const std::vector<std::string> gale{"", "(G1)", "(G2)"};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto text = sent[i].form()["text"];
    // Only the winning third leg starts with the win mark; the two losses start with the loss
    // mark.
    EXPECT_EQ(text.rfind(i == 2 ? "✅" : "❌", 0), 0u) << text;
    if (i == 0) {
      // The first leg carries no gale tag; leg 1 carries "(G1)" and leg 2 "(G2)".
      EXPECT_EQ(text.find("(G"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(gale[i]), std::string::npos) << text;
    }
  }
  // The manager lives in the bot, which outlasts this test body; resetting it here means it is
  // gone before cfg and the server it points at are destroyed.
  bot.telegram_manager.reset();
}

TEST_F(MoneyTest, RecoveryModeStakesWhatWinsTheLossesBack) {
  auto& bot = make();
  bot.mp.valor_entrada = 8;
  bot.mp.martingale = 2;
  bot.mp.somente_recuperacao = true;
  // An 80% payout gives a factor of 1.8. The first loss of 8 needs 8 / 0.8 = 10; the running loss
  // of 18 needs 18 / 0.8 = 22.5.
  facade_->digital_payout = 80;  // whole percentage
  script({-8.0, -10.0, 18.0});
  EXPECT_EQ(bot.executar_operacao_com_martingale("EURUSD", "call", 60), 18.0);
  EXPECT_EQ(stakes(), (std::vector<double>{8.0, 10.0, 22.5}));
  EXPECT_NE(console().find("Payout do ativo EURUSD: 80.00% (fator: 1.80) [Digital]"), std::string::npos);
}

TEST_F(MoneyTest, RecoveryStakeAboveTheBalanceIsCappedAtNinetyPercent) {
  auto& bot = make();
  bot.mp.valor_entrada = 40;
  bot.mp.martingale = 1;
  bot.mp.somente_recuperacao = true;
  bot.mp.tipo = "BINARY";
  // The BINARY type reads the turbo profit 0.8. A recovery stake of 44 / 0.8 = 55 exceeds the
  // balance of 50 and is cut to 90% of it, 45.
  facade_->profits["EURUSD"] = broker::ProfitPair{0.8, 0.5};  // "turbo" for BINARY
  facade_->set_balance(50.0);
  script({-44.0, 36.0});
  bot.executar_operacao_com_martingale("EURUSD", "call", 60);
  EXPECT_EQ(stakes(), (std::vector<double>{40.0, 45.0}));
  EXPECT_NE(console().find("Limitando entrada a 90% do saldo: R$ 45.00"), std::string::npos);
}

TEST_F(MoneyTest, RecoveryWithoutPayoutFallsBackToTheFactor) {
  auto& bot = make();
  bot.mp.martingale = 1;
  bot.mp.somente_recuperacao = true;
  // With no payout the stake grows by the multiplication factor instead: 10 becomes 20.
  facade_->digital_payout = 0;
  script({-10.0, 18.0});
  bot.executar_operacao_com_martingale("EURUSD", "call", 60);
  EXPECT_EQ(stakes(), (std::vector<double>{10.0, 20.0}));
  EXPECT_NE(console().find("usando fator de multiplicação tradicional"), std::string::npos);
}

TEST_F(MoneyTest, ResumedMartingaleGoesOnAtTheStoredLevelWithoutEntryWait) {
  auto& bot = make();
  bot.mp.martingale = 2;
  bot.mp.inverter_gale = true;
  bot.mp.somente_recuperacao = true;
  // A fraction is read the same as a whole percentage: 0.8 means 80%.
  facade_->digital_payout = 0.8;  // a fraction
  // A stored level of 3 places its order at level 2 with a stake of 30 / 0.8 = 37.5.
  bot._resumed_martingale_initial_nivel = 3;
  bot._resumed_martingale_resultado_acumulado = -30.0;
  script({40.0});
  EXPECT_EQ(bot.executar_operacao_com_martingale("EURUSD", "call", 60), 40.0);
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].nivel, 2);
  EXPECT_EQ(orders[0].direcao, "put");  // flipped once
  EXPECT_DOUBLE_EQ(orders[0].stake, 37.5);  // 30 / 0.8
  // A resumed cycle places its leg without waiting for an entry.
  EXPECT_EQ(entry_waits, 0);
  // The stored level is used once and then cleared.
  EXPECT_FALSE(bot._resumed_martingale_initial_nivel);
  EXPECT_EQ(bot.won_step[2], 1);
}

// A martingale leg whose result is learned off its cycle's call (late, or
// at a resumed start) is booked by the martingale's rule: a loss below the
// last level is no scoreboard loss, the lost last level is the cycle's one;
// its history record is the one its own road wrote.
TEST_F(MoneyTest, ALegBookedApartCountsAsItsCycleWould) {
  auto& bot = make();
  bot.mp.martingale = 2;
  // Each leg's stake doubles with its level: 10, 20, 40.
  const auto leg = [](int nivel) {
    OrderEntry e;
    e.ativo = "EURUSD";
    e.direcao = "call";
    e.nivel = nivel;
    e.stake = 10.0 * (1 << nivel);
    e.martingale = true;
    return e;
  };
  // The count before booking, to show that booking apart adds no history record.
  const std::size_t records = bot.operations_manager->operacoes_registradas().size();
  // A loss at level 0 is below the last level (2), so the scoreboard stays unchanged.
  bot._contabilizar_entrada_avulsa(leg(0), -10.0);
  EXPECT_EQ(bot.loss_count, 0);
  EXPECT_EQ(bot.loss_consecutivo, 0);
  bot._contabilizar_entrada_avulsa(leg(2), -40.0);
  EXPECT_EQ(bot.loss_count, 1);
  EXPECT_EQ(bot.loss_consecutivo, 1);
  EXPECT_NE(console().find("Martingale esgotado - LOSS final contabilizado (Placar: 0x1)"), std::string::npos);
  // A win at level 1 counts in won_step[1]. Profit totals -10 - 40 + 17.6 = -32.4 across the three
  // bookings.
  bot._contabilizar_entrada_avulsa(leg(1), 17.6);
  EXPECT_EQ(bot.win_count, 1);
  EXPECT_EQ(bot.won_step[1], 1);
  EXPECT_EQ(bot.total_operacoes, 3);
  EXPECT_EQ(bot.total_operacoes_loss, 2);
  EXPECT_NEAR(bot.lucro_total, -32.4, 1e-9);
  EXPECT_EQ(bot.operations_manager->operacoes_registradas().size(), records);
}

// The stopped run's last leg (level 1) is still of unknown result when the
// resumed run trades: its cycle cannot go on before the broker tells; once
// the loss is known the cycle goes on at level 2 with both losses.
TEST_F(MoneyTest, AResumedLegOfUnknownResultHoldsItsCycleUntilItIsKnown) {
  auto& bot = make();
  bot.mp.martingale = 2;
  // The UNKNOWN row's first value, 2, is the cloud_id given to the open leg below.
  bot._resumed_rows = std::vector<SessionRow>{{1, "LOSS", -10.0, 0, 10.0}, {2, "UNKNOWN", 0.0, 1, 20.0}};
  OrderEntry& leg = bot.journal.open(broker::OrderKind::digital, "EURUSD", "call", 20.0, 1, true, 0);
  leg.resumed = true;
  leg.cloud_id = 2;
  leg.order_id = 77;
  leg.state = OrderState::unknown;
  // While that leg's result is unknown, no resume level is set.
  bot._retomar_ciclo_martingale();
  EXPECT_FALSE(bot._resumed_martingale_initial_nivel);

  // The cycle refuses to trade and places nothing while the earlier leg is pending.
  EXPECT_EQ(bot.executar_operacao_com_martingale("EURUSD", "call", 60), std::nullopt);
  EXPECT_TRUE(orders.empty());
  EXPECT_NE(console().find("Martingale: resultado da ordem 77 (EURUSD CALL) da execução anterior ainda desconhecido"),
            std::string::npos)
      << console();
  EXPECT_TRUE(bot.entrada_retida);  // held back: no failed order

  // Closing the leg with -20 and booking it: level 1 is below the last level, so there is no loss
  // yet. The cycle resumes at level 2 with -10 - 20 = -30 accumulated.
  ASSERT_TRUE(OrderJournal::close(leg, -20.0));
  bot._contabilizar_entrada_avulsa(leg, -20.0);
  EXPECT_EQ(bot.loss_count, 0);
  EXPECT_EQ(bot._resumed_martingale_initial_nivel, 2);
  EXPECT_EQ(bot._resumed_martingale_resultado_acumulado, -30.0);
  script({35.2});
  EXPECT_EQ(bot.executar_operacao_com_martingale("EURUSD", "call", 60), 35.2);
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].nivel, 2);
  // Without recovery mode the level-2 stake is 10 doubled twice.
  EXPECT_DOUBLE_EQ(orders[0].stake, 40.0);
}

TEST_F(MoneyTest, SkippedEntryPlacesNothing) {
  auto& bot = make();
  bot.mp.martingale = 2;
  // With enter false, no entry is taken.
  enter = false;
  EXPECT_EQ(bot.executar_operacao_com_martingale("EURUSD", "call", 60), std::nullopt);
  EXPECT_TRUE(orders.empty());
}

TEST_F(MoneyTest, NoPlaceableStakeIsEverSent) {
  auto& bot = make();
  bot.mp.martingale = 1;
  // A NaN stake and then a zero stake are each refused before any order is sent.
  bot.mp.valor_entrada = std::nan("");
  EXPECT_EQ(bot.executar_operacao_com_martingale("EURUSD", "call", 60), std::nullopt);
  bot.mp.valor_entrada = 0;
  EXPECT_EQ(bot.executar_operacao_com_martingale("EURUSD", "call", 60), std::nullopt);
  EXPECT_TRUE(orders.empty());
}

// --- Soros --------------------------------------------------------------------

constexpr const char* kSoros2 = "valor_entrada = 10\n[SOROS]\nusar_soros = true\nniveis_soros = 2\n";

// Wins compound: 10 wins 8.5, so 18.5 follows; that wins 15.73, so 34.23 follows. The win of 30
// would reach level 3, beyond the 2 levels, so the cycle restarts at 10, and a loss also restarts
// at 10.
TEST_F(MoneyTest, SorosCompoundsRestartsAndWaitsAtTheStartOfEachCycle) {
  auto& bot = make(kSoros2);
  script({8.5, 15.73, 30.0, -10.0, -10.0});
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(bot.executar_operacao_com_soros("EURUSD", "call", 60));
  ASSERT_EQ(orders.size(), 5u);
  EXPECT_DOUBLE_EQ(orders[0].stake, 10.0);
  EXPECT_DOUBLE_EQ(orders[1].stake, 18.5);
  EXPECT_DOUBLE_EQ(orders[2].stake, 34.23);
  EXPECT_DOUBLE_EQ(orders[3].stake, 10.0);  // level 3 > 2: restart
  EXPECT_DOUBLE_EQ(orders[4].stake, 10.0);  // after a loss
  // Every Soros order is placed at level 0.
  EXPECT_EQ(levels(), (std::vector<int>{0, 0, 0, 0, 0}));
  EXPECT_EQ(entry_waits, 3);  // 1st, the restart, after the loss
  EXPECT_EQ(bot.win_count, 3);
  EXPECT_EQ(bot.loss_count, 2);
  EXPECT_EQ(bot.total_operacoes, 5);
  EXPECT_EQ(bot.total_operacoes_win, 3);
  EXPECT_EQ(bot.total_operacoes_loss, 2);
  EXPECT_EQ(bot.won_step[0], 3);
  EXPECT_EQ(bot.loss_consecutivo, 2);
  EXPECT_EQ(bot.nivel_soros_max_sessao, 2);
  EXPECT_DOUBLE_EQ(bot.lucro_total, 8.5 + 15.73 + 30 - 20);
  EXPECT_EQ(bot.nivel_soros, 0);
}

TEST_F(MoneyTest, SorosDrawKeepsLevelAndProfitWithoutEntryWait) {
  auto& bot = make(kSoros2);
  // The draw repeats the stake of 27 at the same level, without an entry wait. The results 8, 9
  // and 12 are the three wins.
  script({8.0, 9.0, 0.0, 12.0});
  for (int i = 0; i < 4; ++i) bot.executar_operacao_com_soros("EURUSD", "call", 60);
  EXPECT_EQ(stakes(), (std::vector<double>{10.0, 18.0, 27.0, 27.0}));
  EXPECT_EQ(entry_waits, 1);
  EXPECT_EQ(bot.total_operacoes, 4);
  EXPECT_EQ(bot.win_count, 3);
}

TEST_F(MoneyTest, SorosWithOneLevel) {
  auto& bot = make("valor_entrada = 10\n[SOROS]\nusar_soros = true\nniveis_soros = 1\n");
  script({8.0, 9.0, 5.0});
  for (int i = 0; i < 3; ++i) bot.executar_operacao_com_soros("EURUSD", "call", 60);
  // With one level, the stake rises once to 18 and then restarts at 10.
  EXPECT_EQ(stakes(), (std::vector<double>{10.0, 18.0, 10.0}));
}

TEST_F(MoneyTest, SorosNotConfiguredOrWithoutResultLeavesThePlan) {
  auto& bot = make("valor_entrada = 10\n");
  // Without a [SOROS] section both Soros calls refuse; the protection variant returns false inside
  // its variant.
  EXPECT_FALSE(bot.executar_operacao_com_soros("EURUSD", "call", 60));
  EXPECT_EQ(std::get<bool>(bot.executar_operacao_soros_com_protecao("EURUSD", "call", 60)), false);
  EXPECT_TRUE(orders.empty());

  // make() replaces the bot, so bot2 starts with fresh counters.
  auto& bot2 = make(kSoros2);
  script({8.0, std::nullopt});
  EXPECT_TRUE(bot2.executar_operacao_com_soros("EURUSD", "call", 60));
  // An unknown result ends the call with false, keeps the level and profit reached, and does not
  // count as an order.
  EXPECT_FALSE(bot2.executar_operacao_com_soros("EURUSD", "call", 60));
  EXPECT_EQ(bot2.nivel_soros, 1);
  EXPECT_DOUBLE_EQ(bot2.valor_soros, 8.0);
  EXPECT_EQ(bot2.total_operacoes, 1);
}

TEST_F(MoneyTest, SorosBaseStakeFollowsThePercentageOfTheBalance) {
  auto& bot = make("valor_entrada = 2%\n[SOROS]\nusar_soros = true\nniveis_soros = 2\n");
  facade_->set_balance(500.0);
  script({5.0});
  bot.executar_operacao_com_soros("EURUSD", "call", 60);
  // 2% of a balance of 500 is a base stake of 10.
  EXPECT_EQ(stakes(), (std::vector<double>{10.0}));
}

// --- Soros with protection ------------------------------------------------------

struct ProtectionCase {
  const char* name;
  int niveis;
  std::vector<R> results;
  std::vector<double> stakes;
  std::vector<int> levels;
  // The cycle's net result, which is also the expected total profit.
  double answer;
  int wins, losses, orders, order_wins, order_losses;
  // Console text expected for this outcome.
  const char* line;
};

class SorosProtection : public MoneyTest, public ::testing::WithParamInterface<ProtectionCase> {};

TEST_P(SorosProtection, ProtectionOrdersAndTheCycleOutcome) {
  const auto& c = GetParam();
  // A protection factor of 2 doubles each protection stake: 10, 20, 40.
  auto& bot = make(std::string("valor_entrada = 10\n[SOROS]\nusar_soros = true\nniveis_soros = 2\nusar_protecao = "
                               "true\nfator_protecao = 2\nniveis_protecao = ") +
                   std::to_string(c.niveis) + "\n");
  for (auto r : c.results) script({r});
  const auto answer = bot.executar_operacao_soros_com_protecao("EURUSD", "call", 60);
  ASSERT_TRUE(std::holds_alternative<double>(answer));
  EXPECT_DOUBLE_EQ(std::get<double>(answer), c.answer);
  EXPECT_EQ(stakes(), c.stakes);
  EXPECT_EQ(levels(), c.levels);
  EXPECT_EQ(bot.win_count, c.wins);
  EXPECT_EQ(bot.loss_count, c.losses);
  EXPECT_EQ(bot.total_operacoes, c.orders);
  EXPECT_EQ(bot.total_operacoes_win, c.order_wins);
  EXPECT_EQ(bot.total_operacoes_loss, c.order_losses);
  EXPECT_DOUBLE_EQ(bot.lucro_total, c.answer);
  // The Soros level and amount return to zero after every protected cycle.
  EXPECT_EQ(bot.nivel_soros, 0);
  EXPECT_EQ(bot.valor_soros, 0.0);
  EXPECT_NE(console().find(c.line), std::string::npos);
}

// In second_protection_wins, -10 - 20 + 34 nets 4. In partial, one level gives -10 + 8 = -2 with
// neither a win nor a loss on the scoreboard. A protection draw confirms the loss at -10 and
// places no further leg.
INSTANTIATE_TEST_SUITE_P(
    Cases, SorosProtection,
    ::testing::Values(
        ProtectionCase{"first_protection_wins", 2, {-10.0, 17.0}, {10, 20}, {0, 1}, 7, 1, 0, 2, 1, 1,
                       "Resultado final: WIN (+$ 7.00)"},
        ProtectionCase{"second_protection_wins", 2, {-10.0, -20.0, 34.0}, {10, 20, 40}, {0, 1, 2}, 4, 1, 0, 3, 1, 2,
                       "Proteção nível 0 falhou - tentando nível 1"},
        ProtectionCase{"protection_fails", 2, {-10.0, -20.0, -40.0}, {10, 20, 40}, {0, 1, 2}, -70, 0, 1, 3, 0, 3,
                       "Proteção falhou - LOSS confirmado"},
        ProtectionCase{"partial", 1, {-10.0, 8.0}, {10, 20}, {0, 1}, -2, 0, 0, 2, 1, 1,
                       "Resultado final: Proteção parcial"},
        ProtectionCase{"no_protection_levels", 0, {-10.0}, {10}, {0}, -10, 0, 1, 1, 0, 1,
                       "Proteção falhou - LOSS confirmado"},
        ProtectionCase{"protection_draw", 2, {-10.0, 0.0}, {10, 20}, {0, 1}, -10, 0, 1, 2, 0, 1,
                       "Proteção falhou - LOSS confirmado"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MoneyTest, SorosProtectionCompoundingOrdersAreLevelMinusOne) {
  auto& bot = make("valor_entrada = 10\n[SOROS]\nusar_soros = true\nniveis_soros = 2\nusar_protecao = true\n"
                   "niveis_protecao = 1\n");
  script({8.0, 0.0});
  EXPECT_DOUBLE_EQ(std::get<double>(bot.executar_operacao_soros_com_protecao("EURUSD", "call", 60)), 8.0);
  EXPECT_DOUBLE_EQ(std::get<double>(bot.executar_operacao_soros_com_protecao("EURUSD", "call", 60)), 0.0);
  // After a Soros win, the compounding order is placed at level -1.
  EXPECT_EQ(levels(), (std::vector<int>{0, -1}));
  EXPECT_EQ(stakes(), (std::vector<double>{10.0, 18.0}));
  EXPECT_EQ(bot.nivel_soros, 1);  // the draw keeps it
  // With no result scripted, a third call returns monostate rather than a number.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(bot.executar_operacao_soros_com_protecao("EURUSD", "call", 60)));
}

TEST_F(MoneyTest, ProtectionLevelBeyondWonStepOnlyWarns) {
  auto& bot = make("valor_entrada = 10\n[SOROS]\nusar_soros = true\nusar_protecao = true\nniveis_protecao = 2\n");
  // won_step holds only levels 0 and 1, while the win comes at protection level 2.
  bot.won_step.assign(2, 0);
  script({-10.0, -20.0, 34.0});
  bot.executar_operacao_soros_com_protecao("EURUSD", "call", 60);
  EXPECT_NE(console().find("Nível de proteção 2 excede o limite de won_step"), std::string::npos);
  // The win beyond won_step only warns: the vector keeps its size and values, but the win still
  // counts on the scoreboard.
  EXPECT_EQ(bot.won_step, (std::vector<int>{0, 0}));
  EXPECT_EQ(bot.win_count, 1);
}

// --- pure rules -----------------------------------------------------------------

TEST(MoneyRules, RecoveryStakeAndPayout) {
  // recovery_stake divides the loss by the factor minus one: 8 / 0.8 = 10 and 18 / 0.8 = 22.5.
  // There is no stake for a zero loss, a factor of 1 or a NaN factor. payout_factor reads 87 and
  // 0.87 alike and rejects zero or a negative value. is_placeable_stake rejects zero, negative and
  // infinite stakes.
  EXPECT_EQ(recovery_stake(-8, 1.8), 10.0);
  EXPECT_EQ(recovery_stake(-18, 1.8), 22.5);
  EXPECT_EQ(recovery_stake(0, 1.8), std::nullopt);  // nothing to recover
  EXPECT_EQ(recovery_stake(-8, 1.0), std::nullopt);
  EXPECT_EQ(recovery_stake(-8, std::nan("")), std::nullopt);
  EXPECT_DOUBLE_EQ(payout_factor(87)->factor, 1.87);
  EXPECT_DOUBLE_EQ(payout_factor(0.87)->percentage, 87);
  EXPECT_FALSE(payout_factor(0));
  EXPECT_FALSE(payout_factor(-5));
  EXPECT_FALSE(is_placeable_stake(0));
  EXPECT_FALSE(is_placeable_stake(-1));
  EXPECT_FALSE(is_placeable_stake(INFINITY));
}

}  // namespace
}  // namespace tarvelo
