/*
 * Gives each MariaDbTest its own freshly created database, with a unique name and the cloud
 * schema, and drops it in TearDown. Connection settings come from TARVELO_TEST_DB_* environment
 * variables and are read again wherever they are needed. The insert helpers and connection killers
 * all go through db(), which reconnects on demand, so tests can kill connections and keep working.
 * ScopedEnv sets or removes an environment variable for one scope, and panel_encrypt together with
 * make_app_key builds encrypted credential values.
 */
#include "support/mariadb_fixture.hpp"

#include <mysql.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/crypto_util.hpp"
#include "records/cloud_schema.hpp"

namespace tarvelo::testing {

namespace {

// Returns nullopt only when the variable is unset, so an empty value stays distinguishable from a
// missing one.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Statements of the fixture itself (database names cannot be bound).
class AdminConnection {
 public:
  // With a socket set, the host is passed as "localhost" together with that socket path. An empty
  // database connects with none selected, which CREATE DATABASE and KILL need. Connect failures
  // throw with the client's error text.
  explicit AdminConnection(const TestDbSettings& s, const std::string& database = {}) {
    mysql_ = mysql_init(nullptr);
    unsigned int timeout = 10;
    mysql_optionsv(mysql_, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    const bool socket = !s.socket.empty();
    if (!mysql_real_connect(mysql_, socket ? "localhost" : s.host.c_str(), s.user.c_str(), s.password.c_str(),
                            database.empty() ? nullptr : database.c_str(), static_cast<unsigned>(s.port),
                            socket ? s.socket.c_str() : nullptr, 0))
      throw std::runtime_error(std::string("test database: ") + mysql_error(mysql_));
  }
  ~AdminConnection() { mysql_close(mysql_); }
  // The length is passed explicitly and any result set is left unread, so this suits only
  // statements such as CREATE, DROP and KILL.
  void run(const std::string& sql) {
    if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0)
      throw std::runtime_error(std::string("test database: ") + mysql_error(mysql_));
  }

