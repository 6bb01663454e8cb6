/*
 * Tests I18nManager's key lookup, placeholder filling, locale file loading and locale file
 * creation, each test in a fresh temporary tree with an installation folder and a working folder.
 * SetUp makes both folders, moves the process's current directory into the working folder and
 * points the manager's process-wide install dir at the other. TearDown undoes both before deleting
 * the tree, so a test sees only the locale files it writes itself. The manager reports missing
 * files, load errors and missing values by printing to stdout, not by throwing, so tests capture
 * stdout and compare it exactly.
 */
#include "foundation/i18n.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvelo {
namespace {

namespace fs = std::filesystem;

// Each test gets an installation folder and a working folder of its own.
class I18nTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX suffix in place with a unique name, so this must be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/tarvelo_i18n_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    install_ = root_ / "install";
    work_ = root_ / "work";
    fs::create_directories(install_ / "locales");
    fs::create_directories(work_);
    // Saved here and restored in TearDown, because relative "locales/..." lookups and file
    // creation resolve against the working folder while a test runs.
    old_cwd_ = fs::current_path();
    fs::current_path(work_);
    // The install dir is static state shared by every manager, so it must be reset in TearDown or
    // later tests would read this test's folder.
    I18nManager::set_install_dir(install_.string());
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    I18nManager::set_install_dir("");
    fs::remove_all(root_);
  }

  static void write(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    // Binary mode writes the bytes exactly as given, which the invalid UTF-8 case depends on.
    std::ofstream(path, std::ios::binary) << content;
  }
  void write_installed(const std::string& code, const std::string& content) {
    write(install_ / "locales" / (code + ".json"), content);
  }
  void write_working(const std::string& code, const std::string& content) {
    write(work_ / "locales" / (code + ".json"), content);
  }

  // Runs `fn` and returns what it printed.
  template <typename Fn>
  static std::string printed(Fn&& fn) {
    ::testing::internal::CaptureStdout();
    fn();
    // Ends the capture started above and returns everything fn printed in between.
    return ::testing::internal::GetCapturedStdout();
  }

  // Expected line when neither folder holds the file; it names only the installation path.
  std::string not_found_line(const std::string& code) const {
    return "Arquivo de tradução não encontrado: " + install_.string() + "/locales/" + code + ".json\n";
  }

  fs::path root_, install_, work_, old_cwd_;
};

// No "xx-XX" file exists, so the built-in table is served; an unknown key comes back as itself,
// and passing values prints no missing-value line for it.
TEST_F(I18nTest, MissingKeyIsItsOwnTextWithOrWithoutValues) {
  I18nManager m("xx-XX");
  EXPECT_EQ(m.t("no_such_key"), "no_such_key");
  EXPECT_EQ(printed([&] { EXPECT_EQ(m.t("no_such_key", {{"broker", "IQ"}}), "no_such_key"); }), "");
}

// Without values the placeholders stay in the text; extra values are ignored; a whole double keeps
// its ".0", as in "10.0".
TEST_F(I18nTest, PlaceholdersFilledOnlyWhenValuesArePassed) {
  I18nManager m("xx-XX");
  EXPECT_EQ(m.t("connection_failed"), "Falha na conexão: {reason}");
  EXPECT_EQ(m.t("connection_failed", {{"reason", "timeout"}, {"unused", 42}}), "Falha na conexão: timeout");
  EXPECT_EQ(m.t("stop_win_reached", {{"lucro", 12.5}, {"meta", 100}}), "Stop Win atingido! Lucro: 12.5 (Meta: 100)");
  EXPECT_EQ(m.t("stop_win_display", {{"valor", 10.0}}), "Stop Win: R$ 10.0");
  EXPECT_EQ(m.t("broker_not_supported_by_tarvelo", {{"broker", "XYZ"}}),
            "Corretora \"XYZ\" não é suportada pelo TARVELO!");
}

// Doubles print in shortest round-trip form, with exponent form for small values, and a float
// prints "2.0". Strings are inserted as is, without rescanning their braces. Exceptions show their
// what() text.
TEST_F(I18nTest, ValuesTakeTheirTextForm) {
  write_installed("fmt", R"({"k": "[{v}]"})");
  I18nManager m("fmt");
  struct Case {
    TValue value;
    std::string expected;
  };
  const Case cases[] = {
      {TValue(-7), "[-7]"},
      {TValue(1234567890123LL), "[1234567890123]"},
      {TValue(0.1 + 0.2), "[0.30000000000000004]"},
      {TValue(1e-05), "[1e-05]"},
      {TValue(2.0f), "[2.0]"},
      {TValue("texto {x}"), "[texto {x}]"},
      {TValue(std::string("ação")), "[ação]"},
      {TValue(std::runtime_error("socket closed")), "[socket closed]"},
  };
  for (const auto& c : cases) EXPECT_EQ(m.t("k", {{"v", c.value}}), c.expected);
}

