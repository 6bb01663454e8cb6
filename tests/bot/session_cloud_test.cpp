// Cloud sessions: the robot's settings, session row and operations in a real
// MariaDB, the broker simulated; a restarted container resumes its session.
#include <fmt/format.h>

#include <thread>

#include "bot/session_harness.hpp"
#include "bot/startup_interrupt.hpp"
#include "foundation/i18n.hpp"
#include "support/mariadb_fixture.hpp"

namespace tarvelo::testing {
namespace {

// The database fixture, driven from the session fixture.
struct Database : MariaDbTest {
  // The empty TestBody makes this gtest fixture concrete, so it can live as a member; its SetUp
  // and TearDown are called by hand from CloudSession.
  void TestBody() override {}
  using MariaDbTest::add_config;
  using MariaDbTest::add_credential;
  using MariaDbTest::add_robot;
  using MariaDbTest::db;
  using MariaDbTest::params;
  using MariaDbTest::rows;
  using MariaDbTest::SetUp;
  using MariaDbTest::TearDown;
};

// The harness fixture sets up first (working folder, interrupt state), then the database; TearDown
// undoes them in reverse order.
class CloudSession : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    db_.SetUp();
    // A fatal database setup failure stops here, before any robot rows are written.
    if (HasFatalFailure()) return;
    const DbConnectionParams p = db_.params();
    // Held in an optional so the variable is set only once the connection parameters are known.
    url_.emplace("TARVELO_DB_URL", fmt::format("mysql://{}:{}@{}:{}/{}", p.user, p.password, p.host, p.port, p.database));
    // A stake of 10 with stop_win 15 is what ends the first run: the first win of 8.80 stays under
    // 15, and the second brings the total to 17.60.
    robot_ = db_.add_robot("Sim", "exnova", "PRACTICE");
    const std::vector<std::tuple<const char*, const char*, const char*>> settings = {
        {"AJUSTES", "valor_entrada", "10"},     {"AJUSTES", "stop_win", "15"},
        {"AJUSTES", "stop_loss", "100"},        {"AJUSTES", "pay_minimo", "70"},
        {"AJUSTES", "interface", "classica"},   {"ESTRATEGIA", "estrategia", "1"},
        {"ESTRATEGIA", "timeframe", "60"},      {"ESTRATEGIA", "tipo", "DIGITAL"},
        {"ESTRATEGIA", "qnt_velas", "30"},      {"ESTRATEGIA", "max_segundo_entrada", "15"},
    };
    for (const auto& [section, key, value] : settings) db_.add_config(robot_, section, key, std::string(value));
    db_.add_credential(robot_, "email", "trader@example.com");
    db_.add_credential(robot_, "password", "sim-secret-pw");
  }
  void TearDown() override {
    db_.TearDown();
    SessionTest::TearDown();
  }

  int run_robot() { return run({"--robot-id", std::to_string(robot_)}); }

  Database db_;
  std::optional<ScopedEnv> url_;
  ScopedEnv session_env_{"TARVELO_SESSION_ID", std::nullopt};
  // Zero until SetUp inserts the robot row.
  long long robot_ = 0;
};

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
  // Ordering by id lines up row i with the broker's i-th order.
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

  // The container dies with the session running and comes back with its id.
  db_.db().execute("UPDATE sessions SET status = 'running', finished_at = NULL WHERE id = ?", {std::stoll(session_id)});
  ScopedEnv restart("TARVELO_SESSION_ID", session_id);
  // env_vars_ feeds the getenv of the BotEnvironment built by the harness; the ScopedEnv also sets
  // the process variable.
  env_vars_["TARVELO_SESSION_ID"] = session_id;
  // The output length before the second run lets the checks search only the text the second run
  // adds.
  const size_t before = plain().size();

  EXPECT_EQ(run_robot(), 0);

  // Re-attached to the same row with the score read back from it.
  const std::string second = plain().substr(before);
  EXPECT_NE(second.find("[RESTART] Reconectado à sessão #" + session_id), std::string::npos) << second;
  // The score 2x0 and PnL +17.60 (2 × 8.80) are those of the first run.
  EXPECT_NE(second.find("Sessão retomada: placar 2x0, PnL +17.60"), std::string::npos) << second;
  // Still one row: the restart reattached instead of inserting a new session.
  EXPECT_EQ(db_.rows("SELECT COUNT(*) AS n FROM sessions WHERE robot_id = ?", {robot_})[0]["n"], "1");
  EXPECT_EQ(report_value(t("total_wins")), "2");
  EXPECT_EQ(report_value(t("current_result")), "$ 17.60");
  sessions = db_.rows("SELECT status FROM sessions WHERE id = ?", {std::stoll(session_id)});
  // The reattached row is closed again as stopped when the second run ends.
  EXPECT_EQ(sessions[0]["status"], "stopped");
}

}  // namespace
}  // namespace tarvelo::testing
