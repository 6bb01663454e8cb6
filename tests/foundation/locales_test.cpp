// Checks the shipped locale files against the key list the program uses and
// against the built-in table, and that switching language switches texts.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/i18n.hpp"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;

// The three locale codes every test walks through; each must have a locales/<code>.json file under
// the source root.
const char* const kCodes[] = {"pt-BR", "en-US", "es-ES"};

// The source root comes from TARVELO_SOURCE_DIR and falls back to the working folder when the
// variable is unset.
fs::path source_dir() {
  const char* dir = std::getenv("TARVELO_SOURCE_DIR");
  return dir ? fs::path(dir) : fs::path(".");
}

// One entry of the key list: the placeholder names callers pass for the key, and whether any
// caller passes the key at all.
struct KeyInfo {
  std::set<std::string> names;  // values the callers pass
  // False for keys marked with a trailing ! in the list; their allowed placeholders are taken from
  // the built-in text instead.
  bool has_caller = true;
};

// tests/foundation/i18n_keys.txt: "key name..." per line; "key!" for a key no caller passes.
std::map<std::string, KeyInfo> load_key_list() {
  std::map<std::string, KeyInfo> keys;
  std::ifstream in(source_dir() / "tests" / "foundation" / "i18n_keys.txt");
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines and lines starting with # are skipped before the key is read.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string key, name;
    words >> key;
    KeyInfo info;
    // A trailing ! marks a key that no caller passes; the ! is stripped before the key is stored.
    if (key.back() == '!') {
      key.pop_back();
      info.has_caller = false;
    }
    while (words >> name) info.names.insert(name);
    // std::map::emplace keeps the first entry when a key appears twice in the list.
    keys.emplace(key, info);
  }
  return keys;
}

// Reads one locale as a flat key-to-text map. Values that are not strings are reported and left
// out, so later tests only ever see strings. A file that cannot be opened is reported through
// EXPECT_TRUE, and the parse that follows then throws.
std::map<std::string, std::string> load_locale(const std::string& code) {
  std::ifstream in(source_dir() / "locales" / (code + ".json"), std::ios::binary);
  EXPECT_TRUE(in) << code;
  nlohmann::json doc = nlohmann::json::parse(in);  // throws on invalid JSON or UTF-8
  EXPECT_TRUE(doc.is_object()) << code;
  std::map<std::string, std::string> texts;
  for (auto& [key, value] : doc.items()) {
    EXPECT_TRUE(value.is_string()) << code << ": " << key;
    if (value.is_string()) texts[key] = value.get<std::string>();
  }
  return texts;
}

// The names of the "{name}" fields of a text.
std::set<std::string> placeholders(const std::string& text) {
  // Scans every {, takes the run of letters, digits and underscores after it, and records the run
  // only when a } closes it directly. For "Lucro: {lucro} {x y} {}" only lucro is taken: the space
  // breaks {x y}, and {} has an empty run.
  std::set<std::string> names;
  for (size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open + 1)) {
    size_t end = open + 1;
    while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) ++end;
    if (end > open + 1 && end < text.size() && text[end] == '}') names.insert(text.substr(open + 1, end - open - 1));
  }
  return names;
}

// Loads the key list and all three locales once per suite. The tests share them through the static
// pointers, which TearDownTestSuite frees.
class LocalesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new std::map<std::string, KeyInfo>(load_key_list());
    locales_ = new std::map<std::string, std::map<std::string, std::string>>();
    for (const char* code : kCodes) (*locales_)[code] = load_locale(code);
  }
  static void TearDownTestSuite() {
    delete keys_;
    delete locales_;
  }
  static std::map<std::string, KeyInfo>* keys_;
  static std::map<std::string, std::map<std::string, std::string>>* locales_;
};
std::map<std::string, KeyInfo>* LocalesTest::keys_ = nullptr;
std::map<std::string, std::map<std::string, std::string>>* LocalesTest::locales_ = nullptr;

// Each locale must hold exactly the listed keys, each with non-empty text. missing and unknown are
// set differences of the two sorted key sets, which is why the keys are first copied into
// std::set.
TEST_F(LocalesTest, EveryFileHoldsExactlyTheListedKeys) {
  ASSERT_EQ(keys_->size(), 532u);  // 488 keys in use and 44 built-in keys no caller passes
  std::set<std::string> listed;
  for (const auto& [key, info] : *keys_) listed.insert(key);
  for (const char* code : kCodes) {
    std::set<std::string> in_file;
    for (const auto& [key, text] : locales_->at(code)) {
      in_file.insert(key);
      EXPECT_FALSE(text.empty()) << code << ": " << key;
    }
    std::vector<std::string> missing, unknown;
    std::set_difference(listed.begin(), listed.end(), in_file.begin(), in_file.end(), std::back_inserter(missing));
    std::set_difference(in_file.begin(), in_file.end(), listed.begin(), listed.end(), std::back_inserter(unknown));
    EXPECT_TRUE(missing.empty()) << code << " lacks " << missing.size() << " keys, first " << missing.front();
    EXPECT_TRUE(unknown.empty()) << code << " has unlisted key " << (unknown.empty() ? "" : unknown.front());
  }
}

