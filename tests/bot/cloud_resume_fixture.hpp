#pragma once
// A cloud robot stopped as a container stop stops it and started again with
// its session (TARVELO_SESSION_ID), on the real database and the simulated
// market: the moments a first run is stopped at, and the run that follows.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bot/run/cloud_stores.hpp"
#include "bot/session_cloud_fixture.hpp"
#include "foundation/interrupt.hpp"

namespace tarvelo::testing {

class CloudResume : public CloudSession {
 protected:
  // These runs compare stakes, which an order withheld for its row changes
  // (a martingale leg that does not go out ends its cycle). Production gives
  // a row two seconds; on this clock that is 20 real ms, which a database
  // answering in real time on a busy machine misses: it gets half a real
  // second (still inside the candle).
  void SetUp() override {
    CloudSession::SetUp();
    set_row_before_frame_for_tests(market_.clock().scale() * 0.5);
  }
  void TearDown() override {
    set_row_before_frame_for_tests(2.0);
    CloudSession::TearDown();
  }
  void set(const std::string& section, const std::string& key, const std::string& value) {
    db_.db().execute("DELETE FROM robot_config WHERE robot_id = ? AND section = ? AND k = ?", {robot_, section, key});
    db_.add_config(robot_, section, key, value);
  }
  // The container comes back with the session of its first run; the output of the run that follows starts here.
  void restart() {
    auto sessions = db_.rows("SELECT id FROM sessions WHERE robot_id = ?", {robot_});
    ASSERT_EQ(sessions.size(), 1u);
    session_id_ = sessions[0]["id"].value_or("");
    db_.db().execute("UPDATE sessions SET status = 'running', finished_at = NULL WHERE id = ?",
                     {std::stoll(session_id_)});
    restart_env_.emplace("TARVELO_SESSION_ID", session_id_);
    env_vars_["TARVELO_SESSION_ID"] = session_id_;
    from_ = plain().size();
  }
  // The robot started again without a session id (a new session), as a new
  // process; the output of the run that follows starts here.
  void fresh_start() {
    market_.new_process();
    from_ = plain().size();
  }
  std::string second_run() const { return plain().substr(from_); }
  // The Masaniello plan of the whole-session money test: 4 events, 2 wins, odds 1.88.
  void masaniello(bool restart_cycles) {
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"usar_masaniello", "S"},
             {"num_eventos", "4"},
             {"vitorias_esperadas", "2"},
             {"payout_medio", "1.88"},
             {"reiniciar_ciclos", restart_cycles ? "S" : "N"}}) {
      set("MASANIELLO", k, v);
    }
  }
  // A run stopped (as by SIGTERM) once `count` of its orders have their
  // result in the session's rows, before its next order.
  int run_until_booked(size_t count) {
    std::atomic<bool> over{false};
    std::thread stop([&] {
      while (!over) {
        auto n = db_.rows("SELECT COUNT(*) AS n FROM operations WHERE robot_id = ? AND resultado IN ('WIN', 'LOSS')",
                          {robot_});
        if (!n.empty() && std::stoul(n[0]["n"].value_or("0")) >= count) {
          interrupt::request();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    const int status = run_robot();
    over = true;
    stop.join();
    // A run that ended by itself first leaves no stop for the next one.
    interrupt::clear();
    return status;
  }
  // A run stopped (as by SIGTERM) once the broker took its `count`-th order.
  int run_until_order(size_t count) {
    std::thread stop([&] {
      if (market_.wait_for_orders(count, 30.0, false)) interrupt::request();
    });
    const int status = run_robot();
    stop.join();
    interrupt::clear();
    return status;
  }

  std::string session_id_;
  std::optional<ScopedEnv> restart_env_;
  size_t from_ = 0;
};

}  // namespace tarvelo::testing
