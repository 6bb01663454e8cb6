#pragma once
// The first form of the credentials store, kept as the source format of the
// key migration (and to write its fixtures): a 16-byte key made once, and files
// holding only "email", "senha" and "iv" on one line. The programs use
// CredentialsManagerAutoMigrate instead.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/credentials.hpp"

namespace tarvelo {

class LegacyCredentialsManager {
 public:
  static constexpr std::size_t KEY_SIZE = 16;

  // Each makes the key file when there is none.
  LegacyCredentialsManager();
  explicit LegacyCredentialsManager(std::filesystem::path folder);
  explicit LegacyCredentialsManager(CredentialsStoreOptions options);
  ~LegacyCredentialsManager();
  LegacyCredentialsManager(const LegacyCredentialsManager&) = delete;
  LegacyCredentialsManager& operator=(const LegacyCredentialsManager&) = delete;

  // Writes a new 16-byte key only when "encrypt.key" does not exist yet.
  bool generate_key();
  bool save_credentials(const std::string& broker, const std::string& user_email, const std::string& user_password);
  std::optional<StoredLogin> load_credentials(const std::string& broker);
  bool has_credentials(const std::string& broker);
  bool delete_credentials(const std::string& broker);
  std::vector<std::string> list_credentials();
  std::optional<CredentialsInfo> get_credentials_info(const std::string& broker);

 private:
  std::unique_ptr<credentials_detail::StoreIo> io_;
};

}  // namespace tarvelo
