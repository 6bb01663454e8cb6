/*
 * Implements the first credentials store. One base64 key file is created on construction if it is
 * absent. Each broker's password is encrypted with AES-CBC under a fresh 16-byte IV and written,
 * with the email, as a one-line ASCII-escaped JSON file. Every method goes through StoreIo for
 * paths, console lines and the write hook. Errors are reported as console lines and false or
 * nullopt, never thrown to the caller. load_credentials reverses save_credentials: it reads the
 * key, decodes base64, decrypts, and requires the result to be valid UTF-8.
 */
#include "foundation/credentials_legacy.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "foundation/credentials_detail.hpp"

namespace tarvelo {

namespace fs = std::filesystem;
using crypto::SecretString;
using crypto::SecureBytes;
using credentials_detail::credentials_file_name;
using credentials_detail::kUnsafeBrokerLine;
using credentials_detail::StoreIo;
using credentials_detail::to_upper;

namespace {

// The key file has the same name as in CredentialsManagerAutoMigrate, so both stores read and
// write one key.
constexpr std::string_view kKeyFile = CredentialsManagerAutoMigrate::KEY_FILE;

// A JSON string as the first store wrote it: every non-ASCII character as
// \uXXXX (surrogate pairs above U+FFFF).
void append_ascii_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto u = [&](unsigned v) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
  };
  // Validating first lets the decoder below trust every lead byte and never read past a truncated
  // sequence.
  if (!crypto::utf8_length(s)) throw std::runtime_error("Texto não é UTF-8 válido");
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (std::size_t i = 0; i < s.size();) {
    unsigned c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            u(c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // The sequence length comes from the lead byte. Any other lead byte with the top bit set can
    // only be a four-byte lead, since the input has passed validation.
    std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    unsigned cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      u(0xD800 + (cp >> 10));
      u(0xDC00 + (cp & 0x3FF));
    } else {
      u(cp);
    }
    i += len;
  }
  out.push_back('"');
}

// The key order and the ", " and ": " separators are fixed, so the whole file is one line:
// {"email": ..., "senha": ..., "iv": ...}.
std::string legacy_form(const std::string& email, const std::string& senha, const std::string& iv) {
  std::string out = "{\"email\": ";
  append_ascii_json_string(out, email);
  out += ", \"senha\": ";
  append_ascii_json_string(out, senha);
  out += ", \"iv\": ";
  append_ascii_json_string(out, iv);
  out += "}";
  return out;
}

// The key file's permissions are narrowed before it is read. A missing or unreadable file makes
// read_file throw, and bad base64 makes the decoder throw.
SecureBytes read_key(const StoreIo& io) {
  io.protect_key_file(kKeyFile);
  SecretString text(fsutil::read_file(io.path(kKeyFile)));
  return crypto::base64_decode(text.str());
}

}  // namespace

// The key is created while the object is built. generate_key catches its own errors and prints
// them, so a failure does not stop construction.
LegacyCredentialsManager::LegacyCredentialsManager(CredentialsStoreOptions options)
    : io_(std::make_unique<StoreIo>(std::move(options))) {
  generate_key();
}

LegacyCredentialsManager::~LegacyCredentialsManager() = default;

// Returns false when the key already exists. It also returns false when create_file_atomic finds
// that another writer made the file after the exists check, and that file is kept. The hook runs
// before the write, so a hook that throws prints the error and leaves no key file.
bool LegacyCredentialsManager::generate_key() {
  try {
    if (fs::exists(io_->path(kKeyFile))) return false;
    SecureBytes key = crypto::random_bytes(KEY_SIZE);
    SecretString text(crypto::base64_encode(key));
    io_->before(CredentialsWriteStep::WriteKey, std::string(kKeyFile));
    if (!fsutil::create_file_atomic(io_->path(kKeyFile), text.str())) return false;
    io_->print("🔐 " + io_->t("encryption_key_generated_success"));
    return true;
  } catch (const std::exception& e) {
    io_->print(fmt::format("❌ Erro ao gerar chave: {}", e.what()));
    return false;
  }
}

