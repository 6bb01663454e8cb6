/*
 * Keeps each broker's login as a JSON file whose password is AES-CBC encrypted under a key held in
 * a key file, and moves those files from an older, shorter key to the current key size. The
 * constructor protects the key files and runs _auto_migrate_if_needed, which branches on the
 * decoded size of the key file: the current size may resume an interrupted migration, the old size
 * runs _perform_migration, and a missing, unreadable or odd-sized key is replaced by a new one.
 * Every password decryption goes through decrypt_core, whose DecryptFault kind lets each caller
 * word its report differently. Each file write is atomic and is preceded by io_->before with its
 * CredentialsWriteStep. Most failures are caught and turned into false or nullopt plus a printed
 * or logged line.
 */
#include "foundation/credentials.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "foundation/clock.hpp"
#include "foundation/credentials_detail.hpp"
#include "foundation/logging.hpp"

namespace tarvelo {

namespace fs = std::filesystem;
using crypto::SecretString;
using crypto::SecureBytes;
using credentials_detail::credentials_file_name;
using credentials_detail::kUnsafeBrokerLine;
using credentials_detail::StoreIo;
using credentials_detail::to_upper;

namespace {

// Why a decryption failed: the callers report these kinds differently.
// WrongKey: well-formed data that the key does not open (padding or UTF-8
// check), i.e. a key other than the one that encrypted it.
enum class DecryptFault { MissingText, IvSize, Length, WrongKey, Other };

// Derives from CryptoError, so handlers that catch CryptoError or std::exception still receive it.
// load_credentials and _decrypt_old_credentials read `kind` to choose their wording.
struct DecryptError : CryptoError {
  DecryptError(DecryptFault k, const std::string& text) : CryptoError(text), kind(k) {}
  DecryptFault kind;
};

// Views the secure buffer's bytes as text without copying. The view is only valid while `b` is
// alive and unchanged.
std::string_view text_of(const SecureBytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Decrypted passwords are compared through crypto::equal_secret rather than with ==. This check
// confirms a migrated file and decides whether a leftover backup may be dropped.
bool same_secret(const SecureBytes& a, const SecureBytes& b) { return crypto::equal_secret(text_of(a), text_of(b)); }

// Base64 texts -> clear password. Error texts never hold key or data bytes.
SecureBytes decrypt_core(const std::string& senha, const std::string& iv, const SecureBytes& key) {
  // The checks run in this order: texts present, Base64 decoding, IV size, block length, the
  // cipher, then UTF-8. The first check that fails fixes the fault kind.
  if (senha.empty() || iv.empty()) throw DecryptError(DecryptFault::MissingText, "Dados criptografados inválidos");
  SecureBytes ct, ivb;
  try {
    ct = crypto::base64_decode(senha);
    ivb = crypto::base64_decode(iv);
  } catch (const std::exception& e) {
    throw DecryptError(DecryptFault::Other, e.what());
  }
  if (ivb.size() != CredentialsManagerAutoMigrate::IV_SIZE) {
    throw DecryptError(DecryptFault::IvSize, fmt::format("IV tem tamanho incorreto: {}", ivb.size()));
  }
  // A ciphertext must fill whole 16-byte AES blocks. For example, 20 decoded bytes give a Length
  // fault before the key is ever tried.
  if (ct.size() % 16 != 0) throw DecryptError(DecryptFault::Length, "Dados criptografados têm tamanho inválido");
  SecureBytes plain;
  try {
    plain = crypto::aes_cbc_decrypt(key, ivb, ct);
  } catch (const std::exception& e) {
    // A cipher failure on well-formed input, such as bad padding, is classed as WrongKey. A
    // garbled result that still passes padding is caught by the UTF-8 check below.
    throw DecryptError(DecryptFault::WrongKey, e.what());
  }
  if (!crypto::utf8_length(text_of(plain))) {
    throw DecryptError(DecryptFault::WrongKey, "Texto descriptografado não é UTF-8 válido");
  }
  return plain;
}

// Decryption that reports nothing: used to tell which key a file is under.
std::optional<SecureBytes> try_decrypt(const nlohmann::json& j, const SecureBytes& key) {
  // Any exception, from a missing field or from decryption, becomes nullopt. A file that cannot be
  // parsed as a login therefore just counts as "not opened by this key".
  try {
    std::string senha = credentials_detail::required_text(j, "senha");
    std::string iv = credentials_detail::required_text(j, "iv");
    return decrypt_core(senha, iv, key);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Length is counted in UTF-8 characters, not bytes. A password of three two-byte characters is
// measured as 3. Text that is not valid UTF-8 is refused before any length check.
void check_password_rule(std::string_view password) {
  if (password.empty()) throw CryptoError("Senha não pode ser vazia");
  auto n = crypto::utf8_length(password);
  if (!n) throw CryptoError("Senha não é texto UTF-8 válido");
  if (*n < CredentialsManagerAutoMigrate::MIN_PASSWORD_LENGTH) {
    throw CryptoError("Senha muito curta (mínimo 4 caracteres)");
  }
  if (*n > CredentialsManagerAutoMigrate::MAX_PASSWORD_LENGTH) {
    throw CryptoError("Senha muito longa (máximo 128 caracteres)");
  }
}

}  // namespace

// This check is only for non-empty text with an '@'. Both "a@" and "@" pass.
std::optional<std::string> CredentialsManagerAutoMigrate::email_problem(std::string_view email) {
  if (email.empty() || email.find('@') == std::string_view::npos) return "Email inválido: " + std::string(email);
  return std::nullopt;
}

// Turns the exception of check_password_rule into a message, so callers can validate without
// try/catch. nullopt means the password is acceptable.
std::optional<std::string> CredentialsManagerAutoMigrate::password_problem(std::string_view password) {
  try {
    check_password_rule(password);
  } catch (const CryptoError& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

namespace {

// Builds the current (version "2.0") file. ordered_json keeps the keys in the order written, and
// dump uses a 2-space indent with ensure_ascii off, so a non-ASCII email stays readable UTF-8.
// Only migrated files get migrated_from.
std::string current_form(const std::string& email, const std::string& senha, const std::string& iv, bool migrated) {
  nlohmann::ordered_json j;
  j["email"] = email;
  j["senha"] = senha;
  j["iv"] = iv;
  j["created_at"] = clock().now();
  j["version"] = "2.0";
  if (migrated) j["migrated_from"] = "1.0";
  return j.dump(2, ' ', false);
}

// Both reading and parsing throw on failure. Every caller catches std::exception.
nlohmann::json read_json(const fs::path& p) {
  std::string text = fsutil::read_file(p);
  return nlohmann::json::parse(text);
}

// Each credentials file has its own backup name. Migration uses it to keep the previous form until
// the rewrite is confirmed.
std::string backup_name(const std::string& file_name) {
  return file_name + std::string(CredentialsManagerAutoMigrate::BACKUP_SUFFIX);
}

// A key file that decodes to a key of either size the store has used.
bool holds_key(const fs::path& p) {
  try {
    SecretString text(fsutil::read_file(p));
    const std::size_t n = crypto::base64_decode(text.str()).size();
    return n == CredentialsManagerAutoMigrate::KEY_SIZE || n == CredentialsManagerAutoMigrate::OLD_KEY_SIZE;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

CredentialsManagerAutoMigrate::CredentialsManagerAutoMigrate(CredentialsStoreOptions options)
    : io_(std::make_unique<StoreIo>(std::move(options))) {
  // Logging is set up before the first io_ message below can be emitted.
  log::basic_config();
  try {
    // All three key files are protected before the migration reads any of them. Errors from either
    // step are reported and swallowed, so a failed migration does not stop construction. Later
    // calls then simply find no usable key.
    for (std::string_view name : {KEY_FILE, KEY_BACKUP_FILE, LEGACY_KEY_FILE}) io_->protect_key_file(name);
    _auto_migrate_if_needed();
  } catch (const std::exception& e) {
    io_->error(fmt::format("❌ Erro na migração automática: {}", e.what()));
  }
}

CredentialsManagerAutoMigrate::~CredentialsManagerAutoMigrate() = default;

// ---------------------------------------------------------------- public

bool CredentialsManagerAutoMigrate::save_credentials(const std::string& broker, const std::string& user_email,
                                                     const std::string& user_password) {
  // The first try block only validates arguments. Here the password is checked only for being
  // empty: the length and UTF-8 rules are enforced by _encrypt_password. Its CryptoError lands in
  // the second catch and is printed as error_saving_credentials.
  try {
    if (broker.empty()) {
      io_->print("❌ " + io_->t("broker_name_not_provided"));
      return false;
    }
    if (!is_safe_broker_name(broker)) {
      io_->print(kUnsafeBrokerLine);
      return false;
    }
    if (user_email.empty() || user_email.find('@') == std::string::npos) {
      io_->print("❌ Email inválido: " + user_email);
      return false;
    }
    if (user_password.empty()) {
      io_->print("❌ Senha não pode ser vazia");
      return false;
    }
  } catch (const std::exception&) {
    return false;
  }
  try {
    // On first use a key is generated. It is then loaded again from disk, so the password is only
    // encrypted under a key that can be read back.
    auto key = _load_key_secure();
    if (!key) {
      if (!generate_key()) return false;
      key = _load_key_secure();
      if (!key) return false;
    }
    Encrypted enc = _encrypt_password(user_password, *key);
    std::string name = credentials_file_name(broker);
    io_->before(CredentialsWriteStep::WriteFile, name);
    // The atomic write replaces any earlier login of the same broker in one piece.
    fsutil::write_file_atomic(io_->path(name), current_form(user_email, enc.senha, enc.iv, false));
    io_->print("✅ " + io_->t("credentials_saved_success", "broker", to_upper(broker)));
    return true;
  } catch (const std::exception& e) {
    io_->print("❌ " + io_->t("error_saving_credentials", "error", e.what()));
    return false;
  }
}

// The result holds the email and the clear-text password under "email" and "senha". Each failure
// prints one line and gives nullopt.
std::optional<StoredLogin> CredentialsManagerAutoMigrate::load_credentials(const std::string& broker) {
  try {
    if (broker.empty()) {
      io_->print("❌ " + io_->t("broker_name_not_provided"));
      return std::nullopt;
    }
    if (!is_safe_broker_name(broker)) {
      io_->print(kUnsafeBrokerLine);
      return std::nullopt;
    }
    std::string name = credentials_file_name(broker);
    fs::path p = io_->path(name);
    if (!fs::exists(p)) {
      io_->print("⚠️  " + io_->t("credentials_file_not_found", "file", name));
      return std::nullopt;
    }
    auto key = _load_key_secure();
    if (!key) {
      io_->print("❌ " + io_->t("encryption_key_not_found"));
      return std::nullopt;
    }
    try {
      auto j = read_json(p);
      std::string email = credentials_detail::required_text(j, "email");
      std::string senha = credentials_detail::required_text(j, "senha");
      std::string iv = credentials_detail::required_text(j, "iv");
      // _decrypt_password rethrows with the same DecryptFault, so the WrongKey branch below still
      // sees it.
      SecureBytes password = _decrypt_password(senha, iv, *key);
      return StoredLogin{{"email", email}, {"senha", std::string(text_of(password))}};
    } catch (const DecryptError& e) {
      // Only a key mismatch gets the longer explanation pointing to the backup key and
      // --credentials. Format and length faults print the raw error.
      if (e.kind != DecryptFault::WrongKey) {
        io_->print(fmt::format("❌ Erro ao carregar credenciais: {}", e.what()));
        return std::nullopt;
      }
      // The detail is in the log; the user needs to know what it means and what to do.
      io_->print(fmt::format("❌ O login salvo de {} não pode ser aberto com a chave atual ({}): a chave foi trocada "
                             "ou danificada. A chave anterior fica guardada em {}; para informar o login de novo, "
                             "use --credentials.",
                             to_upper(broker), KEY_FILE, KEY_BACKUP_FILE));
      return std::nullopt;
    } catch (const std::exception& e) {
      io_->print(fmt::format("❌ Erro ao carregar credenciais: {}", e.what()));
      return std::nullopt;
    }
  } catch (const std::exception& e) {
    io_->print(fmt::format("❌ Erro ao carregar credenciais: {}", e.what()));
    return std::nullopt;
  }
}

// Only checks that the file exists as a non-empty regular file; nothing is decrypted. A file under
// another key still counts. error_code overloads keep filesystem errors from throwing.
bool CredentialsManagerAutoMigrate::has_credentials(const std::string& broker) {
  try {
    if (!is_safe_broker_name(broker)) return false;
    std::error_code ec;
    fs::path p = io_->path(credentials_file_name(broker));
    if (!fs::is_regular_file(p, ec)) return false;
    auto size = fs::file_size(p, ec);
    return !ec && size > 0;
  } catch (const std::exception&) {
    return false;
  }
}

bool CredentialsManagerAutoMigrate::delete_credentials(const std::string& broker) {
  try {
    return credentials_detail::delete_credentials_file(*io_, broker);
  } catch (const std::exception&) {
    return false;
  }
}

// A failed listing is logged, and the loop then runs over an empty list. Each file name is mapped
// back to its broker and passed through has_credentials, so empty files are left out. Names are
// returned upper case.
std::vector<std::string> CredentialsManagerAutoMigrate::list_credentials() {
  std::vector<std::string> brokers;
  try {
    std::vector<std::string> files;
    try {
      io_->list_credentials_files(files);
    } catch (const std::exception& e) {
      io_->error(fmt::format("❌ Erro ao listar credenciais: {}", e.what()));
    }
    for (const auto& f : files) {
      std::string broker = credentials_detail::broker_from_file_name(f);
      if (has_credentials(broker)) brokers.push_back(to_upper(broker));
    }
  } catch (const std::exception& e) {
    io_->error(fmt::format("❌ Erro ao listar credenciais: {}", e.what()));
  }
  return brokers;
}

std::optional<CredentialsInfo> CredentialsManagerAutoMigrate::get_credentials_info(const std::string& broker) {
  try {
    if (!is_safe_broker_name(broker)) return std::nullopt;
    fs::path p = io_->path(credentials_file_name(broker));
    if (!fs::exists(p)) return std::nullopt;
    return io_->read_info(p, true);
  } catch (const std::exception& e) {
    io_->error(fmt::format("❌ Erro ao obter informações das credenciais: {}", e.what()));
    return std::nullopt;
  }
}

// Replaces the key file; the previous key goes to the backup slot by the rules of
// _save_key_secure. Logins encrypted under the previous key no longer open with the new one.
bool CredentialsManagerAutoMigrate::generate_key() {
  try {
    SecureBytes key = _generate_new_key();
    _save_key_secure(key);
    return true;
  } catch (const std::exception& e) {
    io_->error(fmt::format("❌ Erro ao gerar chave: {}", e.what()));
    return false;
  }
}

// Applies the same bounds as check_password_rule to a full load-and-decrypt round trip. The clear
// password copy is wiped before the result is returned.
bool CredentialsManagerAutoMigrate::validate_credentials_integrity(const std::string& broker) {
  try {
    auto login = load_credentials(broker);
    if (!login) return false;
    std::string& password = (*login)["senha"];
    const std::string& email = (*login)["email"];
    auto n = crypto::utf8_length(password);
    bool ok = !password.empty() && !email.empty() && n && *n >= MIN_PASSWORD_LENGTH && *n <= MAX_PASSWORD_LENGTH;
    crypto::cleanse(password);
    return ok;
  } catch (const std::exception& e) {
    io_->error(fmt::format("❌ Erro ao validar integridade: {}", e.what()));
    return false;
  }
}

// A self-test on a throwaway random key and IV. It checks that encrypting and decrypting a short
// sample gives back the same bytes.
bool CredentialsManagerAutoMigrate::_validate_environment() {
  try {
    static constexpr std::string_view kSample = "test";
    SecureBytes key = crypto::random_bytes(KEY_SIZE);
    SecureBytes iv = crypto::random_bytes(IV_SIZE);
    SecureBytes ct = crypto::aes_cbc_encrypt(key, iv, kSample);
    SecureBytes back = crypto::aes_cbc_decrypt(key, iv, ct);
    if (!std::equal(back.begin(), back.end(), kSample.begin(), kSample.end())) {
      throw CryptoError("Teste de criptografia falhou");
    }
    return true;
  } catch (const std::exception& e) {
    io_->error(fmt::format("❌ Falha na validação do ambiente: {}", e.what()));
    return false;
  }
}

// ---------------------------------------------------------------- keys

SecureBytes CredentialsManagerAutoMigrate::_generate_new_key() {
  try {
    SecureBytes key = crypto::random_bytes(KEY_SIZE);
    // A wrong size or an all-zero buffer is refused. Every failure is logged and rethrown as
    // CryptoError, so callers need only one handler.
    if (key.size() != KEY_SIZE) throw CryptoError(fmt::format("Chave gerada tem tamanho incorreto: {}", key.size()));
    if (std::all_of(key.begin(), key.end(), [](unsigned char b) { return b == 0; })) {
      throw CryptoError("Chave gerada é inválida (todos zeros)");
    }
    io_->info("✅ Nova chave gerada (32 bytes)");
    return key;
  } catch (const std::exception& e) {
    io_->error(fmt::format("❌ Erro ao gerar nova chave: {}", e.what()));
    throw CryptoError(fmt::format("Falha na geração da nova chave: {}", e.what()));
  }
}

// The current key file is copied to the backup when it holds a key, or when the backup does not.
// Only a damaged current key next to a valid backup leaves the backup alone. Example: if the key
// file decodes to 10 bytes and the backup to a valid size, the backup is kept.
void CredentialsManagerAutoMigrate::_save_key_secure(const SecureBytes& key) {
  const std::string key_name(KEY_FILE), backup(KEY_BACKUP_FILE);
  bool backed_up = false;
  try {
    if (fs::exists(io_->path(key_name))) {
      if (holds_key(io_->path(key_name)) || !holds_key(io_->path(backup))) {
        io_->before(CredentialsWriteStep::BackupKey, backup);
        // The rename replaces the earlier backup in one step: there is always one.
        fsutil::copy_file_atomic(io_->path(key_name), io_->path(backup));
        backed_up = true;
        io_->info("✅ Backup da chave criado: " + backup);
      } else {
        // A damaged key is worth nothing; the backup may still open older files.
        io_->warning(
            fmt::format("⚠️  Chave danificada em {} não copiada: {} mantém a chave anterior", key_name, backup));
      }
    }
    // The key is written as Base64 text, the same form that _load_key_secure and holds_key decode.
    SecretString text(crypto::base64_encode(key));
    io_->before(CredentialsWriteStep::WriteKey, key_name);
    fsutil::write_file_atomic(io_->path(key_name), text.str());
    io_->info("✅ Chave salva com segurança: " + key_name);
  } catch (const std::exception& e) {
    io_->error(fmt::format("❌ Erro ao salvar chave: {}", e.what()));
    // Only a backup made by this call is put back: an older one may belong to another key.
    if (backed_up) {
      try {
        io_->before(CredentialsWriteStep::RestoreKey, key_name);
        fsutil::copy_file_atomic(io_->path(backup), io_->path(key_name));
        io_->info("✅ Backup da chave restaurado");
      } catch (const std::exception&) {
      }
    }
    throw CryptoError(fmt::format("Falha ao salvar chave: {}", e.what()));
  }
}

// Only a key of the current size is accepted. A key file of the old size gives nullopt here too.
// save_credentials would then generate a new key, and _save_key_secure copies the old one to the
// backup first.
std::optional<SecureBytes> CredentialsManagerAutoMigrate::_load_key_secure() {
  try {
    fs::path p = io_->path(KEY_FILE);
    if (!fs::exists(p)) return std::nullopt;
    // Protection is applied again on every load, not only in the constructor.
    io_->protect_key_file(KEY_FILE);
    SecretString text(fsutil::read_file(p));
    SecureBytes key = crypto::base64_decode(text.str());
    if (key.size() != KEY_SIZE) {
      io_->error(fmt::format("❌ Chave tem tamanho incorreto: {} bytes", key.size()));
      return std::nullopt;
    }
    return key;
  } catch (const std::exception& e) {
    io_->error(fmt::format("❌ Erro ao carregar chave: {}", e.what()));
    return std::nullopt;
  }
}

// Reads the main key file and expects the old size. It is only called at the start of
// _perform_migration, before the new key overwrites that file.
std::optional<SecureBytes> CredentialsManagerAutoMigrate::_load_old_key() {
  try {
    SecretString text(fsutil::read_file(io_->path(KEY_FILE)));
    SecureBytes key = crypto::base64_decode(text.str());
    if (key.size() != OLD_KEY_SIZE) {
      io_->warning(fmt::format("⚠️  Chave tem tamanho inesperado: {} bytes", key.size()));
      return std::nullopt;
    }
    io_->info("✅ Chave antiga carregada (16 bytes)");
    return key;
  } catch (const std::exception& e) {
    io_->error(fmt::format("❌ Erro ao carregar chave antiga: {}", e.what()));
    return std::nullopt;
  }
}

// Reads the old key from the separate legacy file that _save_legacy_key_aside wrote.
// _resume_migration depends on that file to finish an interrupted migration.
std::optional<SecureBytes> CredentialsManagerAutoMigrate::_load_legacy_key_aside() {
  try {
    SecretString text(fsutil::read_file(io_->path(LEGACY_KEY_FILE)));
    SecureBytes key = crypto::base64_decode(text.str());
    if (key.size() != OLD_KEY_SIZE) {
      io_->warning(fmt::format("⚠️  Chave antiga em {} tem tamanho inesperado: {} bytes", LEGACY_KEY_FILE,
                               key.size()));
      return std::nullopt;
    }
    return key;
  } catch (const std::exception& e) {
    io_->error(fmt::format("❌ Erro ao carregar chave antiga: {}", e.what()));
    return std::nullopt;
  }
}

// Written before the new key replaces the key file. The old key then survives in its own file as
// well as in the backup slot, which a later key save may overwrite.
void CredentialsManagerAutoMigrate::_save_legacy_key_aside(const SecureBytes& old_key) {
  const std::string name(LEGACY_KEY_FILE);
  SecretString text(crypto::base64_encode(old_key));
  io_->before(CredentialsWriteStep::SaveLegacyKey, name);
  fsutil::write_file_atomic(io_->path(name), text.str());
}

// ---------------------------------------------------------------- cipher

CredentialsManagerAutoMigrate::Encrypted CredentialsManagerAutoMigrate::_encrypt_password(
    std::string_view password, const SecureBytes& key) {
  try {
    check_password_rule(password);
    SecureBytes iv = crypto::random_bytes(IV_SIZE);
    SecureBytes ct = crypto::aes_cbc_encrypt(key, iv, password);
    return Encrypted{crypto::base64_encode(ct), crypto::base64_encode(iv)};
  } catch (const std::exception& e) {
    io_->error(fmt::format("❌ Erro ao criptografar senha: {}", e.what()));
    throw CryptoError(fmt::format("Falha na criptografia da senha: {}", e.what()));
  }
}

// Same cipher path as _encrypt_password, with migration wording in the log. Each call draws a
// fresh random IV, so re-encrypting the same password gives different text.
CredentialsManagerAutoMigrate::Encrypted CredentialsManagerAutoMigrate::_encrypt_new_credentials(
    std::string_view password, const SecureBytes& key) {
  try {
    check_password_rule(password);
    SecureBytes iv = crypto::random_bytes(IV_SIZE);
    SecureBytes ct = crypto::aes_cbc_encrypt(key, iv, password);
    Encrypted out{crypto::base64_encode(ct), crypto::base64_encode(iv)};
    io_->info("✅ Credenciais criptografadas com sistema novo");
    return out;
  } catch (const std::exception& e) {
    io_->error(fmt::format("❌ Erro ao criptografar credenciais novas: {}", e.what()));
    throw CryptoError(fmt::format("Falha na criptografia das credenciais: {}", e.what()));
  }
}

SecureBytes CredentialsManagerAutoMigrate::_decrypt_password(const std::string& senha, const std::string& iv,
                                                             const SecureBytes& key) {
  try {
    return decrypt_core(senha, iv, key);
  } catch (const DecryptError& e) {
    io_->error(fmt::format("❌ Erro ao descriptografar senha: {}", e.what()));
    // The rethrow keeps the fault kind, so load_credentials can still tell a wrong key from
    // damaged data.
    throw DecryptError(e.kind, fmt::format("Falha na descriptografia da senha: {}", e.what()));
  } catch (const std::exception& e) {
    io_->error(fmt::format("❌ Erro ao descriptografar senha: {}", e.what()));
    throw CryptoError(fmt::format("Falha na descriptografia da senha: {}", e.what()));
  }
}

std::optional<SecureBytes> CredentialsManagerAutoMigrate::_decrypt_new_credentials(const std::string& senha,
                                                                                   const std::string& iv,
                                                                                   const SecureBytes& key) {
  try {
    return decrypt_core(senha, iv, key);
  } catch (const DecryptError& e) {
    // Only cipher and decoding faults are logged here. Missing texts, a bad IV size or a bad
    // length return nullopt without a log line.
    if (e.kind == DecryptFault::Other || e.kind == DecryptFault::WrongKey) io_->error(fmt::format("❌ Erro ao descriptografar credenciais novas: {}", e.what()));
  } catch (const std::exception& e) {
    io_->error(fmt::format("❌ Erro ao descriptografar credenciais novas: {}", e.what()));
  }
  return std::nullopt;
}

std::optional<SecureBytes> CredentialsManagerAutoMigrate::_decrypt_old_credentials(const std::string& senha,
                                                                                   const std::string& iv,
                                                                                   const SecureBytes& key) {
  try {
    SecureBytes out = decrypt_core(senha, iv, key);
    io_->info("✅ Credenciais antigas descriptografadas com sucesso");
    return out;
  } catch (const DecryptError& e) {
    // MissingText stays silent because _migrate_credentials_file logs its own failure line right
    // after. IV and length faults log their bare text.
    switch (e.kind) {
      case DecryptFault::MissingText: break;
      case DecryptFault::IvSize:
      case DecryptFault::Length: io_->error(e.what()); break;
      case DecryptFault::WrongKey:
      case DecryptFault::Other:
        io_->error(fmt::format("❌ Erro ao descriptografar credenciais antigas: {}", e.what()));
        break;
    }
  } catch (const std::exception& e) {
    io_->error(fmt::format("❌ Erro ao descriptografar credenciais antigas: {}", e.what()));
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- migration

void CredentialsManagerAutoMigrate::_auto_migrate_if_needed() {
  // An empty `size` means no key file or an unreadable one. `damage` tells the two apart and
  // carries the reason into the notice of tell_replaced.
  std::optional<std::size_t> size;
  std::optional<std::string> damage;  // why a key file that is there cannot serve
  try {
    fs::path p = io_->path(KEY_FILE);
    if (fs::exists(p)) {
      SecretString text(fsutil::read_file(p));
      size = crypto::base64_decode(text.str()).size();
    }
  } catch (const std::exception& e) {
    io_->error(fmt::format("❌ Erro ao detectar tamanho da chave: {}", e.what()));
    size.reset();
    damage = e.what();
  }
  // A decoded size that is neither the current nor the old size counts as damage. The key is
  // replaced below and the user is told.
  if (size && *size != KEY_SIZE && *size != OLD_KEY_SIZE) damage = fmt::format("{} bytes em vez de {}", *size, KEY_SIZE);
  // Saved logins stay under the old key: the user is told where it is and how
  // to enter a login again, once the new key is in place.
  auto tell_replaced = [&] {
    if (!damage) return;
    std::string line = fmt::format("⚠️  A chave {} estava danificada ({}) e foi trocada por uma nova; a chave anterior "
                                   "fica guardada em {}.",
                                   KEY_FILE, *damage, KEY_BACKUP_FILE);
    std::vector<std::string> files;
    try {
      io_->list_credentials_files(files);
    } catch (const std::exception&) {
    }
    if (!files.empty()) {
      line += fmt::format(" Os logins salvos ({}) não podem ser abertos com a nova chave: informe-os de novo com "
                          "--credentials.",
                          files.size());
    }
    io_->print(line);
  };

  // A current-size key normally means nothing to do. A leftover legacy file means an earlier
  // migration stopped partway, and the remaining files are moved now.
  if (size == KEY_SIZE) {
    // Files left in the old form by an earlier, interrupted or partly failed migration.
    if (fs::exists(io_->path(LEGACY_KEY_FILE))) {
      if (auto key = _load_key_secure()) _resume_migration(*key);
    }
    return;
  }
  if (size == OLD_KEY_SIZE) {
    io_->info("🔄 Detectada chave de 16 bytes, iniciando migração automática...");
    _perform_migration();
    return;
  }
  // The remaining cases are a missing key, an unreadable key and a key of odd size. If saving the
  // new key fails, one more attempt is made with another fresh key.
  try {
    if (!size && !damage) {
      io_->info("🔄 Nenhuma chave encontrada, gerando nova chave de 32 bytes...");
    } else if (!size) {
      io_->info(fmt::format("🔄 Chave {} ilegível, gerando nova chave de 32 bytes...", KEY_FILE));
    } else {
      io_->warning(fmt::format("⚠️  Tamanho de chave inesperado: {} bytes", *size));
      io_->info("🔄 Gerando nova chave de 32 bytes...");
    }
    _save_key_secure(_generate_new_key());
    tell_replaced();
  } catch (const std::exception& e) {
    io_->error(fmt::format("❌ Erro na migração automática: {}", e.what()));
    try {
      _save_key_secure(_generate_new_key());
      io_->info("✅ Nova chave gerada após erro na migração");
      tell_replaced();
    } catch (const std::exception&) {
      io_->error("❌ Falha crítica na geração de nova chave");
    }
  }
}

// nullopt marks a listing that failed, as opposed to one that is empty. Both migration paths treat
// the two cases differently.
std::optional<std::vector<std::string>> CredentialsManagerAutoMigrate::_list_credentials_files() {
  std::vector<std::string> files;
  try {
    io_->list_credentials_files(files);
    return files;
  } catch (const std::exception& e) {
    io_->error(fmt::format("❌ Erro ao listar arquivos de credenciais: {}", e.what()));
    return std::nullopt;
  }
}

// The old key is put aside and the new key stored before any credentials
// file changes, and every file is replaced atomically: at each moment a file
// is readable either with "encrypt.key" (new form) or with the old key, which
// stays in "encrypt.key.backup" and "encrypt.key.legacy".
void CredentialsManagerAutoMigrate::_perform_migration() {
  io_->info("🚀 Iniciando migração automática de credenciais...");
  // Without the old key nothing is changed, and the next start tries again.
  auto old_key = _load_old_key();
  if (!old_key) {
    io_->error("❌ Não foi possível carregar chave antiga");
    return;
  }
  // Stays true until the listing proves there are no files under the old key. The catch below uses
  // it to decide whether replacing the key is harmless.
  bool old_key_needed = true;
  try {
    SecureBytes new_key = _generate_new_key();
    auto listed = _list_credentials_files();
    std::vector<std::string> files = listed.value_or(std::vector<std::string>{});
    old_key_needed = !listed || !files.empty();
    if (files.empty()) {
      // Files the listing could not show may still be under the old key.
      if (!listed) _save_legacy_key_aside(*old_key);
      io_->info("✅ Nenhuma credencial encontrada para migração");
      _save_key_secure(new_key);
      return;
    }
    io_->info(fmt::format("📋 Encontrados {} arquivos de credenciais para migração", files.size()));
    // The order matters: the old key is set aside and the new key stored before any credentials
    // file is touched. Each file can then always be opened by one of the two keys.
    _save_legacy_key_aside(*old_key);
    _save_key_secure(new_key);

    Outcome outcome;
    // Files are migrated one by one. A failure leaves that file in its old form and does not stop
    // the others.
    for (const auto& file : files) {
      if (_migrate_credentials_file(file, *old_key, new_key)) {
        ++outcome.successes;
      } else {
        ++outcome.failures;
      }
    }
    // The legacy key is removed only when every file moved. Example: with 3 files and 1 failure,
    // the legacy file stays, and the next start resumes with that one file.
    if (outcome.failures == 0) {
      try {
        io_->before(CredentialsWriteStep::RemoveLegacyKey, std::string(LEGACY_KEY_FILE));
        fsutil::remove_file_durable(io_->path(LEGACY_KEY_FILE));
      } catch (const std::exception& e) {
        io_->error(fmt::format("❌ Erro ao remover {}: {}", LEGACY_KEY_FILE, e.what()));
      }
    } else {
      io_->warning(fmt::format("⚠️  Chave antiga mantida em {} para {} credenciais não migradas", LEGACY_KEY_FILE,
                               outcome.failures));
    }
    io_->info(fmt::format("✅ Migração concluída: {} sucessos, {} falhas", outcome.successes, outcome.failures));
    if (outcome.successes > 0) {
      io_->print(fmt::format("🔐 Migração automática concluída: {} credenciais migradas para sistema de 256 bits",
                             outcome.successes));
    }
  } catch (const std::exception& e) {
    io_->error(fmt::format("❌ Erro na migração: {}", e.what()));
    // With files under the old key, the old key stays in place: nothing has
    // been migrated yet and the next start tries again.
    if (!old_key_needed) {
      try {
        _save_key_secure(_generate_new_key());
        io_->info("✅ Nova chave salva após erro na migração");
      } catch (const std::exception&) {
        io_->error("❌ Falha crítica na migração");
      }
    }
  }
}

void CredentialsManagerAutoMigrate::_resume_migration(const SecureBytes& key) {
  // Without the legacy key or a successful listing, nothing is done and the legacy file stays for
  // a later start.
  auto old_key = _load_legacy_key_aside();
  if (!old_key) return;
  auto listed = _list_credentials_files();
  if (!listed) return;

  std::vector<std::string> pending;
  for (const auto& file : *listed) {
    try {
      nlohmann::json j = read_json(io_->path(file));
      // A file that already opens with the current key is migrated; only its leftover backup is
      // checked. A file that opens only with the old key is pending. A file that opens with
      // neither is skipped.
      if (auto current = try_decrypt(j, key)) {
        // A backup left by an interrupted step is dropped once it is shown to
        // hold the same password as the migrated file.
        std::string backup = backup_name(file);
        if (fs::exists(io_->path(backup))) {
          nlohmann::json b = read_json(io_->path(backup));
          if (auto previous = try_decrypt(b, *old_key)) {
            // The backup is removed only after decrypting both copies to the same password. A
            // backup holding a different password is kept.
            if (same_secret(*previous, *current)) {
              io_->before(CredentialsWriteStep::RemoveFileBackup, backup);
              fsutil::remove_file_durable(io_->path(backup));
            }
          }
        }
        continue;
      }
      if (try_decrypt(j, *old_key)) pending.push_back(file);
    } catch (const std::exception&) {
      // Not readable as credentials at all: nothing the old key can do for it.
    }
  }

  Outcome outcome;
  if (!pending.empty()) {
    io_->info(fmt::format("🔄 Retomando migração: {} arquivos de credenciais ainda com a chave antiga",
                          pending.size()));
    for (const auto& file : pending) {
      if (_migrate_credentials_file(file, *old_key, key)) {
        ++outcome.successes;
      } else {
        ++outcome.failures;
      }
    }
    io_->info(fmt::format("✅ Migração concluída: {} sucessos, {} falhas", outcome.successes, outcome.failures));
    if (outcome.successes > 0) {
      io_->print(fmt::format("🔐 Migração automática concluída: {} credenciais migradas para sistema de 256 bits",
                             outcome.successes));
    }
  }
  // The legacy key is also removed when nothing was pending. Skipped files that neither key opens
  // do not count as failures.
  if (outcome.failures == 0) {
    try {
      io_->before(CredentialsWriteStep::RemoveLegacyKey, std::string(LEGACY_KEY_FILE));
      fsutil::remove_file_durable(io_->path(LEGACY_KEY_FILE));
    } catch (const std::exception& e) {
      io_->error(fmt::format("❌ Erro ao remover {}: {}", LEGACY_KEY_FILE, e.what()));
    }
  }
}

bool CredentialsManagerAutoMigrate::_migrate_credentials_file(const std::string& file_name, const SecureBytes& old_key,
                                                              const SecureBytes& new_key) {
  const std::string broker = credentials_detail::broker_from_file_name(file_name);
  io_->info(fmt::format("🔄 Migrando credenciais para {}...", broker));
  const fs::path path = io_->path(file_name);
  const std::string backup = backup_name(file_name);
  bool written = false;
  bool verified = false;
  try {
    // Malformed JSON throws into the catch below while `written` is still false, so nothing is
    // restored.
    nlohmann::json j = read_json(path);
    if (!j.is_object() || !j.contains("senha") || !j.contains("iv")) {
      io_->error(fmt::format("❌ Estrutura de credenciais inválida para {}", broker));
      return false;
    }
    // A non-string senha or iv becomes empty text. The decryption then fails as MissingText, and
    // the error on the next lines reports it.
    const std::string senha = j["senha"].is_string() ? j["senha"].get<std::string>() : std::string();
    const std::string iv = j["iv"].is_string() ? j["iv"].get<std::string>() : std::string();
    auto password = _decrypt_old_credentials(senha, iv, old_key);
    // An empty decrypted password is treated as a failure rather than written under the new key.
    if (!password || password->empty()) {
      io_->error(fmt::format("❌ Falha ao descriptografar senha para {}", broker));
      return false;
    }
    Encrypted enc = _encrypt_new_credentials(text_of(*password), new_key);
    auto email_it = j.find("email");
    std::string email = (email_it != j.end() && email_it->is_string()) ? email_it->get<std::string>() : std::string();
    std::string new_form = current_form(email, enc.senha, enc.iv, true);

    // The backup is made before the rewrite. `written` tells the catch below that the file may
    // have changed and must be restored from that backup.
    io_->before(CredentialsWriteStep::BackupFile, backup);
    fsutil::copy_file_atomic(path, io_->path(backup));
    written = true;
    io_->before(CredentialsWriteStep::WriteFile, file_name);
    fsutil::write_file_atomic(path, new_form);

    // Read back through the broker's own file name, as a later load would.
    std::optional<SecureBytes> back;
    try {
      // The file is read back by the path a later load would build from the lower-cased broker
      // name. The check thus also covers a file name that would not round-trip.
      const std::string lower = credentials_detail::to_lower(broker);
      if (!is_safe_broker_name(lower)) throw CryptoError("Nome de corretora inválido: " + broker);
      nlohmann::json check = read_json(io_->path(credentials_file_name(lower)));
      back = _decrypt_new_credentials(credentials_detail::required_text(check, "senha"),
                                      credentials_detail::required_text(check, "iv"), new_key);
    } catch (const std::exception& e) {
      io_->error(fmt::format("❌ Erro ao carregar credenciais internas: {}", e.what()));
    }
    // On failure the migrated file is put back from its backup. A read-back failure above leaves
    // `back` empty and ends up here too.
    if (!back || !same_secret(*back, *password)) {
      io_->before(CredentialsWriteStep::RestoreFile, file_name);
      fsutil::copy_file_atomic(io_->path(backup), path);
      written = false;
      io_->error(fmt::format("❌ Falha na verificação da migração para {}", broker));
      return false;
    }
    verified = true;
    io_->before(CredentialsWriteStep::RemoveFileBackup, backup);
    fsutil::remove_file_durable(io_->path(backup));
    io_->info(fmt::format("✅ Credenciais migradas com sucesso para {}", broker));
    return true;
  } catch (const std::exception& e) {
    io_->error(fmt::format("❌ Erro na migração de {}: {}", broker, e.what()));
    // Restores only a file that was rewritten but not confirmed. If removing the backup throws
    // after a confirmed write, the new form stays and the backup remains for _resume_migration to
    // drop.
    if (written && !verified) {
      try {
        io_->before(CredentialsWriteStep::RestoreFile, file_name);
        fsutil::copy_file_atomic(io_->path(backup), path);
      } catch (const std::exception&) {
      }
    }
    return false;
  }
}

}  // namespace tarvelo
