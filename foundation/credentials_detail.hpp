#pragma once
// Shared plumbing of the current and the legacy credentials store: file names,
// console and log lines, the write hook and the folder listing.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/credentials.hpp"
#include "foundation/logging.hpp"

namespace tarvelo::credentials_detail {

inline constexpr std::string_view kFilePrefix = "credentials_";
inline constexpr std::string_view kFileSuffix = ".json";
inline constexpr std::string_view kUnsafeBrokerLine = "❌ Nome de corretora inválido";

std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

// "credentials_" + lower-case broker + ".json"; the name must be safe.
std::string credentials_file_name(std::string_view broker);

// A folder entry name of a credentials file ("credentials_*.json").
bool is_credentials_file_name(std::string_view name);

// The broker of a credentials file name: every "credentials_" and ".json" removed.
std::string broker_from_file_name(std::string name);

class StoreIo {
 public:
  explicit StoreIo(CredentialsStoreOptions options);

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path path(std::string_view name) const { return folder_ / std::string(name); }

  // A console line (standard output unless a test gave a stream).
  void print(std::string_view line);
  std::string t(std::string_view key, std::string_view name = {}, std::string_view value = {}) const;

  log::Logger& logger() const { return *logger_; }
  void info(std::string_view m) const { logger_->info(m); }
  void warning(std::string_view m) const { logger_->warning(m); }
  void error(std::string_view m) const { logger_->error(m); }

  void before(CredentialsWriteStep step, const std::string& file_name) const {
    if (hook_) hook_(step, file_name);
  }

  // Entry names of the folder that name credentials files, in folder order.
  // Throws on a listing failure; `gathered` then holds what was read so far.
  void list_credentials_files(std::vector<std::string>& gathered) const;

  // The file's e-mail, password presence, size, times and (optionally) version.
  CredentialsInfo read_info(const std::filesystem::path& file, bool with_version) const;

  // A key file that others may read (one copied in or checked out that way)
  // is narrowed to its owner, with a warning; a failure to do so is logged.
  void protect_key_file(std::string_view name) const;

 private:
  std::filesystem::path folder_;
  std::ostream* out_;
  CredentialsTranslator translate_;
  CredentialsWriteHook hook_;
  log::Logger* logger_;
};

// A member that must be present and a text ("Campo ausente: email").
std::string required_text(const nlohmann::json& object, const char* name);

// Removes a broker's credentials file, as both stores do, with their lines.
bool delete_credentials_file(StoreIo& io, const std::string& broker);

}  // namespace tarvelo::credentials_detail
