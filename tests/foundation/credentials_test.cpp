// The current credentials store: key creation, save/load/has/delete/list/info
// and the input checks with their texts.
#include "credentials_test_fixture.hpp"

#include <algorithm>
#include <cmath>

#include "foundation/clock.hpp"
#include "foundation/i18n.hpp"

namespace tarvelo::testing_credentials {
namespace {

using Store = CredentialsManagerAutoMigrate;

// log::reset_for_tests clears the logger set-up, so the store's construction is what installs the
// process output; the test handler is added again to capture the crypto_manager lines.
TEST_F(CredentialsTest, FirstConstructionMakesOwnerOnlyKeyAndStartsProcessLog) {
  log::reset_for_tests();  // no process output configured yet
  log::get_logger("crypto_manager").add_handler(handler);
  auto s = store();

  std::string text = read_text(dir / "encrypt.key");
  // Base64 of 32 bytes is 44 characters: ceil(32 / 3) = 11 groups of 4.
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(key_in(dir / "encrypt.key").size(), 32u);
  EXPECT_EQ(mode_of(dir / "encrypt.key"), 0600u);
  EXPECT_FALSE(fs::exists(dir / "encrypt.key.backup"));
  EXPECT_EQ(log_lines, (std::vector<std::string>{
                           "INFO:crypto_manager:🔄 Nenhuma chave encontrada, gerando nova chave de 32 bytes...",
                           "INFO:crypto_manager:✅ Nova chave gerada (32 bytes)",
                           "INFO:crypto_manager:✅ Chave salva com segurança: encrypt.key",
                       }));
  // The process output: the root logger writes INFO and above to stderr.
  EXPECT_EQ(log::root().effective_level(), log::Level::INFO);
  // Exactly one root handler, so constructing the store does not stack a second stderr output.
  EXPECT_EQ(log::root().handlers().size(), 1u);
  // No temporary file left beside the key.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// A valid 32-byte key is left as it is, and a second construction logs nothing at all.
TEST_F(CredentialsTest, SecondConstructionKeepsTheKey) {
  store();
  std::string key = read_text(dir / "encrypt.key");
  clear_output();
  store();
  EXPECT_EQ(read_text(dir / "encrypt.key"), key);
  EXPECT_TRUE(log_lines.empty());
  EXPECT_FALSE(fs::exists(dir / "encrypt.key.backup"));
}

TEST_F(CredentialsTest, SaveWritesCurrentFormAndLoadReadsItBack) {
  // The manual clock fixes created_at at 1700000123.5 for the save; the previous clock goes back
  // right after, so later code sees the real one.
  auto manual = std::make_shared<ManualClock>(1700000123.5);
  auto previous = set_clock(manual);
  auto s = store();
  clear_output();
  ASSERT_TRUE(s->save_credentials("Exnova", "joão@example.com", "Pässwörd-1"));
  set_clock(previous);

  // The broker appears uppercased in the message, while the file name uses it lowercased.
  EXPECT_EQ(console_lines(), (std::vector<std::string>{"✅ [credentials_saved_success|broker=EXNOVA]"}));
  fs::path file = dir / "credentials_exnova.json";
  EXPECT_EQ(mode_of(file), 0600u);
  std::string text = read_text(file);
  // ordered_json keeps members in file order, so the list below checks the order in which they are
  // written.
  auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"email", "senha", "iv", "created_at", "version"}));
  // The exact text: two-space indent, no final line break, the email written as UTF-8 and
  // created_at as a plain number.
  std::string expected = "{\n  \"email\": \"joão@example.com\",\n  \"senha\": \"" + j["senha"].get<std::string>() +
                         "\",\n  \"iv\": \"" + j["iv"].get<std::string>() +
                         "\",\n  \"created_at\": 1700000123.5,\n  \"version\": \"2.0\"\n}";
  EXPECT_EQ(text, expected);
  // The IV is 16 bytes, one AES block.
  EXPECT_EQ(crypto::base64_decode(j["iv"].get<std::string>()).size(), 16u);
  EXPECT_EQ(decrypt_file(file, key_in(dir / "encrypt.key")), "Pässwörd-1");

