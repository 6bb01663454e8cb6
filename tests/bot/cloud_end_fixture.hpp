#pragma once
// Cloud runs whose database stalls at their end: the test server's process is
// stopped (SIGSTOP) and the run is stopped as a container is. CloudEndWaits
// adds Telegram (the local server) and a broker logout that may not answer.
#include <fmt/format.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "bot/run/cloud_stores.hpp"
#include "bot/session_cloud_fixture.hpp"
#include "bot/session_harness.hpp"
#include "records/telegram_manager.hpp"
#include "support/http_server.hpp"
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

class CloudEndWaits : public CloudEndStall {
 protected:
  void SetUp() override {
    CloudEndStall::SetUp();
    if (HasFatalFailure()) return;
    telegram_.set_handler([this](const test_support::HttpRequest& request) {
      test_support::HttpResponse r;
      r.body = R"({"ok": true, "result": {"message_id": 7}})";
      if (stopping_notice(request)) telegram_silent_ = true;
      if (telegram_silent_) r.delay_seconds = 600;
      return r;
    });
    db_.add_credential(robot_, "telegram_token", "123456:test-token");
    set("LOGIN", "notificar_telegram", "S");
    set("LOGIN", "telegram_chat_id", "111222333");
    market_.broker().on_http("/api/v1.0/logout", [this](const HttpRequestRecord&) {
      return HttpReply{200, {}, R"({"result":true})", logout_silent_ ? 600.0 : 0.0};
    });
  }

  // The program's own end and shutdown bounds; Telegram at the local server.
  BotEnvironment end_environment(CloudEndTimes end = {}) {
    BotEnvironment env = environment();
    env.cloud = database_cloud_factories(end);
    env.timings.shutdown_thread_budget = BotTimings{}.shutdown_thread_budget;
    auto endpoint = std::make_shared<TelegramEndpointForTesting>();
    endpoint->api_base = telegram_.base_url();
    endpoint->ca_pem = telegram_.ca_pem();
    env.telegram_endpoint = std::move(endpoint);
    return env;
  }

  // The notice during which the run is stopped: the first to `chat` whose
  // text holds `mark`. From it on Telegram does not answer.
  void stop_during_notice(const std::string& chat, const std::string& mark) {
    std::lock_guard lock(notice_m_);
    notice_chat_ = chat;
    notice_mark_ = mark;
    notice_heard_ = false;
  }
  // Waits (bounded) until that notice reached Telegram.
  bool wait_for_notice() {
    std::unique_lock lock(notice_m_);
    return notice_cv_.wait_for(lock, std::chrono::seconds(60), [&] { return notice_heard_; });
  }
  bool stopping_notice(const test_support::HttpRequest& request) {
    std::lock_guard lock(notice_m_);
    if (notice_heard_ || notice_mark_.empty()) return false;
    auto form = request.form();
    if (form["chat_id"] != notice_chat_ || form["text"].find(notice_mark_) == std::string::npos) return false;
    notice_heard_ = true;
    notice_cv_.notify_all();
    return true;
  }

  test_support::HttpServer telegram_;
  std::atomic<bool> telegram_silent_{false};
  std::atomic<bool> logout_silent_{false};
  std::mutex notice_m_;
  std::condition_variable notice_cv_;
  std::string notice_chat_;
  std::string notice_mark_;
  bool notice_heard_ = false;
};

}  // namespace tarvelo::testing