// "{{" and "}}" collapse to one brace only when values are passed; with none the stored text
// returns untouched.
TEST_F(I18nTest, DoubledBracesStandForOneBraceWhenFilled) {
  write_installed("br", R"({"k": "{{literal}} {a} }}{{"})");
  I18nManager m("br");
  EXPECT_EQ(m.t("k", {{"a", "x"}}), "{literal} x }{");
  EXPECT_EQ(m.t("k"), "{{literal}} {a} }}{{");
}

// One missing value leaves the whole template unfilled, so even the supplied "nivel" is not
// inserted; the key and the missing name are printed.
TEST_F(I18nTest, MissingValuePrintsItsNameAndReturnsTheTextUnfilled) {
  I18nManager m("xx-XX");
  std::string out = printed([&] {
    EXPECT_EQ(m.t("martingale_level", {{"nivel", 2}}), "Nível Martingale {nivel}: valor = R$ {valor}");
  });
  EXPECT_EQ(out, "Parâmetro faltando na tradução 'martingale_level': 'valor'\n");
}

// Unclosed, stray, empty, positional, format-spec, attribute and nested fields each give back the
// stored text and print nothing.
TEST_F(I18nTest, MalformedBracesLeaveTheTextUnfilledAndNeverThrow) {
  write_installed("bad",
                  R"({"open": "a {x", "close": "a } {x}", "empty": "{} {x}", "num": "{0} {x}", "spec": "{x:.2f}",
                      "attr": "{x.y}", "nested": "{x{y}}"})");
  I18nManager m("bad");
  for (const char* key : {"open", "close", "empty", "num", "spec", "attr", "nested"}) {
    std::string out = printed([&] { EXPECT_EQ(m.t(key, {{"x", 1}, {"y", 2}}), m.translations().at(key)) << key; });
    EXPECT_EQ(out, "") << key;
  }
}

// A missing file still changes the reported code, but the table reverts to the built-in one.
TEST_F(I18nTest, UnknownCodeServesBuiltInTableAndKeepsTheCode) {
  I18nManager m("xx-XX");
  std::string out = printed([&] { m.set_language("de-DE"); });
  EXPECT_EQ(out, not_found_line("de-DE"));
  EXPECT_EQ(m.language(), "de-DE");
  EXPECT_EQ(m.t("closure_user_interrupt"), "Interrompido pelo usuário");
  EXPECT_EQ(m.translations(), I18nManager::builtin_table());
}

// A loaded file replaces the table rather than merging into it, so keys it lacks fall back to the
// key itself.
TEST_F(I18nTest, EveryLoadReplacesTheWholeTable) {
  write_installed("en-US", R"({"win": "WIN!", "extra": "more"})");
  I18nManager m("en-US");
  EXPECT_EQ(m.t("win"), "WIN!");
  EXPECT_EQ(m.t("loss"), "loss");  // built-in has it, but the file replaced the table
  write_installed("empty", "{}");
  m.set_language("empty");
  EXPECT_EQ(m.t("win"), "win");
  EXPECT_EQ(m.t("connection_failed", {{"reason", "x"}}), "connection_failed");
  EXPECT_TRUE(m.translations().empty());
  // Setting the same code again reloads from disk.
  write_installed("empty", R"({"win": "again"})");
  m.set_language("empty");
  EXPECT_EQ(m.t("win"), "again");
}

// The installation folder is tried first; the working folder is used only when the installed file
// is absent.
TEST_F(I18nTest, InstallationFolderWinsOverWorkingFolder) {
  write_installed("en-US", R"({"win": "installed"})");
  write_working("en-US", R"({"win": "working"})");
  I18nManager m("en-US");
  EXPECT_EQ(m.t("win"), "installed");
  fs::remove(install_ / "locales" / "en-US.json");
  m.set_language("en-US");
  EXPECT_EQ(m.t("win"), "working");
}

TEST_F(I18nTest, UnreadableFilesGiveTheirMessageAndTheBuiltInTable) {
  struct Case {
    const char* content;
    const char* why;
  };
  // Each content fails to parse as an object of text values and must give a load error, not a
  // not-found line.
  const Case cases[] = {
      {"{\"win\": ", "truncated"},
      {"not json", "not json"},
      {"[\"win\"]", "array"},
      {"{\"win\": 1}", "member not a text"},
      {"{\"win\": \"\xff\xfe\"}", "invalid UTF-8"},
  };
  for (const auto& c : cases) {
    write_installed("bad", c.content);
    I18nManager m("xx-XX");
    std::string out = printed([&] { m.set_language("bad"); });
    EXPECT_EQ(out.rfind("Erro ao carregar traduções: ", 0), 0u) << c.why << ": " << out;
    // Output longer than the bare prefix plus newline shows a reason follows the prefix.
    EXPECT_GT(out.size(), std::string("Erro ao carregar traduções: \n").size()) << c.why;
    EXPECT_EQ(m.t("win"), "WIN") << c.why;
    EXPECT_EQ(m.language(), "bad");
    fs::remove(install_ / "locales" / "bad.json");

    write_working("bad", c.content);
    out = printed([&] { m.set_language("bad"); });
    // A failure in the working folder uses its own message prefix, telling the two paths apart.
    EXPECT_EQ(out.rfind("Erro ao carregar traduções (caminho alternativo): ", 0), 0u) << c.why << ": " << out;
    EXPECT_EQ(m.t("win"), "WIN") << c.why;
    fs::remove(work_ / "locales" / "bad.json");
  }
  // A folder in place of the file is a failed read, not a missing file.
  fs::create_directories(install_ / "locales" / "dir.json");
  I18nManager m("xx-XX");
  std::string out = printed([&] { m.set_language("dir"); });
  EXPECT_EQ(out.rfind("Erro ao carregar traduções: ", 0), 0u) << out;
  EXPECT_EQ(m.t("win"), "WIN");
}

