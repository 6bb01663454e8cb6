// Cloud starts that a new operator meets: an empty database, a robot id that
// is not there, no database setting, a blank TARVELO_SESSION_ID. Real MariaDB,
// simulated broker; the stores' own lines go to standard output.
#include <fmt/format.h>

#include <functional>

#include "bot/session_cloud_fixture.hpp"
#include "bot/session_harness.hpp"
#include "foundation/i18n.hpp"
#include "bot/run/cloud_stores.hpp"
#include "records/cloud_schema.hpp"
#include "records/config_manager_db.hpp"
#include "support/simulated_broker.hpp"
#include "support/mariadb_fixture.hpp"

namespace tarvelo::testing {
namespace {

class CloudStartFaults : public CloudSession {
 protected:
  // Runs the program with these options; its status, and its standard output
  // (the cloud stores print there) followed by the bot's own output.
  int run_capturing(std::vector<std::string> args, std::string& text) {
    ::testing::internal::CaptureStdout();
    const int status = run(std::move(args));
    text = ::testing::internal::GetCapturedStdout() + plain();
    return status;
  }
  std::string count_rows(const char* table) {
    return db_.rows(fmt::format("SELECT COUNT(*) AS n FROM {}", table))[0]["n"].value_or("?");
  }
  // A session row left "running", and the restart's TARVELO_SESSION_ID naming it.
  long long restart_running_session() {
    const long long session = db_.db().insert(
        "INSERT INTO sessions (robot_id, status, started_at, created_at, updated_at) "
        "VALUES (?, 'running', UTC_TIMESTAMP(), UTC_TIMESTAMP(), UTC_TIMESTAMP())",
        {robot_});
    restart_.emplace("TARVELO_SESSION_ID", std::to_string(session));
    env_vars_["TARVELO_SESSION_ID"] = std::to_string(session);
    return session;
  }
  std::optional<ScopedEnv> restart_;
};

// A start that cannot find its robot's configuration says why in one place,
// never prompts, opens no session row and ends with status 1.
TEST_F(CloudStartFaults, AStartWithoutTheRobotsConfigurationSaysWhatIsMissingAndWritesNothing) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::function<std::vector<std::string>()> args;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"robot id not found", [] {},
       [&] { return std::vector<std::string>{"--robot-id", std::to_string(robot_ + 1000)}; },
       {fmt::format("Robô ID {} não encontrado.", robot_ + 1000)}},
      {"empty database",
       [&] {
         for (auto table : kCloudTables) db_.db().execute(fmt::format("DROP TABLE {}", table));
       },
       [&] { return std::vector<std::string>{"--robot-id", std::to_string(robot_)}; },
       {"Esquema do modo cloud ausente no banco '" + db_.database() +
            "' (faltam as tabelas: robots, robot_config, robot_credentials, sessions, operations)",
        "scripts/cloud-schema"}},
      {"no database setting",
       [&] {
         url_.reset();
         url_.emplace("TARVELO_DB_URL", std::nullopt);
       },
       [&] { return std::vector<std::string>{"--robot-id", std::to_string(robot_)}; },
       {"Configuração do banco de dados não encontrada.", "   - Variável de ambiente TARVELO_DB_URL",
        "   - Seção [CLOUD] no config.txt com db_host, db_user, etc"}},
  };
  // In this order: the second case empties the database, the third drops the setting.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv no_host("DB_HOST", std::nullopt);
    c.prepare();
    const auto args = c.args();
    std::string text;
    EXPECT_EQ(run_capturing(args, text), 1);
    for (const auto& line : c.expected) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_NE(text.find(fmt::format("[CLOUD] Configuração do robô #{} indisponível: nenhuma sessão aberta, "
                                    "nada gravado. Encerrando.",
                                    args[1])),
              std::string::npos)
        << text;
    // One clear line, not a server error per query; no prompt, no start.
    EXPECT_EQ(text.find("(1146)"), std::string::npos) << text;
    EXPECT_EQ(text.find("configurações carregadas"), std::string::npos) << text;
    EXPECT_EQ(text.find(t("broker_not_configured")), std::string::npos) << text;
    EXPECT_EQ(text.find(t("starting_bot")), std::string::npos) << text;
    EXPECT_EQ(text.find("sim-secret-pw"), std::string::npos);
    EXPECT_TRUE(market_.orders().empty());
    if (db_.rows("SHOW TABLES LIKE 'sessions'").empty()) {
      EXPECT_TRUE(db_.rows("SHOW TABLES").empty()) << "the run created tables";
    } else {
      EXPECT_EQ(count_rows("sessions"), "0");
      EXPECT_EQ(count_rows("operations"), "0");
    }
  }
}

