// A cloud session ended by SIGTERM in the middle of a trade. Its own program:
// one run of the trading program per process.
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

class CloudSession : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    db_.SetUp();
    if (HasFatalFailure()) return;
    const DbConnectionParams p = db_.params();
    url_.emplace("TARVELO_DB_URL", fmt::format("mysql://{}:{}@{}:{}/{}", p.user, p.password, p.host, p.port, p.database));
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
  long long robot_ = 0;
};

// SIGTERM (the container stopping) while an order stands at the broker: the
// session row is closed and no result is invented: the order whose result
// nobody saw is "UNKNOWN", never a draw.
TEST_F(CloudSession, TerminationDuringATradeClosesTheRowAndInventsNoResult) {
  {
    std::thread terminate([&] {
      if (market_.wait_for_orders(1, 20.0, false)) interrupt::request();
    });
    EXPECT_EQ(run_robot(), 0);
    terminate.join();

    auto sessions = db_.rows("SELECT id, status, exit_code, error_message FROM sessions WHERE robot_id = ?", {robot_});
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["status"], "stopped");
    EXPECT_EQ(sessions[0]["exit_code"], "0");
    EXPECT_EQ(sessions[0]["error_message"], t("closure_user_interrupt"));

    const auto orders = market_.orders();
    auto ops = db_.rows("SELECT broker_order_id, resultado, pnl, status FROM operations WHERE robot_id = ? ORDER BY id",
                        {robot_});
    ASSERT_EQ(ops.size(), orders.size()) << plain();
    for (size_t i = 0; i < ops.size(); ++i) {
      const SimOrder& order = orders[i];
      EXPECT_EQ(ops[i]["broker_order_id"], std::to_string(order.id));
      EXPECT_EQ(ops[i]["status"], "closed");
      EXPECT_NE(ops[i]["resultado"], "DRAW");
      if (ops[i]["resultado"] == "UNKNOWN") {
        EXPECT_EQ(ops[i]["pnl"], std::nullopt);
      } else {
        EXPECT_TRUE(order.settled);
        EXPECT_EQ(ops[i]["resultado"], "WIN");
      }
    }
    EXPECT_EQ(ops.at(0)["resultado"], "UNKNOWN");
  }
}

}  // namespace
}  // namespace tarvelo::testing