  clear_output();
  // Loading with a different case finds the same lowercased file.
  auto login = s->load_credentials("EXNOVA");
  ASSERT_TRUE(login);
  EXPECT_EQ(*login, (StoredLogin{{"email", "joão@example.com"}, {"senha", "Pässwörd-1"}}));
  EXPECT_TRUE(console_lines().empty());
  expect_never_shown("Pässwörd-1");
}

// Saving the same password twice gives a different iv and a different senha, so each save draws
// its own IV, and under CBC the new IV changes the ciphertext.
TEST_F(CredentialsTest, EverySaveDrawsAFreshVector) {
  auto s = store();
  ASSERT_TRUE(s->save_credentials("exnova", "a@b.c", "same-password"));
  auto first = nlohmann::json::parse(read_text(dir / "credentials_exnova.json"));
  ASSERT_TRUE(s->save_credentials("exnova", "a@b.c", "same-password"));
  auto second = nlohmann::json::parse(read_text(dir / "credentials_exnova.json"));
  EXPECT_NE(first["iv"], second["iv"]);
  EXPECT_NE(first["senha"], second["senha"]);
}

// ok is the expected result of the save; line is the only console line it may print.
struct InputCase {
  std::string broker, email, password;
  bool ok;
  std::string line;
};

TEST_F(CredentialsTest, InputChecksGiveTheirExactTexts) {
  // Length errors come from the encryption step and are wrapped in the error_saving_credentials
  // line, while an empty broker, a bad email or an empty password get their own lines.
  const std::string err = "❌ [error_saving_credentials|error=Falha na criptografia da senha: ";
  // Lengths count characters, not bytes: "çãõ" is 3 characters (6 bytes) and refused, "ação" is 4
  // characters (6 bytes) and accepted, and 127 × 'x' + "é" is 128 characters (129 bytes) and
  // accepted, while 129 × 'x' is refused.
  const std::vector<InputCase> cases = {
      {"", "a@b.c", "abcd", false, "❌ [broker_name_not_provided]"},
      {"exnova", "", "abcd", false, "❌ Email inválido: "},
      {"exnova", "user.example.com", "abcd", false, "❌ Email inválido: user.example.com"},
      {"exnova", "a@b.c", "", false, "❌ Senha não pode ser vazia"},
      {"exnova", "a@b.c", "abc", false, err + "Senha muito curta (mínimo 4 caracteres)]"},
      {"exnova", "a@b.c", "çãõ", false, err + "Senha muito curta (mínimo 4 caracteres)]"},
      {"exnova", "a@b.c", "abcd", true, "✅ [credentials_saved_success|broker=EXNOVA]"},
      {"exnova", "a@b.c", "ação", true, "✅ [credentials_saved_success|broker=EXNOVA]"},
      {"exnova", "a@b.c", std::string(128, 'x'), true, "✅ [credentials_saved_success|broker=EXNOVA]"},
      {"exnova", "a@b.c", std::string(127, 'x') + "é", true, "✅ [credentials_saved_success|broker=EXNOVA]"},
      {"exnova", "a@b.c", std::string(129, 'x'), false, err + "Senha muito longa (máximo 128 caracteres)]"},
  };
  auto s = store();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.broker + " / " + c.email + " / " + std::to_string(c.password.size()));
    std::error_code ec;
    // Each case starts without the file, so the exists check reflects this case alone; the
    // error_code overload reports failures through ec instead of throwing.
    fs::remove(dir / "credentials_exnova.json", ec);
    clear_output();
    EXPECT_EQ(s->save_credentials(c.broker, c.email, c.password), c.ok);
    EXPECT_EQ(console_lines(), std::vector<std::string>{c.line});
    EXPECT_EQ(fs::exists(dir / "credentials_exnova.json"), c.ok);
    if (c.ok) {
      EXPECT_EQ(s->load_credentials("exnova")->at("senha"), c.password);
    }
  }
}

