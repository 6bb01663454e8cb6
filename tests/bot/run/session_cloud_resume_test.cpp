// A restarted container resumes its cloud session: the money management goes
// on where the stopped run left it, and what the resumed run learns at its
// start-up reconciliation is booked as any other result.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "bot/cloud_resume_fixture.hpp"
#include "broker_client/broker_client.hpp"
#include "bot/session_harness.hpp"
#include "foundation/i18n.hpp"
#include "foundation/interrupt.hpp"
#include "support/mariadb_fixture.hpp"

namespace tarvelo::testing {
namespace {

using O = Outcome;

// The first run ends mid-cycle (its stop win after the first win); the
// resumed run's stakes are the rest of that cycle, as one run places them
// (the whole-session money test: 10, 5.12, 12.58), not a new cycle's first.
TEST_F(CloudResume, ARestartGoesOnWithTheMasanielloCycleAtItsStep) {
  set("AJUSTES", "stop_loss", "1000");
  set("AJUSTES", "stop_win", "8");
  for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"usar_masaniello", "S"}, {"num_eventos", "4"}, {"vitorias_esperadas", "2"}, {"payout_medio", "1.88"}}) {
    set("MASANIELLO", k, v);
  }
  market_.script({O::win, O::loss, O::win});

  EXPECT_EQ(run_robot(), 0);
  ASSERT_EQ(market_.orders().size(), 1u) << plain();
  EXPECT_EQ(report_value(t("closed_by")), "STOP WIN");

  restart();
  set("AJUSTES", "stop_win", "1000");
  EXPECT_EQ(run_robot(), 0);

  EXPECT_NE(second_run().find("Masaniello retomado: Step 1/4, Wins 1/2"), std::string::npos) << second_run();
  EXPECT_EQ(market_.stakes(), (std::vector<double>{10, 5.12, 12.58})) << second_run();
  EXPECT_EQ(report_value(t("closed_by")), "Ciclo Masaniello concluído! Vitórias: 2/2") << second_run();
}

// The first run's plan completed its cycle without a restart and so ended
// the session, but the container went down before the session was closed:
// the resumed run's plan is that complete cycle, and the run ends at once as
// the first did, placing nothing, with the same reason and score.
TEST_F(CloudResume, ASessionItsPlanEndedEndsAtOnceWhenResumed) {
  set("AJUSTES", "stop_loss", "1000");
  set("AJUSTES", "stop_win", "1000");
  masaniello(false);
  market_.script({O::win, O::win, O::win});
  const std::string completed = "Ciclo Masaniello concluído! Vitórias: 2/2";

  EXPECT_EQ(run_robot(), 0);
  ASSERT_EQ(market_.orders().size(), 2u) << plain();
  ASSERT_EQ(report_value(t("closed_by")), completed);

  restart();
  EXPECT_EQ(run_robot(), 0);

  const std::string text = second_run();
  EXPECT_EQ(market_.orders().size(), 2u) << text;
  EXPECT_NE(text.find("Masaniello retomado: Step 1/4, Wins 2/2 (ciclo 1, placar 1x0)"), std::string::npos) << text;
  EXPECT_NE(text.find("⛔ Bot será encerrado: " + completed), std::string::npos) << text;
  EXPECT_NE(text.find(t("stop_conditions_reached")), std::string::npos) << text;
  EXPECT_EQ(text.find(t("masaniello_cannot_calculate")), std::string::npos) << text;
  EXPECT_EQ(report_value(t("closed_by")), completed) << text;
  EXPECT_EQ(report_value(t("total_wins")), "1") << text;
  EXPECT_EQ(report_value(t("total_losses")), "0") << text;
}

