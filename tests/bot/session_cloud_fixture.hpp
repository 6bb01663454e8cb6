/*
 * Extends the simulated-market session fixture with a real database. SetUp runs SessionTest's
 * setup, then the database's, and stops there if that failed; otherwise it points TARVELO_DB_URL
 * at the test database and stores one robot with its settings and login credentials. run_robot
 * starts the program in cloud mode for that robot. Database re-exports MariaDbTest's members so
 * the fixture can be kept as a field and driven by hand.
 */
#pragma once
// Cloud sessions: the robot's settings and credentials in a real MariaDB
// (TARVELO_DB_URL points at the test's database), the broker simulated.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "bot/session_harness.hpp"
#include "support/mariadb_fixture.hpp"

namespace tarvelo::testing {

// The database fixture, driven from the session fixture.
struct Database : MariaDbTest {
  // ::testing::Test declares TestBody pure virtual, so this empty body lets Database be created as
  // a plain object.
  void TestBody() override {}
  using MariaDbTest::add_config;
  using MariaDbTest::add_credential;
  using MariaDbTest::add_robot;
  using MariaDbTest::database;
  using MariaDbTest::db;
  using MariaDbTest::params;
  using MariaDbTest::rows;
  using MariaDbTest::SetUp;
  using MariaDbTest::TearDown;
};

class CloudSession : public SessionTest {
 protected:
  explicit CloudSession(SimMarket::Options options = {}) : SessionTest(std::move(options)) {}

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
  // Teardown runs in the reverse order of SetUp: the database first, then the session.
  void TearDown() override {
    db_.TearDown();
    SessionTest::TearDown();
  }

  int run_robot() { return run({"--robot-id", std::to_string(robot_)}); }

  Database db_;
  std::optional<ScopedEnv> url_;
  // Keeps TARVELO_SESSION_ID unset for the whole test, so no session id from the process
  // environment reaches the run.
  ScopedEnv session_env_{"TARVELO_SESSION_ID", std::nullopt};
  long long robot_ = 0;
};

}  // namespace tarvelo::testing
