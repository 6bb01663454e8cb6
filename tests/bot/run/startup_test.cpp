/*
 * Tests the start-up layer: command-line parsing and help text, the choice of robot id and cloud
 * mode, the expiry label, the session-close arguments built from the bot's state, and whole runs
 * of run_trading_program. ProgramTest moves the working directory into a temporary folder, copies
 * version.json there when TARVELO_SOURCE_DIR is set, writes a minimal config.txt and clears any
 * pending interrupt, so every run starts from the same files. Cloud runs get their config and
 * session from factory lambdas in BotEnvironment instead of a database. Tests that end the process
 * run as gtest death tests, so the exit or signal happens in a child process and not in the test
 * binary.
 */
#include "bot/run/startup.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <fstream>
#include <sstream>

#include "bot/fake_facade.hpp"
#include "bot/run/startup_run.hpp"
#include "foundation/config_manager.hpp"
#include "foundation/i18n.hpp"
#include "foundation/interrupt.hpp"
#include "support/mariadb_fixture.hpp"

namespace tarvelo {
namespace {

using Outcome = ParsedCommandLine::Outcome;

// Each Case lists the arguments after the program name and the expected outcome. Fields left out
// keep their defaults (config.txt, every flag false, no robot id), so a case spells out only what
// it changes. Long options may be shortened ("--conf", "--orig", "--robot") while "--c" is refused
// because it fits both config and credentials; "-cred" is accepted with one dash.
TEST(CommandLine, OptionsShortLongAndPrefixes) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::string config = "config.txt";
    bool test = false, original = false, credentials = false, modern = false;
    // nullopt means the option was not given; "-3" after --robot-id is read as a negative number,
    // not as another option.
    std::optional<long long> robot = std::nullopt;
  } cases[] = {
      {{}, Outcome::run},
      {{"-c", "demo.txt"}, Outcome::run, "demo.txt"},
      {{"--config", "demo.txt"}, Outcome::run, "demo.txt"},
      {{"--config=demo.txt"}, Outcome::run, "demo.txt"},
      {{"--conf", "demo.txt"}, Outcome::run, "demo.txt"},
      {{"-cred"}, Outcome::run, "config.txt", false, false, true},
      {{"--cred"}, Outcome::run, "config.txt", false, false, true},
      {{"--credentials", "--test"}, Outcome::run, "config.txt", true, false, true},
      {{"-t", "-o", "-m"}, Outcome::run, "config.txt", true, true, false, true},
      {{"--modern", "--orig"}, Outcome::run, "config.txt", false, true, false, true},
      {{"-r", "123"}, Outcome::run, "config.txt", false, false, false, false, 123},
      {{"--robot-id", "-3"}, Outcome::run, "config.txt", false, false, false, false, -3},
      {{"--robot", "7"}, Outcome::run, "config.txt", false, false, false, false, 7},
      {{"-h"}, Outcome::help},
      {{"--help"}, Outcome::help},
      {{"--robot-id", "abc"}, Outcome::error},
      {{"--robot-id"}, Outcome::error},
      {{"-c"}, Outcome::error},
      {{"--c", "x"}, Outcome::error},  // config or credentials
      {{"--verbose"}, Outcome::error},
      {{"-x"}, Outcome::error},
      {{"extra"}, Outcome::error},
  };
  // The program name goes first because the parser is handed the whole argument vector, not just
  // the options.
  for (const auto& c : cases) {
    std::vector<std::string> args{"tarvelo"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string shown;
    // shown joins the case's arguments so that a failure message says which case broke.
    for (const auto& a : c.args) shown += a + " ";
    auto p = parse_command_line(args);
    ASSERT_EQ(p.outcome, c.outcome) << shown << p.error;
    // Help and error outcomes carry no options worth comparing, so only run outcomes check them.
    if (c.outcome != Outcome::run) continue;
    EXPECT_EQ(p.options.config, c.config) << shown;
    EXPECT_EQ(p.options.test, c.test) << shown;
    EXPECT_EQ(p.options.original, c.original) << shown;
    EXPECT_EQ(p.options.credentials, c.credentials) << shown;
    EXPECT_EQ(p.options.modern, c.modern) << shown;
    EXPECT_EQ(p.options.robot_id, c.robot) << shown;
  }
}

TEST(CommandLine, HelpShowsEveryOptionAndTheExamples) {
  const std::string h = help_text("tarvelo");
  for (const char* s : {"Tarvelo Trading Bot - Sistema modular para trading automatizado", "-cred, --credentials",
                        "-r ROBOT_ID, --robot-id ROBOT_ID", "Exemplos de uso:", "tarvelo --config config_demo.txt",
                        "# Modo cloud: buscar config do banco de dados", "# Usar config.txt padrão"}) {
    EXPECT_NE(h.find(s), std::string::npos) << s;
  }
}

// decide_robot_id(option, environment value): a non-zero option wins (5 over "7"); an option of 0
// gives way to a numeric environment value ("7" gives 7) but stays 0 when that value is empty; an
// unreadable value with no option gives none. Only the id 7 counts as cloud mode here; -3 and none
// do not.
TEST(RunMode, RobotIdFromOptionOrEnvironment) {
  EXPECT_EQ(decide_robot_id(0, "7"), 7);
  EXPECT_EQ(decide_robot_id(5, "7"), 5);
  EXPECT_EQ(decide_robot_id(std::nullopt, "abc"), std::nullopt);
  EXPECT_EQ(decide_robot_id(std::nullopt, "7"), 7);
  EXPECT_EQ(decide_robot_id(0, ""), 0);
  EXPECT_EQ(decide_robot_id(-3, std::nullopt), -3);
  EXPECT_FALSE(is_cloud_mode(decide_robot_id(-3, std::nullopt)));
  EXPECT_FALSE(is_cloud_mode(decide_robot_id(std::nullopt, "abc")));
  EXPECT_TRUE(is_cloud_mode(decide_robot_id(0, "7")));
}

// Anything up to one minute, including 0 and 30 seconds, is labelled M1; 300 seconds is M5.
TEST(RunMode, ExpiryLabel) {
  EXPECT_EQ(expiry_label(300), "M5");
  EXPECT_EQ(expiry_label(30), "M1");
  EXPECT_EQ(expiry_label(0), "M1");
  EXPECT_EQ(expiry_label(60), "M1");
}

// When the closing reason equals execution_error_text the status is "error" with exit code 1, and
// "soros_protecao" is reported as the "soros" type with its session maximum 2 and configured 3
// levels.
TEST(SessionClose, ArgumentsFromTheBotsState) {
  SessionCloseInput in;
  in.execution_error_text = "Erro de execução";
  in.motivo_encerramento = "Erro de execução";
  in.gerenciamento_ativo = "soros_protecao";
  in.nivel_soros_max_sessao = 2;
  in.niveis_soros = 3;
  auto a = session_close_args(in);
  EXPECT_EQ(a.status, "error");
  EXPECT_EQ(a.exit_code, 1);
  EXPECT_EQ(a.management_type, "soros");
  EXPECT_EQ(a.management_max_level, 2);
  EXPECT_EQ(a.management_configured_level, 3);

  // Any other reason gives "stopped"; a martingale maximum of 0 is reported as no level at all.
  in.motivo_encerramento = "STOP WIN";
  in.gerenciamento_ativo = "martingale";
  in.nivel_martingale_max_sessao = 0;
  a = session_close_args(in);
  EXPECT_EQ(a.status, "stopped");
  EXPECT_EQ(a.management_max_level, std::nullopt);

  // With a masaniello plan a maximum step of 0 is reported as level 1, and the configured level
  // comes from num_eventos.
  in.gerenciamento_ativo = "masaniello";
  in.has_masaniello_plan = true;
  in.masaniello_max_step = 0;
  in.num_eventos = 10;
  a = session_close_args(in);
  EXPECT_EQ(a.management_max_level, 1);
  EXPECT_EQ(a.management_configured_level, 10);

  // An unknown management name gives no type, and no closing reason gives no error message.
  in.gerenciamento_ativo = "whatever";
  EXPECT_EQ(session_close_args(in).management_type, std::nullopt);
  in.motivo_encerramento.reset();
  EXPECT_EQ(session_close_args(in).error_message, std::nullopt);
}

// Runs the program in a private working folder.
class ProgramTest : public ::testing::Test {
 protected:
  // The old working directory is saved before switching, so TearDown can return to it.
  // version.json is copied because a run without it ends with status 1 (see
  // MissingVersionRecordEndsWithStatusOne). The interrupt state is reset so a request left by an
  // earlier test cannot end this run.
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(folder_.path());
    const char* src = std::getenv("TARVELO_SOURCE_DIR");
    if (src) std::filesystem::copy_file(std::filesystem::path(src) / "version.json", "version.json");
    folder_.write("config.txt",
                  "[LOGIN]\ncorretora = exnova\nemail = user@example.com\nsenha = secret-pass\n"
                  "[ESTRATEGIA]\nestrategia = 1\n[AJUSTES]\ninterface = basica\n");
    interrupt::set_main_thread();
    interrupt::clear();
  }
  void TearDown() override { std::filesystem::current_path(previous_); }

