#pragma once
// The credentials store: per broker one JSON file "credentials_<broker>.json"
// in the working folder holding the login e-mail and the password encrypted
// with AES-256-CBC under the key in "encrypt.key". Building the store upgrades
// an installation that still has the older 16-byte key.
//
// Nothing leaves a public operation as an exception: results are flags or
// empty optionals, with a console line or a log line ("crypto_manager").
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/crypto_util.hpp"

namespace tarvelo {

class CryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Looks up a translation key, filling at most one named value (empty name: none).
using CredentialsTranslator =
    std::function<std::string(std::string_view key, std::string_view name, std::string_view value)>;

// Every write the store makes to its folder, in the order the key migration makes them.
enum class CredentialsWriteStep {
  SaveLegacyKey,     // the old key kept aside while legacy files remain
  BackupKey,         // encrypt.key -> encrypt.key.backup
  WriteKey,          // new encrypt.key
  RestoreKey,        // encrypt.key.backup -> encrypt.key after a failed key write
  BackupFile,        // credentials file -> its ".backup"
  WriteFile,         // credentials file in its new form
  RestoreFile,       // ".backup" -> credentials file after a failed migration
  RemoveFileBackup,  // ".backup" removed after a verified migration
  RemoveLegacyKey,   // the aside copy of the old key, once no legacy file is left
};

// Test seam: called before each write with the file it names; whatever it
// throws stands for that write failing (an exception derived from
// std::exception) or for the process dying there (anything else: it is not
// caught by the store).
using CredentialsWriteHook = std::function<void(CredentialsWriteStep step, const std::string& file_name)>;

struct CredentialsStoreOptions {
  std::filesystem::path folder = ".";
  std::ostream* out = nullptr;           // console lines; standard output when null
  CredentialsTranslator translate;       // the process translation table when empty
  CredentialsWriteHook before_write;     // tests only
};

// The stored login: "email" and "senha" (the password in clear).
using StoredLogin = std::map<std::string, std::string>;

struct CredentialsInfo {
  std::string email;      // "N/A" when the file holds none
  bool has_password = false;
  std::uintmax_t file_size = 0;
  double created = 0.0;   // last status change, epoch seconds
  double modified = 0.0;  // last modification, epoch seconds
  std::optional<std::string> version;  // "unknown" when absent; never set by the legacy store
};

// A broker name may name a file only when it is made of [A-Za-z0-9_.-], is
// not empty and holds no "..".
bool is_safe_broker_name(std::string_view broker);

namespace credentials_detail {
class StoreIo;
}

class CredentialsManagerAutoMigrate {
 public:
  static constexpr std::string_view KEY_FILE = "encrypt.key";
  static constexpr std::string_view KEY_BACKUP_FILE = "encrypt.key.backup";
  // Holds the 16-byte key while a credentials file still needs it.
  static constexpr std::string_view LEGACY_KEY_FILE = "encrypt.key.legacy";
  static constexpr std::size_t OLD_KEY_SIZE = 16;
  static constexpr std::size_t KEY_SIZE = 32;
  static constexpr std::size_t IV_SIZE = 16;
  static constexpr std::string_view BACKUP_SUFFIX = ".backup";
  static constexpr std::size_t MIN_PASSWORD_LENGTH = 4;
  static constexpr std::size_t MAX_PASSWORD_LENGTH = 128;

  // Working folder, process translations and standard output.
  CredentialsManagerAutoMigrate();
  explicit CredentialsManagerAutoMigrate(std::filesystem::path folder);
  explicit CredentialsManagerAutoMigrate(CredentialsStoreOptions options);
  ~CredentialsManagerAutoMigrate();
  CredentialsManagerAutoMigrate(const CredentialsManagerAutoMigrate&) = delete;
  CredentialsManagerAutoMigrate& operator=(const CredentialsManagerAutoMigrate&) = delete;

  // Why the store cannot hold this e-mail or password (the store's own
  // texts), or none.
  static std::optional<std::string> email_problem(std::string_view email);
  static std::optional<std::string> password_problem(std::string_view password);

  bool save_credentials(const std::string& broker, const std::string& user_email, const std::string& user_password);
  std::optional<StoredLogin> load_credentials(const std::string& broker);
  bool has_credentials(const std::string& broker);
  bool delete_credentials(const std::string& broker);
  std::vector<std::string> list_credentials();
  std::optional<CredentialsInfo> get_credentials_info(const std::string& broker);
  bool generate_key();
  bool validate_credentials_integrity(const std::string& broker);
  bool _validate_environment();

 private:
  struct Encrypted {
    std::string senha;
    std::string iv;
  };
  struct Outcome {
    int successes = 0;
    int failures = 0;
  };

  crypto::SecureBytes _generate_new_key();
  void _save_key_secure(const crypto::SecureBytes& key);
  std::optional<crypto::SecureBytes> _load_key_secure();
  std::optional<crypto::SecureBytes> _load_old_key();
  std::optional<crypto::SecureBytes> _load_legacy_key_aside();
  void _save_legacy_key_aside(const crypto::SecureBytes& old_key);

  // Clear text stays in wiped buffers (SecureBytes) until it is handed out.
  Encrypted _encrypt_password(std::string_view password, const crypto::SecureBytes& key);
  Encrypted _encrypt_new_credentials(std::string_view password, const crypto::SecureBytes& key);
  crypto::SecureBytes _decrypt_password(const std::string& senha, const std::string& iv,
                                        const crypto::SecureBytes& key);
  std::optional<crypto::SecureBytes> _decrypt_new_credentials(const std::string& senha, const std::string& iv,
                                                              const crypto::SecureBytes& key);
  std::optional<crypto::SecureBytes> _decrypt_old_credentials(const std::string& senha, const std::string& iv,
                                                              const crypto::SecureBytes& key);

  void _auto_migrate_if_needed();
  void _perform_migration();
  void _resume_migration(const crypto::SecureBytes& key);
  bool _migrate_credentials_file(const std::string& file_name, const crypto::SecureBytes& old_key,
                                 const crypto::SecureBytes& new_key);
  std::optional<std::vector<std::string>> _list_credentials_files();

  std::unique_ptr<credentials_detail::StoreIo> io_;
};

// The trading program knows the store by this shorter name.
using CredentialsManager = CredentialsManagerAutoMigrate;

}  // namespace tarvelo
