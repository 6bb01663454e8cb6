#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "records/cloud_db.hpp"
#include "support/mariadb_fixture.hpp"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

struct UrlCase {
  const char* url;
  DbConnectionParams expected;
};

TEST(CloudDbUrl, SplitsIntoFiveValues) {
  const UrlCase cases[] = {
      {"mysql://bot:s3cret@db.example:3307/cloud", {"db.example", 3307, "bot", "s3cret", "cloud"}},
      {"mysql://db.example", {"db.example", 3306, "root", "", "tarvelo_cloud"}},
      {"mysql://bot@/x", {"127.0.0.1", 3306, "bot", "", "x"}},
      {"mysql://bot:pa:ss@h/d", {"h", 3306, "bot", "pa:ss", "d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(parse_db_url(c.url), c.expected);
  }
}

TEST(CloudDbUrl, RejectsOtherSchemesAndBadPortsWithoutEchoingTheUrl) {
  try {
    parse_db_url("postgres://u:topsecret@h/d");
    FAIL();
  } catch (const DbConfigError& e) {
    EXPECT_STREQ(e.what(), "DB URL deve começar com mysql://");
  }
  try {
    parse_db_url("mysql://u:topsecret@h:abc/d");
    FAIL();
  } catch (const DbConfigError& e) {
    EXPECT_EQ(std::string(e.what()).find("topsecret"), std::string::npos);
  }
}

class CloudDbSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tarvelo-cloud-src-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& name, const std::string& text, fs::perms perms = fs::perms(0600)) {
    std::ofstream(dir_ / name) << text;
    fs::permissions(dir_ / name, perms);
  }

  fs::path dir_;
  ScopedEnv url_{"TARVELO_DB_URL", std::nullopt};
  ScopedEnv host_{"DB_HOST", std::nullopt};
  ScopedEnv port_{"DB_PORT", std::nullopt};
  ScopedEnv user_{"DB_USERNAME", std::nullopt};
  ScopedEnv password_{"DB_PASSWORD", std::nullopt};
  ScopedEnv database_{"DB_DATABASE", std::nullopt};
};

TEST_F(CloudDbSourceTest, EmptyUrlInEnvironmentMeansNoSettingAndNothingElseIsRead) {
  ScopedEnv url("TARVELO_DB_URL", "");
  write(".env", "DB_HOST=db\n");
  auto setting = get_db_connection_config(dir_);
  ASSERT_TRUE(std::holds_alternative<std::string>(setting));
  EXPECT_FALSE(DbLink(setting).has_setting());
  EXPECT_EQ(std::getenv("DB_HOST"), nullptr);
}

TEST_F(CloudDbSourceTest, EnvFileGivesHostWithDefaultsAndKeepsSetVariables) {
  write(".env", "# comment\n\n  DB_HOST = \"db.internal\"  \nDB_USERNAME='bot'\nno equals sign\nDB_DATABASE=from_file\n");
  ScopedEnv database("DB_DATABASE", "from_env");
  auto setting = get_db_connection_config(dir_);
  auto* p = std::get_if<DbConnectionParams>(&setting);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(*p, (DbConnectionParams{"db.internal", 3306, "bot", "", "from_env"}));
}

TEST_F(CloudDbSourceTest, EnvFileThatOthersMayWriteIsIgnored) {
  write(".env", "TARVELO_DB_URL=mysql://evil/x\n", fs::perms(0666));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(get_db_connection_config(dir_)));
  EXPECT_EQ(std::getenv("TARVELO_DB_URL"), nullptr);
}

TEST_F(CloudDbSourceTest, ProgramConfigCloudSection) {
  write("config.txt", "[CLOUD]\ndb_host = 10.1.2.3\ndb_port = 3310\ndb_user = u\ndb_password = p\ndb_name = n\n");
  auto setting = get_db_connection_config(dir_);
  ASSERT_TRUE(std::holds_alternative<DbConnectionParams>(setting));
  EXPECT_EQ(std::get<DbConnectionParams>(setting), (DbConnectionParams{"10.1.2.3", 3310, "u", "p", "n"}));

  write("config.txt", "[CLOUD]\ndb_host =\ndb_url = mysql://a/b\n");
  EXPECT_EQ(std::get<std::string>(get_db_connection_config(dir_)), "mysql://a/b");

  write("config.txt", "[CLOUD]\ndb_host = h\ndb_port = x\n");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(get_db_connection_config(dir_)));
}

TEST_F(CloudDbSourceTest, BadDbPortIsAnError) {
  ScopedEnv host("DB_HOST", "h");
  ScopedEnv port("DB_PORT", "");
  EXPECT_THROW(get_db_connection_config(dir_), DbConfigError);
}

// --- against the server ------------------------------------------------------

class CloudDbConnectionTest : public testing::MariaDbTest {};

TEST_F(CloudDbConnectionTest, ValuesAreBoundNeverSpliced) {
  auto conn = DbConnection::open(params());
  const std::string hostile[] = {
      "x'); DROP TABLE robots; --", "\" OR 1=1 -- ", "\\'; DELETE FROM robots; #", std::string("a\0b", 3), "Robô 🚀 ünïcödé",
  };
  for (const auto& text : hostile) {
    long long id = conn->insert("INSERT INTO robots (name, broker) VALUES (?, ?)", {text, text});
    auto rows = conn->query("SELECT name, broker FROM robots WHERE id = ? AND name = ?", {id, text});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["name"], text);
    EXPECT_EQ(rows[0]["broker"], text);
  }
  EXPECT_EQ(conn->query("SELECT COUNT(*) AS n FROM robots")[0]["n"], std::to_string(std::size(hostile)));
}

TEST_F(CloudDbConnectionTest, FoundRowsCountsUnchangedMatchesAndNullsRead) {
  auto conn = DbConnection::open(params());
  long long id = conn->insert("INSERT INTO robots (name, broker) VALUES (?, ?)", {std::string("a"), nullptr});
  EXPECT_EQ(conn->execute("UPDATE robots SET name = ? WHERE id = ?", {std::string("a"), id}), 1u);
  EXPECT_EQ(conn->execute("UPDATE robots SET name = ? WHERE id = ?", {std::string("a"), id + 1}), 0u);
  auto rows = conn->query("SELECT broker, is_enabled FROM robots WHERE id = ?", {id});
  EXPECT_EQ(rows[0]["broker"], std::nullopt);
  EXPECT_EQ(rows[0]["is_enabled"], "1");
}

TEST_F(CloudDbConnectionTest, LinkReopensAConnectionTheServerClosed) {
  DbLink link(params());
  DbConnection* first = link.ensure();
  ASSERT_NE(first, nullptr);
  unsigned long thread = first->thread_id();
  kill_connection(thread);
  DbConnection* again = link.ensure();
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again->thread_id(), thread);
  EXPECT_EQ(again->query("SELECT 1 AS one")[0]["one"], "1");
}

TEST_F(CloudDbConnectionTest, ConnectErrorNamesNoPassword) {
  auto p = params();
  p.password = "wrong-password-xyz";
  try {
    DbConnection::open(p);
    FAIL();
  } catch (const DbError& e) {
    EXPECT_EQ(std::string(e.what()).find("wrong-password-xyz"), std::string::npos);
  }
  DbLink link(p);
  EXPECT_EQ(link.ensure(), nullptr);
}

}  // namespace
}  // namespace tarvelo