  // The input stream is empty, so any prompt meets end of input at once instead of waiting. The
  // credentials folder is the temporary folder, so nothing outside it is read or written.
  int run(std::vector<std::string> args, BotEnvironment env = {}) {
    args.insert(args.begin(), "tarvelo");
    env.out = &out_;
    env.timings = testing::fast_timings();
    env.credentials_folder = folder_.path();
    std::istringstream in("");
    env.in = &in;
    return run_trading_program(args, std::move(env), ProgramOptions{false});
  }

  testing::TempFolder folder_;
  std::filesystem::path previous_;
  // out_ collects the output of every run in one test, so later checks see what earlier runs
  // printed.
  std::ostringstream out_;
};

// Help ends with status 0; an unreadable robot id and an unknown option both end with status 2.
TEST_F(ProgramTest, HelpAndParseErrors) {
  EXPECT_EQ(run({"--help"}), 0);
  EXPECT_NE(out_.str().find("Exemplos de uso:"), std::string::npos);
  EXPECT_EQ(run({"--robot-id", "abc"}), 2);
  EXPECT_EQ(run({"--bogus"}), 2);
}

TEST_F(ProgramTest, TestModeRunsWithoutConnectionAndEndsCleanly) {
  EXPECT_EQ(run({"--test"}), 0);
  const std::string s = out_.str();
  EXPECT_NE(s.find("Tarvelo "), std::string::npos);
  EXPECT_NE(s.find(t("tests_executed_success")), std::string::npos);
  EXPECT_NE(s.find(t("bot_closed")), std::string::npos);
  EXPECT_EQ(s.find(t("press_key_to_exit")), std::string::npos);  // automatic mode
}

