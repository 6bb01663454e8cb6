#pragma once
// The process-wide translation table `i18n` and its lookup `t`.
//   t("connection_failed")                          -> text as stored
//   t("connection_failed", {{"reason", "timeout"}}) -> placeholders filled
#include <exception>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarvelo {

// A named value's text form: integers in decimal, floating-point values in the
// shortest form that reads back the same with at least one decimal (12.5, 10.0),
// texts unchanged, errors by their message.
class TValue {
 public:
  TValue(const char* s) : text_(s ? s : "") {}
  TValue(std::string s) : text_(std::move(s)) {}
  TValue(std::string_view s) : text_(s) {}
  TValue(const std::exception& e) : text_(e.what()) {}
  TValue(bool b) : text_(b ? "True" : "False") {}
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  TValue(T v) : text_(std::to_string(v)) {}
  template <typename T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
  TValue(T v) : text_(format_float(static_cast<double>(v))) {}

  const std::string& text() const { return text_; }
  static std::string format_float(double v);

 private:
  std::string text_;
};

using TArg = std::pair<std::string_view, TValue>;
using TArgs = std::initializer_list<TArg>;
using TranslationTable = std::map<std::string, std::string, std::less<>>;

class I18nManager {
 public:
  explicit I18nManager(std::string language = "pt-BR");

  // Reloads the table for `code` (also when unchanged). Main thread only.
  void set_language(const std::string& code);
  std::string language() const;
  void load_translations();
  void _load_fallback();

  std::string t(std::string_view key) const;
  std::string t(std::string_view key, TArgs values) const;

  std::vector<std::string> get_available_languages() const;
  void create_language_file(const std::string& code);

  // A copy of the current table.
  TranslationTable translations() const;
  static const TranslationTable& builtin_table();

  // Where installed data files (locales/, version.json) are read from; defaults
  // to the folder of the running executable.
  static void set_install_dir(std::string dir);
  static std::string install_dir();

  // True for a code that may name a locale file: letters, digits, '-' and '_'
  // only, not empty. Anything else never reaches the file system.
  static bool is_plain_code(std::string_view code);

  // Fills `{name}` placeholders and `{{`/`}}` escapes. On a placeholder whose
  // value is missing, returns false with `missing` set to its name; on braces
  // that do not form a named placeholder, returns false with `missing` empty.
  static bool fill(std::string_view text, std::span<const TArg> values, std::string& out, std::string& missing);

 private:
  struct Loaded;  // a table and its index, swapped whole
  std::shared_ptr<const Loaded> current() const;
  void replace(std::shared_ptr<const TranslationTable> table);

  mutable std::mutex mutex_;
  std::string language_;
  std::shared_ptr<const Loaded> translations_;
};

// The process-wide instance, made with "pt-BR" on first use.
I18nManager& i18n();

inline std::string t(std::string_view key) { return i18n().t(key); }
inline std::string t(std::string_view key, TArgs values) { return i18n().t(key, values); }

}  // namespace tarvelo
