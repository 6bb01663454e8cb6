// The key check at construction: migration from the 16-byte key, odd key
// sizes, files that cannot migrate, and a forced failure or crash at every
// write of the migration.
#include "credentials_test_fixture.hpp"

#include <algorithm>
#include <map>

namespace tarvelo::testing_credentials {
namespace {

using Passwords = std::map<std::string, std::string>;

// Three brokers, each with an email of broker + "@example.com"; one password holds multi-byte
// UTF-8 characters, so migration has to carry them through decryption and re-encryption unchanged.
// Every password has at least 4 characters, so all of them pass the length rule of the 32-byte
// store.
const Passwords kPasswords = {
    {"exnova", "senha-exnova-1"},
    {"iqoption", "senha-iq-2ção"},
    {"bullex", "senha-bull-3"},
};

// Helpers that build a folder in the 16-byte-key form and check the end state that a completed
// migration must reach, used by tests that work on several separate folders under dir.
class MigrationTest : public CredentialsTest {
 protected:
  // Takes the fixture's options, with the optional write hook, and points them at another folder,
  // so one test can migrate a template, a clean copy and one copy per forced failure side by side.
  CredentialsStoreOptions options_in(const fs::path& folder, CredentialsWriteHook hook = {}) {
    auto o = options(std::move(hook));
    o.folder = folder;
    return o;
  }

  // An installation of the first store: a 16-byte key and one-line files.
  void make_legacy_installation(const fs::path& folder, const Passwords& passwords) {
    fs::create_directories(folder);
    // ASSERT_* inside a void helper returns only from the helper: a failure is recorded on the
    // test, but the caller keeps running.
    LegacyCredentialsManager legacy(options_in(folder));
    for (const auto& [broker, password] : passwords) {
      ASSERT_TRUE(legacy.save_credentials(broker, broker + "@example.com", password));
    }
    // The 16-byte key is what the 32-byte store detects as needing migration; clear_output drops
    // the lines of this set-up so later log and console checks see only the migrated store's
    // output.
    ASSERT_EQ(key_in(folder / "encrypt.key").size(), 16u);
    clear_output();
  }

  // Every password decrypts with the key on disk or with its backup.
  void expect_readable_with_key_or_backup(const fs::path& folder, const Passwords& passwords) {
    // A run stopped part way may leave each file under either key, so a file passes if any key
    // found on disk decrypts it; a key file that does not exist is skipped rather than read.
    std::vector<crypto::SecureBytes> keys;
    for (const char* name : {"encrypt.key", "encrypt.key.backup"}) {
      if (fs::exists(folder / name)) keys.push_back(key_in(folder / name));
    }
    for (const auto& [broker, password] : passwords) {
      fs::path file = folder / ("credentials_" + broker + ".json");
      bool readable = std::any_of(keys.begin(), keys.end(),
                                  [&, &password = password](const auto& k) { return decrypt_file(file, k) == password; });
      EXPECT_TRUE(readable) << broker;
    }
  }