// Email and password are checked before any key is read or made: with encrypt.key removed, both
// refused saves leave the folder without a key.
TEST_F(CredentialsTest, BadEmailIsRefusedBeforeAnyKeyIsTouched) {
  auto s = store();
  fs::remove(dir / "encrypt.key");
  EXPECT_FALSE(s->save_credentials("exnova", "no-at-sign", "abcd"));
  EXPECT_FALSE(fs::exists(dir / "encrypt.key"));
  EXPECT_FALSE(s->save_credentials("exnova", "a@b.c", ""));
  EXPECT_FALSE(fs::exists(dir / "encrypt.key"));
}

// With no key a save makes a 32-byte one; with a key whose length is wrong (the log reports 16
// bytes) the old text goes to the backup with mode 0600 and a new key is made before encrypting.
TEST_F(CredentialsTest, SaveMakesAKeyWhenNoneIsUsable) {
  auto s = store();
  fs::remove(dir / "encrypt.key");
  ASSERT_TRUE(s->save_credentials("exnova", "a@b.c", "abcd"));
  EXPECT_EQ(key_in(dir / "encrypt.key").size(), 32u);

  // A key of the wrong length goes to the backup and a new one is made.
  write_text(dir / "encrypt.key", "AAAAAAAAAAAAAAAAAAAAAA==");
  clear_output();
  ASSERT_TRUE(s->save_credentials("exnova", "a@b.c", "abcd"));
  EXPECT_EQ(read_text(dir / "encrypt.key.backup"), "AAAAAAAAAAAAAAAAAAAAAA==");
  EXPECT_EQ(mode_of(dir / "encrypt.key.backup"), 0600u);
  EXPECT_TRUE(logged("ERROR:crypto_manager:❌ Chave tem tamanho incorreto: 16 bytes"));
  EXPECT_EQ(s->load_credentials("exnova")->at("senha"), "abcd");
}