// The config has no login section; the broker menu then meets end of input, and the session still
// ends with status 0.
TEST_F(ProgramTest, NoBrokerConfiguredEndsTheSessionWithStatusZero) {
  folder_.write("config.txt", "[AJUSTES]\ninterface = basica\n");
  EXPECT_EQ(run({}), 0);  // manual mode: the broker menu meets the end of input
  const std::string s = out_.str();
  EXPECT_NE(s.find(t("parameter_config_error")), std::string::npos);
  EXPECT_NE(s.find(t("press_key_to_exit")), std::string::npos);  // manual mode; end of input ends the wait
}

TEST_F(ProgramTest, CredentialsModeShowsNoBannerAndNoShutdown) {
  EXPECT_EQ(run({"--credentials", "--test"}), 0);
  EXPECT_EQ(out_.str().find(t("bot_closing")), std::string::npos);
  EXPECT_EQ(out_.str().find(t("starting_bot")), std::string::npos);
}

// The separate original program is not available here, so the run prints its error and goes on in
// the normal mode.
TEST_F(ProgramTest, OriginalWithoutItsProgramFallsBackToTheNormalRun) {
  EXPECT_EQ(run({"--original", "--test"}), 0);
  EXPECT_NE(out_.str().find("Erro ao executar bot original: "), std::string::npos);
  EXPECT_NE(out_.str().find("Executando em modo refatorado..."), std::string::npos);
  EXPECT_NE(out_.str().find(t("tests_executed_success")), std::string::npos);
}

