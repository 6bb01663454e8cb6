// The shipped cloud schema and the command that applies it, against the
// private MariaDB of scripts/test-db.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "records/cloud_schema.hpp"
#include "records/config_manager_db.hpp"
#include "support/mariadb_fixture.hpp"

namespace tarvelo::testing {
namespace {

// Semicolons inside quotes, backticks and comments do not end a statement. Comments and empty
// statements are dropped, and surrounding whitespace is trimmed. A doubled quote and a
// backslash-escaped quote stay inside their string. "3--1" stays whole, since in MariaDB "--"
// starts a comment only when whitespace follows it.
TEST(CloudSchemaText, StatementsSplitOutsideQuotesAndComments) {
  struct Case {
    const char* sql;
    std::vector<std::string> statements;
  } cases[] = {
      {"CREATE TABLE a (x INT);\nCREATE TABLE b (y INT);\n", {"CREATE TABLE a (x INT)", "CREATE TABLE b (y INT)"}},
      {"-- a; comment\nSELECT 1; # another; one\n/* block; */ SELECT 2", {"SELECT 1", "SELECT 2"}},
      {"SELECT 'a;b', \"c;d\", `e;f`; SELECT 'it''s;' ; SELECT 'x\\';y'",
       {"SELECT 'a;b', \"c;d\", `e;f`", "SELECT 'it''s;'", "SELECT 'x\\';y'"}},
      {"SELECT 3--1;", {"SELECT 3--1"}},
      {" ;\n -- only comments\n ; ", {}},
  };
  // On failure the source SQL is printed next to the mismatch.
  for (const auto& c : cases) EXPECT_EQ(split_sql_statements(c.sql), c.statements) << c.sql;

  // The shipped file: the five tables, nothing else.
  const auto statements = split_sql_statements(cloud_schema_sql());
  // One CREATE TABLE IF NOT EXISTS per entry of kCloudTables, in the same order.
  ASSERT_EQ(statements.size(), kCloudTables.size());
  // rfind with position 0 returns 0 only when the statement starts with the prefix.
  for (size_t i = 0; i < statements.size(); ++i)
    EXPECT_EQ(statements[i].rfind(fmt::format("CREATE TABLE IF NOT EXISTS {} (", kCloudTables[i]), 0), 0u)
        << statements[i];
}

// Runs scripts/cloud-schema with the process's environment; status and output.
std::pair<int, std::string> run_command(const std::string& args) {
  const char* src = std::getenv("TARVELO_SOURCE_DIR");
  const char* bin = std::getenv("TARVELO_BINARY_DIR");
  // Returning -1 with a message lets the caller's status assertion show why the command never ran.
  if (!src || !bin) return {-1, "TARVELO_SOURCE_DIR/TARVELO_BINARY_DIR not set (run through ctest)"};
  // The script reads the build directory from TARVELO_BUILD_DIR while this call runs.
  ScopedEnv build("TARVELO_BUILD_DIR", bin);
  // 2>&1 puts the script's error output into the returned text; the quotes keep a source path with
  // spaces whole.
  const std::string command = fmt::format("'{}/scripts/cloud-schema' {} 2>&1", src, args);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {-1, "popen failed"};
  std::string text;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
  const int status = ::pclose(pipe);
  // The exit code when the script exited normally, -1 when a signal ended it.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

class CloudSchemaCommand : public MariaDbTest {
 protected:
  void SetUp() override {
    MariaDbTest::SetUp();
    // mkdtemp replaces the XXXXXX in templ's buffer in place, giving each test its own empty
    // program folder.
    std::string templ = (std::filesystem::temp_directory_path() / "tarvelo_schema_XXXXXX").string();
    folder_ = ::mkdtemp(templ.data());
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing during TearDown.
    std::filesystem::remove_all(folder_, ec);
    MariaDbTest::TearDown();
  }
  // The settings in the DB_* variables (the password in the environment, as a
  // container gets it), for another database name when given.
  std::vector<std::unique_ptr<ScopedEnv>> db_env(const std::string& database) {
    const DbConnectionParams p = params();
    std::vector<std::unique_ptr<ScopedEnv>> env;
    // TARVELO_DB_URL is held without a value so the script uses the DB_* variables below.
    env.push_back(std::make_unique<ScopedEnv>("TARVELO_DB_URL", std::nullopt));
    env.push_back(std::make_unique<ScopedEnv>("DB_HOST", p.host));
    env.push_back(std::make_unique<ScopedEnv>("DB_PORT", std::to_string(p.port)));
    env.push_back(std::make_unique<ScopedEnv>("DB_USERNAME", p.user));
    env.push_back(std::make_unique<ScopedEnv>("DB_PASSWORD", p.password));
    env.push_back(std::make_unique<ScopedEnv>("DB_DATABASE", database));
    // The caller keeps the returned vector alive for as long as the variables must stay set.
    return env;
  }
  std::string program_folder() const { return fmt::format("--program-folder '{}'", folder_.string()); }
  std::filesystem::path folder_;
};

TEST_F(CloudSchemaCommand, CreatesTheTablesWithTheirIndexesAndLeavesExistingOnesAlone) {
  // Every cloud table is dropped, so the command must create each one.
  for (auto table : kCloudTables) db().execute(fmt::format("DROP TABLE {}", table));
  auto env = db_env(database());

  auto [status, text] = run_command(program_folder());
  ASSERT_EQ(status, 0) << text;
  EXPECT_NE(text.find(fmt::format("Banco: {}@{}:{}/{}", params().user, params().host, params().port, database())),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(fmt::format("Esquema do modo cloud pronto em '{}'", database())), std::string::npos) << text;
  // The password goes in through the environment but must never be printed.
  EXPECT_EQ(text.find(params().password), std::string::npos);
  EXPECT_EQ(missing_cloud_tables(db()), std::vector<std::string>{});
  // Table and index-name pairs the command is expected to create.
  const std::pair<const char*, const char*> indexes[] = {{"robot_config", "robot_config_robot"},
                                                         {"robot_credentials", "robot_credentials_robot"},
                                                         {"sessions", "sessions_robot_status"},
                                                         {"operations", "operations_session"},
                                                         {"operations", "operations_robot"}};
  for (const auto& [table, index] : indexes)
    EXPECT_FALSE(rows(fmt::format("SHOW INDEX FROM {} WHERE Key_name = ?", table), {std::string(index)}).empty())
        << table << " " << index;

  // Again, over a robot the panel added: nothing is lost.
  const long long robot = add_robot("Kept");
  // A second run over existing tables must keep the robot row added between runs.
  std::tie(status, text) = run_command(program_folder());
  EXPECT_EQ(status, 0) << text;
  EXPECT_EQ(rows("SELECT name FROM robots WHERE id = ?", {robot}).at(0)["name"], "Kept");
}

TEST_F(CloudSchemaCommand, SettingsFromTheProgramsConfigAndAMissingDatabase) {
  // The [CLOUD] section of the config.txt beside the program, naming a
  // database the server does not have yet: it is created.
  const DbConnectionParams p = params();
  // A database name the server does not have yet; it is dropped at the end of the test.
  const std::string fresh = database() + "_new";
  // With both the URL and DB_HOST unset, config.txt in the program folder is the only source of
  // settings.
  ScopedEnv no_url("TARVELO_DB_URL", std::nullopt), no_host("DB_HOST", std::nullopt);
  std::ofstream(folder_ / "config.txt") << fmt::format(
      "[CLOUD]\ndb_host = {}\ndb_port = {}\ndb_user = {}\ndb_password = {}\ndb_name = {}\n", p.host, p.port, p.user,
      p.password, fresh);
  auto [status, text] = run_command(program_folder());
  EXPECT_EQ(status, 0) << text;
  EXPECT_NE(text.find(fmt::format("Banco '{}' criado.", fresh)), std::string::npos) << text;
  EXPECT_EQ(text.find(p.password), std::string::npos);
  auto tables = rows("SELECT COUNT(*) AS n FROM information_schema.TABLES WHERE TABLE_SCHEMA = ?", {fresh});
  // All five cloud tables are created in the new database.
  EXPECT_EQ(tables.at(0)["n"], "5");
  db().execute(fmt::format("DROP DATABASE IF EXISTS `{}`", fresh));
}

TEST_F(CloudSchemaCommand, NoSettingOrARefusedLoginSaysSoWithoutTheSecret) {
  {
    // With no setting anywhere, exit status 2 and a message naming where settings are looked for.
    ScopedEnv no_url("TARVELO_DB_URL", std::nullopt), no_host("DB_HOST", std::nullopt);
    auto [status, text] = run_command(program_folder());
    EXPECT_EQ(status, 2) << text;
    EXPECT_NE(text.find("Configuração do banco de dados não encontrada."), std::string::npos) << text;
    EXPECT_NE(text.find("   - Variável de ambiente TARVELO_DB_URL"), std::string::npos) << text;
  }
  auto env = db_env(database());
  // Replaces the password set by db_env, so the login is refused: exit status 1 and MariaDB error
  // 1045, without the wrong password in the output.
  ScopedEnv wrong("DB_PASSWORD", "wrong-pw-Zq81");
  auto [status, text] = run_command(program_folder());
  EXPECT_EQ(status, 1) << text;
  EXPECT_NE(text.find("Erro ao aplicar o esquema do modo cloud: (1045)"), std::string::npos) << text;
  EXPECT_EQ(text.find("wrong-pw-Zq81"), std::string::npos) << text;
}

using CloudSchemaCheck = MariaDbTest;

// A database that lacks some of the tables: the configuration source names
// them in one line and loads nothing, whatever the robot has.
TEST_F(CloudSchemaCheck, TheConfigurationSourceNamesTheMissingTablesAndLoadsNothing) {
  const long long robot = add_robot("Present");
  add_config(robot, "ESTRATEGIA", "estrategia", "1");
  // Two of the tables are removed; the message names both in one line, robot_credentials first.
  db().execute("DROP TABLE operations");
  db().execute("DROP TABLE robot_credentials");
  std::vector<std::string> lines;
  // The constructor prints everything checked below; nothing is loaded even though the robot and
  // its config row exist.
  ConfigManagerDB cfg(robot, params(), [&](const std::string& l) { lines.push_back(l); });
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  EXPECT_NE(text.find(fmt::format("Esquema do modo cloud ausente no banco '{}' (faltam as tabelas: "
                                  "robot_credentials, operations). Crie-o com scripts/cloud-schema",
                                  database())),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Robô carregado"), std::string::npos) << text;
  EXPECT_EQ(text.find("configurações carregadas"), std::string::npos) << text;
  EXPECT_TRUE(cfg.is_config_missing());
}

// A database made by an older schema lacks the column that keeps what an
// order sent: it is named as missing, and applying the schema adds it and
// keeps the rows.
TEST_F(CloudSchemaCheck, AnOlderOperationsTableGetsTheOrderTicketColumn) {
  // Only the column is missing; it is reported as "operations (coluna order_ticket)".
  db().execute("ALTER TABLE operations DROP COLUMN order_ticket");
  db().execute("INSERT INTO operations (robot_id, ativo, direcao) VALUES (1, 'EURUSD', 'CALL')");
  EXPECT_EQ(missing_cloud_tables(db()), std::vector<std::string>{"operations (coluna order_ticket)"});
  apply_cloud_schema(db());
  // A second apply finds nothing to add, and the single row survives both runs.
  apply_cloud_schema(db());  // again: nothing to add
  EXPECT_EQ(missing_cloud_tables(db()), std::vector<std::string>{});
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM operations")[0]["n"], "1");
}

}  // namespace
}  // namespace tarvelo::testing