// Codes with separators, dots, spaces, an empty code or an embedded NUL are treated as not found,
// so none of the planted files is ever read; the reported code is still the one passed.
TEST_F(I18nTest, CodesThatAreNotPlainNeverNameAFile) {
  // Files that each unsafe code would reach if it were joined into a path.
  write(install_ / "evil.json", R"({"win": "evil"})");
  write(work_ / "evil.json", R"({"win": "evil"})");
  write(root_ / "evil.json", R"({"win": "evil"})");
  write_installed("evil.x", R"({"win": "evil"})");
  write_installed("a b", R"({"win": "evil"})");
  for (const std::string& code :
       std::vector<std::string>{"../evil", "../../evil", "./../evil", "/tmp/evil", "evil.x", "a b", "", "..",
                                "pt-BR/../../evil", std::string("evil\0x", 6)}) {
    I18nManager m("xx-XX");
    std::string out = printed([&] { m.set_language(code); });
    EXPECT_EQ(out, not_found_line(code)) << code;
    EXPECT_EQ(m.t("win"), "WIN") << code;
    EXPECT_EQ(m.language(), code);
  }
  EXPECT_TRUE(I18nManager::is_plain_code("pt-BR"));
  EXPECT_TRUE(I18nManager::is_plain_code("es_ES2"));
  EXPECT_FALSE(I18nManager::is_plain_code("pt.BR"));
}

// i18n() returns the same object on every call, starting in "pt-BR".
TEST_F(I18nTest, ProcessWideInstanceStartsInPortuguese) {
  EXPECT_EQ(i18n().language(), "pt-BR");
  EXPECT_EQ(&i18n(), &i18n());
}

TEST_F(I18nTest, BuiltInTableHoldsItsKnownTexts) {
  const auto& b = I18nManager::builtin_table();
  EXPECT_EQ(b.at("stop_win"), "STOP WIN (Meta de lucro):");
  EXPECT_EQ(b.at("gale_level"), " (GALE {nivel})");
  EXPECT_EQ(b.at("masaniello_stake_below_minimum"),
            "Stop loss insuficiente: entradas ficariam abaixo do mínimo da corretora ({min_stake}). "
            "Aumente o stop loss ou reduza eventos/vitórias.");
  // These keys are absent from the built-in table, so lookups of them return the key.
  EXPECT_EQ(b.count("interface_win"), 0u);
  EXPECT_EQ(b.count("account_demo"), 0u);
}

TEST_F(I18nTest, AvailableLanguagesAndLanguageFileCreation) {
  I18nManager m("xx-XX");
  // With no working locales folder, or an empty one, only "pt-BR" is listed; once files exist only
  // their codes are.
  EXPECT_EQ(m.get_available_languages(), std::vector<std::string>{"pt-BR"});
  fs::create_directories(work_ / "locales");
  EXPECT_EQ(m.get_available_languages(), std::vector<std::string>{"pt-BR"});

  // The file goes to the relative "locales" folder, which resolves inside the working folder.
  std::string out = printed([&] { m.create_language_file("it-IT"); });
  EXPECT_EQ(out,
            "Arquivo de idioma criado: locales/it-IT.json\n"
            "Edite o arquivo para traduzir as mensagens para o idioma desejado.\n");
  write_working("fr-FR", "{}");
  auto langs = m.get_available_languages();
  // Directory listing order is unspecified, so the result is sorted before comparing.
  std::sort(langs.begin(), langs.end());
  EXPECT_EQ(langs, (std::vector<std::string>{"fr-FR", "it-IT"}));

  // The written file reads back as the built-in table, non-ASCII kept as is.
  std::ifstream in(work_ / "locales" / "it-IT.json", std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Non-ASCII text is written as raw UTF-8, not as escape sequences.
  EXPECT_NE(text.find("\"closure_user_interrupt\": \"Interrompido pelo usuário\""), std::string::npos);
  printed([&] { m.set_language("it-IT"); });
  EXPECT_EQ(m.translations(), I18nManager::builtin_table());

  // A code that is not plain throws and creates nothing outside the locales folder.
  EXPECT_THROW(m.create_language_file("../x"), std::invalid_argument);
  EXPECT_FALSE(fs::exists(root_ / "x.json"));
}

}  // namespace
}  // namespace tarvelo