  // Building a store here is itself the step that finishes a half-done migration: the
  // forced-failure tests call this right after an interrupted run, with no hook, and then require
  // the full end state (32-byte key, 16-byte backup, no legacy copy, every file at version 2.0
  // with migrated_from 1.0, mode 0600, no per-file backup).
  void expect_fully_migrated(const fs::path& folder, const Passwords& passwords) {
    CredentialsManagerAutoMigrate s(options_in(folder));
    EXPECT_EQ(key_in(folder / "encrypt.key").size(), 32u);
    EXPECT_EQ(key_in(folder / "encrypt.key.backup").size(), 16u);
    EXPECT_FALSE(fs::exists(folder / "encrypt.key.legacy"));
    for (const auto& [broker, password] : passwords) {
      SCOPED_TRACE(broker);
      auto login = s.load_credentials(broker);
      ASSERT_TRUE(login);
      EXPECT_EQ(login->at("senha"), password);
      EXPECT_EQ(login->at("email"), broker + "@example.com");
      fs::path file = folder / ("credentials_" + broker + ".json");
      auto j = nlohmann::json::parse(read_text(file));
      EXPECT_EQ(j.value("version", ""), "2.0");
      EXPECT_EQ(j.value("migrated_from", ""), "1.0");
      EXPECT_EQ(mode_of(file), 0600u);
      EXPECT_FALSE(fs::exists(folder / ("credentials_" + broker + ".json.backup")));
    }
    // No file whose name contains ".tmp-" may remain in the folder once the store has finished
    // constructing.
    for (const auto& e : fs::directory_iterator(folder)) {
      EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    }
  }
};

// Three files migrate in one construction; the fixed log lines must appear in order, the
// per-broker lines only somewhere.
TEST_F(MigrationTest, SixteenByteKeyWithSeveralFilesMigratesEveryFile) {
  make_legacy_installation(dir, kPasswords);
  // Kept as text so the backup can be compared with it byte for byte, and so expect_never_shown
  // can search the output for it.
  const std::string old_key = read_text(dir / "encrypt.key");

  CredentialsManagerAutoMigrate s(options());

  EXPECT_EQ(read_text(dir / "encrypt.key.backup"), old_key);
  EXPECT_EQ(mode_of(dir / "encrypt.key"), 0600u);
  EXPECT_EQ(mode_of(dir / "encrypt.key.backup"), 0600u);
  EXPECT_EQ(console_lines(),
            std::vector<std::string>{"🔐 Migração automática concluída: 3 credenciais migradas para sistema de 256 bits"});
  const std::vector<std::string> in_order = {
      "INFO:crypto_manager:🔄 Detectada chave de 16 bytes, iniciando migração automática...",
      "INFO:crypto_manager:🚀 Iniciando migração automática de credenciais...",
      "INFO:crypto_manager:✅ Chave antiga carregada (16 bytes)",
      "INFO:crypto_manager:✅ Nova chave gerada (32 bytes)",
      "INFO:crypto_manager:📋 Encontrados 3 arquivos de credenciais para migração",
      "INFO:crypto_manager:✅ Backup da chave criado: encrypt.key.backup",
      "INFO:crypto_manager:✅ Chave salva com segurança: encrypt.key",
      "INFO:crypto_manager:✅ Migração concluída: 3 sucessos, 0 falhas",
  };
  // Each search starts at the previous match, so the listed lines must occur in this relative
  // order with any other lines allowed between them; the per-broker lines are checked by presence
  // only, leaving the order in which files are visited open.
  auto it = log_lines.begin();
  for (const auto& line : in_order) {
    it = std::find(it, log_lines.end(), line);
    ASSERT_NE(it, log_lines.end()) << "missing or out of order: " << line;
  }
  for (const auto& [broker, password] : kPasswords) {
    EXPECT_TRUE(logged("INFO:crypto_manager:🔄 Migrando credenciais para " + broker + "..."));
    EXPECT_TRUE(logged("INFO:crypto_manager:✅ Credenciais migradas com sucesso para " + broker));
  }
  // Exactly 3 of each line, one per file, so no file is decrypted or re-encrypted twice.
  EXPECT_EQ(std::count(log_lines.begin(), log_lines.end(),
                       "INFO:crypto_manager:✅ Credenciais antigas descriptografadas com sucesso"),
            3);
  EXPECT_EQ(std::count(log_lines.begin(), log_lines.end(),
                       "INFO:crypto_manager:✅ Credenciais criptografadas com sistema novo"),
            3);

  // Neither a password nor the old or new key text may appear in the console or log output.
  for (const auto& [broker, password] : kPasswords) expect_never_shown(password);
  expect_never_shown(old_key);
  expect_never_shown(read_text(dir / "encrypt.key"));
  expect_fully_migrated(dir, kPasswords);
}

// With no credential files only the key is replaced: backup holds the old text, the legacy copy is
// gone and the console stays silent because nothing was migrated.
TEST_F(MigrationTest, SixteenByteKeyWithoutFilesOnlyReplacesTheKey) {
  make_legacy_installation(dir, {});
  const std::string old_key = read_text(dir / "encrypt.key");
  CredentialsManagerAutoMigrate s(options());
  EXPECT_TRUE(logged("INFO:crypto_manager:✅ Nenhuma credencial encontrada para migração"));
  EXPECT_EQ(key_in(dir / "encrypt.key").size(), 32u);
  EXPECT_EQ(read_text(dir / "encrypt.key.backup"), old_key);
  EXPECT_FALSE(fs::exists(dir / "encrypt.key.legacy"));
  EXPECT_TRUE(console_lines().empty());
}

// A 24-byte key is neither 16 nor 32 bytes, so it is not migrated but replaced, with the old text
// kept as the backup; the exact log shows the permission fix comes before the size check, and that
// no migration lines appear.
TEST_F(MigrationTest, UnexpectedKeySizeIsReplacedAndKeptAsBackup) {
  crypto::SecureBytes odd = crypto::random_bytes(24);
  const std::string old_key = crypto::base64_encode(odd);
  write_text(dir / "encrypt.key", old_key);
  // Mode 0644 lets others read the key, which produces the permission warning as the first log
  // line.
  fs::permissions(dir / "encrypt.key", static_cast<fs::perms>(0644));
  CredentialsManagerAutoMigrate s(options());
  EXPECT_EQ(log_lines, (std::vector<std::string>{
                           "WARNING:crypto_manager:⚠️  encrypt.key podia ser lido por outros usuários: "
                           "permissões ajustadas para 600",
                           "WARNING:crypto_manager:⚠️  Tamanho de chave inesperado: 24 bytes",
                           "INFO:crypto_manager:🔄 Gerando nova chave de 32 bytes...",
                           "INFO:crypto_manager:✅ Nova chave gerada (32 bytes)",
                           "INFO:crypto_manager:✅ Backup da chave criado: encrypt.key.backup",
                           "INFO:crypto_manager:✅ Chave salva com segurança: encrypt.key",
                       }));
  EXPECT_EQ(read_text(dir / "encrypt.key.backup"), old_key);
  EXPECT_EQ(key_in(dir / "encrypt.key").size(), 32u);
  EXPECT_EQ(mode_of(dir / "encrypt.key.backup"), 0600u);
}

// The committed fixture holds a file whose password "abc" has 3 characters: it decrypts under the
// old key but fails the 4-character minimum when re-encrypted, so 2 files migrate and that one
// fails.
TEST_F(MigrationTest, OpensslFixtureWithAFileThatCannotMigrate) {
  fs::path data = fixture_folder("legacy");
  for (const auto& e : fs::directory_iterator(data)) fs::copy_file(e.path(), dir / e.path().filename());
  const std::string old_key = read_text(dir / "encrypt.key");
  // Kept to show the failed file is not rewritten.
  const std::string avalon_before = read_text(dir / "credentials_avalon.json");

  CredentialsManagerAutoMigrate s(options());

  EXPECT_EQ(console_lines(),
            std::vector<std::string>{"🔐 Migração automática concluída: 2 credenciais migradas para sistema de 256 bits"});
  EXPECT_TRUE(logged("ERROR:crypto_manager:❌ Erro ao criptografar credenciais novas: Senha muito curta (mínimo 4 "
                     "caracteres)"));
  EXPECT_TRUE(logged("ERROR:crypto_manager:❌ Erro na migração de avalon: Falha na criptografia das credenciais: Senha "
                     "muito curta (mínimo 4 caracteres)"));
  EXPECT_TRUE(logged("INFO:crypto_manager:✅ Migração concluída: 2 sucessos, 1 falhas"));

  // The failed file keeps its legacy form, and its key stays on disk twice.
  EXPECT_EQ(read_text(dir / "credentials_avalon.json"), avalon_before);
  // The failed file leaves no per-file backup behind, and the old key stays on disk both as backup
  // and as the legacy copy, which is still kept because a file depends on it.
  EXPECT_FALSE(fs::exists(dir / "credentials_avalon.json.backup"));
  EXPECT_EQ(read_text(dir / "encrypt.key.backup"), old_key);
  EXPECT_EQ(read_text(dir / "encrypt.key.legacy"), old_key);
  EXPECT_EQ(mode_of(dir / "encrypt.key.legacy"), 0600u);
  EXPECT_EQ(decrypt_file(dir / "credentials_avalon.json", key_in(dir / "encrypt.key.backup")), "abc");

  EXPECT_EQ(s.load_credentials("exnova")->at("senha"), "segredo-exnova");
  auto iq = s.load_credentials("iqoption");
  ASSERT_TRUE(iq);
  EXPECT_EQ(iq->at("senha"), "senha com espaço");
  EXPECT_EQ(iq->at("email"), "josé@example.com");
  EXPECT_NE(read_text(dir / "credentials_iqoption.json").find("\"email\": \"josé@example.com\""), std::string::npos);
  clear_output();
  // Output is cleared first so console_lines().at(0) is the load's own line.
  EXPECT_FALSE(s.load_credentials("avalon"));
  // Still under the old key: the user is told so, and what to do.
  EXPECT_TRUE(console_lines().at(0).starts_with("❌ O login salvo de AVALON não pode ser aberto com a chave atual"))
      << console_lines().at(0);

  // A later key change replaces the backup; the old key survives in its own file.
  ASSERT_TRUE(s.generate_key());
  clear_output();
  // The next construction tries the unmigrated file again and logs 0 successes and 1 failure, so a
  // pending file is retried at each start.
  CredentialsManagerAutoMigrate again(options());
  EXPECT_TRUE(logged("INFO:crypto_manager:✅ Migração concluída: 0 sucessos, 1 falhas"));
  EXPECT_EQ(decrypt_file(dir / "credentials_avalon.json", key_in(dir / "encrypt.key.legacy")), "abc");
  for (const char* secret : {"abc@", "segredo-exnova", "senha com espaço"}) expect_never_shown(secret);
}

// The migration takes the broker name from the file name as it stands; the check after writing
// fails for the capitalised name, the file gets its pre-migration bytes back, the per-file backup
// remains, and list_credentials skips the wrongly named file.
TEST_F(MigrationTest, CapitalisedFileNameFailsVerificationAndReturnsToLegacyForm) {
  make_legacy_installation(dir, {{"exnova", "senha-exnova-1"}});
  fs::rename(dir / "credentials_exnova.json", dir / "credentials_Exnova.json");
  const std::string before = read_text(dir / "credentials_Exnova.json");

  CredentialsManagerAutoMigrate s(options());

  EXPECT_TRUE(logged("ERROR:crypto_manager:❌ Falha na verificação da migração para Exnova"));
  EXPECT_TRUE(logged("INFO:crypto_manager:✅ Migração concluída: 0 sucessos, 1 falhas"));
  EXPECT_EQ(read_text(dir / "credentials_Exnova.json"), before);
  EXPECT_TRUE(fs::exists(dir / "credentials_Exnova.json.backup"));
  EXPECT_TRUE(console_lines().empty());
  EXPECT_TRUE(s.list_credentials().empty());
  EXPECT_EQ(decrypt_file(dir / "credentials_Exnova.json", key_in(dir / "encrypt.key.legacy")), "senha-exnova-1");
}

// One file lacks an iv member and the other is encrypted with a random key that is not the
// store's; both count as failures and keep their bytes, while the valid file still migrates.
TEST_F(MigrationTest, FilesThatAreNotLegacyCredentialsAreLeftAlone) {
  make_legacy_installation(dir, {{"exnova", "senha-exnova-1"}});
  write_text(dir / "credentials_noiv.json", R"({"email": "a@b.c", "senha": "AAAA"})");
  crypto::SecureBytes other = crypto::random_bytes(16), iv = crypto::random_bytes(16);
  auto ct = crypto::aes_cbc_encrypt(other, iv, "not-our-key");
  write_text(dir / "credentials_foreign.json", nlohmann::json{{"email", "x@y.z"},
                                                              {"senha", crypto::base64_encode(ct)},
                                                              {"iv", crypto::base64_encode(iv)}}
                                                   .dump());
  const std::string noiv = read_text(dir / "credentials_noiv.json");
  const std::string foreign = read_text(dir / "credentials_foreign.json");

  CredentialsManagerAutoMigrate s(options());

  EXPECT_TRUE(logged("ERROR:crypto_manager:❌ Estrutura de credenciais inválida para noiv"));
  EXPECT_TRUE(logged("ERROR:crypto_manager:❌ Falha ao descriptografar senha para foreign"));
  EXPECT_TRUE(logged("INFO:crypto_manager:✅ Migração concluída: 1 sucessos, 2 falhas"));
  EXPECT_EQ(read_text(dir / "credentials_noiv.json"), noiv);
  EXPECT_EQ(read_text(dir / "credentials_foreign.json"), foreign);
  EXPECT_EQ(s.load_credentials("exnova")->at("senha"), "senha-exnova-1");
}

// A failure forced at each write of the migration, both as a failing write
// and as the process dying there, never leaves a credential unreadable; the
// next start completes the migration.
struct Crash {};  // not a std::exception: nothing in the store catches it

// A clean run first records the write steps through the hook; then, for each step k and each mode,
// a fresh copy of the template runs with a hook that throws at call k. A std::runtime_error must
// be absorbed by the store, while Crash escapes the constructor; both runs must leave every
// password readable and let the next construction finish.
TEST_F(MigrationTest, EveryWriteStepCanFailOrCrashWithoutLosingACredential) {
  const fs::path tmpl = dir / "template";
  make_legacy_installation(tmpl, kPasswords);

  std::vector<CredentialsWriteStep> steps;
  {
    fs::path clean = dir / "clean";
    // Copies the template's files into a new folder, so the template stays in its 16-byte form for
    // every later run.
    fs::copy(tmpl, clean);
    CredentialsManagerAutoMigrate s(
        options_in(clean, [&](CredentialsWriteStep step, const std::string&) { steps.push_back(step); }));
    expect_fully_migrated(clean, kPasswords);
  }
  using S = CredentialsWriteStep;
  // 13 steps: the legacy key is set aside, the key is backed up and rewritten, then each of the 3
  // files goes through backup, write and backup removal (3 + 3 × 3 = 12), and the legacy copy is
  // removed last, so the 16-byte key stays on disk until every file is rewritten.
  EXPECT_EQ(steps, (std::vector<S>{S::SaveLegacyKey, S::BackupKey, S::WriteKey, S::BackupFile, S::WriteFile,
                                   S::RemoveFileBackup, S::BackupFile, S::WriteFile, S::RemoveFileBackup,
                                   S::BackupFile, S::WriteFile, S::RemoveFileBackup, S::RemoveLegacyKey}));

  for (bool crash : {false, true}) {
    // k runs from 0 to 12 in each mode, 26 runs in all, each in its own folder named by mode and
    // index.
    for (std::size_t k = 0; k < steps.size(); ++k) {
      SCOPED_TRACE((crash ? "crash before write " : "failure of write ") + std::to_string(k));
      fs::path run = dir / ((crash ? "crash-" : "fail-") + std::to_string(k));
      fs::copy(tmpl, run);
      std::size_t seen = 0;
      // seen is reset for each run; only the k-th hook call throws, the others return and let the
      // write go ahead.
      auto hook = [&](CredentialsWriteStep, const std::string&) {
        if (seen++ != k) return;
        if (crash) throw Crash{};
        throw std::runtime_error("falha forçada");
      };
      if (crash) {
        EXPECT_THROW(CredentialsManagerAutoMigrate(options_in(run, hook)), Crash);
      } else {
        EXPECT_NO_THROW(CredentialsManagerAutoMigrate(options_in(run, hook)));
      }
      // Checked on exactly what the interrupted run left, before any later construction changes
      // the folder.
      expect_readable_with_key_or_backup(run, kPasswords);
      expect_fully_migrated(run, kPasswords);
      for (const auto& [broker, password] : kPasswords) expect_never_shown(password);
    }
  }
}

// With every file write failing, all 3 files stay under the old key and the console stays silent;
// a later construction without the hook finishes the job and only then prints the summary.
TEST_F(MigrationTest, EveryFileWriteFailingKeepsAllFilesUnderTheOldKey) {
  make_legacy_installation(dir, kPasswords);
  auto hook = [](CredentialsWriteStep step, const std::string&) {
    if (step == CredentialsWriteStep::WriteFile) throw std::runtime_error("disco cheio");
  };
  { CredentialsManagerAutoMigrate s(options(hook)); }
  EXPECT_TRUE(logged("INFO:crypto_manager:✅ Migração concluída: 0 sucessos, 3 falhas"));
  EXPECT_TRUE(logged("ERROR:crypto_manager:❌ Erro na migração de exnova: disco cheio"));
  EXPECT_TRUE(console_lines().empty());
  expect_readable_with_key_or_backup(dir, kPasswords);
  clear_output();
  expect_fully_migrated(dir, kPasswords);
  EXPECT_EQ(console_lines(),
            std::vector<std::string>{"🔐 Migração automática concluída: 3 credenciais migradas para sistema de 256 bits"});
}

}  // namespace
}  // namespace tarvelo::testing_credentials
