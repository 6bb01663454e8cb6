// The end of a cloud run whose database stalls: the test server's process is
// stopped (SIGSTOP) and the run is stopped as a container is. The whole end
// has one deadline; what it could not write is said in one line; a session
// close it could not write is kept in the working folder and written by the
// robot's next run, unless that run resumes the session. A Ctrl+C during the
// end cuts it short. A run that ends while a write is held in a stalled call
// exits cleanly, also when the server answers while the process ends.
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "bot/cloud_end_fixture.hpp"
#include "bot/run/cloud_stores.hpp"
#include "bot/session_cloud_fixture.hpp"
#include "bot/session_harness.hpp"
#include "foundation/i18n.hpp"
#include "foundation/interrupt.hpp"
#include "support/mariadb_fixture.hpp"

namespace tarvelo::testing {
namespace {

TEST_F(CloudEndStall, AStalledEndEndsByItsDeadlineAndTheNextRunHandlesTheRowAsItsLineSays) {
  const CloudEndTimes short_end{8.0, 3.0};
  struct Case {
    const char* name;
    bool next_run_resumes;
  };
  const Case cases[] = {{"the next run opens a new session", false}, {"the next run resumes the session", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resume(std::nullopt);

    // The container is stopped while its database does not answer.
    const size_t before = market_.orders().size();
    size_t from = plain().size();
    Steady::time_point stopped{};
    std::thread stopper([&] {
      if (!wait_mid_minute(market_, before + 1)) return;
      ::kill(server_, SIGSTOP);
      stopped = Steady::now();
      interrupt::request();
    });
    ::testing::internal::CaptureStdout();
    const int status = run_with_end(short_end);
    const Steady::time_point ended = Steady::now();
    stopper.join();
    std::string text = ::testing::internal::GetCapturedStdout() + plain().substr(from);
    const bool pending_kept = std::filesystem::exists(pending_file());
    ::kill(server_, SIGCONT);
    EXPECT_EQ(status, 0) << text;
    ASSERT_NE(stopped, Steady::time_point{}) << "the run ended before the stall:\n" << text;

    // The whole end (report read-back, session close, orphan rows, closes)
    // kept its one deadline, though the session's close was held by the
    // stalled server longer than that.
    EXPECT_LT(seconds_between(stopped, ended), short_end.seconds + 6.0) << text;
    const DbRow row = newest_session();
    const std::string id = column_text(row, "id");
    ASSERT_FALSE(id.empty());
    // One line says what was not written and what the next run does.
    EXPECT_EQ(count_in(text, "Banco de dados sem resposta no encerramento"), 1u) << text;
    const auto line_at = text.find("Banco de dados sem resposta no encerramento");
    const std::string line = line_at == std::string::npos ? "" : text.substr(line_at, text.find('\n', line_at) - line_at);
    EXPECT_NE(line.find(fmt::format("Encerramento da sessão #{}", id)), std::string::npos) << line;
    EXPECT_NE(line.find(fmt::format("A sessão #{0} fica \"running\": seu encerramento (stopped) ficou guardado em {1} "
                                    "e a próxima execução do robô o grava nessa linha, a menos que retome a sessão #{0}.",
                                    id, pending_file().string())),
              std::string::npos)
        << line;
    EXPECT_TRUE(pending_kept);
    // As the line says: the row is still running.
    EXPECT_EQ(column_text(row, "status"), "running") << text;
    EXPECT_EQ(column_text(row, "finished_at"), "");

    // The robot's next run, once the database answers again.
    const double between = market_.clock().now();
    if (c.next_run_resumes) resume(id);
    const size_t placed = market_.orders().size();
    from = plain().size();
    std::thread stopper2([&] {
      if (wait_mid_minute(market_, placed + 1)) interrupt::request();
    });
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(run_robot(), 0);
    stopper2.join();
    text = ::testing::internal::GetCapturedStdout() + plain().substr(from);

    const DbRow closed = session(id);
    EXPECT_EQ(column_text(closed, "status"), "stopped") << text;
    EXPECT_EQ(column_text(closed, "exit_code"), "0");
    EXPECT_EQ(column_text(closed, "error_message"), t("closure_user_interrupt"));
    const auto finished = parse_db_utc_datetime(column_text(closed, "finished_at"));
    ASSERT_TRUE(finished) << text;
    EXPECT_FALSE(std::filesystem::exists(pending_file())) << text;
    EXPECT_EQ(count_in(text, "Banco de dados sem resposta no encerramento"), 0u) << text;
    if (c.next_run_resumes) {
      // The resumed session goes on: the kept close is dropped, and the
      // session is closed by its own end.
      EXPECT_NE(text.find(fmt::format(
                    "[SESSION] Sessão #{} retomada: o encerramento guardado pela execução anterior foi descartado", id)),
                std::string::npos)
          << text;
      EXPECT_EQ(column_text(newest_session(), "id"), id);
      EXPECT_GT(*finished, between) << text;
    } else {
      // The kept close is written to its row, with the end's own time; the
      // new session is another row.
      EXPECT_NE(text.find(fmt::format("[SESSION] Sessão #{} finalizada agora: stopped", id)), std::string::npos)
          << text;
      EXPECT_LE(*finished, between) << text;
      const DbRow next = newest_session();
      EXPECT_NE(column_text(next, "id"), id);
      EXPECT_EQ(column_text(next, "status"), "stopped");
    }
  }
}

// The second Ctrl+C ends the process as interrupted (the shutdown's rule): the
// run goes in a child process, whose standard output (the stores' lines) is
// its standard error for the check.
TEST_F(CloudEndStall, ACtrlCDuringAStalledEndCutsItShortAndSaysWhatWasNotWritten) {
  const CloudEndTimes end{};  // the program's own
  auto child = [&] {
    ::dup2(2, 1);
    std::thread stopper([&] {
      if (!wait_mid_minute(market_, 1)) return;
      ::kill(server_, SIGSTOP);
      interrupt::request();
      // The end now waits on the stalled database, far from its deadline.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      interrupt::request();
      std::this_thread::sleep_for(std::chrono::duration<double>(end.after_interrupt + 4.0));
      std::fputs("the end outlived its Ctrl+C\n", stderr);
      std::_Exit(5);
    });
    stopper.detach();
    const int status = run_with_end(end);
    std::fprintf(stderr, "the run returned %d instead of ending as interrupted\n", status);
    std::_Exit(6);
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(child(), ::testing::KilledBySignal(SIGINT),
              "Banco de dados sem resposta no encerramento: [0-9]+ gravação\\(ões\\) não feita\\(s\\): "
              ".*Encerramento da sessão #[0-9]+.* A sessão #[0-9]+ fica \"running\": seu encerramento \\(stopped\\) "
              "ficou guardado em [^ ]+ e a próxima execução do robô o grava nessa linha");
}

// ---------------------------------------------------------------------------
// The exit of a process whose run ended while a write was held in a stalled
// database call: one run in a child process, which then returns from main.

pid_t g_server = 0;

// Registered before anything else of the child: it runs last in its exit,
// when every object made since is gone. The server answers again then, so a
// thread still held in its call would run on into what exit has destroyed.
void server_answers_at_the_very_end() {
  if (g_server > 0) ::kill(g_server, SIGCONT);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
}

[[noreturn]] void run_with_a_write_held_then_exit() {
  g_server = server_pid();
  std::atexit(server_answers_at_the_very_end);
  // A run that does not end by itself is stopped: the child then dies by
  // the interrupt, which fails the test instead of hanging it.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(120));
    interrupt::request();
  }).detach();
  interrupt::set_main_thread();
  interrupt::clear();
  int status = 1;
  {
    Database db;
    db.SetUp();
    if (::testing::Test::HasFatalFailure()) std::exit(4);
    const long long robot = db.add_robot("Sim", "exnova", "PRACTICE");
    for (const auto& [section, key, value] : std::vector<std::tuple<const char*, const char*, const char*>>{
             {"AJUSTES", "valor_entrada", "10"}, {"AJUSTES", "stop_win", "1000"}, {"AJUSTES", "stop_loss", "1000"},
             {"AJUSTES", "pay_minimo", "70"}, {"AJUSTES", "interface", "classica"}, {"ESTRATEGIA", "estrategia", "1"},
             {"ESTRATEGIA", "timeframe", "60"}, {"ESTRATEGIA", "tipo", "DIGITAL"}, {"ESTRATEGIA", "qnt_velas", "30"},
             {"ESTRATEGIA", "max_segundo_entrada", "15"}})
      db.add_config(robot, section, key, std::string(value));
    db.add_credential(robot, "email", "trader@example.com");
    db.add_credential(robot, "password", "sim-secret-pw");
    const DbConnectionParams p = db.params();
    ScopedEnv url("TARVELO_DB_URL", fmt::format("mysql://{}:{}@{}:{}/{}", p.user, p.password, p.host, p.port, p.database));
    ScopedEnv no_session("TARVELO_SESSION_ID", std::nullopt);

    TempFolder folder;
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(folder.path());
    if (const char* src = std::getenv("TARVELO_SOURCE_DIR")) {
      std::filesystem::copy_file(std::filesystem::path(src) / "version.json", "version.json");
      std::filesystem::copy(std::filesystem::path(src) / "locales", "locales");
    }
    SharedText text;
    std::ostream out(&text);
    std::istringstream in;
    {
      SimMarket market(slower_market());
      BotEnvironment env;
      env.facade_factory = market.facade_factory();
      env.out = &out;
      env.in = &in;
      env.credentials_folder = folder.path();
      env.getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
      env.timings = session_test_timings();
      env.cloud = database_cloud_factories(CloudEndTimes{3.0, 1.0});
      // Stopped once the first order went out: its result's write is then
      // held by the stalled server when the run ends.
      std::thread stopper([&] {
        if (!market.wait_for_orders(1, 60.0, false)) return;
        ::kill(g_server, SIGSTOP);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        interrupt::request();
      });
      ::testing::internal::CaptureStdout();
      status = run_trading_program({"tarvelo", "--robot-id", std::to_string(robot)}, std::move(env),
                                   ProgramOptions{false});
      stopper.join();
      const std::string said = ::testing::internal::GetCapturedStdout() + text.text();
      if (status == 0 && said.find("Banco de dados sem resposta no encerramento") == std::string::npos) {
        std::cerr << "the end did not meet the stalled database:\n" << said << std::endl;
        status = 3;
      }
      if (status != 0) std::cerr << said << std::endl;
    }
    std::filesystem::current_path(previous);
  }
  std::exit(status);
}

TEST(CloudEndExit, ARunEndingWhileAWriteIsHeldInAStalledCallExitsCleanly) {
  ASSERT_GT(server_pid(), 0) << "TARVELO_TEST_DB_DIR names no server (run under scripts/test-db)";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_with_a_write_held_then_exit(), ::testing::ExitedWithCode(0), "");
  ::kill(server_pid(), SIGCONT);
}

}  // namespace
}  // namespace tarvelo::testing