// Each case restores the good file and key, applies one damage, and expects the load to fail with
// exactly one console line.
TEST_F(CredentialsTest, LoadFailuresPrintTheirLines) {
  auto s = store();
  ASSERT_TRUE(s->save_credentials("exnova", "a@b.c", "secret-pass"));
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string line;
  };
  const std::string good = read_text(dir / "credentials_exnova.json");
  const std::string key = read_text(dir / "encrypt.key");
  auto json = nlohmann::ordered_json::parse(good);
  // Returns the good JSON with one member replaced, or removed when the value is null, dumped with
  // the same two-space indent.
  auto with = [&](const char* member, nlohmann::ordered_json value) {
    auto j = json;
    if (value.is_null()) {
      j.erase(member);
    } else {
      j[member] = value;
    }
    return j.dump(2);
  };
  // A key that is too short and one that is not Base64 both report the key as not found, like a
  // missing key.
  const std::vector<Case> cases = {
      {"no file", [&] { fs::remove(dir / "credentials_exnova.json"); },
       "⚠️  [credentials_file_not_found|file=credentials_exnova.json]"},
      {"no key", [&] { fs::remove(dir / "encrypt.key"); }, "❌ [encryption_key_not_found]"},
      {"short key", [&] { write_text(dir / "encrypt.key", "AAAAAAAAAAAAAAAAAAAAAA=="); },
       "❌ [encryption_key_not_found]"},
      {"unreadable key", [&] { write_text(dir / "encrypt.key", "AAAAA"); }, "❌ [encryption_key_not_found]"},
      {"missing iv", [&] { write_text(dir / "credentials_exnova.json", with("iv", nullptr)); },
       "❌ Erro ao carregar credenciais: Campo ausente: iv"},
      {"empty senha", [&] { write_text(dir / "credentials_exnova.json", with("senha", "")); },
       "❌ Erro ao carregar credenciais: Falha na descriptografia da senha: Dados criptografados inválidos"},
      {"short iv", [&] { write_text(dir / "credentials_exnova.json", with("iv", "AAAAAAAAAAA=")); },
       "❌ Erro ao carregar credenciais: Falha na descriptografia da senha: IV tem tamanho incorreto: 8"},
      {"odd length", [&] { write_text(dir / "credentials_exnova.json", with("senha", "AAAAAAAAAAA=")); },
       "❌ Erro ao carregar credenciais: Falha na descriptografia da senha: Dados criptografados têm tamanho "
       "inválido"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(dir / "credentials_exnova.json", good);
    write_text(dir / "encrypt.key", key);
    c.damage();
    clear_output();
    EXPECT_FALSE(s->load_credentials("exnova"));
    EXPECT_EQ(console_lines(), std::vector<std::string>{c.line});
  }

  // Another key: the padding check (or, rarely, the UTF-8 check) refuses it.
  // The user reads what that means and what to do; the cipher's detail goes to
  // the log, and no decrypted byte shows in either.
  write_text(dir / "credentials_exnova.json", good);
  // After generate_key the file is under a different key; decryption fails at the padding check
  // or, when the padding happens to pass, at the UTF-8 check, so either log line is accepted.
  s->generate_key();
  clear_output();
  EXPECT_FALSE(s->load_credentials("exnova"));
  EXPECT_EQ(console_lines(),
            std::vector<std::string>{"❌ O login salvo de EXNOVA não pode ser aberto com a chave atual (encrypt.key): a "
                                     "chave foi trocada ou danificada. A chave anterior fica guardada em "
                                     "encrypt.key.backup; para informar o login de novo, use --credentials."});
  EXPECT_TRUE(logged("ERROR:crypto_manager:❌ Erro ao descriptografar senha: preenchimento inválido (chave diferente "
                     "da usada ao cifrar, ou dados danificados)") ||
              logged("ERROR:crypto_manager:❌ Erro ao descriptografar senha: Texto descriptografado não é UTF-8 válido"));

  // Text that is not JSON fails in the parser, whose message begins the console line; an empty
  // broker name is refused as well.
  write_text(dir / "credentials_exnova.json", "not json");
  clear_output();
  EXPECT_FALSE(s->load_credentials("exnova"));
  EXPECT_TRUE(console_lines().at(0).starts_with("❌ Erro ao carregar credenciais: [json.exception.parse_error"));
  EXPECT_FALSE(s->load_credentials(""));
  expect_never_shown("secret-pass");
}

// Each bad name fails all five calls; save, load and delete each print the invalid-name line,
// while has_credentials and get_credentials_info print nothing, giving 3 lines per name.
TEST_F(CredentialsTest, BrokerNamesThatWouldLeaveTheFolderAreRefused) {
  auto s = store();
  fs::create_directories(dir / "sub");
  write_text(dir / "sub" / "credentials_x.json", "{}");
  for (std::string bad : {"../evil", "sub/../x", "..", "a/b", "a b", "x\\y", "ex\nnova", "é"}) {
    SCOPED_TRACE(bad);
    clear_output();
    EXPECT_FALSE(s->save_credentials(bad, "a@b.c", "abcd"));
    EXPECT_FALSE(s->load_credentials(bad));
    EXPECT_FALSE(s->delete_credentials(bad));
    EXPECT_FALSE(s->has_credentials(bad));
    EXPECT_FALSE(s->get_credentials_info(bad));
    EXPECT_EQ(console_lines(), std::vector<std::string>(3, "❌ Nome de corretora inválido"));
  }
  EXPECT_TRUE(fs::exists(dir / "sub" / "credentials_x.json"));
  // No file may be written outside the store's folder.
  EXPECT_FALSE(fs::exists(dir.parent_path() / "credentials_.._evil.json"));
  // Digits, '-', '_' and '.' are accepted, while "..", separators, blanks, a line break and
  // non-ASCII letters are refused.
  EXPECT_TRUE(is_safe_broker_name("broker10"));
  EXPECT_TRUE(is_safe_broker_name("mango-trade_v2.1"));
}