// Blank means unset: the run opens its own session row (instead of a failed
// re-attach to "   ") and every operation carries its id.
TEST_F(CloudStartFaults, ABlankSessionIdOpensANewSessionThatTheOperationsCarry) {
  ScopedEnv blank("TARVELO_SESSION_ID", "  \t ");
  env_vars_["TARVELO_SESSION_ID"] = "  \t ";
  std::string text;
  EXPECT_EQ(run_capturing({"--robot-id", std::to_string(robot_)}, text), 0);

  auto sessions = db_.rows("SELECT id, status FROM sessions WHERE robot_id = ?", {robot_});
  ASSERT_EQ(sessions.size(), 1u) << text;
  const std::string id = sessions[0]["id"].value_or("");
  EXPECT_EQ(sessions[0]["status"], "stopped");
  EXPECT_NE(text.find("[SESSION] Nova sessão #" + id + " (TARVELO_SESSION_ID não definido)"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("TARVELO_SESSION_ID inválido"), std::string::npos) << text;
  EXPECT_EQ(text.find("[RESTART]"), std::string::npos) << text;

  const auto orders = market_.orders();
  ASSERT_FALSE(orders.empty()) << text;
  auto ops = db_.rows("SELECT id, session_id, broker_order_id FROM operations WHERE robot_id = ? ORDER BY id", {robot_});
  ASSERT_EQ(ops.size(), orders.size());
  for (size_t i = 0; i < ops.size(); ++i) {
    EXPECT_EQ(ops[i]["session_id"], id);
    EXPECT_EQ(ops[i]["broker_order_id"], std::to_string(orders[i].id));
  }
  // Not a restarted container: the store's own lines are printed.
  EXPECT_NE(text.find("Operação #" + ops[0]["id"].value_or("?") + " aberta: EURUSD"), std::string::npos) << text;
}

// A robot that exists but cannot start (no broker anywhere): the reason is in
// the log and in its session row.
TEST_F(CloudStartFaults, AFailedStartOfAnExistingRobotLeavesItsReasonInTheSessionRow) {
  db_.db().execute("UPDATE robots SET broker = NULL WHERE id = ?", {robot_});
  std::string text;
  EXPECT_EQ(run_capturing({"--robot-id", std::to_string(robot_)}, text), 0);
  auto sessions = db_.rows("SELECT status, exit_code, error_message FROM sessions WHERE robot_id = ?", {robot_});
  ASSERT_EQ(sessions.size(), 1u) << text;
  EXPECT_EQ(sessions[0]["status"], "stopped");
  EXPECT_EQ(sessions[0]["error_message"], t("closure_config_error"));
  EXPECT_NE(text.find(t("parameter_config_error")), std::string::npos) << text;
  EXPECT_TRUE(market_.orders().empty());
}

// A database that does not answer is not a missing robot. A fresh start says
// the database error in its last line and writes nothing; a restart tries
// the configuration and the re-attach together, six times.
TEST_F(CloudStartFaults, AnUnreachableDatabaseIsNotAMissingRobot) {
  url_.reset();
  url_.emplace("TARVELO_DB_URL",
               fmt::format("mysql://nobody:pw@127.0.0.1:{}/tarvelo_cloud", SimulatedBroker::refused_port()));
  ScopedEnv no_host("DB_HOST", std::nullopt);
  const std::string missing_line = fmt::format("[CLOUD] Configuração do robô #{} indisponível", robot_);

  std::string text;
  EXPECT_EQ(run_capturing({"--robot-id", std::to_string(robot_)}, text), 1);
  const std::string head = "[CLOUD] Banco de dados inacessível (";
  const auto at = text.find(head);
  ASSERT_NE(at, std::string::npos) << text;
  const std::string line = text.substr(at, text.find('\n', at) - at);
  EXPECT_NE(line.find("127.0.0.1"), std::string::npos) << line;  // the client's own error
  EXPECT_NE(line.find(fmt::format("robô #{} não carregado, nenhuma sessão aberta, nada gravado", robot_)),
            std::string::npos)
      << line;
  EXPECT_EQ(text.find(missing_line), std::string::npos) << text;
  EXPECT_EQ(text.find(t("starting_bot")), std::string::npos) << text;

  ScopedEnv restart("TARVELO_SESSION_ID", "77");
  env_vars_["TARVELO_SESSION_ID"] = "77";
  EXPECT_EQ(run_capturing({"--robot-id", std::to_string(robot_)}, text), 1);
  for (int n = 1; n <= 5; ++n) {
    EXPECT_EQ(count_in(text, fmt::format("Reinício: reconectando à sessão em 1s (tentativa {}/6)...", n)), 1u)
        << text;
  }
  EXPECT_EQ(count_in(text, "[RESTART] Não foi possível reconectar à sessão 77 após 6 tentativas. Abortando."), 1u)
      << text;
  EXPECT_EQ(count_in(text, "Erro ao conectar ao banco: "), 6u) << text;
  EXPECT_EQ(text.find(missing_line), std::string::npos) << text;
  EXPECT_EQ(count_rows("sessions"), "0");
  EXPECT_TRUE(market_.orders().empty());
}

// The database is down when the container restarts and answers at the third
// attempt: the session resumes with the robot's own settings.
TEST_F(CloudStartFaults, ARestartResumesOnceTheDatabaseAnswers) {
  const long long session = restart_running_session();
  BotEnvironment env = environment();
  env.cloud = database_cloud_factories();
  auto loads = std::make_shared<int>(0);
  const std::string down =
      fmt::format("mysql://nobody:pw@127.0.0.1:{}/tarvelo_cloud", SimulatedBroker::refused_port());
  env.cloud.config = [loads, down](long long id) -> std::shared_ptr<ConfigSource> {
    if (++*loads <= 2) return std::make_shared<ConfigManagerDB>(id, DbSetting{down});
    return std::make_shared<ConfigManagerDB>(id);
  };

  ::testing::internal::CaptureStdout();
  const int status = run({"--robot-id", std::to_string(robot_)}, std::move(env));
  const std::string text = ::testing::internal::GetCapturedStdout() + plain();
  EXPECT_EQ(status, 0) << text;

  EXPECT_EQ(*loads, 3);
  EXPECT_NE(text.find("Reinício: reconectando à sessão em 1s (tentativa 2/6)..."), std::string::npos) << text;
  EXPECT_EQ(text.find("tentativa 3/6"), std::string::npos) << text;
  EXPECT_NE(text.find(fmt::format("[RESTART] Reconectado à sessão #{}", session)), std::string::npos) << text;
  // The robot's stop win of 15 ends the session after two wins of 8.80.
  EXPECT_EQ(market_.orders().size(), 2u) << text;
  EXPECT_EQ(report_value(t("closed_by")), "STOP WIN");
  auto rows = db_.rows("SELECT id, status FROM sessions WHERE robot_id = ?", {robot_});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "stopped");
  EXPECT_EQ(db_.rows("SELECT COUNT(*) AS n FROM operations WHERE session_id = ?", {session})[0]["n"], "2");
}