// A row whose martingale level lies outside the plan (a hand-edited row, a
// plan changed between the runs) is refused with one line: an order by
// itself, from which no leg is sized (a level -1 loss read as a cycle's first
// leg made the next order the second level's 20).
TEST_F(CloudResume, ARowAtALevelOutsideTheMartingalePlanSizesNothing) {
  set("AJUSTES", "stop_win", "1000");
  set("AJUSTES", "stop_loss", "1000");
  set("AJUSTES", "limite_win", "1");
  market_.script({O::loss, O::win});

  EXPECT_EQ(run_until_booked(1), 0);
  ASSERT_EQ(market_.stakes(), (std::vector<double>{10})) << plain();
  db_.db().execute("UPDATE operations SET nivel_martingale = -1 WHERE robot_id = ?", {robot_});
  set("MARTINGALE", "usar_martingale", "S");
  set("MARTINGALE", "niveis_martingale", "2");
  const auto row = db_.rows("SELECT id FROM operations WHERE robot_id = ?", {robot_});
  ASSERT_EQ(row.size(), 1u);

  restart();
  EXPECT_EQ(run_robot(), 0);
  const std::string text = second_run();
  EXPECT_EQ(count(fmt::format("Operação {} com nível de martingale -1 fora do plano (0 a 2)", row[0].at("id").value_or(""))), 1u)
      << text;
  EXPECT_EQ(market_.stakes(), (std::vector<double>{10, 10})) << text;
  EXPECT_EQ(report_value(t("closed_by")), "LIMITE DE WINS") << text;
  EXPECT_EQ(report_value(t("total_wins")), "1") << text;
  EXPECT_EQ(report_value(t("total_losses")), "1") << text;
}

// The stopped run's order closed as a loss while the container was down:
// the resumed run's reconciliation books it before the loop starts, with the
// loss's own consequence (its asset set aside), so the next order goes to
// another asset.
TEST_F(CloudResume, ALossFoundAtTheResumedStartIsBookedWithItsLossHook) {
  set("AJUSTES", "negativar_em_loss", "S");
  set("AJUSTES", "pay_minimo", "50");  // every asset may trade: one set aside leaves others
  market_.script({O::loss});

  EXPECT_EQ(run_until_order(1), 0);
  auto ops = db_.rows("SELECT resultado FROM operations WHERE robot_id = ? ORDER BY id", {robot_});
  ASSERT_EQ(ops.size(), 1u) << plain();
  ASSERT_EQ(ops[0]["resultado"], "UNKNOWN");
  ASSERT_TRUE(market_.wait_for_orders(1, 30.0)) << "the order did not close at the broker";

  restart();
  EXPECT_EQ(run_until_order(2), 0);

  const auto orders = market_.orders();
  ASSERT_EQ(orders.size(), 2u) << second_run();
  EXPECT_NE(second_run().find(t("asset_blacklisted_loss_until_catalog", {{"ativo", orders[0].asset}})),
            std::string::npos)
      << second_run();
  EXPECT_NE(orders[1].asset, orders[0].asset) << second_run();
}

// A run killed as its next order went out leaves a row without broker id
// beside the booked order of the minute before, of the same asset, direction
// and amount, whose expiry is within the lookup's tolerance: the resumed run
// knows that order is another row's and never books it a second time.
TEST_F(CloudResume, ARowWithoutIdIsNeverTakenForTheBookedOrderOfTheMinuteBefore) {
  set("ESTRATEGIA", "tipo", "BINARY");
  set("AJUSTES", "stop_win", "8");
  market_.script({O::win, O::loss});

  EXPECT_EQ(run_robot(), 0);
  auto booked = db_.rows("SELECT * FROM operations WHERE robot_id = ?", {robot_});
  ASSERT_EQ(booked.size(), 1u) << plain();
  ASSERT_EQ(booked[0]["resultado"], "WIN");
  const std::string order_id = booked[0]["broker_order_id"].value_or("");
  ASSERT_FALSE(order_id.empty());
  // What the killed run sent next, for the minute after (sent in the same
  // second, so that the broker's lists are complete for it when the resumed
  // run asks); its frame never reached the broker.
  auto ticket = nlohmann::json::parse(booked[0]["order_ticket"].value_or("{}"));
  ASSERT_EQ(ticket.value("kind", ""), "binary");
  ticket["request_id"] = "990001";
  ticket["expiry"] = ticket.value("expiry", 0LL) + 60;
  ticket["close_time"] = ticket.value("close_time", 0.0) + 60;
  db_.db().execute(
      "INSERT INTO operations (session_id, robot_id, ativo, direcao, valor_entrada, nivel_martingale, opened_at, "
      "status, order_ticket, created_at) SELECT session_id, robot_id, ativo, direcao, valor_entrada, "
      "nivel_martingale, opened_at, 'open', ?, created_at FROM operations WHERE robot_id = ?",
      {ticket.dump(), robot_});

  restart();
  broker::BrokerClient::forget_orders_for_tests();  // a new process knows no order yet
  set("AJUSTES", "stop_win", "1000");
  EXPECT_EQ(run_until_order(2), 0);

  EXPECT_EQ(second_run().find(fmt::format("Resultado da ordem {}", order_id)), std::string::npos) << second_run();
  const auto rows = db_.rows("SELECT broker_order_id, resultado FROM operations WHERE robot_id = ? ORDER BY id",
                             {robot_});
  size_t with_that_id = 0, wins = 0;
  for (const auto& r : rows) {
    with_that_id += r.at("broker_order_id") == order_id;
    wins += r.at("resultado") == "WIN";
  }
  EXPECT_EQ(with_that_id, 1u) << second_run();
  EXPECT_EQ(wins, 1u) << second_run();
  // The lists prove the killed order absent: its row goes, not left unknown.
  EXPECT_EQ(rows.size(), 2u) << second_run();
}

