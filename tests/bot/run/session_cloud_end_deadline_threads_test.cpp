// The end of a cloud run as one deadline: counted from the moment the end
// begins, it bounds the report's read-back, the Telegram overview, the logout,
// the thread waits and the database's drains and closes together, so a
// container stopped while its database, Telegram or the broker's logout does
// not answer ends well inside its stop time; the session's close is kept on
// disk before any of those waits. A stop during the start-up, once the
// session's row is open, closes it (or keeps its close) too. A kept close goes
// only to the row it was made for; one dropped is said.
#include <fmt/format.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "bot/cloud_end_fixture.hpp"
#include "foundation/clock.hpp"
#include "foundation/i18n.hpp"
#include "foundation/interrupt.hpp"
#include "records/pending_session_close.hpp"
#include "records/telegram_manager.hpp"
#include "support/http_server.hpp"

namespace tarvelo::testing {
namespace {

TEST_F(CloudEndWaits, AStoppedRunEndsInsideItsDeadlineWhateverDoesNotAnswer) {
  const CloudEndTimes end{};  // the program's own: 40 s
  struct Case {
    const char* name;
    bool database_stalls;
    bool telegram_silent;
    bool logout_silent;
  };
  const Case cases[] = {
      {"database and Telegram silent", true, true, false},
      {"database, Telegram and logout silent", true, true, true},
      {"Telegram and logout silent, database answering", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    telegram_silent_ = false;
    logout_silent_ = false;
    const size_t before = market_.orders().size();
    const size_t from = plain().size();
    Steady::time_point stopped{};
    std::atomic<bool> over{false};
    bool kept_during_end = false;
    std::thread stopper([&] {
      if (!wait_mid_minute(market_, before + 1)) return;
      telegram_silent_ = c.telegram_silent;
      logout_silent_ = c.logout_silent;
      if (c.database_stalls) ::kill(server_, SIGSTOP);
      stopped = Steady::now();
      interrupt::request();  // what docker stop's SIGTERM does
      // While the end waits on what does not answer, its close is on disk:
      // a kill from here on still leaves it for the next run.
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
    telegram_silent_ = false;
    logout_silent_ = false;
    EXPECT_EQ(status, 0) << text;
    ASSERT_NE(stopped, Steady::time_point{}) << "the run ended before its stop:\n" << text;

    // The whole end, from the stop to the program's return, within its deadline.
    EXPECT_LT(seconds_between(stopped, ended), end.seconds + 4.0) << text;
    EXPECT_TRUE(kept_during_end) << text;
    const DbRow row = newest_session();
    const std::string id = column_text(row, "id");
    ASSERT_FALSE(id.empty());
    if (c.database_stalls) {
      // Said while it waits, and once at the end: what was not written and
      // what becomes of the close.
      EXPECT_EQ(count_in(text, "Encerramento aguardando o banco de dados"), 1u) << text;
      EXPECT_EQ(count_in(text, "Banco de dados sem resposta no encerramento"), 1u) << text;
      EXPECT_NE(text.find(fmt::format("A sessão #{0} fica \"running\": seu encerramento (stopped) ficou guardado em {1}",
                                      id, pending_file().string())),
                std::string::npos)
          << text;
      EXPECT_EQ(column_text(row, "status"), "running") << text;
      ASSERT_EQ(kept.size(), 1u) << text;
      EXPECT_EQ(std::to_string(kept[0].session_id), id);
      EXPECT_EQ(kept[0].close.status, "stopped");
      EXPECT_EQ(kept[0].close.error_message, t("closure_user_interrupt"));
      // The next test case starts from a closed row.
      (void)db_.db().execute("UPDATE sessions SET status = 'stopped' WHERE id = ?", {std::stoll(id)});
      std::filesystem::remove(pending_file());
    } else {
      // The database answered: the close is written, and nothing is said unwritten.
      EXPECT_EQ(column_text(row, "status"), "stopped") << text;
      EXPECT_EQ(column_text(row, "error_message"), t("closure_user_interrupt"));
      EXPECT_TRUE(kept.empty()) << text;
      EXPECT_EQ(text.find("sem resposta"), std::string::npos) << text;
      EXPECT_EQ(text.find("não feita(s)"), std::string::npos) << text;
    }
  }
}

// A kept close goes only to the row it names, never to one this run opened,
// and only to a row that started before the close's end.
TEST_F(CloudEndWaits, AStaleKeptCloseLeavesOtherRowsAlone) {
  struct Case {
    const char* name;
    bool names_the_new_row;
  };
  const Case cases[] = {{"it names the id this run opens", true},
                        {"it names a running row started after its end", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<long long> other;
    if (!c.names_the_new_row) {
      other = db_.db().insert(
          "INSERT INTO sessions (robot_id, started_at, status, created_at, updated_at) VALUES (?, ?, 'running', ?, ?)",
          {robot_, db_utc_datetime(clock().now()), db_utc_datetime(clock().now()), db_utc_datetime(clock().now())});
    }
    // The next id the table gives.
    const long long probe =
        db_.db().insert("INSERT INTO sessions (robot_id, status) VALUES (?, 'stopped')", {robot_ + 1000});
    (void)db_.db().execute("DELETE FROM sessions WHERE id = ?", {probe});
    const long long named = c.names_the_new_row ? probe + 1 : *other;
    SessionClose stale;
    stale.status = "error";
    stale.exit_code = 1;
    stale.error_message = "encerramento de outra sessão";
    stale.finished_at = clock().now() - 3600;
    keep_pending_close(pending_file(), PendingSessionClose{robot_, named, stale});

    const size_t before = market_.orders().size();
    const size_t from = plain().size();
    std::string mid_run_status;
    std::thread stopper([&] {
      if (!wait_mid_minute(market_, before + 1)) return;
      // Every start-up write is done by the first order.
      auto rows = db_.rows("SELECT status FROM sessions WHERE id = ?", {named});
      mid_run_status = rows.empty() ? "" : column_text(rows[0], "status");
      interrupt::request();
    });
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(run({"--robot-id", std::to_string(robot_)}, end_environment()), 0);
    stopper.join();
    const std::string text = ::testing::internal::GetCapturedStdout() + plain().substr(from);

    EXPECT_EQ(mid_run_status, "running") << text;
    const DbRow newest = newest_session();
    EXPECT_EQ(std::stoll(column_text(newest, "id")), c.names_the_new_row ? named : probe + 1);
    EXPECT_EQ(column_text(newest, "status"), "stopped") << text;
    EXPECT_EQ(column_text(newest, "error_message"), t("closure_user_interrupt")) << text;
    if (other) {
      EXPECT_EQ(column_text(session(std::to_string(*other)), "status"), "running") << text;
    }
    // Either drop says so in one line.
    if (c.names_the_new_row) {
      EXPECT_NE(text.find(fmt::format("Encerramento guardado da sessão #{0} descartado: #{0} é a sessão que esta "
                                      "execução acabou de abrir",
                                      named)),
                std::string::npos)
          << text;
    } else {
      EXPECT_EQ(count_in(text, fmt::format("Encerramento guardado da sessão #{0} descartado: a sessão #{0} em "
                                           "andamento começou em ",
                                           named)),
                1u)
          << text;
      EXPECT_NE(text.find(fmt::format("depois desse encerramento ({} UTC)", db_utc_datetime(stale.finished_at))),
                std::string::npos)
          << text;
    }
    // Either way the stale close is gone from the file.
    EXPECT_TRUE(read_pending_closes(pending_file()).empty()) << text;
    if (other) (void)db_.db().execute("UPDATE sessions SET status = 'stopped' WHERE id = ?", {*other});
  }
}

// ---------------------------------------------------------------------------
// A stop during the start-up, once the session's row is open, while the
// database does not answer: a child process (the program then ends as
// interrupted), whose standard output is its standard error for the check.

TEST_F(CloudEndWaits, AStopDuringTheStartUpKeepsTheCloseOfTheRowItOpened) {
  const CloudEndTimes end{4.0, 1.0};
  auto child = [&] {
    ::dup2(2, 1);
    // The resumed counters' read waits on a table another connection holds:
    // the run is inside its construction, its session row just opened.
    auto locker = DbConnection::open(db_.params());
    (void)locker->execute("LOCK TABLES operations WRITE");
    std::thread stopper([&] {
      const auto until = Steady::now() + std::chrono::seconds(30);
      while (Steady::now() < until && db_.rows("SELECT id FROM sessions WHERE robot_id = ?", {robot_}).empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ::kill(server_, SIGSTOP);
      interrupt::request();
      // The start's database waits end at the stop; the close waits its end.
      std::this_thread::sleep_for(std::chrono::duration<double>(end.seconds + 5.0));
      std::fputs("the start-up stop outlived its end\n", stderr);
      std::_Exit(5);
    });
    stopper.detach();
    const int status = run_trading_program({"tarvelo", "--robot-id", std::to_string(robot_)}, end_environment(end),
                                           ProgramOptions{false});
    std::fprintf(stderr, "the run returned %d instead of ending as interrupted\n", status);
    std::_Exit(6);
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(child(), ::testing::KilledBySignal(SIGINT),
              "Banco de dados sem resposta no encerramento: [0-9]+ gravação\\(ões\\) não feita\\(s\\): "
              ".*Encerramento da sessão #[0-9]+.* A sessão #[0-9]+ fica \"running\": seu encerramento \\(stopped\\) "
              "ficou guardado em [^ ]+ e a próxima execução do robô o grava nessa linha");
}

}  // namespace
}  // namespace tarvelo::testing