// A robot that the panel switched off places no order: a fresh start opens
// no session; a restart closes its running row with the reason.
TEST_F(CloudStartFaults, ADisabledRobotEndsAtStartWithoutAnOrder) {
  db_.db().execute("UPDATE robots SET is_enabled = 0 WHERE id = ?", {robot_});
  std::string text;
  EXPECT_EQ(run_capturing({"--robot-id", std::to_string(robot_)}, text), 1);
  EXPECT_EQ(count_in(text, "Robô está desabilitado."), 1u) << text;
  EXPECT_EQ(text.find(t("starting_bot")), std::string::npos) << text;
  EXPECT_EQ(count_rows("sessions"), "0");
  EXPECT_EQ(market_.broker().websockets_accepted(), 0u);

  const long long session = restart_running_session();
  EXPECT_EQ(run_capturing({"--robot-id", std::to_string(robot_)}, text), 1);
  auto rows = db_.rows("SELECT status, exit_code, error_message FROM sessions WHERE id = ?", {session});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "stopped");
  EXPECT_EQ(rows[0]["exit_code"], "1");
  EXPECT_EQ(rows[0]["error_message"], "Robô está desabilitado.");
  EXPECT_EQ(market_.broker().websockets_accepted(), 0u);
  EXPECT_TRUE(market_.orders().empty());
  EXPECT_EQ(count_rows("operations"), "0");
}

// A container has no config.txt: the report follows the robot's own
// detalhar_operacoes and says nothing about a missing file.
TEST_F(CloudStartFaults, TheReportReadsTheRobotsSettingsNotAWorkingFolderFile) {
  db_.add_config(robot_, "AJUSTES", "detalhar_operacoes", std::string("N"));
  std::string text;
  EXPECT_EQ(run_capturing({"--robot-id", std::to_string(robot_)}, text), 0);
  ASSERT_FALSE(market_.orders().empty()) << text;
  EXPECT_EQ(report_value(t("closed_by")), "STOP WIN");
  const std::string not_found = t("config_file_not_found_display", {{"file", "@"}});
  EXPECT_EQ(text.find(not_found.substr(0, not_found.find('@'))), std::string::npos) << text;
  EXPECT_EQ(text.find(t("sample_file_not_found")), std::string::npos) << text;
  EXPECT_EQ(text.find(t("detailed_operations_history")), std::string::npos) << text;
}

}  // namespace
}  // namespace tarvelo::testing
