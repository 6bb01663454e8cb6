#pragma once
// A gtest fixture over the private MariaDB of scripts/test-db: every test gets
// a fresh database with the five cloud tables of records/cloud_schema.sql,
// dropped afterwards. Without the TARVELO_TEST_DB_* settings the test fails
// and says how to start the server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/cloud_db.hpp"

namespace tarvelo::testing {

struct TestDbSettings {
  std::string socket;
  std::string host = "127.0.0.1";
  int port = 0;
  std::string user;
  std::string password;
};

// From TARVELO_TEST_DB_SOCKET/HOST/PORT/USER/PASSWORD; none when PORT or USER is missing.
std::optional<TestDbSettings> test_db_settings();

// Sets or removes an environment variable and restores it at scope end.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

class MariaDbTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // TCP to the test's own database.
  DbConnectionParams params() const;
  const std::string& database() const { return database_; }
  // The fixture's own connection to the test's database.
  DbConnection& db();
  std::vector<DbRow> rows(std::string_view sql, const std::vector<DbParam>& params = {}) { return db().query(sql, params); }

  long long add_robot(std::string_view name, std::optional<std::string> broker = "exnova",
                      std::optional<std::string> account_type = "PRACTICE", bool enabled = true);
  void add_config(long long robot_id, std::string_view section, std::string_view key, std::optional<std::string> value);
  void add_credential(long long robot_id, std::string_view kind, std::string_view value);
  // Ends a connection of the server (as a restart or an idle time-out would).
  void kill_connection(unsigned long thread_id);
  // Ends every connection to the test's database except the fixture's own.
  void kill_other_connections();

 private:
  std::string database_;
  std::unique_ptr<DbConnection> db_;
};

// A value encrypted the way the panel does (Laravel's encrypter, no
// serialisation): Base64 of {"iv","value","mac","tag"}.
std::string panel_encrypt(std::string_view plain, std::string_view app_key);
// A fresh "base64:..." application key of `bytes` bytes.
std::string make_app_key(std::size_t bytes = 32);

}  // namespace tarvelo::testing
