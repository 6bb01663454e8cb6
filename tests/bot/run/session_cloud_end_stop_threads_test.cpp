// A cloud run stopped at a moment the end used to wait outside its deadline:
// while a trade's Telegram notice waits on a silent Telegram (the notice ends
// at once and the end goes on inside its deadline counted from the stop), and
// a run that waits for Enter at its end (its session's close comes first).
// A second stop during the end, whichever of its waits it cuts short, ends
// the program as interrupted, and the session's row says so.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <thread>

#include "bot/cloud_end_fixture.hpp"
#include "bot/program_process.hpp"
#include "foundation/i18n.hpp"
#include "foundation/interrupt.hpp"
#include "records/pending_session_close.hpp"

namespace tarvelo::testing {
namespace {

// The program's process (see program_process.hpp); SIGTERM stops its run as
// main's handling does.
class StopChildEntry : public ::testing::Environment {
 public:
  void SetUp() override { run_program_process_entry(true); }
};
[[maybe_unused]] ::testing::Environment* const stop_child_entry =
    ::testing::AddGlobalTestEnvironment(new StopChildEntry);

// A stop that comes while a trade's notice waits on a silent Telegram ends
// that notice at once (and holds back the one after it), each with one line:
// the run's end begins at once and is over inside its deadline counted from
// the stop, and no order goes out after the stop.
TEST_F(CloudEndWaits, AStopDuringATradesNoticeIsHeardAtOnce) {
  const CloudEndTimes end{10.0, 3.0};
  const std::string user = "111222333";
  const std::string channel = "-1009876543210";
  set("LOGIN", "signal_mode", "S");
  set("LOGIN", "signal_channel", channel);
  struct Case {
    const char* name;
    std::string chat;
    const char* mark;
    size_t dropped;  // the notice stopped, and the channel's one after a result's
    bool database_stalls;
  };
  const Case cases[] = {
      {"signal notice, database stalled", channel, "ENTRADA CONFIRMADA", 1, true},
      {"signal notice, database answering", channel, "ENTRADA CONFIRMADA", 1, false},
      {"result notice, database stalled", user, "RESULTADO DA OPERAÇÃO", 2, true},
      {"result notice, database answering", user, "RESULTADO DA OPERAÇÃO", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    telegram_silent_ = false;
    stop_during_notice(c.chat, c.mark);
    const size_t from = plain().size();
    Steady::time_point stopped{};
    size_t orders_at_stop = 0;
    std::atomic<bool> over{false};
    bool kept_during_end = false;
    std::thread stopper([&] {
      if (!wait_for_notice()) return;
      // The notice now waits on Telegram; the container is stopped then.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (c.database_stalls) ::kill(server_, SIGSTOP);
      orders_at_stop = market_.orders().size();
      stopped = Steady::now();
      interrupt::request();  // what docker stop's SIGTERM does
      const auto look = Steady::now() + std::chrono::seconds(3);
      while (!over && Steady::now() < look) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      kept_during_end = !over && !read_pending_closes(pending_file()).empty();
    });
    ::testing::internal::CaptureStdout();
    const int status = run({"--robot-id", std::to_string(robot_)}, end_environment(end), 150);
    const Steady::time_point ended = Steady::now();
    over = true;
    stopper.join();
    const std::string text = ::testing::internal::GetCapturedStdout() + plain().substr(from);
    const auto kept = read_pending_closes(pending_file());
    ::kill(server_, SIGCONT);
    stop_during_notice("", "");
    telegram_silent_ = false;
    EXPECT_EQ(status, 0) << text;
    ASSERT_NE(stopped, Steady::time_point{}) << "no such notice before the run ended:\n" << text;

    EXPECT_LT(seconds_between(stopped, ended), end.seconds + 4.0) << text;
    EXPECT_EQ(count_in(text, "Telegram: envio interrompido pela parada. Mensagem não enviada."), c.dropped) << text;
    EXPECT_EQ(market_.orders().size(), orders_at_stop) << "an order went out after the stop:\n" << text;
    const DbRow row = newest_session();
    const std::string id = column_text(row, "id");
    ASSERT_FALSE(id.empty());
    if (c.database_stalls) {
      // The end began at the stop: its close was on disk at once.
      EXPECT_TRUE(kept_during_end) << text;
      EXPECT_EQ(column_text(row, "status"), "running") << text;
      ASSERT_EQ(kept.size(), 1u) << text;
      EXPECT_EQ(std::to_string(kept[0].session_id), id);
      EXPECT_EQ(kept[0].close.status, "stopped");
      EXPECT_EQ(kept[0].close.error_message, t("closure_user_interrupt"));
      (void)db_.db().execute("UPDATE sessions SET status = 'stopped' WHERE id = ?", {std::stoll(id)});
      std::filesystem::remove(pending_file());
    } else {
      EXPECT_EQ(column_text(row, "status"), "stopped") << text;
      EXPECT_EQ(column_text(row, "error_message"), t("closure_user_interrupt"));
      EXPECT_TRUE(kept.empty()) << text;
    }
  }
}

// A cloud run started from a console and stopped during its start banner,
// before its settings made it automatic, waits for Enter at its end: its
// session's close is written before that wait, which no deadline counts.
TEST_F(CloudEndWaits, TheKeyPressWaitComesAfterTheSessionsClose) {
  const CloudEndTimes end{3.0, 1.0};
  int keys[2] = {-1, -1};
  ASSERT_EQ(::pipe(keys), 0);
  BotEnvironment env = end_environment(end);
  env.in = nullptr;
  env.input_fd = keys[0];
  env.timings.banner_pause = 250;  // virtual seconds: 5 real ones
  const std::string wait_line = "Pressione Enter para sair...";
  std::string status_while_waiting;
  double waited = 0;
  std::thread user([&] {
    auto wait_for = [&](const std::string& what) {
      const auto until = Steady::now() + std::chrono::seconds(60);
      while (Steady::now() < until) {
        if (plain().find(what) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return false;
    };
    if (wait_for("T R A D I N G   B O T")) {
      interrupt::request();  // Ctrl+C during the banner
      if (wait_for(wait_line)) {
        const Steady::time_point asked = Steady::now();
        auto rows = db_.rows("SELECT status FROM sessions WHERE robot_id = ? ORDER BY id DESC LIMIT 1", {robot_});
        status_while_waiting = rows.empty() ? "" : column_text(rows[0], "status");
        // The key is pressed well after the end's deadline.
        std::this_thread::sleep_for(std::chrono::duration<double>(end.seconds + 2.0));
        waited = seconds_between(asked, Steady::now());
      }
    }
    [[maybe_unused]] auto n = ::write(keys[1], "\n", 1);
  });
  ::testing::internal::CaptureStdout();
  const int status = run({"--robot-id", std::to_string(robot_)}, std::move(env), 60);
  user.join();
  const std::string text = ::testing::internal::GetCapturedStdout() + plain();
  ::close(keys[0]);
  ::close(keys[1]);
  EXPECT_EQ(status, 0) << text;
  ASSERT_GT(waited, end.seconds) << "the run never waited for its key:\n" << text;
  EXPECT_EQ(status_while_waiting, "stopped") << text;
  const DbRow row = newest_session();
  EXPECT_EQ(column_text(row, "status"), "stopped") << text;
  EXPECT_EQ(column_text(row, "error_message"), t("closure_user_interrupt")) << text;
  EXPECT_EQ(text.find("Prazo do encerramento esgotado antes de gravar no banco de dados"), std::string::npos) << text;
  EXPECT_TRUE(read_pending_closes(pending_file()).empty()) << text;
}

}  // namespace
}  // namespace tarvelo::testing

namespace tarvelo::testing {
namespace {

// The moments of a run's end a second stop (as docker stop's SIGTERM, or a
// Ctrl+C) lands in, after the stop that ended the run. Every one of them
// ends the program as interrupted (status 130) and the session's row, or
// its close kept for the next run, has that exit code; a run stopped once
// ends with 0, as its row says, and one stopped while it is still being
// built (its row open) with 130. The program runs in a process of its own.
TEST_F(CloudEndWaits, AStopDuringTheEndEndsTheProgramAsInterruptedAndTheRowSaysSo) {
  enum class Moment { none, start, telegram_overview, logout, database_wait };
  struct Case {
    const char* name;
    Moment moment;
    int status;  // 0, or 130 for a process ended by SIGINT
  };
  const Case cases[] = {
      {"stopped once, during the run", Moment::none, 0},
      {"stopped once, while its counters are read at the start", Moment::start, 130},
      {"again while the Telegram overview waits", Moment::telegram_overview, 130},
      {"again while the broker's logout waits", Moment::logout, 130},
      {"again while the session's close waits on the database", Moment::database_wait, 130},
  };
  std::atomic<bool> logout_asked{false};
  market_.broker().on_http("/api/v1.0/logout", [&](const HttpRequestRecord&) {
    logout_asked = true;
    return HttpReply{200, {}, R"({"result":true})", logout_silent_ ? 600.0 : 0.0};
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    folder.write("telegram_ca.pem", telegram_.ca_pem());
    telegram_silent_ = false;
    logout_silent_ = c.moment == Moment::logout;
    logout_asked = false;
    stop_during_notice(c.moment == Moment::telegram_overview ? "111222333" : "", "RESULTADO FINAL");
    const size_t before = market_.orders().size();
    const size_t sessions_before = db_.rows("SELECT id FROM sessions WHERE robot_id = ?", {robot_}).size();
    // The start's read of its counters waits on a table another connection
    // holds: the run is still being built, its session row just opened.
    std::unique_ptr<DbConnection> locker;
    if (c.moment == Moment::start) {
      locker = DbConnection::open(db_.params());
      (void)locker->execute("LOCK TABLES operations WRITE");
    }
    int stops = 0;
    auto said = [&] { return read_text(folder.path() / "run.txt"); };
    const ProgramProcess p = run_program_process(
        folder, market_, "CloudEndWaits.AStopDuringTheEnd*",
        [&](pid_t pid) {
          if (stops == 0 && c.moment == Moment::start) {
            if (db_.rows("SELECT id FROM sessions WHERE robot_id = ?", {robot_}).size() == sessions_before) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ++stops;
            ::kill(pid, SIGTERM);
            return;
          }
          if (stops == 0) {
            // Mid-minute after its first order: an order waits for its result.
            const double second = std::fmod(market_.clock().now(), 60.0);
            if (market_.orders().size() < before + 1 || second < 20 || second > 35) return;
            if (c.moment == Moment::database_wait) ::kill(server_, SIGSTOP);
            ++stops;
            ::kill(pid, SIGTERM);
            return;
          }
          if (stops > 1) return;
          bool now = false;
          switch (c.moment) {
            case Moment::none:
            case Moment::start: return;
            case Moment::telegram_overview: {
              std::lock_guard lock(notice_m_);
              now = notice_heard_;
              break;
            }
            case Moment::logout: now = logout_asked; break;
            // The end's steps are over: what is left is the database's.
            case Moment::database_wait: now = said().find(t("bot_closed")) != std::string::npos; break;
          }
          if (!now) return;
          ++stops;
          ::kill(pid, SIGTERM);
        },
        120,
        {fmt::format("TARVELO_EXIT_CHILD_ARGS=--robot-id {}", robot_), "TARVELO_EXIT_CHILD_CLOUD_END=8 3",
         fmt::format("TARVELO_EXIT_CHILD_TELEGRAM={} {}", telegram_.base_url(),
                     (folder.path() / "telegram_ca.pem").string())});
    ::kill(server_, SIGCONT);
    locker.reset();
    telegram_silent_ = false;
    logout_silent_ = false;
    stop_during_notice("", "");
    const std::string& text = p.said;
    ASSERT_FALSE(p.overran) << "the program did not end:\n" << text;
    ASSERT_EQ(stops, c.moment == Moment::none || c.moment == Moment::start ? 1 : 2)
        << "the run ended before its stops:\n" << text;
    if (c.status == 0) {
      ASSERT_TRUE(WIFEXITED(p.status)) << exit_text(p) << "\n" << text;
      EXPECT_EQ(WEXITSTATUS(p.status), 0) << text;
    } else {
      ASSERT_TRUE(WIFSIGNALED(p.status)) << exit_text(p) << "\n" << text;
      EXPECT_EQ(WTERMSIG(p.status), SIGINT) << text;
    }
    const DbRow row = newest_session();
    const std::string id = column_text(row, "id");
    ASSERT_FALSE(id.empty());
    const auto kept = read_pending_closes(folder.path() / ".session_close_pending");
    if (c.moment == Moment::database_wait) {
      // Not written: the close kept for the next run says it.
      EXPECT_EQ(column_text(row, "status"), "running") << text;
      ASSERT_EQ(kept.size(), 1u) << text;
      EXPECT_EQ(std::to_string(kept[0].session_id), id);
      EXPECT_EQ(kept[0].close.status, "stopped");
      EXPECT_EQ(kept[0].close.exit_code, std::optional<int>(c.status)) << text;
      (void)db_.db().execute("UPDATE sessions SET status = 'stopped' WHERE id = ?", {std::stoll(id)});
    } else {
      EXPECT_EQ(column_text(row, "status"), "stopped") << text;
      EXPECT_EQ(column_text(row, "exit_code"), std::to_string(c.status)) << text;
      EXPECT_EQ(column_text(row, "error_message"), t("closure_user_interrupt")) << text;
      EXPECT_TRUE(kept.empty()) << text;
    }
  }
}

}  // namespace
}  // namespace tarvelo::testing
