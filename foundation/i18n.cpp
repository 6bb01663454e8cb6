/*
 * Loads a language's texts from a JSON file and fills named placeholders in them.
 * load_translations tries the install folder's locales, then the working folder's, and falls back
 * to the built-in table; parse_table checks the file, and replace indexes the result and swaps it
 * in under the mutex. Each t call takes its own snapshot through current(), so a table swapped out
 * by set_language stays alive until its readers finish. i18n() holds the one process-wide manager.
 */
#include "foundation/i18n.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include "foundation/number_format.hpp"

namespace tarvelo {
namespace fs = std::filesystem;

namespace {

// Loading and missing-value lines go to standard output as whole lines, so
// that lines from different threads never interleave.
void print_line(const std::string& line) {
  // A function-local static, so every caller in the process shares one lock.
  static std::mutex out_mutex;
  std::lock_guard lock(out_mutex);
  std::string with_newline = line + "\n";
  std::fwrite(with_newline.data(), 1, with_newline.size(), stdout);
  std::fflush(stdout);
}

std::mutex& install_dir_mutex() {
  static std::mutex m;
  return m;
}

std::string& install_dir_override() {
  static std::string dir;
  return dir;
}

std::string executable_dir() {
  std::error_code ec;
  // On Linux this names the running executable; on failure the working folder is used instead.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return fs::current_path(ec).string();
  return exe.parent_path().string();
}

std::string read_file(const fs::path& path) {
  std::error_code ec;
  // A directory is refused before opening, so the error names the real cause.
  if (fs::is_directory(path, ec)) throw std::runtime_error(path.string() + " is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
  std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Reading to the end sets eof on success, so only bad() marks a read failure.
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  return content;
}

// A locale file must hold one JSON object whose members are all texts;
// anything else is a failed load.
std::shared_ptr<const TranslationTable> parse_table(const std::string& content) {
  nlohmann::json doc = nlohmann::json::parse(content);
  if (!doc.is_object()) throw std::runtime_error("translation file does not hold a JSON object");
  auto table = std::make_shared<TranslationTable>();
  for (auto& [key, value] : doc.items()) {
    if (!value.is_string()) throw std::runtime_error("translation '" + key + "' is not a text");
    table->emplace(key, value.get<std::string>());
  }
  return table;
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::string TValue::format_float(double v) { return shortest_double(v); }

// The ordered table callers copy, and a hashed index of it for `t`, which
// every line of an analysis goes through.
struct I18nManager::Loaded {
  // The index holds views into the strings that texts owns; both live in one Loaded so the views
  // never outlive their strings.
  explicit Loaded(std::shared_ptr<const TranslationTable> t) : texts(std::move(t)) {
    index.reserve(texts->size());
    for (const auto& [key, text] : *texts) index.emplace(key, text);
  }

  std::shared_ptr<const TranslationTable> texts;
  std::unordered_map<std::string_view, std::string_view> index;
};

I18nManager::I18nManager(std::string language) : language_(std::move(language)) {
  // Starts with an empty table so translations_ is never null, even before the first load.
  translations_ = std::make_shared<const Loaded>(std::make_shared<const TranslationTable>());
  load_translations();
}

void I18nManager::set_language(const std::string& code) {
  {
    std::lock_guard lock(mutex_);
    language_ = code;
  }
  // Loaded outside the lock, because load_translations locks the same mutex again through
  // language().
  load_translations();
}

std::string I18nManager::language() const {
  std::lock_guard lock(mutex_);
  return language_;
}

bool I18nManager::is_plain_code(std::string_view code) {
  if (code.empty()) return false;
  for (char c : code)
    if (!is_name_char(c) && c != '-') return false;
  return true;
}

void I18nManager::load_translations() {
  const std::string code = language();
  const std::string file_name = code + ".json";
  const fs::path locales_dir = fs::path(install_dir()) / "locales";
  const fs::path first = locales_dir / file_name;

  // A code that is not plain skips both file lookups and goes straight to the built-in table.
  if (is_plain_code(code)) {
    std::error_code ec;
    if (fs::exists(first, ec)) {
      try {
        // A file that exists but cannot be read or parsed falls back to the built-in table; the
        // second location is then not tried.
        replace(parse_table(read_file(first)));
      } catch (const std::exception& e) {
        print_line(std::string("Erro ao carregar traduções: ") + e.what());
        _load_fallback();
      }
      return;
    }
    // Relative to the working folder, not the install folder.
    const fs::path second = fs::path("locales") / file_name;
    if (fs::exists(second, ec)) {
      try {
        replace(parse_table(read_file(second)));
      } catch (const std::exception& e) {
        print_line(std::string("Erro ao carregar traduções (caminho alternativo): ") + e.what());
        _load_fallback();
      }
      return;
    }
  }
  // Joined as text: a code that is not plain must not turn the shown path into another one.
  print_line("Arquivo de tradução não encontrado: " + locales_dir.string() + "/" + file_name);
  _load_fallback();
}

void I18nManager::_load_fallback() {
  // The built-in table lives for the whole process; share it without a copy.
  replace(std::shared_ptr<const TranslationTable>(std::shared_ptr<const TranslationTable>(), &builtin_table()));
}

std::shared_ptr<const I18nManager::Loaded> I18nManager::current() const {
  std::lock_guard lock(mutex_);
  return translations_;
}

void I18nManager::replace(std::shared_ptr<const TranslationTable> table) {
  // The index is built before taking the lock, so readers are blocked only for the pointer swap.
  auto loaded = std::make_shared<const Loaded>(std::move(table));  // indexed outside the lock
  std::lock_guard lock(mutex_);
  translations_ = std::move(loaded);
}

std::string I18nManager::t(std::string_view key) const {
  // Holding the snapshot keeps the viewed strings alive even if replace runs meanwhile.
  const auto table = current();
  const auto it = table->index.find(key);
  // An unknown key comes back as the key itself.
  return std::string(it != table->index.end() ? it->second : key);
}

std::string I18nManager::t(std::string_view key, TArgs values) const {
  const auto table = current();
  const auto it = table->index.find(key);
  std::string_view text = it != table->index.end() ? it->second : key;
  // With no values the text is returned untouched, so "{{" stays "{{" rather than becoming "{".
  if (values.size() == 0) return std::string(text);
  std::string out, missing;
  if (fill(text, std::span<const TArg>(values.begin(), values.size()), out, missing)) return out;
  if (!missing.empty()) print_line("Parâmetro faltando na tradução '" + std::string(key) + "': '" + missing + "'");
  // On any failure the unfilled text is returned; a line is printed only when a named value is
  // missing, not for malformed braces.
  return std::string(text);
}

// Builds the filled text in out; returns false on a lone "}", an unclosed "{", or a name that is
// empty, all digits, holds other than [A-Za-z0-9_], or is absent from values, which sets missing.
// For example "{{x}} {n}" with n given yields "{x} " followed by n's text.
bool I18nManager::fill(std::string_view text, std::span<const TArg> values, std::string& out, std::string& missing) {
  out.clear();
  missing.clear();
  out.reserve(text.size() + 16);
  // After an escape or a field, i rests on its last character and the loop's ++i steps past it.
  for (size_t i = 0; i < text.size(); ++i) {
    // Plain text up to the next brace goes over in one piece.
    size_t brace = i;
    while (brace < text.size() && text[brace] != '{' && text[brace] != '}') ++brace;
    out.append(text, i, brace - i);
    i = brace;
    if (i == text.size()) break;
    char c = text[i];
    if (c == '}') {
      if (i + 1 < text.size() && text[i + 1] == '}') {
        out.push_back('}');
        ++i;
        continue;
      }
      return false;
    }
    if (i + 1 < text.size() && text[i + 1] == '{') {
      out.push_back('{');
      ++i;
      continue;
    }
    // A format spec such as "{x:.2f}" fails below, since ':' is not a name character.
    size_t close = text.find('}', i + 1);
    if (close == std::string_view::npos) return false;
    std::string_view name = text.substr(i + 1, close - i - 1);
    bool all_digits = true;
    for (char n : name) {
      if (!is_name_char(n)) return false;
      if (n < '0' || n > '9') all_digits = false;
    }
    // Empty and numbered fields would need positional values, which callers never pass.
    if (name.empty() || all_digits) return false;
    const TValue* value = nullptr;
    // With duplicate names the first value given wins.
    for (const auto& [n, v] : values)
      if (n == name) {
        value = &v;
        break;
      }
    if (!value) {
      missing = std::string(name);
      return false;
    }
    out += value->text();
    i = close;
  }
  return true;
}

std::vector<std::string> I18nManager::get_available_languages() const {
  std::vector<std::string> codes;
  std::error_code ec;
  // Only the working folder's locales is listed, not the install folder's.
  if (!fs::is_directory("locales", ec)) return {"pt-BR"};
  for (fs::directory_iterator it("locales", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // The size check excludes a file named just ".json".
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0)
      codes.push_back(name.substr(0, name.size() - 5));
  }
  if (codes.empty()) codes.push_back("pt-BR");
  return codes;
}

void I18nManager::create_language_file(const std::string& code) {
  if (!is_plain_code(code)) throw std::invalid_argument("invalid language code");
  fs::create_directories("locales");
  // Switches the active table to the built-in one as a side effect, before anything is written.
  _load_fallback();
  const fs::path path = fs::path("locales") / (code + ".json");
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [key, text] : builtin_table()) doc[key] = text;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << doc.dump(2, ' ', false);
  out.flush();
  // Checked after the flush so that a failed write also throws.
  if (!out) throw std::runtime_error("cannot write " + path.string());
  print_line("Arquivo de idioma criado: " + path.string());
  print_line("Edite o arquivo para traduzir as mensagens para o idioma desejado.");
}

// Returns a copy, unaffected by later loads.
TranslationTable I18nManager::translations() const { return *current()->texts; }

void I18nManager::set_install_dir(std::string dir) {
  std::lock_guard lock(install_dir_mutex());
  install_dir_override() = std::move(dir);
}

std::string I18nManager::install_dir() {
  {
    std::lock_guard lock(install_dir_mutex());
    // A non-empty override wins; setting it back to empty restores the executable's folder.
    if (!install_dir_override().empty()) return install_dir_override();
  }
  // Worked out once per process, on first use.
  static const std::string exe_dir = executable_dir();
  return exe_dir;
}

I18nManager& i18n() {
  // Built on first call, which loads pt-BR then.
  static I18nManager instance("pt-BR");
  return instance;
}

}  // namespace tarvelo