// Both the environment hook and the real process variables TARVELO_DB_URL and DB_HOST are emptied,
// so no database setting comes from any source and the run stops with status 1 before the bot
// starts.
TEST_F(ProgramTest, CloudModeWithoutADatabaseSettingEndsBeforeTheSession) {
  BotEnvironment env;
  env.getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  testing::ScopedEnv no_url("TARVELO_DB_URL", std::nullopt), no_host("DB_HOST", std::nullopt);
  EXPECT_EQ(run({"--robot-id", "5"}, env), 1);
  EXPECT_NE(out_.str().find("[CLOUD] Configuração do robô #5 indisponível"), std::string::npos) << out_.str();
  EXPECT_EQ(out_.str().find(t("starting_bot")), std::string::npos);
}

// A session port whose start always fails and counts how often it was tried; its other members do
// nothing.
class FailingSession : public CloudSessionPort {
 public:
  std::optional<long long> iniciar_sessao(std::optional<int>, const std::string&) override {
    ++attempts;
    return std::nullopt;
  }
  std::optional<ResumeCounters> get_session_resume_stats() override { return std::nullopt; }
  void atualizar_saldos(std::optional<double>, std::optional<double>) override {}
  bool finalizar_sessao(const SessionCloseArgs&) override { return true; }
  void close() override {}
  int attempts = 0;
};

// The robot's config is the local config.txt written in SetUp. The session factory returns the
// test's own object so its attempt count can be read afterwards, and TARVELO_SESSION_ID is the
// only visible variable, which makes the run try to reattach to that session.
BotEnvironment cloud_env(std::shared_ptr<FailingSession> session, std::string session_env) {
  BotEnvironment env;
  env.cloud.config = [](long long) {
    return std::make_shared<ConfigManager>("config.txt");
  };
  env.cloud.session = [session](long long) { return session; };
  env.getenv = [session_env](const std::string& name) -> std::optional<std::string> {
    if (name == "TARVELO_SESSION_ID") return session_env;
    return std::nullopt;
  };
  return env;
}

// The session id " 42 " carries spaces yet appears as 42 in the abort line. Six attempts with five
// 4-second waits between them are recorded by the fake clock, so no real time passes. std::cerr is
// captured so that a second copy of the abort line there is caught; out_ must hold the line
// exactly once, which is what find equal to rfind checks.
TEST_F(ProgramTest, CloudReattachThatKeepsFailingEndsWithStatusOneAfterSixAttempts) {
  auto clock = std::make_shared<testing::RecordingClock>();
  auto previous = set_clock(clock);
  auto session = std::make_shared<FailingSession>();
  std::ostringstream errors;
  auto* previous_err = std::cerr.rdbuf(errors.rdbuf());
  EXPECT_EQ(run({"-r", "9"}, cloud_env(session, " 42 ")), 1);
  std::cerr.rdbuf(previous_err);
  set_clock(previous);
  EXPECT_EQ(session->attempts, 6);
  EXPECT_EQ(clock->sleeps(), (std::vector<double>{4, 4, 4, 4, 4}));
  const std::string line = "[RESTART] Não foi possível reconectar à sessão 42 após 6 tentativas. Abortando.";
  EXPECT_NE(out_.str().find(line), std::string::npos);
  EXPECT_EQ(out_.str().find(line), out_.str().rfind(line));
  EXPECT_EQ(errors.str().find(line), std::string::npos) << "said twice:\n" << errors.str();
}

// The interrupt is already requested when the run starts, so the child process must end by SIGINT
// instead of returning a status.
TEST_F(ProgramTest, InterruptWhileBuildingTheBotEndsAsSigint) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        interrupt::request();
        std::exit(run({"-r", "9"}, cloud_env(std::make_shared<FailingSession>(), "42")));
      },
      ::testing::KilledBySignal(SIGINT), "");
}

// This runs as a death test so that changing the working directory to an empty folder, which has
// no version.json, happens only in the child process.
TEST(ProgramStart, MissingVersionRecordEndsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        testing::TempFolder empty;
        std::filesystem::current_path(empty.path());
        std::ostringstream out;
        BotEnvironment env;
        env.out = &out;
        std::exit(run_trading_program({"tarvelo", "--test"}, env, ProgramOptions{false}));
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace tarvelo