// Every {name} in a locale text must be one that callers pass. For a key without callers, it must
// be one the built-in text itself uses. Texts with no allowed names must contain no brace at all,
// and the others must be accepted by I18nManager::fill.
TEST_F(LocalesTest, PlaceholdersAreAmongTheNamesCallersPass) {
  const auto& builtin = I18nManager::builtin_table();
  for (const char* code : kCodes) {
    for (const auto& [key, text] : locales_->at(code)) {
      auto it = keys_->find(key);
      if (it == keys_->end()) continue;  // reported by the key-set test
      std::set<std::string> allowed = it->second.names;
      // Keys without callers fall back to the built-in text's own placeholders; builtin.at throws
      // if such a key has no built-in text.
      if (!it->second.has_caller) allowed = placeholders(builtin.at(key));
      for (const auto& name : placeholders(text))
        EXPECT_TRUE(allowed.count(name)) << code << ": " << key << " uses {" << name << "}";

      // Texts filled with values must be well-formed; texts shown unfilled need no braces.
      if (allowed.empty()) {
        EXPECT_EQ(text.find_first_of("{}"), std::string::npos) << code << ": " << key;
      } else {
        std::vector<TArg> values;
        // Every allowed name is given the value x, so a false result from fill points at the form
        // of the text itself, not at a missing value.
        for (const auto& name : allowed) values.emplace_back(name, TValue("x"));
        std::string out, missing_name;
        bool ok = I18nManager::fill(text, values, out, missing_name);
        EXPECT_TRUE(ok) << code << ": " << key << " cannot be filled: " << text;
      }
    }
  }
}

// The built-in table must hold 368 entries, every one of them must be in the key list, and the
// pt-BR file must repeat each built-in text word for word.
TEST_F(LocalesTest, PortugueseFileRepeatsTheBuiltInTable) {
  const auto& builtin = I18nManager::builtin_table();
  EXPECT_EQ(builtin.size(), 368u);
  const auto& pt = locales_->at("pt-BR");
  for (const auto& [key, text] : builtin) {
    EXPECT_TRUE(keys_->count(key)) << "built-in key not in the key list: " << key;
    auto it = pt.find(key);
    ASSERT_NE(it, pt.end()) << key;
    EXPECT_EQ(it->second, text) << key;
  }
  // The dashboard's keys have no built-in text.
  for (const char* key :
       {"interface_win", "interface_logs_title", "account_demo", "account_real", "account_tournament"})
    EXPECT_EQ(builtin.count(key), 0u) << key;
}

// Loads a manager with the source tree as its install folder, then switches through the three
// languages. t must return the file's text for every key, each sample key must differ between
// languages, and filled texts must use the chosen language's wording.
TEST_F(LocalesTest, SwitchingLanguageSwitchesTexts) {
  I18nManager::set_install_dir(source_dir().string());
  // Each load must find its file: no loading message.
  auto load = [](auto&& fn) {
    ::testing::internal::CaptureStdout();
    // Standard output is captured around each load, and any output counts as a failure: a load
    // that finds its file prints nothing.
    fn();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  };
  // The manager is built inside the capture lambda, so it is held through a pointer and bound to a
  // reference afterwards.
  std::unique_ptr<I18nManager> manager;
  load([&] { manager = std::make_unique<I18nManager>("pt-BR"); });
  I18nManager& m = *manager;

  // One key of each prefix group: every language must give its own text.
  const char* const sample[] = {"closure_user_interrupt",
                                "telegram_victory",
                                "masaniello_selected",
                                "error_loading_config",
                                "interface_waiting_signals",
                                "config_reloaded",
                                "credentials_not_configured",
                                "soros_selected",
                                "martingale_selected",
                                "operation_success",
                                "waiting_for_candle",
                                "stop_signal_detected",
                                "limit_wins",
                                "no_assets_available",
                                "enter_email",
                                "invalid_input_try_again",
                                "signal_file_not_found",
                                "starting_main_loop",
                                "total_operations",
                                "management_fixed",
                                "account_tournament",
                                "configuration_summary",
                                "additional_settings",
                                "bot_closing",
                                "choose_strategy",
                                "reconnection_successful"};
  // Keeps each sample text per language for the pairwise comparison after the loop.
  std::map<std::string, std::map<std::string, std::string>> seen;
  for (const char* code : kCodes) {
    load([&] { m.set_language(code); });
    ASSERT_EQ(m.language(), code);
    for (const char* key : sample) {
      seen[key][code] = m.t(key);
      EXPECT_EQ(seen[key][code], locales_->at(code).at(key)) << code << ": " << key;
    }
    // Every text in the file is what t gives for its key.
    for (const auto& [key, text] : locales_->at(code)) EXPECT_EQ(m.t(key), text) << code << ": " << key;
  }
  // Each sample key must give a different text in each of the three pairs of languages.
  for (const char* key : sample) {
    EXPECT_NE(seen[key]["pt-BR"], seen[key]["en-US"]) << key;
    EXPECT_NE(seen[key]["pt-BR"], seen[key]["es-ES"]) << key;
    EXPECT_NE(seen[key]["en-US"], seen[key]["es-ES"]) << key;
  }

  // Filled texts follow the language too.
  load([&] { m.set_language("en-US"); });
  // Filled numbers appear as 12.5 and 100, with no padding zeros added.
  EXPECT_EQ(m.t("stop_win_reached", {{"lucro", 12.5}, {"meta", 100}}), "Stop Win reached! Profit: 12.5 (Target: 100)");
  EXPECT_EQ(m.t("interface_win_result", {{"currency", "$"}, {"profit", 8.7}}), "WIN! Profit: $ 8.7");
  load([&] { m.set_language("es-ES"); });
  EXPECT_EQ(m.t("connection_failed", {{"reason", "timeout"}}), "Fallo en la conexión: timeout");
  load([&] { m.set_language("pt-BR"); });
  EXPECT_EQ(m.t("asset_added_to_blacklist", {{"ativo", "EURUSD"}, {"minutos", 5}}),
            "Ativo EURUSD adicionado à blacklist por 5 minutos");
  // Clears the install folder again, undoing the set made at the start of this test.
  I18nManager::set_install_dir("");
}

}  // namespace
}  // namespace tarvelo
