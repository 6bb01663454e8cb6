// A cloud run stopped at a moment the end used to wait outside its deadline:
// while a trade's Telegram notice waits on a silent Telegram (the notice ends
// at once and the end goes on inside its deadline counted from the stop), and
// a run that waits for Enter at its end (its session's close comes first).
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "bot/cloud_end_fixture.hpp"
#include "foundation/i18n.hpp"
#include "foundation/interrupt.hpp"
#include "records/pending_session_close.hpp"

namespace tarvelo::testing {
namespace {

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