 private:
  MYSQL* mysql_;
};

// Two lower-case hex digits per byte, e.g. bytes 0x0a, 0xff give "0aff".
std::string hex(const unsigned char* d, unsigned n) {
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

}  // namespace

std::optional<TestDbSettings> test_db_settings() {
  auto port = env("TARVELO_TEST_DB_PORT");
  auto user = env("TARVELO_TEST_DB_USER");
  if (!port || !user || port->empty() || user->empty()) return std::nullopt;
  TestDbSettings s;
  s.socket = env("TARVELO_TEST_DB_SOCKET").value_or("");
  s.host = env("TARVELO_TEST_DB_HOST").value_or("127.0.0.1");
  s.port = std::stoi(*port);
  s.user = *user;
  s.password = env("TARVELO_TEST_DB_PASSWORD").value_or("");
  return s;
}

// Remembers whether the variable existed and its value, so the destructor restores exactly that
// state; a nullopt value removes the variable for the scope.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  previous_ = env(name_.c_str());
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (previous_)
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

void MariaDbTest::SetUp() {
  auto settings = test_db_settings();
  if (!settings) {
    GTEST_FAIL() << "The cloud tests need a MariaDB server: TARVELO_TEST_DB_PORT/USER/PASSWORD/SOCKET are not set. "
                    "Run them through scripts/test-db, e.g. `scripts/test-db run -- ctest --preset default`.";
  }
  // The name combines the process id, a per-process counter and a random 32-bit value, e.g.
  // "tarvelo_t_4242_0_1a2b3c4d", so parallel test processes and repeated tests in one process
  // never share a database.
  static std::atomic<int> counter{0};
  std::random_device rd;
  database_ = fmt::format("tarvelo_t_{}_{}_{:08x}", ::getpid(), counter++, rd());
  try {
    AdminConnection(*settings).run(
        fmt::format("CREATE DATABASE `{}` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci", database_));
    // The schema text is split and each statement is run on its own connection call, one statement
    // per query.
    AdminConnection admin(*settings, database_);
    // The schema users apply: tests and users never see different tables.
    for (const auto& statement : split_sql_statements(cloud_schema_sql())) admin.run(statement);
    db_ = DbConnection::open(params());
  } catch (const std::exception& e) {
    // GTEST_FAIL returns from SetUp. database_ may already be set here, and TearDown's DROP ... IF
    // EXISTS handles a database that was never created.
    GTEST_FAIL() << "Could not prepare the test database: " << e.what();
  }
}

void MariaDbTest::TearDown() {
  // Closes the fixture's own connection before the database it uses is dropped.
  db_.reset();
  auto settings = test_db_settings();
  // An empty database_ means SetUp failed before naming one, so there is nothing to drop.
  if (!settings || database_.empty()) return;
  try {
    AdminConnection(*settings).run(fmt::format("DROP DATABASE IF EXISTS `{}`", database_));
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
}

// Always TCP host and port, never the socket; value() throws if the settings have disappeared from
// the environment.
DbConnectionParams MariaDbTest::params() const {
  auto s = test_db_settings().value();
  DbConnectionParams p;
  p.host = s.host;
  p.port = s.port;
  p.user = s.user;
  p.password = s.password;
  p.database = database_;
  return p;
}

DbConnection& MariaDbTest::db() {
  // Reopens when there is no connection or ping fails, so tests that kill connections still get a
  // working one here.
  if (!db_ || !db_->ping()) db_ = DbConnection::open(params());
  return *db_;
}

long long MariaDbTest::add_robot(std::string_view name, std::optional<std::string> broker,
                                 std::optional<std::string> account_type, bool enabled) {
  // Maps nullopt to SQL NULL; otherwise the string is bound as is.
  auto opt = [](const std::optional<std::string>& v) -> DbParam {
    if (!v) return nullptr;
    return *v;
  };
  return db().insert("INSERT INTO robots (name, broker, account_type, is_enabled) VALUES (?, ?, ?, ?)",
                     {std::string(name), opt(broker), opt(account_type), static_cast<long long>(enabled ? 1 : 0)});
}

void MariaDbTest::add_config(long long robot_id, std::string_view section, std::string_view key,
                             std::optional<std::string> value) {
  DbParam v = nullptr;
  if (value) v = *value;
  db().execute("INSERT INTO robot_config (robot_id, section, k, v) VALUES (?, ?, ?, ?)",
               {robot_id, std::string(section), std::string(key), v});
}

void MariaDbTest::add_credential(long long robot_id, std::string_view kind, std::string_view value) {
  db().execute("INSERT INTO robot_credentials (robot_id, kind, encrypted_value) VALUES (?, ?, ?)",
               {robot_id, std::string(kind), std::string(value)});
}

void MariaDbTest::kill_connection(unsigned long thread_id) {
  // Over TCP: the same account as the stores, which may end its own connections.
  auto settings = test_db_settings().value();
  // Clearing the socket makes AdminConnection connect over TCP.
  settings.socket.clear();
  AdminConnection(settings).run(fmt::format("KILL CONNECTION {}", thread_id));
}

void MariaDbTest::kill_other_connections() {
  // Lists connections whose default database is this test's, except the querying connection
  // itself; the ID arrives as text and is parsed with stoul.
  auto ids = db().query("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = ? AND ID <> CONNECTION_ID()",
                        {database_});
  for (const auto& row : ids) kill_connection(std::stoul(row.at("ID").value()));
}

// Strips an optional "base64:" prefix and decodes the key, then encrypts with AES-CBC under a
// random 16-byte IV. An HMAC-SHA256, keyed with the same key, is taken over base64(iv) followed by
// base64(ciphertext). The result is base64 of a JSON object holding iv, value, hex mac and an
// empty tag.
std::string panel_encrypt(std::string_view plain, std::string_view app_key) {
  std::string_view k = app_key;
  if (k.substr(0, 7) == "base64:") k.remove_prefix(7);
  crypto::SecureBytes key = crypto::base64_decode(k);
  crypto::SecureBytes iv = crypto::random_bytes(16);
  crypto::SecureBytes cipher = crypto::aes_cbc_encrypt(key, iv, plain);
  std::string iv_b64 = crypto::base64_encode(iv), value_b64 = crypto::base64_encode(cipher);
  std::string signed_text = iv_b64 + value_b64;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(), mac, &mac_len);
  nlohmann::json doc = {{"iv", iv_b64}, {"value", value_b64}, {"mac", hex(mac, mac_len)}, {"tag", ""}};
  std::string json = doc.dump();
  return crypto::base64_encode(reinterpret_cast<const unsigned char*>(json.data()), json.size());
}

// Produces a key in the "base64:" form that panel_encrypt accepts.
std::string make_app_key(std::size_t bytes) { return "base64:" + crypto::base64_encode(crypto::random_bytes(bytes)); }

}  // namespace tarvelo::testing