// The container is stopped while its order stands at the broker, and the
// robot is started afresh (a new session) after the option closed: the order's
// row is settled once, with the broker's profit, in the stopped session; the
// new session's score and stops never see it (counted there, its win would end
// the new session at its stop win before any order of its own).
TEST_F(CloudResume, AFreshStartSettlesTheStoppedSessionsOrderInThatSession) {
  set("AJUSTES", "stop_win", "8");
  market_.script({O::win, O::win});

  EXPECT_EQ(run_until_order(1), 0);
  auto ops = db_.rows("SELECT session_id, resultado FROM operations WHERE robot_id = ?", {robot_});
  ASSERT_EQ(ops.size(), 1u) << plain();
  ASSERT_EQ(ops[0]["resultado"], "UNKNOWN") << plain();
  const std::string stopped = ops[0]["session_id"].value_or("");
  ASSERT_TRUE(market_.wait_for_orders(1, 30.0)) << "the order did not close at the broker";

  fresh_start();
  EXPECT_EQ(run_robot(), 0);

  const auto orders = market_.orders();
  ASSERT_EQ(orders.size(), 2u) << second_run();
  auto sessions = db_.rows("SELECT id, status FROM sessions WHERE robot_id = ? ORDER BY id", {robot_});
  ASSERT_EQ(sessions.size(), 2u) << second_run();
  EXPECT_EQ(sessions[0]["id"], stopped);
  const std::string fresh = sessions[1]["id"].value_or("");
  ops = db_.rows("SELECT session_id, broker_order_id, resultado, pnl FROM operations WHERE robot_id = ? ORDER BY id",
                 {robot_});
  ASSERT_EQ(ops.size(), 2u) << second_run();
  for (size_t i = 0; i < ops.size(); ++i) {
    EXPECT_EQ(ops[i]["session_id"], i == 0 ? stopped : fresh) << second_run();
    EXPECT_EQ(ops[i]["broker_order_id"], std::to_string(orders[i].id));
    EXPECT_EQ(ops[i]["resultado"], "WIN") << second_run();
    EXPECT_EQ(ops[i]["pnl"], fmt::format("{:.2f}", orders[i].profit)) << second_run();
  }
  const std::string said = fmt::format("(ordem {}, ", orders[0].id);
  const std::string second = second_run();
  const auto at = second.find(said);
  EXPECT_NE(at, std::string::npos) << second;
  EXPECT_EQ(second.find(said, at + 1), std::string::npos) << second;
  EXPECT_EQ(report_value(t("total_operations")), "1 (1x0)") << second_run();
  EXPECT_EQ(report_value(t("current_result")), fmt::format("$ {:.2f}", orders[1].profit)) << second_run();
  EXPECT_EQ(report_value(t("closed_by")), "STOP WIN") << second_run();
}

