#include <gtest/gtest.h>

#include "bot/money/masaniello_table.hpp"
#include "bot/money/money_management.hpp"
#include "bot/engine_fake.hpp"
#include "bot/money_test_fixture.hpp"
#include "records/operation_history.hpp"

namespace tarvelo {
namespace {

using testing::MoneyBot;
using testing::MoneyTest;

// A resumed session's closed rows, oldest first, of these profits.
std::vector<SessionRow> rows_of(const std::vector<double>& profits) {
  std::vector<SessionRow> rows;
  for (double r : profits) {
    SessionRow row;
    row.id = static_cast<long long>(rows.size()) + 1;
    row.resultado = r > 0 ? "WIN" : (r < 0 ? "LOSS" : "DRAW");
    row.pnl = r;
    rows.push_back(row);
  }
  return rows;
}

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

// The results of the example replayed: LOSS, WIN, DRAW, LOSS. With 2 expected
// wins the cycle goes on at step 3 with 1 win; with 1 the WIN completed the
// cycle: restarted, the DRAW and LOSS are the next cycle's; without a restart
// the session ended there, and the resumed run ends as the first did.
struct ResumeCase {
  const char* name;
  int wins;
  bool restart;
  int step;
  int current_wins;
  const char* line;
  int win_count;
  bool ends;
};

void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }

class MasanielloResume : public MasanielloEvent, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(MasanielloResume, CloudResultsReplayOntoTheNewPlan) {
  const ResumeCase& c = GetParam();
  auto& bot = make(plan(5, c.wins));
  bot.currency_code = "USD";
  bot.mp.stop_loss = 100;
  bot.mp.masaniello_reiniciar_ciclos = c.restart;
  bot.lucro_total = 12.5;
  bot.win_count = 1;  // the order rows' count, as the session row was read
  bot.loss_count = 2;
  bot._resumed_rows = rows_of({-1.0, 1.0, 0.0, -1.0});  // LOSS, WIN, DRAW, LOSS
  bot._resumed_masaniello_pending = true;
  bot._inicializar_masaniello_pos_conexao();
  ASSERT_TRUE(bot.masaniello_instance);
  EXPECT_EQ(bot.masaniello_instance->current_step, c.step);
  EXPECT_EQ(bot.masaniello_instance->current_wins, c.current_wins);
  EXPECT_FALSE(bot._resumed_masaniello_pending);
  EXPECT_EQ(bot.win_count, c.win_count);  // one per completed cycle
  EXPECT_EQ(bot.loss_count, 0);
  const std::string text = console();
  EXPECT_NE(text.find(std::string("Masaniello retomado: ") + c.line), std::string::npos) << text;
  EXPECT_EQ(bot.masaniello_encerrou_sessao(), c.ends);
  if (c.ends) {
    const std::string motivo = t("masaniello_cycle_completed", {{"vitorias", 1}, {"esperadas", 1}});
    EXPECT_EQ(bot.motivo_encerramento, motivo);
    EXPECT_NE(text.find("⛔ Bot será encerrado: " + motivo), std::string::npos) << text;
  } else {
    EXPECT_FALSE(bot.motivo_encerramento);
  }
  script({1.0});
  (void)bot.executar_operacao_com_masaniello("EURUSD", "call", 60);
  EXPECT_EQ(orders.size(), c.ends ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Replays, MasanielloResume,
                         ::testing::Values(ResumeCase{"two_wins", 2, false, 3, 1, "Step 3/5, Wins 1/2 (ciclo 1, placar 0x0)", 0, false},
                                           ResumeCase{"one_win_restarting", 1, true, 1, 0,
                                                      "Step 1/5, Wins 0/1 (ciclo 2, placar 1x0)", 1, false},
                                           ResumeCase{"one_win_without_restart", 1, false, 1, 1,
                                                      "Step 1/5, Wins 1/1 (ciclo 1, placar 1x0)", 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// An order of the session's earlier run settled after the plan was rebuilt
// leaves the plan as the rebuild would have left it, had the result been
// known then: the same step, wins and result, so the same next stake. Here
// the last event of the cycle, whose stake is what is left of the stop loss.
TEST_F(MasanielloEvent, AResumedOrderSettledAfterTheRebuildCountsAsTheReplayWould) {
  struct After {
    int step;
    int wins;
    double accumulated;
    double next_stake;
  };
  const auto resume = [&](std::vector<double> replayed, double profit, std::optional<double> settled) {
    orders.clear();
    auto& bot = make(plan(4, 2, "100", "10"));
    bot.currency_code = "USD";
    bot.mp.stop_loss = 1000;
    bot.lucro_total = profit;
    bot._resumed_rows = rows_of(replayed);
    bot._resumed_masaniello_pending = true;
    bot._inicializar_masaniello_pos_conexao();
    if (settled) {
      OrderEntry e;
      e.ativo = "EURUSD";
      e.direcao = "call";
      e.stake = 9.0;
      e.resumed = true;
      e.masaniello_cycle = bot._ciclo_masaniello();
      bot._contabilizar_entrada_avulsa(e, *settled);
    }
    const Masaniello& mi = *bot.masaniello_instance;
    After a{mi.current_step, mi.current_wins, mi.accumulated_pnl, 0};
    script({1.0});
    bot.executar_operacao_com_masaniello("EURUSD", "call", 60);
    a.next_stake = orders.empty() ? 0.0 : orders.front().stake;
    return a;
  };
  // LOSS, WIN known at the restart (-10 + 8.8), the third order's LOSS (-9) learned before or after.
  const After known = resume({-1.0, 1.0, -1.0}, -10.0 + 8.8 - 9.0, std::nullopt);
  const After late = resume({-1.0, 1.0}, -10.0 + 8.8, -9.0);
  ASSERT_GT(known.next_stake, 0.0);
  EXPECT_EQ(late.step, known.step);
  EXPECT_EQ(late.wins, known.wins);
  EXPECT_NEAR(late.accumulated, known.accumulated, 1e-9);
  EXPECT_EQ(late.next_stake, known.next_stake);
}

// A cloud session stopped after some of its results and resumed goes on as
// one run of it: the stakes, the plan (in its own units, not the account's),
// the scoreboard (one win per completed cycle, one loss per cycle that ended
// the session) and the session's end. The resumed run knows what the session
// rows say: the closed results in order, the profit, the initial balance and
// the order counts; an order in doubt is settled after the rebuild.
struct ResumedRunCase {
  const char* name;
  int events;
  int wins;
  bool restart;
  std::vector<double> outcomes;  // the orders' results in one run: +1 a win, -1 a loss, 0 a draw
  size_t known;                  // results closed when the run stopped
  bool in_doubt;                 // the next order was in flight: its result comes after the rebuild
  std::vector<double> one_run = {};  // the stakes of one run, when the case pins them
  const char* stop_loss = "100";
  double balance_at_resume = 1000;
  const char* stake = "5";  // "0": the plan's own stakes, unscaled
};

void PrintTo(const ResumedRunCase& c, std::ostream* os) { *os << c.name; }

class MasanielloResumedRun : public MasanielloEvent, public ::testing::WithParamInterface<ResumedRunCase> {
 protected:
  struct Outcome {
    std::vector<double> stakes;  // of the orders placed
    int step = 0, wins = 0, max_step = 0;
    double accumulated = 0, bankroll = 0, plan_stop_loss = 0;
    int win_count = 0, loss_count = 0, win_consecutivo = 0, loss_consecutivo = 0;
    std::optional<std::string> motivo;
  };

  MoneyBot& start() {
    const ResumedRunCase& c = GetParam();
    auto& bot = make(plan(c.events, c.wins, c.stop_loss, c.stake));
    bot.currency_code = "USD";
    bot.mp.stop_loss = 100;  // the session's, from the same setting
    bot.mp.masaniello_reiniciar_ciclos = c.restart;
    return bot;
  }
  // The events for the outcomes from `from` on, until the plan ends the
  // session; then one more event, which places nothing once it has.
  Outcome go_on(MoneyBot& bot, size_t from) {
    const size_t before = orders.size();
    results_.clear();
    for (size_t i = from; i < GetParam().outcomes.size() && !bot.motivo_encerramento; ++i) {
      results_.push_back(GetParam().outcomes[i]);
      bot.executar_operacao_com_masaniello("EURUSD", "call", 60);
    }
    results_.clear();
    results_.push_back(1.0);
    bot.executar_operacao_com_masaniello("EURUSD", "call", 60);
    Outcome o;
    for (size_t i = before; i < orders.size(); ++i) o.stakes.push_back(orders[i].stake);
    const Masaniello& mi = *bot.masaniello_instance;
    o.step = mi.current_step;
    o.wins = mi.current_wins;
    o.max_step = mi.max_step;
    o.accumulated = mi.accumulated_pnl;
    o.bankroll = mi.bankroll;
    o.plan_stop_loss = mi.stop_loss;
    o.win_count = bot.win_count;
    o.loss_count = bot.loss_count;
    o.win_consecutivo = bot.win_consecutivo;
    o.loss_consecutivo = bot.loss_consecutivo;
    o.motivo = bot.motivo_encerramento;
    return o;
  }
};

TEST_P(MasanielloResumedRun, GoesOnAsOneRun) {
  const ResumedRunCase& c = GetParam();
  auto& one = start();
  one._inicializar_masaniello_pos_conexao();
  const Outcome whole = go_on(one, 0);
  const std::vector<testing::PlacedOrder> one_run_orders = orders;
  if (!c.one_run.empty()) {
    std::vector<double> placed(whole.stakes.begin(), whole.stakes.begin() + static_cast<long>(c.one_run.size()));
    EXPECT_EQ(placed, c.one_run);
  }
  ASSERT_GE(one_run_orders.size(), c.known + (c.in_doubt ? 1 : 0));

  orders.clear();
  auto& resumed = start();
  facade_->set_balance(c.balance_at_resume);
  resumed.saldo_inicial = 1000;
  std::vector<double> closed(c.outcomes.begin(), c.outcomes.begin() + static_cast<long>(c.known));
  for (double r : closed) {
    resumed.lucro_total += r;
    resumed.win_count += r > 0;  // the order rows' counts
    resumed.loss_count += r < 0;
  }
  resumed._resumed_rows = rows_of(closed);
  resumed._resumed_masaniello_pending = true;
  // Twice, as at a start: the connection's derivation makes the plan (this
  // fixture has none, the set-up stands in), then the set-up keeps it.
  resumed._inicializar_masaniello_pos_conexao();
  resumed._inicializar_masaniello_pos_conexao();
  ASSERT_TRUE(resumed.masaniello_instance);
  size_t from = c.known;
  if (c.in_doubt) {
    OrderEntry e;
    e.ativo = "EURUSD";
    e.direcao = "call";
    e.stake = one_run_orders[c.known].stake;
    e.resumed = true;
    e.masaniello_cycle = resumed._ciclo_de_ordem_retomada();  // as the start-up reconciliation tags it
    resumed._contabilizar_entrada_avulsa(e, c.outcomes[c.known]);
    ++from;
  }
  const Outcome after = go_on(resumed, from);

  const std::vector<double> rest(whole.stakes.begin() + static_cast<long>(from), whole.stakes.end());
  EXPECT_EQ(after.stakes, rest);
  EXPECT_EQ(after.step, whole.step);
  EXPECT_EQ(after.wins, whole.wins);
  EXPECT_EQ(after.max_step, whole.max_step);
  EXPECT_NEAR(after.accumulated, whole.accumulated, 1e-9);
  EXPECT_NEAR(after.bankroll, whole.bankroll, 1e-9);
  EXPECT_EQ(after.plan_stop_loss, whole.plan_stop_loss);
  EXPECT_EQ(after.win_count, whole.win_count);
  EXPECT_EQ(after.loss_count, whole.loss_count);
  EXPECT_EQ(after.win_consecutivo, whole.win_consecutivo);
  EXPECT_EQ(after.loss_consecutivo, whole.loss_consecutivo);
  EXPECT_EQ(after.motivo, whole.motivo);
}

INSTANTIATE_TEST_SUITE_P(
    Resumes, MasanielloResumedRun,
    ::testing::Values(
        // The scaled cycle of 3 events and 1 win (stakes 10.30, 25.40, 64.30
        // scaled to a first stake of 5): the last event's stake is what is left
        // of the plan's stop loss in the plan's units.
        ResumedRunCase{"scaled_last_event_resumed_before_it", 3, 1, false, {-1, -1, 1}, 2, false, {5.00, 12.33, 31.21}},
        ResumedRunCase{"scaled_resumed_after_the_first_loss", 3, 1, false, {-1, -1, 1}, 1, false, {5.00, 12.33, 31.21}},
        ResumedRunCase{"scaled_second_loss_in_doubt", 3, 1, false, {-1, -1, 1}, 1, true, {5.00, 12.33, 31.21}},
        // A stop loss in percent is the session's initial balance's, as the
        // first run's plan had it, not the balance's after the losses.
        ResumedRunCase{"stop_loss_in_percent", 3, 1, false, {-1, -1, 1}, 2, false, {5.00, 12.33, 31.21}, "10%", 982.67},
        // Nothing closed yet, the first order in doubt: the plan is still the
        // initial balance's, and so is the stake that order registers against.
        ResumedRunCase{"first_order_in_doubt_stop_loss_in_percent", 3, 1, false, {-1, -1, 1}, 0, true, {}, "10%", 990,
                       "0"},
        // Cycles restarting, 4 events and 2 wins: one cycle W W, the next L W W.
        ResumedRunCase{"restarting_resumed_at_the_new_cycle", 4, 2, true, {1, 1, -1, 1, 1, -1}, 2, false},
        ResumedRunCase{"restarting_resumed_after_the_loss", 4, 2, true, {1, 1, -1, 1, 1, -1}, 3, false},
        ResumedRunCase{"restarting_loss_in_doubt", 4, 2, true, {1, 1, -1, 1, 1, -1}, 2, true},
        ResumedRunCase{"restarting_win_in_doubt", 4, 2, true, {1, 1, -1, 1, 1, -1}, 3, true},
        ResumedRunCase{"restarting_with_a_draw", 5, 1, true, {-1, 1, 0, -1, 1, -1}, 4, false},
        // A state that ended the session ends the resumed run the same way.
        ResumedRunCase{"complete_without_restart", 4, 2, false, {1, -1, 1, -1}, 3, false},
        ResumedRunCase{"stop_loss_of_the_plan", 3, 1, false, {-1, -1, -1, 1}, 3, false},
        ResumedRunCase{"stop_loss_after_a_restart", 3, 1, true, {1, -1, -1, -1, 1}, 4, false}),
    [](const auto& info) { return std::string(info.param.name); });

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


// --- results booked after their event ------------------------------------------
//
// The real order placement over a scripted broker: the event's order gets no
// result within its wait (unknown), and the broker gives it later.

class MasanielloLateResult : public testing::EngineTest {
 protected:
  // Plan of 3 events, 1 win, stop loss 100, unscaled: stakes 10.30, 25.40, 64.30.
  TarveloBot& start(double session_stop_loss = 1000, bool restart = false) {
    // A broker of its own for each case: nothing left over from the last one.
    facade_ = std::make_shared<testing::EngineFacade>();
    broker::set_current_facade(facade_);
    settled_.clear();
    auto& bot = make(
        "[AJUSTES]\nvalor_entrada = 20\nstop_loss = 100\n[MASANIELLO]\nusar_masaniello = true\nnum_eventos = 3\n"
        "vitorias_esperadas = 1\npayout_medio = 1.87\n");
    trading_parameters().update([&](TradingParameters& p) {
      p.stop_loss = session_stop_loss;
      p.masaniello_reiniciar_ciclos = restart;
    });
    facade_->set_balance(1000.0);
    facade_->set_currency("USD");
    facade_->on_order_result = [this](broker::OrderKind, long long id) {
      auto it = settled_.find(id);
      return it == settled_.end() ? broker::OrderSettlement{}
                                  : broker::OrderSettlement{broker::SettlementState::settled, it->second, ""};
    };
    bot.ligar_motor();
    bot._inicializar_masaniello_pos_conexao();
    return bot;
  }
  // The next order is accepted with `id` and stays open at the broker.
  void next_order_open(long long id) {
    facade_->orders.push_back([id] { return testing::accepted(id); });
    facade_->set_async(id, {{"status", "open"}});
  }
  void settle(long long id, double profit) { settled_[id] = profit; }
  std::vector<double> amounts() const {
    std::vector<double> a;
    for (const auto& c : facade_->calls()) a.push_back(c.amount);
    return a;
  }
  std::map<long long, double> settled_;  // set on the test thread between orders only
};

TEST_F(MasanielloLateResult, AResultBookedByTheChaseIsInThePlanBeforeTheNextStake) {
  struct Case {
    const char* name;
    double profit;
    double session_stop_loss;
    bool restart;
    int step;             // after the late booking
    double accumulated;   // after the late booking
    std::vector<double> stakes;  // what went out, the next event included
    std::optional<std::string> motivo;
    int wins;
    int losses;
  };
  const std::string completed = t("masaniello_cycle_completed", {{"vitorias", 1}, {"esperadas", 1}});
  for (const Case& c : {
           Case{"loss", -10.30, 1000, false, 1, -10.30, {10.30, 25.40}, std::nullopt, 0, 0},
           Case{"win that completes the cycle", 8.96, 1000, false, 0, 8.96, {10.30}, completed, 1, 0},
           Case{"win, cycle restarted", 8.96, 1000, true, 0, 0.0, {10.30, 10.30}, std::nullopt, 1, 0},
           Case{"loss reaching the stop loss", -10.30, 10.30, false, 1, -10.30, {10.30}, "STOP LOSS MASANIELLO", 0, 1},
       }) {
    SCOPED_TRACE(c.name);
    auto& bot = start(c.session_stop_loss, c.restart);
    ASSERT_TRUE(bot.masaniello_instance);
    next_order_open(22);
    EXPECT_FALSE(bot.executar_operacao_com_masaniello("EURUSD", "call", 60));
    ASSERT_EQ(history().size(), 1u);
    EXPECT_EQ(history()[0].resultado, "UNKNOWN");
    EXPECT_EQ(bot.masaniello_instance->current_step, 0);

    settle(22, c.profit);
    bot._buscar_resultados_pendentes(true);
    const Masaniello& plan = *bot.masaniello_instance;
    EXPECT_EQ(plan.current_step, c.step);
    EXPECT_NEAR(plan.accumulated_pnl, c.accumulated, 1e-9);
    EXPECT_EQ(bot.total_operacoes, 1);
    EXPECT_NEAR(bot.lucro_total, c.profit, 1e-9);
    EXPECT_EQ(bot.win_count, c.wins);  // per cycle, not per order
    EXPECT_EQ(bot.loss_count, c.losses);
    EXPECT_EQ(bot.motivo_encerramento, c.motivo);
    EXPECT_EQ(history()[0].resultado, c.profit > 0 ? "WIN" : "LOSS");

    next_order_open(23);
    settle(23, -1.0);
    const bool went_on = bot.executar_operacao_com_masaniello("EURUSD", "call", 60);
    EXPECT_EQ(amounts(), c.stakes);
    EXPECT_EQ(went_on, !c.motivo);
    EXPECT_EQ(bot.total_operacoes, static_cast<int>(c.stakes.size()));
  }
}

// The next event asks for a result of its cycle still unknown: booked first,
// its stake follows from it; while the broker does not tell, nothing goes out.
TEST_F(MasanielloLateResult, TheNextEventWaitsForAResultOfItsCycle) {
  auto& bot = start();
  next_order_open(22);
  EXPECT_FALSE(bot.executar_operacao_com_masaniello("EURUSD", "call", 60));
  EXPECT_FALSE(bot.executar_operacao_com_masaniello("EURUSD", "call", 60));
  EXPECT_EQ(amounts(), (std::vector<double>{10.30}));
  EXPECT_NE(output().find("Masaniello: resultado da ordem 22 (EURUSD CALL) deste ciclo ainda desconhecido"),
            std::string::npos)
      << output();
  EXPECT_EQ(bot.total_operacoes, 0);
  EXPECT_TRUE(bot.entrada_retida);  // held back: no failed order

  settle(22, -10.30);
  next_order_open(23);
  settle(23, -25.40);
  EXPECT_TRUE(bot.executar_operacao_com_masaniello("EURUSD", "call", 60));
  EXPECT_EQ(amounts(), (std::vector<double>{10.30, 25.40}));
  EXPECT_EQ(bot.masaniello_instance->current_step, 2);
  EXPECT_NEAR(bot.masaniello_instance->accumulated_pnl, -35.70, 1e-9);
  EXPECT_EQ(bot.total_operacoes, 2);
}

// The event's order went out unanswered and the broker's lists show it closed
// already: booked inside the event's own call, and still the plan's.
TEST_F(MasanielloLateResult, AnOrderFoundClosedByItsLookupIsThePlans) {
  auto& bot = start();
  facade_->orders.push_back([] { return testing::unanswered("41"); });
  facade_->on_find_order = [](const broker::OrderTicket&) {
    return broker::OrderLookup{broker::OrderPresence::exists, 77, "",
                               broker::OrderSettlement{broker::SettlementState::settled, -10.30, ""}};
  };
  EXPECT_FALSE(bot.executar_operacao_com_masaniello("EURUSD", "call", 60));
  EXPECT_EQ(bot.total_operacoes, 1);
  EXPECT_EQ(bot.masaniello_instance->current_step, 1);
  EXPECT_NEAR(bot.masaniello_instance->accumulated_pnl, -10.30, 1e-9);
  EXPECT_EQ(bot.loss_count, 0);  // per cycle, not per order
  next_order_open(23);
  settle(23, -25.40);
  EXPECT_TRUE(bot.executar_operacao_com_masaniello("EURUSD", "call", 60));
  EXPECT_EQ(amounts(), (std::vector<double>{10.30, 25.40}));
}

// An order of a plan that was replaced meanwhile is only booked, with a line.
TEST_F(MasanielloLateResult, AResultOfAnEarlierCycleIsOnlyBooked) {
  auto& bot = start();
  next_order_open(22);
  EXPECT_FALSE(bot.executar_operacao_com_masaniello("EURUSD", "call", 60));
  bot.masaniello_instance = std::make_shared<Masaniello>(1000.0, 100.0, 3, 1, 1.87);
  settle(22, -10.30);
  bot._buscar_resultados_pendentes(true);
  EXPECT_EQ(bot.masaniello_instance->current_step, 0);
  EXPECT_EQ(bot.masaniello_instance->accumulated_pnl, 0.0);
  EXPECT_EQ(bot.total_operacoes, 1);
  EXPECT_NEAR(bot.lucro_total, -10.30, 1e-9);
  EXPECT_NE(output().find("Ordem 22 (EURUSD CALL) de um ciclo Masaniello anterior: contabilizada sem alterar o plano "
                          "atual"),
            std::string::npos)
      << output();
  next_order_open(23);
  settle(23, -10.30);
  EXPECT_TRUE(bot.executar_operacao_com_masaniello("EURUSD", "call", 60));
  EXPECT_EQ(amounts(), (std::vector<double>{10.30, 10.30}));
}

}  // namespace
}  // namespace tarvelo
