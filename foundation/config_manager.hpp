#pragma once
// The configuration source of local mode: an INI file (by default "config.txt"
// in the working folder). A missing file falls back to "config.sample.txt" of
// the working folder; a file that cannot be loaded leaves an empty
// configuration on which every lookup answers its default.
#include <string>

#include "foundation/config_source.hpp"
#include "foundation/ini.hpp"

namespace tarvelo {

// True when `config` holds a secret: the broker password, the Telegram token,
// or the cloud database password (or a database URL with credentials).
bool holds_secret_settings(const ini::Document& config);

// When `config` holds a secret and the file at `path` may be read by others,
// narrows the file to its owner (0600) and says so on standard output.
void protect_secret_settings_file(const std::string& path, const ini::Document& config);

class ConfigManager : public ConfigSource {
 public:
  explicit ConfigManager(std::string config_file = "config.txt");

  std::optional<ConfigValue> get(std::string_view section, std::string_view key,
                                 std::optional<ConfigValue> default_value = std::nullopt) const override;
  // Reads the file again. When it is missing, unreadable, broken, empty or
  // changing while read, the previous configuration stays and the error is
  // printed.
  void reload_config() override;
  bool is_config_missing() const override;
  std::string config_file() const override { return config_file_; }

  // The parsed configuration, changed in place by the dialogues before save_config.
  ini::Document& config() { return config_; }
  const ini::Document& config() const { return config_; }

  // Writes `config` back, keeping comments, BOM, line ends and quoting of every
  // untouched line, and the file's permissions, narrowed to the owner while it
  // holds a secret. Refuses (false) while the file on disk failed to load, so
  // that its content is never replaced by an empty or stale configuration.
  bool save_config(bool remove_comments = false);
  // The loading done at construction.
  void load_config();

  // True while the file at config_file exists but failed to load; what was
  // wrong with it (e.g. "linha 3: linha inválida (sem \"=\")").
  bool load_failed() const { return load_failed_; }
  const std::string& load_error() const { return load_error_; }

  static constexpr const char* kSampleFile = "config.sample.txt";

 private:
  void load(bool keep_previous);
  bool _load_from_sample();
  void _clean_config_comments();
  void _remove_comments_from_config();
  void _ensure_consistent_spacing();

  std::string config_file_;
  ini::Document config_;
  bool load_failed_ = false;
  std::string load_error_;
};

}  // namespace tarvelo
