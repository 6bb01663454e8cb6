// Cloud sessions: the robot's settings, session row and operations in a real
// MariaDB, the broker simulated; a restarted container resumes its session.
#include <fmt/format.h>

#include "bot/session_cloud_fixture.hpp"
#include "bot/session_harness.hpp"
#include "foundation/i18n.hpp"
#include "support/mariadb_fixture.hpp"

namespace tarvelo::testing {
namespace {

TEST_F(CloudSession, SessionRowAndOperationsCarryTheBrokersOrdersAndARestartResumesTheScore) {
  EXPECT_EQ(run_robot(), 0);

  auto orders = market_.orders();
  ASSERT_EQ(orders.size(), 2u) << plain();  // 2 x 8.80 passes 15
  auto sessions = db_.rows(
      "SELECT id, status, exit_code, finished_at IS NOT NULL AS finished FROM sessions WHERE robot_id = ?", {robot_});
  ASSERT_EQ(sessions.size(), 1u);
  const std::string session_id = sessions[0]["id"].value_or("");
  EXPECT_EQ(sessions[0]["status"], "stopped");
  EXPECT_EQ(sessions[0]["exit_code"], "0");
  EXPECT_EQ(sessions[0]["finished"], "1");
  auto ops = db_.rows(
      "SELECT broker_order_id, resultado, pnl, valor_entrada, ativo, direcao FROM operations "
      "WHERE session_id = ? ORDER BY id",
      {std::stoll(session_id)});
  ASSERT_EQ(ops.size(), orders.size());
  for (size_t i = 0; i < ops.size(); ++i) {
    EXPECT_EQ(ops[i]["broker_order_id"], std::to_string(orders[i].id));
    EXPECT_EQ(ops[i]["resultado"], "WIN");
    EXPECT_EQ(ops[i]["pnl"], "8.80");
    EXPECT_EQ(ops[i]["valor_entrada"], "10.00");
    EXPECT_EQ(ops[i]["ativo"], "EURUSD");
    EXPECT_EQ(ops[i]["direcao"], "CALL");
  }

  // The container dies with the session running and comes back with its id;
  // meanwhile the panel raised the stop win, so the resumed session trades on.
  db_.db().execute("UPDATE sessions SET status = 'running', finished_at = NULL WHERE id = ?", {std::stoll(session_id)});
  db_.db().execute("UPDATE robot_config SET v = '30' WHERE robot_id = ? AND section = 'AJUSTES' AND k = 'stop_win'",
                   {robot_});
  ScopedEnv restart("TARVELO_SESSION_ID", session_id);
  env_vars_["TARVELO_SESSION_ID"] = session_id;
  const size_t before = plain().size();

  EXPECT_EQ(run_robot(), 0);

  // Re-attached to the same row with the score read back from it.
  const std::string second = plain().substr(before);
  EXPECT_NE(second.find("[RESTART] Reconectado à sessão #" + session_id), std::string::npos) << second;
  EXPECT_NE(second.find("Sessão retomada: placar 2x0, PnL +17.60"), std::string::npos) << second;
  EXPECT_EQ(db_.rows("SELECT COUNT(*) AS n FROM sessions WHERE robot_id = ?", {robot_})[0]["n"], "1");
  // Two more wins pass 30 on the resumed score; each is booked on the same row.
  orders = market_.orders();
  ASSERT_EQ(orders.size(), 4u) << second;
  EXPECT_EQ(report_value(t("total_wins")), "4") << second;
  EXPECT_EQ(report_value(t("current_result")), "$ 35.20") << second;
  EXPECT_EQ(report_value(t("closed_by")), "STOP WIN") << second;
  ops = db_.rows("SELECT broker_order_id, resultado FROM operations WHERE session_id = ? ORDER BY id",
                 {std::stoll(session_id)});
  ASSERT_EQ(ops.size(), orders.size());
  for (size_t i = 0; i < ops.size(); ++i) {
    EXPECT_EQ(ops[i]["broker_order_id"], std::to_string(orders[i].id));
    EXPECT_EQ(ops[i]["resultado"], "WIN");
  }
  sessions = db_.rows("SELECT status FROM sessions WHERE id = ?", {std::stoll(session_id)});
  EXPECT_EQ(sessions[0]["status"], "stopped");
}

}  // namespace
}  // namespace tarvelo::testing
