#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/clock.hpp"
#include "foundation/config_manager.hpp"
#include "foundation/symbols.hpp"
#include "records/catalog.hpp"

namespace tarvelo {
namespace {
namespace fs = std::filesystem;
using List = std::vector<std::string>;

void write_all(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Sets the modification time to `seconds` + `nanos` after the epoch.
void set_mtime(const fs::path& p, std::time_t seconds, long nanos = 0) {
  const struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

std::string stamp(std::time_t seconds) {
  const std::tm tm = clock().local_time(seconds);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// A fresh working folder with its own config.txt; the catalogue's lines are
// collected.
class CatalogTest : public ::testing::Test {
 protected:
  static constexpr std::time_t kT0 = 1709640000;  // a whole second

  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tarvelo-catalog-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    old_buf_ = std::cout.rdbuf(config_out_.rdbuf());  // the configuration's own lines
  }
  void TearDown() override {
    std::cout.rdbuf(old_buf_);
    fs::remove_all(dir_);
  }

  // The catalogue over a configuration with these AJUSTES lines.
  std::unique_ptr<CatalogManager> make(const std::string& ajustes) {
    write_all(dir_ / "config.txt", "[AJUSTES]\n" + ajustes);
    config_ = std::make_unique<ConfigManager>((dir_ / "config.txt").string());
    return std::make_unique<CatalogManager>(*config_, dir_, [this](const std::string& l) { lines_.push_back(l); });
  }
  List take_lines() { return std::exchange(lines_, {}); }
  void catalogue(const std::string& text, std::time_t mtime = kT0, const char* name = "catalogacao.txt") {
    write_all(dir_ / name, text);
    set_mtime(dir_ / name, mtime);
  }

  fs::path dir_;
  std::unique_ptr<ConfigManager> config_;
  List lines_;
  std::ostringstream config_out_;
  std::streambuf* old_buf_ = nullptr;
};

TEST(ParseCatalog, TrimsSkipsCommentsAndBlankLinesAndUpperCases) {
  struct Case {
    const char* text;
    List expected;
  };
  const std::vector<Case> cases = {
      {"# my list\n\n   eurusd   \n", {"EURUSD"}},
      {"gbpjpy\r\n  # indented comment\r\n\t\r\nEURUSD-op\r\n", {"GBPJPY", "EURUSD-OP"}},
      {"\xEF\xBB\xBF" "eurusd\nusd\neurusd", {"EURUSD", "USD", "EURUSD"}},  // BOM; duplicates kept
      {"AUD#CAD\n#\n", {"AUD#CAD"}},
      {"", {}},
      {"# only\n# comments\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_catalog(c.text), c.expected) << c.text;
}

TEST(PlainFileName, AcceptsOnlyANameInTheWorkingFolder) {
  for (const char* ok : {"catalogacao.txt", "my-list_2.TXT", "lista"}) EXPECT_TRUE(is_plain_file_name(ok)) << ok;
  for (const char* bad : {"", ".", "..", "../catalogacao.txt", "/etc/passwd", "sub/cat.txt", "a..txt", "a b.txt",
                          "c:\\cat.txt", "cat\n.txt"}) {
    EXPECT_FALSE(is_plain_file_name(bad)) << bad;
  }
}

TEST_F(CatalogTest, LoadsAtConstructionAndFiltersBySubstringInAnyCase) {
  catalogue("# list\n\n  usd \n");
  auto cat = make("usar_catalogacao = S\n");
  EXPECT_EQ(take_lines(), List{"📋 Catalogação carregada: 1 ativos (" + stamp(kT0) + ")"});
  EXPECT_EQ(cat->catalog_file(), "catalogacao.txt");
  EXPECT_EQ(cat->catalog_ativos(), List{"USD"});
  EXPECT_EQ(cat->catalog_timestamp(), stamp(kT0));
  EXPECT_TRUE(cat->is_catalog_enabled());

  const List got = cat->filter_ativos_by_catalog({"EURUSD", "usdjpy-op", "GBPJPY", "EURUSD", "AUDusd-OTC"});
  EXPECT_EQ(got, (List{"EURUSD", "usdjpy-op", "AUDusd-OTC"}));
  EXPECT_EQ(take_lines(), List{"📋 Catalogação: 3 ativos de 5 disponíveis"});
}

TEST_F(CatalogTest, AnEntryLetsItsSuffixedTwinsPassAndNothingElse) {
  catalogue("EURUSD\n");
  auto cat = make("usar_catalogacao = sim\narquivo_catalogacao = catalogacao.txt\n");
  take_lines();
  EXPECT_EQ(cat->filter_ativos_by_catalog({"EURUSD-OTC", "GBPUSD", "EURUSD-op", "EURUSD"}),
            (List{"EURUSD-OTC", "EURUSD-op", "EURUSD"}));
  EXPECT_EQ(cat->filter_ativos_by_catalog({"GBPUSD", "USDJPY", "AUDCAD"}), List{});
  EXPECT_EQ(take_lines(), (List{"📋 Catalogação: 3 ativos de 4 disponíveis", "📋 Catalogação: 0 ativos de 3 disponíveis"}));
}

TEST_F(CatalogTest, NothingIsFilteredWhileOffOrWithoutEntries) {
  struct Case {
    const char* name;
    const char* ajustes;
    const char* file;  // null: no catalogue file
    List lines;
  };
  const std::vector<Case> cases = {
      {"off by default", "", "EURUSD\n", {}},
      {"off", "usar_catalogacao = N\n", "EURUSD\n", {}},
      {"only comments", "usar_catalogacao = S\n", "# EURUSD\n\n", {"📋 Catalogação carregada: 0 ativos (" + stamp(kT0) + ")"}},
      {"file absent", "usar_catalogacao = S\n", nullptr,
       {format_warning("Arquivo de catalogação não encontrado: catalogacao.txt")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "catalogacao.txt");
    if (c.file) catalogue(c.file);
    auto cat = make(c.ajustes);
    EXPECT_EQ(take_lines(), c.lines);
    EXPECT_FALSE(cat->is_catalog_enabled());
    const List all = {"GBPUSD", "EURUSD-OTC"};
    EXPECT_EQ(cat->filter_ativos_by_catalog(all), all);
    EXPECT_FALSE(cat->check_catalog_updated());
    EXPECT_TRUE(take_lines().empty());
  }
}

TEST_F(CatalogTest, AFileCreatedLaterIsLoadedByTheNextCheck) {
  auto cat = make("usar_catalogacao = S\narquivo_catalogacao = lista.txt\n");
  EXPECT_EQ(take_lines(), List{format_warning("Arquivo de catalogação não encontrado: lista.txt")});
  EXPECT_FALSE(cat->catalog_timestamp());

  catalogue("gbpusd\n", kT0, "lista.txt");
  EXPECT_TRUE(cat->check_catalog_updated());
  EXPECT_EQ(take_lines(), (List{"🔄 Catalogação atualizada detectada: " + stamp(kT0),
                                "📋 Catalogação carregada: 1 ativos (" + stamp(kT0) + ")"}));
  EXPECT_EQ(cat->catalog_ativos(), List{"GBPUSD"});
  EXPECT_FALSE(cat->check_catalog_updated());
  EXPECT_TRUE(take_lines().empty());
}

TEST_F(CatalogTest, ReloadsOnlyWhenTheModificationSecondChanges) {
  catalogue("EURUSD\n");
  auto cat = make("usar_catalogacao = S\n");
  take_lines();

  // Rewritten within the same second: not seen.
  write_all(dir_ / "catalogacao.txt", "GBPUSD\n");
  set_mtime(dir_ / "catalogacao.txt", kT0, 900'000'000);
  EXPECT_FALSE(cat->check_catalog_updated());
  EXPECT_EQ(cat->catalog_ativos(), List{"EURUSD"});

  // Touched a second later: re-read.
  set_mtime(dir_ / "catalogacao.txt", kT0 + 1);
  EXPECT_TRUE(cat->check_catalog_updated());
  EXPECT_EQ(cat->catalog_ativos(), List{"GBPUSD"});
  EXPECT_EQ(cat->catalog_timestamp(), stamp(kT0 + 1));
  EXPECT_FALSE(cat->check_catalog_updated());

  // An older time also counts as a change.
  set_mtime(dir_ / "catalogacao.txt", kT0 - 60);
  EXPECT_TRUE(cat->check_catalog_updated());
}

TEST_F(CatalogTest, AFileRemovedDuringTheRunKeepsTheEntriesSilently) {
  catalogue("EURUSD\n");
  auto cat = make("usar_catalogacao = S\n");
  take_lines();
  fs::remove(dir_ / "catalogacao.txt");
  EXPECT_FALSE(cat->check_catalog_updated());
  EXPECT_TRUE(take_lines().empty());
  EXPECT_EQ(cat->catalog_ativos(), List{"EURUSD"});
  EXPECT_TRUE(cat->is_catalog_enabled());
}

TEST_F(CatalogTest, AnUnreadableFileEmptiesTheCatalogueAndIsRetried) {
  catalogue("EURUSD\n");
  auto cat = make("usar_catalogacao = S\n");
  take_lines();
  fs::remove(dir_ / "catalogacao.txt");
  fs::create_directory(dir_ / "catalogacao.txt");
  set_mtime(dir_ / "catalogacao.txt", kT0 + 5);

  EXPECT_TRUE(cat->check_catalog_updated());
  const List lines = take_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], format_error("Erro ao carregar catalogação: Is a directory"));
  EXPECT_TRUE(cat->catalog_ativos().empty());
  EXPECT_FALSE(cat->is_catalog_enabled());
  EXPECT_EQ(cat->filter_ativos_by_catalog({"GBPUSD"}), List{"GBPUSD"});
  // The timestamp stayed, so the next check loads again.
  EXPECT_EQ(cat->catalog_timestamp(), stamp(kT0));
  EXPECT_TRUE(cat->check_catalog_updated());

  fs::remove(dir_ / "catalogacao.txt");
  catalogue("usdjpy\n", kT0 + 6);
  EXPECT_TRUE(cat->check_catalog_updated());
  EXPECT_EQ(cat->catalog_ativos(), List{"USDJPY"});
}

TEST(PathInsideFolder, RelativePathsThatStayInsideOnly) {
  for (const char* ok : {"catalogacao.txt", "listas/catalogo.txt", "./listas/a b.txt", "a/./b/c.txt", "x..y/z",
                         "listas\\catalogo.txt", "..a"}) {
    EXPECT_TRUE(is_path_inside_folder(ok)) << ok;
  }
  for (const char* bad : {"", ".", "./", "..", "../cat.txt", "listas/../../cat.txt", "listas/..", "a\\..\\..\\b",
                          "/etc/passwd", "\\\\server\\share\\x", "C:cat.txt", "c:\\cat.txt"}) {
    EXPECT_FALSE(is_path_inside_folder(bad)) << bad;
  }
}

TEST_F(CatalogTest, AFileInASubfolderOfTheWorkingFolderIsRead) {
  fs::create_directory(dir_ / "listas");
  catalogue("gbpusd\n", kT0, "listas/catalogo.txt");
  auto cat = make("usar_catalogacao = S\narquivo_catalogacao = listas/catalogo.txt\n");
  EXPECT_EQ(take_lines(), List{"📋 Catalogação carregada: 1 ativos (" + stamp(kT0) + ")"});
  EXPECT_EQ(cat->catalog_ativos(), List{"GBPUSD"});
  EXPECT_EQ(cat->filter_ativos_by_catalog({"EURUSD", "GBPUSD-OTC"}), List{"GBPUSD-OTC"});
}

TEST_F(CatalogTest, AFileNameOutsideTheWorkingFolderIsRefused) {
  fs::create_directory(dir_ / "sub");
  write_all(dir_ / "outside.txt", "EURUSD\n");
  for (const std::string& name : List{"../outside.txt", "sub/../../outside.txt", (dir_ / "outside.txt").string()}) {
    SCOPED_TRACE(name);
    auto cat = make("usar_catalogacao = S\narquivo_catalogacao = " + name + "\n");
    EXPECT_EQ(take_lines(), List{format_error("Arquivo de catalogação recusado: \"" + name +
                                              "\" - use um caminho dentro da pasta de trabalho, sem caminho "
                                              "absoluto e sem \"..\" (catalogação desativada)")});
    EXPECT_FALSE(cat->catalog_file());
    EXPECT_TRUE(cat->catalog_ativos().empty());
    EXPECT_FALSE(cat->check_catalog_updated());
    EXPECT_EQ(cat->filter_ativos_by_catalog({"GBPUSD"}), List{"GBPUSD"});
    EXPECT_TRUE(take_lines().empty());
  }
}

TEST_F(CatalogTest, SettingsAreReadOnceAtConstruction) {
  catalogue("EURUSD\n");
  auto cat = make("usar_catalogacao = S\n");
  take_lines();
  write_all(dir_ / "config.txt", "[AJUSTES]\nusar_catalogacao = N\n");
  config_->reload_config();
  EXPECT_TRUE(cat->usar_catalogacao());
  EXPECT_EQ(cat->filter_ativos_by_catalog({"EURUSD", "GBPUSD"}), List{"EURUSD"});
}

}  // namespace
}  // namespace tarvelo
