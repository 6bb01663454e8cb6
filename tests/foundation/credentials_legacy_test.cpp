// The first form of the store, used by the set-up wizard and as the source of
// the key migration.
#include "credentials_test_fixture.hpp"

#include <algorithm>

namespace tarvelo::testing_credentials {
namespace {

TEST_F(CredentialsTest, LegacyKeyIsMadeOnceWithOwnerOnlyMode) {
  auto legacy = legacy_store();
  EXPECT_EQ(console_lines(), std::vector<std::string>{"🔐 [encryption_key_generated_success]"});
  std::string key = read_text(dir / "encrypt.key");
  // The key file holds 24 characters and is readable by its owner only.
  EXPECT_EQ(key.size(), 24u);
  EXPECT_EQ(mode_of(dir / "encrypt.key"), 0600u);
  clear_output();
  auto again = legacy_store();
  // With a key already present, generate_key returns false, prints nothing and neither rewrites
  // the key nor backs it up.
  EXPECT_FALSE(again->generate_key());
  EXPECT_TRUE(console_lines().empty());
  EXPECT_EQ(read_text(dir / "encrypt.key"), key);
  EXPECT_FALSE(fs::exists(dir / "encrypt.key.backup"));
}

TEST_F(CredentialsTest, LegacySaveWritesTheOneLineLayout) {
  auto legacy = legacy_store();
  clear_output();
  // No e-mail or password checks in this store.
  ASSERT_TRUE(legacy->save_credentials("Exnova", "josé\"😀@x", "ab"));
  EXPECT_EQ(console_lines(), std::vector<std::string>{"✅ [credentials_saved_success|broker=EXNOVA]"});
  fs::path file = dir / "credentials_exnova.json";
  EXPECT_EQ(mode_of(file), 0600u);
  std::string text = read_text(file);
  auto j = nlohmann::json::parse(text);
  EXPECT_EQ(text, "{\"email\": \"jos\\u00e9\\\"\\ud83d\\ude00@x\", \"senha\": \"" + j["senha"].get<std::string>() +
                      "\", \"iv\": \"" + j["iv"].get<std::string>() + "\"}");
  EXPECT_EQ(j["email"], "josé\"😀@x");
  EXPECT_EQ(decrypt_file(file, key_in(dir / "encrypt.key")), "ab");

  auto login = legacy->load_credentials("exnova");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->at("senha"), "ab");
  // An empty name and a name with a path part are refused.
  EXPECT_FALSE(legacy->save_credentials("", "a@b.c", "abcd"));
  EXPECT_FALSE(legacy->save_credentials("../x", "a@b.c", "abcd"));
}

TEST_F(CredentialsTest, LegacyHasListInfoAndDelete) {
  auto legacy = legacy_store();
  ASSERT_TRUE(legacy->save_credentials("exnova", "a@b.c", "abcd"));
  // An empty file still counts as saved for has_credentials and for the listing.
  write_text(dir / "credentials_empty.json", "");
  EXPECT_TRUE(legacy->has_credentials("empty"));
  auto listed = legacy->list_credentials();
  // Sorted because directory order is not fixed; the listed names come out upper-cased.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"EMPTY", "EXNOVA"}));

  auto info = legacy->get_credentials_info("exnova");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->email, "a@b.c");
  EXPECT_TRUE(info->has_password);
  // A legacy file has no version field.
  EXPECT_FALSE(info->version);

  clear_output();
  // The empty file fails to parse, which prints one console error and writes nothing to the log.
  EXPECT_FALSE(legacy->get_credentials_info("empty"));
  ASSERT_EQ(console_lines().size(), 1u);
  EXPECT_TRUE(console_lines()[0].starts_with("❌ Erro ao obter informações das credenciais: "));
  EXPECT_TRUE(log_lines.empty());

  clear_output();
  EXPECT_FALSE(legacy->load_credentials("missing"));
  EXPECT_TRUE(legacy->delete_credentials("exnova"));
  // Loading a missing broker warns with the file name; the deletion message names the broker
  // upper-cased.
  EXPECT_EQ(console_lines(), (std::vector<std::string>{"⚠️  [credentials_file_not_found|file=credentials_missing.json]",
                                                       "✅ Credenciais removidas para EXNOVA"}));
}

TEST_F(CredentialsTest, LegacyFilesUnderA32ByteKeyAreReadByTheCurrentStore) {
  auto current = store();
  auto legacy = legacy_store();  // the key file exists: it is left as it is
  // The legacy store reuses the 32-byte key that the current store already created.
  EXPECT_EQ(key_in(dir / "encrypt.key").size(), 32u);
  ASSERT_TRUE(legacy->save_credentials("avalon", "a@b.c", "senha-longa"));
  EXPECT_EQ(current->load_credentials("avalon")->at("senha"), "senha-longa");
  auto info = current->get_credentials_info("avalon");
  ASSERT_TRUE(info);
  // A file written by the legacy store has no version, so the current store reports "unknown".
  EXPECT_EQ(info->version, "unknown");
  // And the legacy store reads what the current one writes.
  ASSERT_TRUE(current->save_credentials("exnova", "b@b.c", "outra-senha"));
  EXPECT_EQ(legacy->load_credentials("exnova")->at("senha"), "outra-senha");
}

TEST_F(CredentialsTest, LegacyLoadReportsCipherFailures) {
  auto legacy = legacy_store();
  // The iv field is too short for AES, so decryption fails and the cipher library's message is
  // passed through.
  write_text(dir / "credentials_bad.json", R"({"email": "a@b.c", "senha": "AAAAAAAAAAA=", "iv": "AAAAAAAAAAA="})");
  clear_output();
  EXPECT_FALSE(legacy->load_credentials("bad"));
  EXPECT_EQ(console_lines(), std::vector<std::string>{
                                 "❌ Erro ao carregar credenciais: Incorrect IV length (it must be 16 bytes long)"});
  // Once the key file is gone, loading stops with key-not-found before any decryption is tried.
  fs::remove(dir / "encrypt.key");
  clear_output();
  EXPECT_FALSE(legacy->load_credentials("bad"));
  EXPECT_EQ(console_lines(), std::vector<std::string>{"❌ [encryption_key_not_found]"});
}

}  // namespace
}  // namespace tarvelo::testing_credentials