// Only files named credentials_<lowercase broker>.json count: an empty file, a capitalised name, a
// .json.backup file and an unrelated .json are skipped, and listed names come back uppercased.
TEST_F(CredentialsTest, HasListAndInfoSkipEmptyAndWronglyNamedFiles) {
  auto s = store();
  ASSERT_TRUE(s->save_credentials("exnova", "a@b.c", "abcd"));
  ASSERT_TRUE(s->save_credentials("Avalon", "b@b.c", "abcd"));
  write_text(dir / "credentials_empty.json", "");
  fs::copy_file(dir / "credentials_exnova.json", dir / "credentials_Bullex.json");
  fs::copy_file(dir / "credentials_exnova.json", dir / "credentials_exnova.json.backup");
  write_text(dir / "other.json", "{}");

  EXPECT_TRUE(s->has_credentials("EXNOVA"));
  EXPECT_FALSE(s->has_credentials("empty"));
  EXPECT_FALSE(s->has_credentials(""));
  auto listed = s->list_credentials();
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"AVALON", "EXNOVA"}));

  clear_output();
  EXPECT_FALSE(s->get_credentials_info("empty"));
  // Reading info from the empty file fails with exactly one log line; the missing and empty-name
  // cases below return nothing.
  ASSERT_EQ(log_lines.size(), 1u);
  EXPECT_TRUE(log_lines[0].starts_with("ERROR:crypto_manager:❌ Erro ao obter informações das credenciais: "));
  EXPECT_FALSE(s->get_credentials_info("missing"));
  EXPECT_FALSE(s->get_credentials_info(""));

  auto info = s->get_credentials_info("Exnova");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->email, "a@b.c");
  EXPECT_TRUE(info->has_password);
  EXPECT_EQ(info->file_size, fs::file_size(dir / "credentials_exnova.json"));
  EXPECT_EQ(info->version, "2.0");
  // created and modified are compared with the current clock within 60 seconds, enough for a slow
  // run.
  double now = clock().now();
  EXPECT_LT(std::fabs(info->modified - now), 60.0);
  EXPECT_LT(std::fabs(info->created - now), 60.0);

  // A file with neither email nor version, and an empty senha, still yields info with "N/A", no
  // password and "unknown".
  write_text(dir / "credentials_old.json", R"({"senha": ""})");
  info = s->get_credentials_info("old");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->email, "N/A");
  EXPECT_FALSE(info->has_password);
  EXPECT_EQ(info->version, "unknown");
}

// A second delete prints the not-found line; an empty broker prints nothing, so only two console
// lines appear.
TEST_F(CredentialsTest, DeleteRemovesAndReports) {
  auto s = store();
  ASSERT_TRUE(s->save_credentials("exnova", "a@b.c", "abcd"));
  clear_output();
  EXPECT_TRUE(s->delete_credentials("Exnova"));
  EXPECT_FALSE(fs::exists(dir / "credentials_exnova.json"));
  EXPECT_FALSE(s->delete_credentials("Exnova"));
  EXPECT_FALSE(s->delete_credentials(""));
  EXPECT_EQ(console_lines(), (std::vector<std::string>{"✅ Credenciais removidas para EXNOVA",
                                                       "⚠️  Nenhuma credencial encontrada para EXNOVA"}));
}

