#include <gtest/gtest.h>

#include "bot/money_test_fixture.hpp"
#include "bot/trading/scoreboard.hpp"
#include "records/operation_history.hpp"
#include "records/telegram_manager.hpp"
#include "support/http_server.hpp"

namespace tarvelo {
namespace {

using testing::MoneyTest;

// --- stop conditions ------------------------------------------------------------

struct StopCase {
  const char* name;
  StopInputs in;
  StopKind expected;
};

StopInputs with(std::function<void(StopInputs&)> f) {
  StopInputs s;
  f(s);
  return s;
}

class StopConditions : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopConditions, FirstConditionThatHolds) { EXPECT_EQ(evaluate_stop_conditions(GetParam().in), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Table, StopConditions,
    ::testing::Values(
        StopCase{"stop_win_exact", with([](auto& s) { s.stop_win = 50, s.lucro_total = 50.0; }), StopKind::stop_win},
        StopCase{"stop_win_short", with([](auto& s) { s.stop_win = 50, s.lucro_total = 49.99; }), StopKind::none},
        // 0.1 summed 500 times is 49.999999999999... in binary: still 50.00 to the cent.
        StopCase{"stop_win_float_sum", with([](auto& s) {
                   s.stop_win = 50;
                   for (int i = 0; i < 500; ++i) s.lucro_total += 0.1;
                 }),
                 StopKind::stop_win},
        StopCase{"stop_loss_exact", with([](auto& s) { s.stop_loss = 20, s.lucro_total = -20.0; }), StopKind::stop_loss},
        StopCase{"stop_loss_zero_is_off", with([](auto& s) { s.stop_loss = 0, s.lucro_total = -1000.0; }), StopKind::none},
        StopCase{"stop_loss_written_negative", with([](auto& s) { s.stop_loss = -30, s.lucro_total = -30.0; }),
                 StopKind::stop_loss},
        StopCase{"stop_loss_negative_not_reached", with([](auto& s) { s.stop_loss = -30, s.lucro_total = -29.99; }),
                 StopKind::none},
        StopCase{"stop_win_before_limit", with([](auto& s) {
                   s.stop_win = 10, s.lucro_total = 10, s.limite_win = 1, s.win_count = 1;
                 }),
                 StopKind::stop_win},
        StopCase{"limit_wins", with([](auto& s) { s.limite_win = 3, s.win_count = 3; }), StopKind::limite_win},
        StopCase{"limit_losses", with([](auto& s) { s.limite_loss = 2, s.loss_count = 2; }), StopKind::limite_loss},
        StopCase{"consecutive_wins", with([](auto& s) { s.max_win_consecutivo = 2, s.win_consecutivo = 2; }),
                 StopKind::max_win_consecutivo},
        StopCase{"consecutive_losses", with([](auto& s) { s.max_loss_consecutivo = 3, s.loss_consecutivo = 3; }),
                 StopKind::max_loss_consecutivo},
        StopCase{"time_with_profit", with([](auto& s) { s.limite_duracao = 30, s.minutes_elapsed = 30, s.lucro_total = 1; }),
                 StopKind::time_stop_win},
        StopCase{"time_without_profit", with([](auto& s) { s.limite_duracao = 30, s.minutes_elapsed = 30; }),
                 StopKind::time_stop_loss},
        StopCase{"time_not_yet", with([](auto& s) { s.limite_duracao = 30, s.minutes_elapsed = 29.9; }), StopKind::none},
        StopCase{"time_before_loop", with([](auto& s) { s.limite_duracao = 30; }), StopKind::none}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MoneyTest, StopConditionsSetTheClosingReason) {
  auto& bot = make();
  bot.mp.stop_win = 50;
  bot.mp.stop_loss = 20;
  bot.lucro_total = 50;
  EXPECT_TRUE(bot._verificar_condicoes_parada());
  EXPECT_EQ(bot.motivo_encerramento, "STOP WIN");
  EXPECT_NE(console().find("Stop Win atingido! Lucro: $ 50.00 (Meta: $ 50.00)"), std::string::npos);

  bot.lucro_total = -20;
  EXPECT_TRUE(bot._verificar_condicoes_parada());
  EXPECT_EQ(bot.motivo_encerramento, t("stop_loss"));
  EXPECT_NE(console().find("🛑 Stop Loss atingido! Perda: $ 20.00 (Limite: $ 20.00)"), std::string::npos);

  bot.lucro_total = 0;
  bot.limite_loss = 2;
  bot.loss_count = 2;
  EXPECT_TRUE(bot._verificar_condicoes_parada());
  EXPECT_EQ(bot.motivo_encerramento, "LIMITE DE LOSS");

  bot.limite_loss = 0;
  bot.limite_duracao = 30;
  bot.bot_start_time = clock_->now();  // the trading loop's start
  EXPECT_FALSE(bot._verificar_condicoes_parada());
  clock_->advance(30 * 60);
  EXPECT_TRUE(bot._verificar_condicoes_parada());
  EXPECT_EQ(bot.motivo_encerramento, t("time_limit_stop_loss"));
  EXPECT_NE(console().find("Limite de duração atingido! Tempo: 30.0 minutos - STOP LOSS"), std::string::npos);
}

// --- a resumed session's rows -----------------------------------------------------

// A session's closed rows, oldest first: "W1" a win at level 1, "L0" a loss
// at level 0, "D0" a draw, "U0" a row still of unknown result; "L-1" a Soros
// order past its base (level -1, stake 20); a level n stakes 10 x 2^n and a
// win pays 88 %.
std::vector<SessionRow> rows(std::initializer_list<const char*> written) {
  std::vector<SessionRow> out;
  for (const char* w : written) {
    SessionRow r;
    r.id = static_cast<long long>(out.size()) + 1;
    r.nivel = std::atoi(w + 1);
    r.stake = r.nivel < 0 ? 20.0 : 10.0 * (1 << r.nivel);
    r.resultado = w[0] == 'W' ? "WIN" : w[0] == 'L' ? "LOSS" : w[0] == 'D' ? "DRAW" : "UNKNOWN";
    r.pnl = w[0] == 'W' ? r.stake * 0.88 : w[0] == 'L' ? -r.stake : 0.0;
    out.push_back(r);
  }
  return out;
}

// What one run's scoreboard holds after the rows.
struct Held {
  int wins, losses, win_streak, loss_streak;
  int orders, orders_won, orders_lost;
};

struct RowsCase {
  const char* name;
  std::vector<SessionRow> rows;
  ScoreRules rules;
  Held held;
  int max_level = 0;
  std::vector<int> won_step = {};
  MartingaleProgress open = {};
  std::vector<long long> refused = {};
  std::optional<long long> open_leg = {};
};

void PrintTo(const RowsCase& c, std::ostream* os) { *os << c.name; }

class ResumedRows : public ::testing::TestWithParam<RowsCase> {};

// What one run holds after these rows: its score, streaks, order totals, the
// wins at each level and the martingale cycle left open.
TEST_P(ResumedRows, AsOneRunHoldsThem) {
  const RowsCase& c = GetParam();
  const RowsScore s = score_of_rows(c.rows, c.rules);
  EXPECT_EQ(s.win_count, c.held.wins);
  EXPECT_EQ(s.loss_count, c.held.losses);
  EXPECT_EQ(s.win_consecutivo, c.held.win_streak);
  EXPECT_EQ(s.loss_consecutivo, c.held.loss_streak);
  EXPECT_EQ(s.total_operacoes, c.held.orders);
  EXPECT_EQ(s.total_operacoes_win, c.held.orders_won);
  EXPECT_EQ(s.total_operacoes_loss, c.held.orders_lost);
  EXPECT_EQ(s.nivel_martingale_max, c.max_level);
  EXPECT_EQ(s.won_step, c.won_step);
  std::vector<long long> refused;
  for (const SessionRow& r : s.refused) refused.push_back(r.id);
  EXPECT_EQ(refused, c.refused);
  EXPECT_EQ(s.open_leg, c.open_leg);
  // The open cycle is read for martingale (and, without it, every trailing loss).
  if (c.rules.kind == ScoreRules::Kind::soros || c.rules.kind == ScoreRules::Kind::soros_protection) return;
  const bool martingale = c.rules.kind == ScoreRules::Kind::martingale;
  const MartingaleProgress open =
      open_martingale_cycle(c.rows, martingale ? std::optional<int>(c.rules.martingale_levels) : std::nullopt);
  EXPECT_EQ(open.nivel, c.open.nivel);
  EXPECT_DOUBLE_EQ(open.acumulado, c.open.acumulado);
}

const ScoreRules kFixed{};
const ScoreRules kSoros = ScoreRules::soros(false);
const ScoreRules kProtection = ScoreRules::soros(true);
const ScoreRules kProtectionHeld = [] {
  ScoreRules r = ScoreRules::soros(true);
  r.hold_open_step = true;
  return r;
}();

INSTANTIATE_TEST_SUITE_P(
    Table, ResumedRows,
    ::testing::Values(
        // Fixed stake: every loss counts; a draw breaks no streak; an unknown row is no order yet.
        RowsCase{"fixed", rows({"W0", "L0", "D0", "L0", "U0"}), kFixed, {1, 2, 0, 2, 4, 1, 2}, 0, {}, {0, 0.0}},
        RowsCase{"fixed_trailing_losses", rows({"W0", "L0", "L0"}), kFixed, {1, 2, 0, 2, 3, 1, 2}, 0, {}, {2, -20.0}},
        RowsCase{"fixed_wins", rows({"L0", "W0", "W0"}), kFixed, {2, 1, 2, 0, 3, 2, 1}},
        // Martingale, 2 levels: a cycle's losses below the last level are no scoreboard loss.
        RowsCase{"martingale_open_cycle", rows({"L0", "W1", "L0", "L1"}), ScoreRules::martingale(2),
                 {1, 0, 1, 0, 4, 1, 3}, 1, {0, 1}, {2, -30.0}},
        // The lost last level closed its cycle: nothing is open, the loss streak moved.
        RowsCase{"martingale_exhausted", rows({"W0", "L0", "L1", "L2"}), ScoreRules::martingale(2),
                 {1, 1, 0, 1, 4, 1, 3}, 2, {1}},
        // The next cycle's losses never reach into the exhausted one.
        RowsCase{"martingale_after_exhausted", rows({"L0", "L1", "L0"}), ScoreRules::martingale(1),
                 {0, 1, 0, 1, 3, 0, 3}, 1, {}, {1, -10.0}},
        // A cycle cut short by a result nobody saw: the next cycle begins at level 0.
        RowsCase{"martingale_after_cut_cycle", rows({"L0", "U1", "L0"}), ScoreRules::martingale(2),
                 {0, 0, 0, 0, 2, 0, 2}, 0, {}, {1, -10.0}},
        // A level outside the plan is no leg of it: an order by itself, which
        // closes the cycle before it and sizes nothing (no next level, no
        // wins at level 9).
        RowsCase{"martingale_level_below_the_plan", rows({"L0", "L-1"}), ScoreRules::martingale(2),
                 {0, 1, 0, 1, 2, 0, 2}, 0, {}, {0, 0.0}, {2}},
        RowsCase{"martingale_level_past_the_plan", rows({"L0", "W9", "L0"}), ScoreRules::martingale(2),
                 {1, 0, 1, 0, 3, 1, 2}, 0, {}, {1, -10.0}, {2}},
        // Plain Soros: each order by itself; its wins are step 0's.
        RowsCase{"soros", rows({"W0", "W0", "L0", "D0", "W0"}), kSoros, {3, 1, 1, 0, 5, 3, 1}, 0, {3}},
        // Soros with protection: a Soros loss and its protection legs are one step.
        // Lost with the protection failed: one loss (the Soros order and the legs are orders lost).
        RowsCase{"protection_failed", rows({"W0", "L-1", "L1"}), kProtection, {1, 1, 0, 1, 3, 1, 2}, 0, {1}},
        RowsCase{"protection_failed_twice", rows({"L0", "L1", "L2", "W0"}), kProtection,
                 {1, 1, 1, 0, 4, 1, 3}, 0, {1}},
        // Recovered with a positive total: one win (the Soros order is an order lost all the same).
        RowsCase{"protection_recovered", rows({"W0", "L0", "W1"}), kProtection, {2, 0, 2, 0, 3, 2, 1}, 0, {1, 1}},
        RowsCase{"protection_recovered_at_its_second_leg", rows({"L0", "L1", "W2"}), kProtection,
                 {1, 0, 1, 0, 3, 1, 2}, 0, {0, 0, 1}},
        // Recovered short of the Soros loss (20 lost, 17.60 won back): neither.
        RowsCase{"protection_partial", rows({"W0", "L-1", "W1"}), kProtection, {1, 0, 1, 0, 3, 2, 1}, 0, {1, 1}},
        // A draw ends the protection with nothing won back; so does a leg
        // nobody saw, and a stop before the protection.
        RowsCase{"protection_drawn", rows({"W0", "L0", "D1"}), kProtection, {1, 1, 0, 1, 3, 1, 1}, 0, {1}},
        RowsCase{"protection_unknown", rows({"W0", "L0", "U1"}), kProtection, {1, 1, 0, 1, 2, 1, 1}, 0, {1}},
        RowsCase{"protection_not_placed", rows({"W0", "L0"}), kProtection, {1, 1, 0, 1, 2, 1, 1}, 0, {1}},
        // The rows end in a step waiting for an order's result (the run
        // stopped while it ran): left undecided until it has one.
        RowsCase{"protection_leg_waited_for", rows({"W0", "L0", "U1"}), kProtectionHeld, {1, 0, 1, 0, 2, 1, 1},
                 0, {1}, {}, {}, 3},
        RowsCase{"protection_second_leg_waited_for", rows({"L0", "L1", "U2"}), kProtectionHeld,
                 {0, 0, 0, 0, 2, 0, 2}, 0, {}, {}, {}, 3},
        RowsCase{"soros_order_waited_for", rows({"W0", "L0", "L1", "U-1"}), kProtectionHeld, {1, 1, 0, 1, 3, 1, 2},
                 0, {1}, {}, {}, 4},
        // One with a later order is no step waited for: one run went on without it.
        RowsCase{"protection_leg_unknown_then_on", rows({"L0", "U1", "W0"}), kProtectionHeld,
                 {1, 1, 1, 0, 2, 1, 1}, 0, {1}},
        // A protection leg at a level no plan reaches counts, but sizes no table.
        RowsCase{"protection_leg_at_an_absurd_level", {SessionRow{1, "LOSS", -10.0, 0, 10.0},
                                                      SessionRow{2, "WIN", 17.6, 2000000000, 20.0}},
                 kProtection, {1, 0, 1, 0, 2, 1, 1}},
        // A drawn Soros order moves nothing.
        RowsCase{"protection_soros_draw", rows({"W0", "D0", "W-1"}), kProtection, {2, 0, 2, 0, 3, 2, 0}, 0, {2}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- fixed-stake bookings ----------------------------------------------------------

TEST_F(MoneyTest, FixedStakeBookingAndConsecutiveLossStop) {
  auto& bot = make();
  bot.mp.stop_win = 0;
  bot.mp.stop_loss = 0;
  bot.max_loss_consecutivo = 3;
  bot.gerenciamento_ativo = "mao_fixa";
  const std::vector<double> results{8.5, -10, -10, 0, -10};
  for (std::size_t i = 0; i < results.size(); ++i) {
    bot._processar_resultado_final("EURUSD", "call", results[i]);
    if (i + 1 < results.size()) {
      EXPECT_FALSE(bot._verificar_condicoes_parada());
    }
  }
  EXPECT_EQ(bot.win_count, 1);
  EXPECT_EQ(bot.loss_count, 3);
  EXPECT_EQ(bot.total_operacoes, 5);
  EXPECT_EQ(bot.total_operacoes_win, 1);
  EXPECT_EQ(bot.total_operacoes_loss, 3);
  EXPECT_EQ(bot.loss_consecutivo, 3);  // the draw did not break the run
  EXPECT_DOUBLE_EQ(bot.lucro_total, -21.5);
  EXPECT_EQ(blacklisted.size(), 3u);
  EXPECT_TRUE(bot._verificar_condicoes_parada());
  EXPECT_EQ(bot.motivo_encerramento, t("closure_max_loss_consecutivo"));
  // The fixed-stake booking writes no history: the order function did.
  EXPECT_TRUE(bot.operations_manager->operacoes_registradas().empty());

  bot._processar_resultado_final("EURUSD", "call", 5.0);
  EXPECT_EQ(bot.loss_consecutivo, 0);
  EXPECT_EQ(bot.win_consecutivo, 1);
}

TEST_F(MoneyTest, FinalBookingLeavesManagedOrdersAlone) {
  auto& bot = make();
  for (const char* g : {"martingale", "masaniello", "soros", "soros_protecao"}) {
    bot.gerenciamento_ativo = g;
    bot._processar_resultado_final("EURUSD", "call", 5.0);
  }
  bot.gerenciamento_ativo = "mao_fixa";
  bot._processar_resultado_final("EURUSD", "call", std::nullopt);
  bot._processar_resultado_final("EURUSD", "call", std::nan(""));
  EXPECT_EQ(bot.total_operacoes, 0);
  EXPECT_EQ(bot.lucro_total, 0.0);
}

TEST_F(MoneyTest, MartingaleLegLossCountsOnTheScoreboardOnlyForFixedStake) {
  auto& bot = make();
  bot.gerenciamento_ativo = "mao_fixa";
  bot._processar_resultado_operacao_com_martingale("EURUSD", "call", -10.0, 0);
  EXPECT_EQ(bot.loss_count, 1);
  bot.gerenciamento_ativo = "martingale";
  bot._processar_resultado_operacao_com_martingale("EURUSD", "call", -10.0, 1);
  bot._processar_resultado_operacao_com_martingale("EURUSD", "call", 0.0, 2);
  EXPECT_EQ(bot.loss_count, 1);
  EXPECT_EQ(bot.total_operacoes, 3);
  EXPECT_EQ(bot.total_operacoes_loss, 2);
  const auto& ops = bot.operations_manager->operacoes_registradas();
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[2].resultado, "DRAW");
  EXPECT_NE(console().find("⚖️ "), std::string::npos);
}

// --- money display ----------------------------------------------------------------

TEST_F(MoneyTest, MoneyDisplayFollowsTheAccountCurrency) {
  auto& bot = make();
  facade_->set_currency("NZD");
  EXPECT_EQ(bot._format_currency(10), "NZD 10.00");  // long table: NZD has no symbol
  facade_->set_currency("THB");
  EXPECT_EQ(bot._format_currency(10), "฿ 10.00");
  facade_->set_currency("BRL");
  EXPECT_EQ(bot._format_currency(12.5), "R$ 12.50");
  facade_->set_currency(std::nullopt);
  EXPECT_EQ(bot._format_currency(-3), "$ -3.00");
  broker::set_current_facade(nullptr);
  EXPECT_EQ(bot._format_currency(-3), "$ -3.00");
  bot.hide_amounts = true;
  EXPECT_EQ(bot._format_currency(10), "***");
}

// --- final report and test mode -----------------------------------------------------

TEST_F(MoneyTest, FinalReportIsMadeOnceWithTheClosingReason) {
  auto& bot = make("stop_win = 100\n");
  bot.mp.stop_win = 100;
  bot.mp.martingale = 2;
  bot.saldo_inicial = 1000;
  bot.win_count = 2;
  bot.loss_count = 1;
  bot.total_operacoes = 3;
  bot.total_operacoes_win = 2;
  bot.total_operacoes_loss = 1;
  bot.lucro_total = 25;
  bot.motivo_encerramento = "STOP WIN";
  bot.gerar_relatorio_final();
  bot.gerar_relatorio_final();
  // The report is part of the bot's console output.
  const std::string lines = console();
  const std::string& report = lines;
  EXPECT_EQ(lines.find("Gerando relatório final..."), lines.rfind("Gerando relatório final..."));
  EXPECT_NE(lines.find(std::string(60, '=')), std::string::npos);
  EXPECT_NE(report.find("STOP WIN"), std::string::npos) << report;
  EXPECT_NE(report.find("25.00"), std::string::npos) << report;
  EXPECT_TRUE(bot.relatorio_gerado);
}

TEST_F(MoneyTest, FinalReportAndOverviewNameTheStrategyChosenInTheDialogue) {
  test_support::HttpServer server;
  auto& bot = make("notificar_telegram = S\ntelegram_chat_id = 111222333\n[ESTRATEGIA]\nestrategia = 0\n"
                   "[TELEGRAM]\ntoken = 123456:test-token\n");
  TelegramEndpointForTesting endpoint;
  endpoint.api_base = server.base_url();
  endpoint.ca_pem = server.ca_pem();
  bot.telegram_manager = std::make_unique<TelegramManager>(*bot.config_manager, ServerTimeSource{}, endpoint);
  bot.estrategia_atual = "0";  // what the start-up took from the setting
  bot.estrategia_escolhida = "39";
  bot.gerar_relatorio_final();
  EXPECT_NE(console().find("39 - Estratégia 39"), std::string::npos) << console();
  EXPECT_EQ(console().find("0 - Estratégia 0"), std::string::npos) << console();
  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 1u);
  const auto text = sent[0].form()["text"];
  EXPECT_NE(text.find("<b>39 - Estratégia 39</b>"), std::string::npos) << text;
  bot.telegram_manager.reset();
}

TEST_F(MoneyTest, FinalReportApproximatesTheBalanceWithoutAFacade) {
  auto& bot = make();
  broker::set_current_facade(nullptr);
  bot.saldo_inicial = 100;
  bot.lucro_total = -5;
  bot.gerar_relatorio_final();
  const std::string lines = console();
  EXPECT_NE(lines.find(t("api_disconnected_using_approximation")), std::string::npos);
  EXPECT_NE(lines.find("95.00"), std::string::npos) << lines;
}

TEST_F(MoneyTest, TestModeStatisticsAndRestore) {
  auto& bot = make();
  bot.won_step.assign(11, 0);
  bot.testar_estatisticas_martingale();
  const std::string text = console();
  for (const auto& [key, value] : std::vector<std::pair<std::string, int>>{{"test_operations_registered", 6},
                                                                           {"win_without_gale", 1},
                                                                           {"win_gale_1", 1},
                                                                           {"win_gale_2", 1},
                                                                           {"total_win", 3},
                                                                           {"total_loss", 0}}) {
    EXPECT_NE(text.find(t(key) + ": " + std::to_string(value) + "\n"), std::string::npos) << key << "\n" << text;
  }
  EXPECT_EQ(bot.win_count, 0);
  EXPECT_EQ(bot.total_operacoes, 0);
  EXPECT_EQ(bot.won_step, std::vector<int>(11, 0));
  EXPECT_EQ(bot.operations_manager->operacoes_registradas().size(), 6u);
}

TEST(ScoreboardRules, ReportConversions) {
  EXPECT_EQ(format_elapsed(725), "0:12:05");
  EXPECT_EQ(format_elapsed(90061), "25:01:01");
  EXPECT_EQ(report_percentage(25, 100), 25.0);
  EXPECT_EQ(report_percentage(1, 3), 33.33);
  EXPECT_EQ(report_percentage(5, 0), 0.0);
  EXPECT_EQ(account_from_setting("3"), "TORNEIO");
  EXPECT_EQ(account_from_setting("7"), "CONTA 7");
  EXPECT_EQ(join_sorted({"RSI", "ADX"}), "ADX, RSI");
  EXPECT_EQ(join_sorted({}), std::nullopt);
}

}  // namespace
}  // namespace tarvelo
