#pragma once
// Cloud runs whose database stalls at their end: the test server's process is
// stopped (SIGSTOP) and the run is stopped as a container is.
#include <fmt/format.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "bot/run/cloud_stores.hpp"
#include "bot/session_cloud_fixture.hpp"
#include "bot/session_harness.hpp"
#include "support/mariadb_fixture.hpp"

namespace tarvelo::testing {

using Steady = std::chrono::steady_clock;

inline double seconds_between(Steady::time_point from, Steady::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The test server's process (scripts/test-db keeps its pid in its folder).
inline pid_t server_pid() {
  const char* dir = std::getenv("TARVELO_TEST_DB_DIR");
  if (!dir) return 0;
  std::ifstream f(std::string(dir) + "/mariadbd.pid");
  long pid = 0;
  f >> pid;
  return static_cast<pid_t>(pid);
}

// Scale 50: an order's minute lasts 1.2 real seconds.
inline SimMarket::Options slower_market() {
  SimMarket::Options o;
  o.scale = 50;
  return o;
}

// Waits (bounded) until `n` orders went out and the broker's clock is between
// seconds 20 and 35 of its minute: the bot then waits for a result, its entry
// window (from second 50) is far, and the server answered its last write long
// ago.
inline bool wait_mid_minute(SimMarket& market, size_t n) {
  if (!market.wait_for_orders(n, 60.0, false)) return false;
  const auto until = Steady::now() + std::chrono::seconds(30);
  while (Steady::now() < until) {
    const double second = std::fmod(market.clock().now(), 60.0);
    if (second >= 20 && second <= 35) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

class CloudEndStall : public CloudSession {
 protected:
  CloudEndStall() : CloudSession(slower_market()) {}

  void SetUp() override {
    CloudSession::SetUp();
    if (HasFatalFailure()) return;
    server_ = server_pid();
    ASSERT_GT(server_, 0) << "TARVELO_TEST_DB_DIR names no server (run under scripts/test-db)";
    // The runs end by the container's stop, not by their own limits.
    set("AJUSTES", "stop_win", "1000");
  }
  void TearDown() override {
    if (server_ > 0) ::kill(server_, SIGCONT);  // never leave it stopped
    CloudSession::TearDown();
  }

  void set(const std::string& section, const std::string& key, const std::string& value) {
    db_.db().execute("DELETE FROM robot_config WHERE robot_id = ? AND section = ? AND k = ?", {robot_, section, key});
    db_.add_config(robot_, section, key, value);
  }

  int run_with_end(CloudEndTimes end, double limit = 90) {
    BotEnvironment env = environment();
    env.cloud = database_cloud_factories(end);
    return run({"--robot-id", std::to_string(robot_)}, std::move(env), limit);
  }

  // The robot's newest session row.
  DbRow newest_session() {
    auto rows = db_.rows(
        "SELECT id, status, exit_code, error_message, started_at, finished_at FROM sessions WHERE robot_id = ? "
        "ORDER BY id DESC LIMIT 1",
        {robot_});
    return rows.empty() ? DbRow{} : rows[0];
  }
  DbRow session(const std::string& id) {
    auto rows = db_.rows("SELECT id, status, exit_code, error_message, finished_at FROM sessions WHERE id = ?",
                         {std::stoll(id)});
    return rows.empty() ? DbRow{} : rows[0];
  }
  void resume(const std::optional<std::string>& session) {
    restart_.reset();
    restart_.emplace("TARVELO_SESSION_ID", session);
    if (session) {
      env_vars_["TARVELO_SESSION_ID"] = *session;
    } else {
      env_vars_.erase("TARVELO_SESSION_ID");
    }
  }

  std::filesystem::path pending_file() const { return folder_.path() / ".session_close_pending"; }

  pid_t server_ = 0;
  std::optional<ScopedEnv> restart_;
};

}  // namespace tarvelo::testing
