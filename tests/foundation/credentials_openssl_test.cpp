// Interoperation with an independent implementation: the openssl command line
// tool decrypts what the store writes, and the store reads what openssl made.
#include "credentials_test_fixture.hpp"

#include <sys/wait.h>

namespace tarvelo::testing_credentials {
namespace {

class OpensslTest : public CredentialsTest {
 protected:
  void SetUp() override {
    CredentialsTest::SetUp();
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_FAIL() << "openssl command not found";
  }

  // Runs a bash script inside the test folder; its exit code.
  int sh(const std::string& script) {
    write_text(dir / "script.sh", "set -euo pipefail\ncd '" + dir.string() + "'\n" + script);
    int rc = std::system(("bash '" + (dir / "script.sh").string() + "'").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }

  // Decrypts one credentials file with `openssl enc`, using only openssl and
  // coreutils to read the key file and the Base64 members.
  std::string openssl_decrypt(const std::string& file, const std::string& key_file, int bits) {
    auto j = nlohmann::json::parse(read_text(dir / file));
    write_text(dir / "senha.b64", j.at("senha").get<std::string>());
    write_text(dir / "iv.b64", j.at("iv").get<std::string>());
    int rc = sh("hex() { od -An -tx1 -v | tr -d ' \\n'; }\n"
                "key=$(openssl base64 -d -A -in '" + key_file + "' | hex)\n"
                "iv=$(openssl base64 -d -A -in iv.b64 | hex)\n"
                "openssl base64 -d -A -in senha.b64 -out senha.bin\n"
                "openssl enc -d -aes-" + std::to_string(bits) + "-cbc -K \"$key\" -iv \"$iv\" -in senha.bin -out plain.txt\n");
    EXPECT_EQ(rc, 0);
    return read_text(dir / "plain.txt");
  }
};

TEST_F(OpensslTest, SavedAndMigratedFilesDecryptWithOpensslEnc) {
  {
    LegacyCredentialsManager legacy(options());
    ASSERT_TRUE(legacy.save_credentials("iqoption", "a@b.c", "legado-ção"));
    EXPECT_EQ(openssl_decrypt("credentials_iqoption.json", "encrypt.key", 128), "legado-ção");
  }
  CredentialsManagerAutoMigrate s(options());
  ASSERT_TRUE(s.save_credentials("exnova", "a@b.c", "Pässwörd€ 123"));
  EXPECT_EQ(openssl_decrypt("credentials_exnova.json", "encrypt.key", 256), "Pässwörd€ 123");
  // The migrated file too, under the new key.
  EXPECT_EQ(openssl_decrypt("credentials_iqoption.json", "encrypt.key", 256), "legado-ção");
  // The old key, kept as the backup, is the one openssl used before.
  EXPECT_EQ(key_in(dir / "encrypt.key.backup").size(), 16u);
}

TEST_F(OpensslTest, CommittedOpensslFixtureIsRead) {
  for (const auto& e : fs::directory_iterator(fixture_folder("current"))) {
    fs::copy_file(e.path(), dir / e.path().filename());
  }
  fs::permissions(dir / "encrypt.key", static_cast<fs::perms>(0644));  // as checked out
  CredentialsManagerAutoMigrate s(options());
  // Nothing to migrate or replace; the checked-out key is only narrowed.
  EXPECT_EQ(log_lines, std::vector<std::string>{"WARNING:crypto_manager:⚠️  encrypt.key podia ser lido por outros "
                                                "usuários: permissões ajustadas para 600"});
  EXPECT_EQ(mode_of(dir / "encrypt.key"), 0600u);
  auto login = s.load_credentials("BULLEX");
  ASSERT_TRUE(login);
  EXPECT_EQ(*login, (StoredLogin{{"email", "ana@example.com"}, {"senha", "Pässwörd€123"}}));
  auto info = s.get_credentials_info("bullex");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->version, "2.0");
}

TEST_F(OpensslTest, FilesMadeByOpensslNowAreRead) {
  const std::string password = "feito pelo openssl ✓";
  write_text(dir / "password.txt", password);
  ASSERT_EQ(sh("hex() { od -An -tx1 -v | tr -d ' \\n'; }\n"
               "openssl rand 32 | openssl base64 -A > encrypt.key\n"
               "openssl rand 16 > iv.bin\n"
               "key=$(openssl base64 -d -A -in encrypt.key | hex)\n"
               "openssl enc -aes-256-cbc -K \"$key\" -iv \"$(hex < iv.bin)\" -in password.txt -out senha.bin\n"
               "printf '{\"email\": \"z@example.com\", \"senha\": \"%s\", \"iv\": \"%s\"}' "
               "\"$(openssl base64 -A -in senha.bin)\" \"$(openssl base64 -A -in iv.bin)\" > credentials_polarium.json\n"),
            0);
  CredentialsManagerAutoMigrate s(options());
  auto login = s.load_credentials("polarium");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->at("senha"), password);
  EXPECT_EQ(login->at("email"), "z@example.com");
}

}  // namespace
}  // namespace tarvelo::testing_credentials