// The integrity check applies the password rule to what it loads: a 3-character password encrypted
// directly under the current key loads fine but fails the check.
TEST_F(CredentialsTest, IntegrityAndEnvironmentChecks) {
  auto s = store();
  EXPECT_TRUE(s->_validate_environment());
  ASSERT_TRUE(s->save_credentials("exnova", "a@b.c", "abcd"));
  EXPECT_TRUE(s->validate_credentials_integrity("exnova"));
  EXPECT_FALSE(s->validate_credentials_integrity("missing"));

  // A stored password that no longer meets the rule (written by the old store).
  crypto::SecureBytes key = key_in(dir / "encrypt.key");
  crypto::SecureBytes iv = crypto::random_bytes(16);
  auto ct = crypto::aes_cbc_encrypt(key, iv, "abc");
  write_text(dir / "credentials_short.json", nlohmann::json{{"email", "a@b.c"},
                                                            {"senha", crypto::base64_encode(ct)},
                                                            {"iv", crypto::base64_encode(iv)}}
                                                 .dump());
  EXPECT_EQ(s->load_credentials("short")->at("senha"), "abc");
  EXPECT_FALSE(s->validate_credentials_integrity("short"));
}

// generate_key copies the previous key to encrypt.key.backup before writing the new one, both with
// mode 0600, in that order in the log.
TEST_F(CredentialsTest, GenerateKeyBacksUpThePreviousKey) {
  auto s = store();
  std::string first = read_text(dir / "encrypt.key");
  clear_output();
  ASSERT_TRUE(s->generate_key());
  EXPECT_EQ(read_text(dir / "encrypt.key.backup"), first);
  EXPECT_NE(read_text(dir / "encrypt.key"), first);
  EXPECT_EQ(mode_of(dir / "encrypt.key"), 0600u);
  EXPECT_EQ(mode_of(dir / "encrypt.key.backup"), 0600u);
  EXPECT_EQ(log_lines, (std::vector<std::string>{
                           "INFO:crypto_manager:✅ Nova chave gerada (32 bytes)",
                           "INFO:crypto_manager:✅ Backup da chave criado: encrypt.key.backup",
                           "INFO:crypto_manager:✅ Chave salva com segurança: encrypt.key",
                       }));
  expect_never_shown(first);
  expect_never_shown(read_text(dir / "encrypt.key"));
}

TEST_F(CredentialsTest, FailedKeyWriteRestoresTheBackup) {
  auto s = store();
  std::string first = read_text(dir / "encrypt.key");
  ASSERT_TRUE(s->save_credentials("exnova", "a@b.c", "abcd"));
  // A second store on the same folder whose hook fails the WriteKey step; the first store is used
  // again at the end to show the key still works.
  auto failing = store([](CredentialsWriteStep step, const std::string&) {
    if (step == CredentialsWriteStep::WriteKey) throw std::runtime_error("disco cheio");
  });
  clear_output();
  // The failed write restores the backup over encrypt.key, so the file saved under the first key
  // still loads.
  EXPECT_FALSE(failing->generate_key());
  EXPECT_EQ(read_text(dir / "encrypt.key"), first);
  EXPECT_EQ(log_lines, (std::vector<std::string>{
                           "INFO:crypto_manager:✅ Nova chave gerada (32 bytes)",
                           "INFO:crypto_manager:✅ Backup da chave criado: encrypt.key.backup",
                           "ERROR:crypto_manager:❌ Erro ao salvar chave: disco cheio",
                           "INFO:crypto_manager:✅ Backup da chave restaurado",
                           "ERROR:crypto_manager:❌ Erro ao gerar chave: Falha ao salvar chave: disco cheio",
                       }));
  EXPECT_EQ(s->load_credentials("exnova")->at("senha"), "abcd");
}

