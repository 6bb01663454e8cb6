#include <gtest/gtest.h>

#include "bot/money/masaniello_table.hpp"
#include "bot/money/money_management.hpp"
#include "bot/money_test_fixture.hpp"

namespace tarvelo {
namespace {

using testing::MoneyBot;
using testing::MoneyTest;

std::string plan(int events, int wins, const std::string& stop_loss = "100", const std::string& stake = "5") {
  return "valor_entrada = " + stake + "\nstop_loss = " + stop_loss + "\n[MASANIELLO]\nusar_masaniello = true\nnum_eventos = " +
         std::to_string(events) + "\nvitorias_esperadas = " + std::to_string(wins) + "\npayout_medio = 1.87\n";
}

class MasanielloEvent : public MoneyTest {
 protected:
  MoneyBot& setup(const std::string& cfg, const std::string& currency = "USD") {
    auto& bot = make(cfg);
    bot.currency_code = currency;
    bot.mp.stop_loss = 1000;  // the session stop loss
    bot._inicializar_masaniello_pos_conexao();
    return bot;
  }
};

TEST(MasanielloScaleRule, ScaleFromConfiguredStakeAndBrokerMinimum) {
  EXPECT_NEAR(*masaniello_cycle_scale(5.0, 10.30, 10.30, 1.0).scale, 5.0 / 10.30, 1e-12);
  EXPECT_EQ(masaniello_cycle_scale(20.0, 10.30, 10.30, 1.0).scale, 1.0);
  EXPECT_EQ(masaniello_cycle_scale(5.0, 10.30, 1.03, 2.0).scale, std::nullopt);
  EXPECT_NEAR(*masaniello_cycle_scale(2.0, 10.80, 4.52, 2.0).scale, 2.0 / 4.52, 1e-12);
  EXPECT_NEAR(*masaniello_cycle_scale(2.0, 10.80, std::nullopt, 2.0).scale, 2.0 / 10.80, 1e-12);
  EXPECT_EQ(masaniello_cycle_scale(0.0, 10.80, 4.52, 2.0).scale, 1.0);
}

TEST_F(MasanielloEvent, ScaledCycleThatLosesTwiceThenWins) {
  auto& bot = setup(plan(3, 1));
  ASSERT_TRUE(bot.masaniello_instance);
  EXPECT_EQ(bot.masaniello_instance->stop_loss, 100.0);
  script({-5.0, -12.33, 27.15});
  EXPECT_TRUE(bot.executar_operacao_com_masaniello("EURUSD", "call", 60));
  EXPECT_TRUE(bot.executar_operacao_com_masaniello("EURUSD", "call", 60));
  // The order that completes the cycle, without a restart, ends the session.
  EXPECT_FALSE(bot.executar_operacao_com_masaniello("EURUSD", "call", 60));
  EXPECT_EQ(bot.motivo_encerramento, t("masaniello_cycle_completed", {{"vitorias", 1}, {"esperadas", 1}}));
  EXPECT_EQ(stakes(), (std::vector<double>{5.00, 12.33, 31.21}));
  EXPECT_EQ(levels(), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(entry_waits, 1);
  EXPECT_EQ(bot.win_count, 1);  // one per completed cycle
  EXPECT_EQ(bot.loss_count, 0);
  EXPECT_EQ(bot.win_consecutivo, 1);
  EXPECT_EQ(bot.total_operacoes, 3);
  EXPECT_EQ(bot.total_operacoes_loss, 2);
  EXPECT_EQ(bot.total_operacoes_win, 1);
  EXPECT_NEAR(bot.lucro_total, 9.82, 1e-9);
  EXPECT_EQ(bot.gerenciamento_ativo, "masaniello");
  // Asked again all the same, the complete plan answers no stake and places nothing more.
  EXPECT_FALSE(bot.executar_operacao_com_masaniello("EURUSD", "call", 60));
  EXPECT_EQ(orders.size(), 3u);
}

TEST_F(MasanielloEvent, FirstStakeScaledUpToTheBrokerMinimum) {
  auto& bot = setup(plan(5, 2, "100", "2"), "BRL");
  script({3.0});
  EXPECT_TRUE(bot.executar_operacao_com_masaniello("EURUSD", "put", 60));
  EXPECT_EQ(stakes(), (std::vector<double>{4.78}));
  EXPECT_NEAR(*bot._masaniello_stake_scale, 2.0 / 4.52, 1e-12);
}

TEST_F(MasanielloEvent, PlanThatCannotMeetTheMinimumIsRefusedEveryTime) {
  auto& bot = setup(plan(3, 1, "10"), "BRL");
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(bot.executar_operacao_com_masaniello("EURUSD", "call", 60));
  EXPECT_TRUE(orders.empty());
  EXPECT_FALSE(bot._masaniello_stake_scale);
  EXPECT_FALSE(bot.motivo_encerramento);
  EXPECT_NE(console().find("mínimo da corretora (2.0)"), std::string::npos);
}

TEST_F(MasanielloEvent, AsManyWinsAsEventsIsRefusedAsBelowMinimum) {
  auto& bot = setup(plan(3, 3));
  EXPECT_FALSE(bot.executar_operacao_com_masaniello("EURUSD", "call", 60));
  EXPECT_TRUE(orders.empty());
}

TEST_F(MasanielloEvent, PlanLossReachingTheStopLossExactlyEndsTheSession) {
  auto& bot = setup(plan(3, 1));
  bot.mp.stop_loss = 35.70;  // the plan's own losses: 10.30 + 25.40
  script({-5.0, -12.33});
  EXPECT_TRUE(bot.executar_operacao_com_masaniello("EURUSD", "call", 60));
  EXPECT_FALSE(bot.executar_operacao_com_masaniello("EURUSD", "call", 60));
  EXPECT_EQ(bot.motivo_encerramento, "STOP LOSS MASANIELLO");
  EXPECT_EQ(bot.loss_count, 1);
  EXPECT_EQ(bot.loss_consecutivo, 1);
}

TEST_F(MasanielloEvent, FailedCycleEndsTheSessionAndLaterEventsAreExhausted) {
  auto& bot = setup(plan(3, 1));
  script({-5.0, -12.33, -31.21});
  EXPECT_TRUE(bot.executar_operacao_com_masaniello("EURUSD", "call", 60));
  EXPECT_TRUE(bot.executar_operacao_com_masaniello("EURUSD", "call", 60));
  EXPECT_FALSE(bot.executar_operacao_com_masaniello("EURUSD", "call", 60));
  EXPECT_EQ(bot.motivo_encerramento, "STOP LOSS MASANIELLO");
  EXPECT_EQ(bot.loss_count, 1);
  EXPECT_FALSE(bot.executar_operacao_com_masaniello("EURUSD", "call", 60));
  EXPECT_TRUE(bot.masaniello_esgotado);
  EXPECT_EQ(orders.size(), 3u);
}

TEST_F(MasanielloEvent, SessionStopLossOfZeroNeverStopsThePlan) {
  auto& bot = setup(plan(3, 1));
  bot.mp.stop_loss = 0;
  script({0.0});
  EXPECT_TRUE(bot.executar_operacao_com_masaniello("EURUSD", "call", 60));
  EXPECT_FALSE(bot.motivo_encerramento);
}

TEST_F(MasanielloEvent, DrawAtStepZeroWaitsAndFixesTheScaleAgain) {
  auto& bot = setup(plan(3, 1));
  script({0.0, -5.0});
  EXPECT_TRUE(bot.executar_operacao_com_masaniello("EURUSD", "call", 60));
  bot._masaniello_stake_scale = 0.25;  // a stale value must be replaced at step 0
  EXPECT_TRUE(bot.executar_operacao_com_masaniello("EURUSD", "call", 60));
  EXPECT_EQ(entry_waits, 2);
  EXPECT_EQ(stakes(), (std::vector<double>{5.0, 5.0}));
  EXPECT_EQ(bot.masaniello_instance->current_step, 1);
}

TEST_F(MasanielloEvent, RestartAfterACompleteCycle) {
  auto& bot = setup(plan(3, 1));
  bot.mp.masaniello_reiniciar_ciclos = true;
  script({4.35, -5.0});
  EXPECT_TRUE(bot.executar_operacao_com_masaniello("EURUSD", "call", 60));
  EXPECT_EQ(bot.masaniello_instance->current_step, 0);
  EXPECT_EQ(bot.masaniello_instance->current_wins, 0);
  EXPECT_TRUE(bot.executar_operacao_com_masaniello("EURUSD", "call", 60));
  EXPECT_EQ(entry_waits, 2);
  EXPECT_EQ(stakes(), (std::vector<double>{5.0, 5.0}));
  EXPECT_EQ(bot.win_count, 1);
}

TEST_F(MasanielloEvent, NoResultLeavesThePlanUnchanged) {
  auto& bot = setup(plan(3, 1));
  script({std::nullopt});
  EXPECT_FALSE(bot.executar_operacao_com_masaniello("EURUSD", "call", 60));
  EXPECT_EQ(bot.masaniello_instance->current_step, 0);
  EXPECT_EQ(bot.total_operacoes, 0);
  enter = false;
  EXPECT_FALSE(bot.executar_operacao_com_masaniello("EURUSD", "call", 60));
  EXPECT_EQ(orders.size(), 1u);
}

struct ResumeCase {
  int wins;
  int step;
  int current_wins;
};

class MasanielloResume : public MasanielloEvent, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(MasanielloResume, CloudResultsReplayOntoTheNewPlan) {
  auto& bot = make(plan(5, GetParam().wins));
  bot.lucro_total = 12.5;
  bot._resumed_masaniello_results = std::vector<double>{-1.0, 1.0, 0.0, -1.0};  // LOSS, WIN, DRAW, LOSS
  bot._inicializar_masaniello_pos_conexao();
  ASSERT_TRUE(bot.masaniello_instance);
  EXPECT_EQ(bot.masaniello_instance->current_step, GetParam().step);
  EXPECT_EQ(bot.masaniello_instance->current_wins, GetParam().current_wins);
  EXPECT_EQ(bot.masaniello_instance->accumulated_pnl, 12.5);
  EXPECT_FALSE(bot._resumed_masaniello_results);
  EXPECT_NE(console().find("Masaniello retomado: Step " + std::to_string(GetParam().step) + "/5"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Replays, MasanielloResume, ::testing::Values(ResumeCase{2, 3, 1}, ResumeCase{1, 2, 1}));

TEST_F(MasanielloEvent, SetUpKeepsAnUnchangedPlanAndUpdatesItsStopLoss) {
  auto& bot = setup(plan(5, 2, "10%"));
  ASSERT_TRUE(bot.masaniello_instance);
  EXPECT_EQ(bot.masaniello_instance->stop_loss, 100.0);
  bot.masaniello_instance->current_step = 2;
  facade_->set_balance(500.0);
  bot._inicializar_masaniello_pos_conexao();
  EXPECT_EQ(bot.masaniello_instance->current_step, 2);
  EXPECT_EQ(bot.masaniello_instance->stop_loss, 50.0);
  EXPECT_NE(console().find("Masaniello já inicializado (preservado)"), std::string::npos);
}

TEST_F(MasanielloEvent, SetUpWithoutABalanceLeavesNoPlan) {
  auto& bot = make(plan(5, 2));
  facade_->set_balance(0.0);
  bot._inicializar_masaniello_pos_conexao();
  EXPECT_FALSE(bot.masaniello_instance);
  facade_->fail_balance("sem resposta");
  bot._inicializar_masaniello_pos_conexao();
  EXPECT_FALSE(bot.masaniello_instance);
  auto& off = make("[MASANIELLO]\nusar_masaniello = false\nnum_eventos = 5\nvitorias_esperadas = 2\n");
  off._inicializar_masaniello_pos_conexao();
  EXPECT_FALSE(off.masaniello_instance);
}

}  // namespace
}  // namespace tarvelo