// The inner handler reports failures of reading the key, encrypting or writing. The outer one
// catches anything the print and translation calls themselves throw.
bool LegacyCredentialsManager::save_credentials(const std::string& broker, const std::string& user_email,
                                                const std::string& user_password) {
  try {
    if (broker.empty()) {
      io_->print("❌ " + io_->t("broker_name_not_provided"));
      return false;
    }
    if (!is_safe_broker_name(broker)) {
      io_->print(kUnsafeBrokerLine);
      return false;
    }
    try {
      SecureBytes key = read_key(*io_);
      // A new random IV for each save means the same password gives a different ciphertext each
      // time.
      SecureBytes iv = crypto::random_bytes(16);
      // The AES variant follows the key file's length. PKCS padding makes even an empty password a
      // 16-byte ciphertext.
      SecureBytes ct = crypto::aes_cbc_encrypt(key, iv, user_password);
      std::string name = credentials_file_name(broker);
      std::string form = legacy_form(user_email, crypto::base64_encode(ct), crypto::base64_encode(iv));
      io_->before(CredentialsWriteStep::WriteFile, name);
      // The file is replaced atomically, so a reader sees either the old credentials or the new
      // ones.
      fsutil::write_file_atomic(io_->path(name), form);
      io_->print("✅ " + io_->t("credentials_saved_success", "broker", to_upper(broker)));
      return true;
    } catch (const std::exception& e) {
      io_->print("❌ " + io_->t("error_saving_credentials", "error", e.what()));
      return false;
    }
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<StoredLogin> LegacyCredentialsManager::load_credentials(const std::string& broker) {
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
    // A missing key file, an unreadable one and one that decodes to zero bytes all lead to the
    // same "encryption_key_not_found" line.
    std::optional<SecureBytes> key;
    try {
      key = read_key(*io_);
    } catch (const std::exception&) {
    }
    if (!key || key->empty()) {
      io_->print("❌ " + io_->t("encryption_key_not_found"));
      return std::nullopt;
    }
    try {
      std::string text = fsutil::read_file(p);
      nlohmann::json j = nlohmann::json::parse(text);
      std::string email = credentials_detail::required_text(j, "email");
      SecureBytes ct = crypto::base64_decode(credentials_detail::required_text(j, "senha"));
      SecureBytes iv = crypto::base64_decode(credentials_detail::required_text(j, "iv"));
      // Under a different key, decryption normally fails at the padding check and is reported as a
      // load error.
      SecureBytes plain = crypto::aes_cbc_decrypt(*key, iv, ct);
      std::string_view view(reinterpret_cast<const char*>(plain.data()), plain.size());
      // Bytes that do not form valid UTF-8 are rejected instead of being returned as a password.
      if (!crypto::utf8_length(view)) throw std::runtime_error("Texto descriptografado não é UTF-8 válido");
      return StoredLogin{{"email", email}, {"senha", std::string(view)}};
    } catch (const std::exception& e) {
      io_->print(fmt::format("❌ Erro ao carregar credenciais: {}", e.what()));
      return std::nullopt;
    }
  } catch (const std::exception& e) {
    io_->print(fmt::format("❌ Erro ao carregar credenciais: {}", e.what()));
    return std::nullopt;
  }
}

// Prints nothing. The error_code overload of exists turns a file-system error into false instead
// of an exception.
bool LegacyCredentialsManager::has_credentials(const std::string& broker) {
  try {
    if (!is_safe_broker_name(broker)) return false;
    std::error_code ec;
    return fs::exists(io_->path(credentials_file_name(broker)), ec);
  } catch (const std::exception&) {
    return false;
  }
}

bool LegacyCredentialsManager::delete_credentials(const std::string& broker) {
  try {
    return credentials_detail::delete_credentials_file(*io_, broker);
  } catch (const std::exception&) {
    return false;
  }
}

// If the listing fails part way, the brokers read before the failure are still returned, after the
// error line. Names are upper-cased, so "credentials_foo.json" gives "FOO".
std::vector<std::string> LegacyCredentialsManager::list_credentials() {
  std::vector<std::string> files;
  try {
    io_->list_credentials_files(files);
  } catch (const std::exception& e) {
    io_->print(fmt::format("❌ Erro ao listar credenciais: {}", e.what()));
  }
  std::vector<std::string> brokers;
  for (const auto& f : files) brokers.push_back(to_upper(credentials_detail::broker_from_file_name(f)));
  return brokers;
}

// Calls read_info with with_version false, so the version is not read for this store.
std::optional<CredentialsInfo> LegacyCredentialsManager::get_credentials_info(const std::string& broker) {
  try {
    if (!is_safe_broker_name(broker)) return std::nullopt;
    fs::path p = io_->path(credentials_file_name(broker));
    if (!fs::exists(p)) return std::nullopt;
    return io_->read_info(p, false);
  } catch (const std::exception& e) {
    io_->print(fmt::format("❌ Erro ao obter informações das credenciais: {}", e.what()));
    return std::nullopt;
  }
}

}  // namespace tarvelo
