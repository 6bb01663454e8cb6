#pragma once
// The configuration source of cloud mode: the robot's row, settings and
// credentials as the web panel keeps them in the cloud database. Everything is
// loaded at construction; reads are answered from memory.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/config_source.hpp"
#include "records/cloud_db.hpp"
#include "records/types.hpp"

namespace tarvelo {

// The validation error of a robot that the panel switched off.
inline constexpr std::string_view kRobotDisabledError = "Robô está desabilitado.";

class ConfigManagerDB final : public ConfigSource {
 public:
  // `db_config` empty: get_db_connection_config(). `program_folder` empty: the
  // running program's folder (for `config_file`).
  explicit ConfigManagerDB(long long robot_id, DbSetting db_config = {}, LineSink print = print_to_stdout,
                           std::filesystem::path program_folder = {});
  ~ConfigManagerDB() override;

  std::optional<ConfigValue> get(std::string_view section, std::string_view key,
                                 std::optional<ConfigValue> default_value = std::nullopt) const override;
  BrokerConfig get_broker_config() const override;
  TelegramConfig get_telegram_config() const override;
  // The argument is ignored: a cloud run always has its credentials.
  std::vector<std::string> validate_config(bool validar_credenciais = true) const override;
  // Settings and credentials again (the robot row is not re-read).
  void reload_config() override;
  // True when no robot row was loaded.
  bool is_config_missing() const override;
  // The database error that kept the robot from loading (connection, robot
  // row, settings or credentials); the source is then empty.
  std::optional<std::string> unreachable_store_error() const override { return unreachable_; }
  std::string config_file() const override { return config_file_; }

  // Closes the connection and prints the closing line.
  void close();

  long long robot_id() const { return robot_id_; }
  const std::map<std::string, std::optional<std::string>, std::less<>>& robot_info() const { return robot_info_; }
  bool has_connection() const { return link_.is_open(); }

 private:
  // Each prints its failure and gives its error text.
  std::optional<std::string> load_settings();
  std::optional<std::string> load_credentials();
  std::string maybe_decrypt(const std::string& value) const;
  std::optional<std::string> raw(std::string_view section, std::string_view key) const;
  std::string credential(std::string_view kind) const;

  long long robot_id_;
  DbLink link_;
  LineSink print_;
  std::string config_file_;
  std::map<std::string, std::optional<std::string>, std::less<>> robot_info_;
  std::optional<std::string> unreachable_;
  std::map<std::string, std::map<std::string, std::optional<std::string>, std::less<>>, std::less<>> config_cache_;
  std::map<std::string, std::string, std::less<>> credentials_cache_;  // secrets: never print
};

// The application key of the panel: TARVELO_APP_KEY, else APP_KEY, else empty.
std::string app_key_from_env();

// A value as the panel encrypts it: Base64 of a JSON object with "iv", "value"
// and "mac" (hex HMAC-SHA256 of the iv text followed by the value text),
// AES-CBC/PKCS#7 under the application key ("base64:..." of 16 or 32 bytes).
// None when anything does not fit, the mac above all (compared in constant time).
std::optional<std::string> decrypt_panel_value(std::string_view payload, std::string_view app_key);

// Text that looks like such a payload (or its JSON form).
bool looks_encrypted(std::string_view value);

}  // namespace tarvelo