// "abcdef" is not valid Base64, so the key counts as present but unreadable: it goes to the
// backup, a new key is made, and the console says so.
TEST_F(CredentialsTest, UnreadableKeyFileIsReplacedAtConstruction) {
  write_text(dir / "encrypt.key", "abcdef");
  store();
  EXPECT_EQ(read_text(dir / "encrypt.key.backup"), "abcdef");
  EXPECT_EQ(key_in(dir / "encrypt.key").size(), 32u);
  EXPECT_TRUE(logged("ERROR:crypto_manager:❌ Erro ao detectar tamanho da chave: texto Base64 com preenchimento "
                     "incorreto"));
  // There was a key: it is not "none found".
  EXPECT_TRUE(logged("INFO:crypto_manager:🔄 Chave encrypt.key ilegível, gerando nova chave de 32 bytes..."));
  EXPECT_FALSE(logged("INFO:crypto_manager:🔄 Nenhuma chave encontrada, gerando nova chave de 32 bytes..."));
  EXPECT_EQ(console_lines(), std::vector<std::string>{"⚠️  A chave encrypt.key estava danificada (texto Base64 com "
                                                      "preenchimento incorreto) e foi trocada por uma nova; a chave "
                                                      "anterior fica guardada em encrypt.key.backup."});
}

// Saved logins cannot be opened under the new key: the user learns where the
// old key is and how to enter a login again, at construction and at the load.
TEST_F(CredentialsTest, DamagedKeyWithSavedLoginsTellsWhatToDo) {
  // One login is saved, then the key is replaced by a 24-byte one; the new store's single console
  // line gives the size found, where the old key is kept, the count of saved logins (1) and what
  // to do.
  ASSERT_TRUE(store()->save_credentials("exnova", "a@b.c", "secret-pass"));
  const std::string damaged = crypto::base64_encode(crypto::random_bytes(24));
  write_text(dir / "encrypt.key", damaged);
  clear_output();
  auto s = store();
  const auto lines = console_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("A chave encrypt.key estava danificada (24 bytes em vez de 32)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("a chave anterior fica guardada em encrypt.key.backup"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("Os logins salvos (1) não podem ser abertos com a nova chave: informe-os de novo com "
                          "--credentials."),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(read_text(dir / "encrypt.key.backup"), damaged);
  clear_output();
  EXPECT_FALSE(s->load_credentials("exnova"));
  ASSERT_EQ(console_lines().size(), 1u);
  EXPECT_NE(console_lines()[0].find("use --credentials"), std::string::npos);
}

