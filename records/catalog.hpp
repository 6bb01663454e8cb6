#pragma once
#include "foundation/file_names.hpp"
// The asset catalogue: a plain text file of asset name fragments, one per line,
// that restricts which open assets the bot may trade. The file is re-read when
// its modification time changes (one-second resolution).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/config_source.hpp"
#include "records/types.hpp"

namespace tarvelo {

class CatalogManager {
 public:
  // Reads `usar_catalogacao` and `arquivo_catalogacao` of AJUSTES once and,
  // when the catalogue is on, loads the file. The file name must be a plain
  // name in `working_dir` (empty: the process's working folder).
  explicit CatalogManager(const ConfigSource& config_manager, std::filesystem::path working_dir = {},
                          LineSink print = print_to_stdout);

  // True when the file was re-read because its modification time changed.
  bool check_catalog_updated();
  // On and holding at least one entry.
  bool is_catalog_enabled() const;
  // The available assets whose upper-cased name contains an entry, in input
  // order and each once; the input unchanged while the catalogue is not enabled.
  std::vector<std::string> filter_ativos_by_catalog(const std::vector<std::string>& ativos_disponiveis) const;

  const ConfigSource& config_manager() const { return config_manager_; }
  bool usar_catalogacao() const { return usar_catalogacao_; }
  const std::optional<std::string>& catalog_file() const { return catalog_file_; }
  const std::optional<std::string>& catalog_timestamp() const { return catalog_timestamp_; }
  const std::vector<std::string>& catalog_ativos() const { return catalog_ativos_; }

  static constexpr const char* kDefaultFile = "catalogacao.txt";

 private:
  void load_catalog();
  std::filesystem::path catalog_path() const;

  const ConfigSource& config_manager_;
  std::filesystem::path working_dir_;
  LineSink print_;
  bool usar_catalogacao_ = false;
  std::optional<std::string> catalog_file_;
  std::optional<std::string> catalog_timestamp_;
  std::vector<std::string> catalog_ativos_;
};

// The entries of a catalogue text: lines trimmed, empty lines and lines
// beginning with "#" skipped, the rest upper-cased, in file order.
std::vector<std::string> parse_catalog(std::string_view text);

}  // namespace tarvelo
