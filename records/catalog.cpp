/*
 * Loads a plain-text list of asset name fragments named by the AJUSTES settings and uses it to
 * narrow a list of available assets. The constructor reads the settings once, refuses a file name
 * that is_path_inside_folder rejects, and loads the file. load_catalog takes the file's
 * modification stamp, reads the whole file and runs parse_catalog over it, keeping the stamp
 * beside the entries. check_catalog_updated compares a fresh stamp with the kept one and reloads
 * when they differ. filter_ativos_by_catalog matches each upper-cased asset name against the kept
 * entries by substring, and every message goes through the constructor's print sink.
 */
#include "records/catalog.hpp"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <unordered_set>

#include <fmt/format.h>

#include "foundation/clock.hpp"
#include "foundation/symbols.hpp"
#include "records/operation_history.hpp"

namespace tarvelo {
namespace {

// The set trim strips from both ends: space, tab, CR, LF, vertical tab and form feed.
constexpr std::string_view kBlanks = " \t\r\n\v\f";
// The UTF-8 byte order mark, dropped only at the very start of the text.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Returns a view into s, so s must outlive it; for an all-blank s the view is empty. Example: "
// btc \r" gives "btc".
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// Both mean the path or one of its parent parts is absent; modification_stamp reports these as "no
// file" rather than throwing.
bool missing_errno(int err) { return err == ENOENT || err == ENOTDIR; }

// The modification time as local "%Y-%m-%d %H:%M:%S"; none when the file is
// missing. Other failures throw.
std::optional<std::string> modification_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // errno is copied at once, before any other call can change it.
    const int err = errno;
    if (missing_errno(err)) return std::nullopt;
    throw std::system_error(err, std::generic_category());
  }
  const std::tm local = clock().local_time(st.st_mtime);
  char buf[32];
  // strftime returns 0 when the text does not fit; with a four-digit year the result is 19
  // characters, well within 32 bytes.
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local) == 0) {
    throw std::runtime_error("data de modificação ilegível");
  }
  return std::string(buf);
}

std::string read_whole_file(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor out of any child process started while the file is open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category());
  std::string content;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Copied before close, which may overwrite errno, so the thrown error is the read's own.
      const int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category());
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace

// Trimming comes before the "#" test, so indented comment lines are skipped too, and a last line
// without a newline is still read. Example: "eurusd\n  # fx\n\n btc-otc \r\n" gives {"EURUSD",
// "BTC-OTC"}.
std::vector<std::string> parse_catalog(std::string_view text) {
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  std::vector<std::string> entries;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    entries.push_back(ascii_upper(line));
  }
  return entries;
}

// An empty sink is replaced with print_to_stdout, so print_ is always callable.
CatalogManager::CatalogManager(const ConfigSource& config_manager, std::filesystem::path working_dir, LineSink print)
    : config_manager_(config_manager),
      working_dir_(std::move(working_dir)),
      print_(print ? std::move(print) : LineSink(print_to_stdout)) {
  usar_catalogacao_ = config_manager_.get_bool("AJUSTES", "usar_catalogacao", false);
  // With the setting off, catalog_file_ stays empty: load_catalog and check_catalog_updated do
  // nothing, and filtering returns its input unchanged.
  if (!usar_catalogacao_) return;
  const auto value = config_manager_.get("AJUSTES", "arquivo_catalogacao", ConfigValue(kDefaultFile));
  const std::string name = value ? value->to_text() : std::string(kDefaultFile);
  // The setting may come from the cloud database too: it names a file in the
  // working folder or one of its subfolders, and nothing else.
  if (!value || value->is_list() || !is_path_inside_folder(name)) {
    print_(format_error(fmt::format(
        "Arquivo de catalogação recusado: \"{}\" - use um caminho dentro da pasta de trabalho, sem caminho "
        "absoluto e sem \"..\" (catalogação desativada)",
        name)));
    return;
  }
  catalog_file_ = name;
  load_catalog();
}

std::filesystem::path CatalogManager::catalog_path() const {
  // With an empty working_dir_, the name resolves against the process's current folder.
  return working_dir_.empty() ? std::filesystem::path(*catalog_file_) : working_dir_ / *catalog_file_;
}

void CatalogManager::load_catalog() {
  if (!catalog_file_) return;
  const auto path = catalog_path();
  try {
    // The time is taken before reading: an edit made while reading is then
    // seen by the next check instead of being lost.
    const auto stamp = modification_stamp(path);
    // A missing file leaves the entries and stamp of any earlier load as they were.
    if (!stamp) {
      print_(format_warning(fmt::format("Arquivo de catalogação não encontrado: {}", *catalog_file_)));
      return;
    }
    // The stamp is stored only after the read succeeds. If the read throws, the old stamp stays,
    // so the next check sees a difference and tries again.
    catalog_ativos_ = parse_catalog(read_whole_file(path));
    catalog_timestamp_ = stamp;
    print_(fmt::format("📋 Catalogação carregada: {} ativos ({})", catalog_ativos_.size(), *catalog_timestamp_));
  } catch (const std::exception& e) {
    print_(format_error(fmt::format("Erro ao carregar catalogação: {}", e.what())));
    // With no entries, is_catalog_enabled turns false and filtering lets every asset through.
    catalog_ativos_.clear();
  }
}

bool CatalogManager::check_catalog_updated() {
  if (!usar_catalogacao_ || !catalog_file_) return false;
  std::optional<std::string> current;
  try {
    current = modification_stamp(catalog_path());
  } catch (const std::exception& e) {
    print_(format_warning(fmt::format("Erro ao verificar atualização da catalogação: {}", e.what())));
    return false;
  }
  // A missing file is never an update. The first stamp seen while none is stored counts as a
  // change. Because stamps have one-second resolution, an edit within the same second as the last
  // load goes unseen.
  if (!current || current == catalog_timestamp_) return false;
  print_(fmt::format("🔄 Catalogação atualizada detectada: {}", *current));
  load_catalog();
  return true;
}

bool CatalogManager::is_catalog_enabled() const { return usar_catalogacao_ && !catalog_ativos_.empty(); }

std::vector<std::string> CatalogManager::filter_ativos_by_catalog(
    const std::vector<std::string>& ativos_disponiveis) const {
  if (!is_catalog_enabled()) return ativos_disponiveis;
  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  for (const auto& ativo : ativos_disponiveis) {
    const std::string upper = ascii_upper(ativo);
    bool listed = false;
    for (const auto& entry : catalog_ativos_) {
      // Substring match: the entry "EURUSD" keeps both "eurusd" and "EURUSD-OTC". parse_catalog
      // never yields an empty entry, so no entry matches everything.
      if (upper.find(entry) != std::string::npos) {
        listed = true;
        break;
      }
    }
    // Duplicates are judged on the original spelling, so "eurusd" and "EURUSD" are both kept,
    // while a repeat of the same string is dropped.
    if (listed && seen.insert(ativo).second) kept.push_back(ativo);
  }
  print_(fmt::format("📋 Catalogação: {} ativos de {} disponíveis", kept.size(), ativos_disponiveis.size()));
  return kept;
}

}  // namespace tarvelo