// A good backup is the only copy of the previous key: a damaged key file is
// replaced without being copied over it, at construction and when a save
// needs a key.
TEST_F(CredentialsTest, DamagedKeyNeverOverwritesAGoodBackup) {
  // Each case starts from a fresh folder in which generate_key has left a good 32-byte backup; a
  // damaged encrypt.key must then be replaced without overwriting that backup.
  struct Case {
    const char* name;
    std::string content;
    bool at_construction;
  };
  const std::vector<Case> cases = {
      {"24 bytes", crypto::base64_encode(crypto::random_bytes(24)), true},
      {"not base64", "abcdef", true},
      {"empty", "", true},
      {"24 bytes, on save", crypto::base64_encode(crypto::random_bytes(24)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directory(dir);
    auto s = store();
    ASSERT_TRUE(s->generate_key());
    const std::string good_backup = read_text(dir / "encrypt.key.backup");
    ASSERT_EQ(key_in(dir / "encrypt.key.backup").size(), 32u);
    write_text(dir / "encrypt.key", c.content);
    clear_output();
    if (c.at_construction) {
      store();
    } else {
      ASSERT_TRUE(s->save_credentials("exnova", "a@b.c", "abcd"));
    }
    EXPECT_EQ(read_text(dir / "encrypt.key.backup"), good_backup);
    EXPECT_EQ(key_in(dir / "encrypt.key").size(), 32u);
    EXPECT_TRUE(logged("WARNING:crypto_manager:⚠️  Chave danificada em encrypt.key não copiada: "
                       "encrypt.key.backup mantém a chave anterior"));
    EXPECT_FALSE(logged("INFO:crypto_manager:✅ Backup da chave criado: encrypt.key.backup"));
  }
}

// Each case loosens one key file; the next construction must narrow it to 0600, keep the key's
// text and log the warning. The legacy copy may be removed at construction, so its mode is checked
// only if it still exists.
TEST_F(CredentialsTest, KeyFilesReadableByOthersAreNarrowedToTheOwner) {
  struct Case {
    const char* file;
    unsigned mode;
  };
  for (const auto& c : {Case{"encrypt.key", 0644}, Case{"encrypt.key", 0640}, Case{"encrypt.key.backup", 0604},
                        Case{"encrypt.key.legacy", 0660}}) {
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.mode));
    fs::remove_all(dir);
    fs::create_directory(dir);
    store();
    const std::string key = read_text(dir / "encrypt.key");
    // The backup or legacy file under test is a copy of the valid key.
    if (std::string(c.file) != "encrypt.key") fs::copy_file(dir / "encrypt.key", dir / c.file);
    fs::permissions(dir / c.file, static_cast<fs::perms>(c.mode));
    clear_output();
    store();
    EXPECT_EQ(read_text(dir / "encrypt.key"), key);
    EXPECT_TRUE(logged("WARNING:crypto_manager:⚠️  " + std::string(c.file) +
                       " podia ser lido por outros usuários: permissões ajustadas para 600"));
    // The aside copy of an old key is dropped once nothing needs it.
    if (fs::exists(dir / c.file)) {
      EXPECT_EQ(mode_of(dir / c.file), 0600u);
    }
  }

  // A key loosened while a store is in use is narrowed when it is next read.
  auto s = store();
  ASSERT_TRUE(s->save_credentials("exnova", "a@b.c", "abcd"));
  fs::permissions(dir / "encrypt.key", static_cast<fs::perms>(0644));
  clear_output();
  EXPECT_EQ(s->load_credentials("exnova")->at("senha"), "abcd");
  EXPECT_EQ(mode_of(dir / "encrypt.key"), 0600u);
  EXPECT_EQ(log_lines, (std::vector<std::string>{"WARNING:crypto_manager:⚠️  encrypt.key podia ser lido por outros "
                                                 "usuários: permissões ajustadas para 600"}));
  // The set-up wizard's store reads the same key.
  fs::permissions(dir / "encrypt.key", static_cast<fs::perms>(0644));
  // The store returned by legacy_store reads the same key and narrows its mode too.
  EXPECT_EQ(legacy_store()->load_credentials("exnova")->at("senha"), "abcd");
  EXPECT_EQ(mode_of(dir / "encrypt.key"), 0600u);
}

// A leading blank and line breaks inside and after the Base64 text are ignored: the key decodes,
// nothing is logged and the saved login still loads.
TEST_F(CredentialsTest, KeyFileWithLineEndAndBlanksStillReads) {
  auto s = store();
  ASSERT_TRUE(s->save_credentials("exnova", "a@b.c", "abcd"));
  std::string key = read_text(dir / "encrypt.key");
  write_text(dir / "encrypt.key", " " + key.substr(0, 20) + "\n" + key.substr(20) + "\n");
  clear_output();
  store();
  EXPECT_TRUE(log_lines.empty());
  EXPECT_EQ(s->load_credentials("exnova")->at("senha"), "abcd");
}

TEST_F(CredentialsTest, ProcessWiringPrintsTranslatedLinesOnStandardOutput) {
  // The translation table is loaded before capture starts, so any lines it prints stay out of the
  // captured output.
  i18n();  // loading the table may print its own lines first
  ::testing::internal::CaptureStdout();
  {
    // Built from a path alone, the store prints translated lines on standard output: exactly the
    // save line and the not-found line, each followed by a line break.
    CredentialsManagerAutoMigrate s(dir);
    EXPECT_TRUE(s.save_credentials("exnova", "a@b.c", "abcd"));
    EXPECT_FALSE(s.load_credentials("avalon"));
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "✅ " + t("credentials_saved_success", {{"broker", "EXNOVA"}}) + "\n" + "⚠️  " +
                     t("credentials_file_not_found", {{"file", "credentials_avalon.json"}}) + "\n");
}

}  // namespace
}  // namespace tarvelo::testing_credentials