// A resumed run that ends at once (its duration limit already over, the stop
// file) still settles the order its session left in doubt, within its
// bounded final wait: the stopped run lost the order's answer and the broker's
// lists were silent, so the row has no id; they answer again only once the
// resumed run is ending.
TEST_F(CloudResume, ARunEndingAtOnceSettlesTheOrderItsSessionLeftInDoubt) {
  set("AJUSTES", "stop_loss", "1000");
  set("AJUSTES", "stop_win", "1000");
  market_.script({O::win});
  std::atomic<int> taken{0};
  SimMarket::FaultHooks hooks;
  hooks.answer = [&taken](const nlohmann::json&, const SimOrder&, std::vector<WsAction> answer) {
    return ++taken == 1 ? std::vector<WsAction>{} : answer;
  };
  market_.set_fault_hooks(hooks);
  market_.answer_lists(false);

  std::thread stop([&] {
    if (market_.wait_for_orders(1, 30.0, false)) {
      // Stopped a little after the order went out, before its close.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      interrupt::request();
    }
  });
  EXPECT_EQ(run_robot(), 0);
  stop.join();
  auto operations = [&] {
    return db_.rows("SELECT id, broker_order_id, resultado, pnl FROM operations WHERE robot_id = ? ORDER BY id",
                    {robot_});
  };
  auto ops = operations();
  ASSERT_EQ(ops.size(), 1u) << plain();
  ASSERT_EQ(ops[0]["resultado"], "UNKNOWN") << plain();
  ASSERT_FALSE(ops[0]["broker_order_id"].has_value() && !ops[0]["broker_order_id"]->empty()) << plain();

  restart();
  market_.new_process();
  set("AJUSTES", "limite_duracao", "1");
  std::atomic<bool> done{false};
  std::thread lists([&] {
    auto wait_for = [&](const char* text) {
      while (!done && plain().find(text, from_) == std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    wait_for("Ativos disponíveis:");
    folder_.write("STOP_BOT.signal", "");
    wait_for("Fechando bot...");
    market_.answer_lists(true);
  });
  EXPECT_EQ(run_robot(), 0);
  done = true;
  lists.join();
  const std::string second = second_run();

  ASSERT_TRUE(market_.wait_for_orders(1, 30.0)) << "the order did not close at the broker";
  const auto orders = market_.orders();
  ASSERT_EQ(orders.size(), 1u) << second;
  ops = operations();
  ASSERT_EQ(ops.size(), 1u) << second;
  EXPECT_EQ(ops[0]["resultado"], "WIN") << second;
  EXPECT_EQ(ops[0]["broker_order_id"], std::to_string(orders[0].id)) << second;
  EXPECT_EQ(ops[0]["pnl"], fmt::format("{:.2f}", orders[0].profit)) << second;
}

// A Masaniello cycle of 4 events and 2 wins whose first order the stopped
// run left in doubt: the order closed while no run was up.

struct ResumedOrderCase {
  const char* name;
  const char* tipo;
  Outcome first;  // the stopped run's order
  bool shown;     // the broker's lists show it at the resumed start
  double next;    // the stake one uninterrupted run places after it
};

class CloudResumeMasaniello : public CloudResume, public ::testing::WithParamInterface<ResumedOrderCase> {
 protected:
  void SetUp() override {
    CloudResume::SetUp();
    if (HasFatalFailure()) return;
    set("AJUSTES", "stop_loss", "1000");
    set("ESTRATEGIA", "tipo", GetParam().tipo);
    masaniello(false);
  }
};

// The resumed run learns the order's result at its start (its
// reconciliation) or, when the broker shows nothing of it then, later: the
// next event waits for it with its line until the broker's lists show it.
// Either way the plan takes the result before the next stake, which is the
// one a single run places after it.
TEST_P(CloudResumeMasaniello, TheResumedRunsPlanTakesTheStoppedRunsOrder) {
  const ResumedOrderCase& c = GetParam();
  market_.script({c.first, O::loss});
  if (!c.shown) market_.show_result(1, ResultShown::nowhere);

  EXPECT_EQ(run_until_order(1), 0);
  auto ops = db_.rows("SELECT resultado FROM operations WHERE robot_id = ? ORDER BY id", {robot_});
  ASSERT_EQ(ops.size(), 1u) << plain();
  ASSERT_EQ(ops[0]["resultado"], "UNKNOWN");
  ASSERT_TRUE(market_.wait_for_orders(1, 30.0)) << "the order did not close at the broker";
  const SimOrder first = market_.orders()[0];

  restart();
  const std::string waiting = "deste ciclo ainda desconhecido";
  std::atomic<bool> over{false};
  std::thread shows([&] {
    while (!over && second_run().find(waiting) == std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    market_.show_result(1, ResultShown::listed);
  });
  EXPECT_EQ(run_until_order(2), 0);
  over = true;
  shows.join();

  const std::string text = second_run();
  if (c.shown) {
    EXPECT_NE(text.find(fmt::format("(ordem {}) conciliada com a corretora", first.id)), std::string::npos) << text;
    EXPECT_EQ(text.find(waiting), std::string::npos) << text;
  } else {
    const auto line = text.find(fmt::format("Masaniello: resultado da ordem {} (", first.id));
    EXPECT_NE(line, std::string::npos) << text;
    EXPECT_EQ(text.find(waiting), text.find(')', line) + 2) << text;
  }
  EXPECT_EQ(market_.stakes(), (std::vector<double>{10, c.next})) << text;
}

// The next stakes as the whole-session money test's plan places them in one run.
INSTANTIATE_TEST_SUITE_P(Session, CloudResumeMasaniello,
                         ::testing::Values(ResumedOrderCase{"digital_loss", "DIGITAL", O::loss, true, 19.08},
                                           ResumedOrderCase{"digital_win", "DIGITAL", O::win, true, 5.12},
                                           ResumedOrderCase{"binary_loss", "BINARY", O::loss, true, 19.08},
                                           ResumedOrderCase{"binary_win", "BINARY", O::win, true, 5.12},
                                           ResumedOrderCase{"digital_loss_unknown_at_start", "DIGITAL", O::loss,
                                                            false, 19.08},
                                           ResumedOrderCase{"binary_win_unknown_at_start", "BINARY", O::win, false,
                                                            5.12}),
                         [](const auto& info) { return std::string(info.param.name); });

// Cycles restarting: one run of W, W, L, W, W stakes 10, 5.12 (its first
// cycle), 10, 19.08, 12.58 (its second) and scores one win per cycle, so its
// limit of 2 wins ends it after the fifth order. The first run is stopped in
// the second cycle (or as it starts): the resumed run rebuilds the plan the
// one run held there and goes on with the same stakes to the same end.
struct CycleResumeCase {
  const char* name;
  const char* tipo;
  size_t stop_at;    // the order at which the first run is stopped
  bool in_doubt;     // stopped as the broker takes it (its result unknown), else once it is booked
  const char* line;  // the resumed plan
};

void PrintTo(const CycleResumeCase& c, std::ostream* os) { *os << c.name; }

class CloudResumeMasanielloCycles : public CloudResume, public ::testing::WithParamInterface<CycleResumeCase> {
 protected:
  void SetUp() override {
    CloudResume::SetUp();
    if (HasFatalFailure()) return;
    set("AJUSTES", "stop_loss", "1000");
    set("AJUSTES", "stop_win", "1000");
    set("AJUSTES", "limite_win", "2");
    set("ESTRATEGIA", "tipo", GetParam().tipo);
    masaniello(true);
  }
};

TEST_P(CloudResumeMasanielloCycles, TheResumedRunGoesOnAsOneRun) {
  const CycleResumeCase& c = GetParam();
  market_.script({O::win, O::win, O::loss, O::win, O::win});

  EXPECT_EQ(c.in_doubt ? run_until_order(c.stop_at) : run_until_booked(c.stop_at), 0);
  ASSERT_EQ(market_.orders().size(), c.stop_at) << plain();
  ASSERT_TRUE(market_.wait_for_orders(c.stop_at, 30.0)) << "the order did not close at the broker";

  restart();
  EXPECT_EQ(run_robot(), 0);

  const std::string text = second_run();
  EXPECT_NE(text.find(std::string("Masaniello retomado: ") + c.line), std::string::npos) << text;
  EXPECT_EQ(market_.stakes(), (std::vector<double>{10, 5.12, 10, 19.08, 12.58})) << text;
  EXPECT_EQ(report_value(t("closed_by")), "LIMITE DE WINS") << text;
  EXPECT_EQ(report_value(t("total_wins")), "2") << text;
  EXPECT_EQ(report_value(t("total_losses")), "0") << text;
  EXPECT_EQ(report_value(t("total_operations")), "5 (4x1)") << text;
}

INSTANTIATE_TEST_SUITE_P(
    Session, CloudResumeMasanielloCycles,
    ::testing::Values(
        CycleResumeCase{"digital_stopped_as_the_cycle_starts", "DIGITAL", 2, false, "Step 0/4, Wins 0/2 (ciclo 2, placar 1x0)"},
        CycleResumeCase{"binary_stopped_after_its_loss", "BINARY", 3, false, "Step 1/4, Wins 0/2 (ciclo 2, placar 1x0)"},
        CycleResumeCase{"digital_its_loss_in_doubt", "DIGITAL", 3, true, "Step 0/4, Wins 0/2 (ciclo 2, placar 1x0)"},
        CycleResumeCase{"binary_its_loss_in_doubt", "BINARY", 3, true, "Step 0/4, Wins 0/2 (ciclo 2, placar 1x0)"},
        CycleResumeCase{"digital_its_win_in_doubt", "DIGITAL", 4, true, "Step 1/4, Wins 0/2 (ciclo 2, placar 1x0)"},
        CycleResumeCase{"binary_its_win_in_doubt", "BINARY", 4, true, "Step 1/4, Wins 0/2 (ciclo 2, placar 1x0)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvelo::testing
