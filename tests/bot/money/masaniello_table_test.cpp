/*
 * Tests the minimum-stake search and the minimum-stop-loss table built on Masaniello plans, then
 * money formatting, the console table and the HTML page, and finally the compiled masaniello_table
 * program. The search is compared with a brute-force walk that builds a fresh plan for every
 * placement of wins, so any pruning or early exit in the search must give exactly the same pair.
 * Stop-loss cells, column limits and printed output are pinned to fixed numbers and texts. The
 * program tests fork and exec the binary found through TARVELO_BINARY_DIR inside a per-test
 * temporary folder, then check its exit code, stdout, stderr and any page it writes.
 */
#include "bot/money/masaniello_table.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bot/money/masaniello.hpp"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;
namespace tab = masaniello_tabela_sl_minimo;

// The search as the plain enumeration: every placement of the wins in
// lexicographic order, a new plan along each one.
std::pair<double, double> enumerate(int n, double sl, int e, double odds, double threshold) {
  // smallest starts at infinity so the first positive stake always replaces it; if no positive
  // stake is ever seen, the return maps it back to 0.
  double smallest = std::numeric_limits<double>::infinity(), largest = 0.0;
  std::vector<int> pos(static_cast<std::size_t>(e));
  std::iota(pos.begin(), pos.end(), 0);
  // More wins than events have no placement, so the answer is {0, 0} without building any plan.
  if (e > n) return {0.0, 0.0};
  while (true) {
    // With e = 0, pos is empty and this body runs once with every event a loss; with n = 0 the
    // inner loop plays no events.
    std::vector<bool> win(static_cast<std::size_t>(n), false);
    for (int p : pos) win[static_cast<std::size_t>(p)] = true;
    Masaniello plan(tab::BANKROLL, sl, n, e, odds);
    for (int i = 0; i < n; ++i) {
      const auto stake = plan.calculate_stake(odds);
      // No stake ends this sequence, as after three losses in a 3-event, 1-win plan; the plan is
      // not driven further.
      if (!stake) break;
      // Zero and negative stakes, such as those where every remaining event must be won, are
      // skipped and never count toward either extreme.
      if (*stake > 0) {
        smallest = std::min(smallest, *stake);
        largest = std::max(largest, *stake);
        // The early return reports the extremes met so far, so the result depends on the order in
        // which sequences are visited, which the lexicographic walk makes definite.
        if (smallest < threshold) return {smallest, largest};
      }
      plan.register_result(win[static_cast<std::size_t>(i)] ? 1 : 0);
      // Once the wanted wins are reached the cycle is complete and the later events of this
      // placement are not played.
      if (plan.current_wins >= e) break;
    }
    // Next combination in lexicographic order.
    int i = e - 1;
    while (i >= 0 && pos[static_cast<std::size_t>(i)] == n - e + i) --i;
    // The scan above stops at the rightmost position still below its ceiling n - e + i, which
    // leaves room for the positions after it; none left means the last combination {n - e, ..., n
    // - 1} was visited. Example n = 4, e = 2: from {1, 3} it moves position 0 and gives {2, 3}.
    if (i < 0) break;
    ++pos[static_cast<std::size_t>(i)];
    // Positions after the one moved restart packed directly behind it, giving the smallest next
    // combination.
    for (int j = i + 1; j < e; ++j) {
      pos[static_cast<std::size_t>(j)] = pos[static_cast<std::size_t>(j - 1)] + 1;
    }
  }
  return {smallest == std::numeric_limits<double>::infinity() ? 0.0 : smallest, largest};
}

// Sweeps 0 to 10 events and 0 to n + 1 wins, including the impossible e > n, across stop losses,
// odds and thresholds; ASSERT_EQ stops at the first mismatch and the message names the failing
// case.
TEST(MinimumStakeSearch, EqualsThePlainEnumeration) {
  int compared = 0;
  for (int n = 0; n <= 10; ++n) {
    for (int e = 0; e <= n + 1; ++e) {
      for (double sl : {1.0, 7.85, 9.081234, 50.0, 100.0, 333.33, 4564.46}) {
        for (double odds : {1.87, 1.5, 2.3}) {
          for (double threshold : {0.0, 2.0, 10.0}) {
            const auto got = tab::obter_minima_entrada_em_todas_sequencias(n, sl, e, odds,
                                                                             threshold);
            const auto want = enumerate(n, sl, e, odds, threshold);
            ASSERT_EQ(got, want) << n << " events, " << e << " wins, sl " << sl << ", odds "
                                 << odds << ", threshold " << threshold;
            ++compared;
          }
        }
      }
    }
  }
  // The sweep makes 77 shapes (n from 0 to 10, with n + 2 win counts each) × 7 × 3 × 3 = 4851
  // comparisons; the bound only guards that the loops ran.
  EXPECT_GT(compared, 1000);
}

TEST(MinimumStakeSearch, KnownCases) {
  struct Case {
    int n;
    double sl;
    int e;
    std::optional<double> odds, minimum;
    double smallest, largest;
  } cases[] = {
      {3, 100.0, 1, std::nullopt, std::nullopt, 10.30, 64.30},  // defaults: 1.87 and 2.0
      {3, 100.0, 1, 1.87, 1.0, 10.30, 64.30},
      {5, 100.0, 2, 1.87, 2.0, 4.52, 77.21},
      // Stakes from 1.03: answers at the first stake below the minimum.
      {3, 10.0, 1, 1.87, 2.0, 1.03, 1.03},
      {3, 100.0, 3, 1.87, 2.0, 0.0, 0.0},  // only must-win states before the last: none counted
      {3, 100.0, 0, 1.87, 2.0, 0.0, 0.0},
      {2, 100.0, 3, 1.87, 2.0, 0.0, 0.0},
  };
  // The first two rows agree for thresholds 1 and 2 because no stake in that plan falls below 2; a
  // plan wanting 0 wins yields no positive stake, so both extremes come back 0.
  for (const auto& c : cases) {
    const auto [smallest, largest] =
        tab::obter_minima_entrada_em_todas_sequencias(c.n, c.sl, c.e, c.odds, c.minimum);
    EXPECT_DOUBLE_EQ(smallest, c.smallest) << c.n << "/" << c.e << " sl " << c.sl;
    EXPECT_DOUBLE_EQ(largest, c.largest) << c.n << "/" << c.e << " sl " << c.sl;
  }
}

// Negative event or win counts and odds of 1.0 are rejected with invalid_argument.
TEST(MinimumStakeSearch, BadInputAndTooLargePlans) {
  EXPECT_THROW(tab::obter_minima_entrada_em_todas_sequencias(-1, 100.0, 1),
               std::invalid_argument);
  EXPECT_THROW(tab::obter_minima_entrada_em_todas_sequencias(3, 100.0, -1),
               std::invalid_argument);
  EXPECT_THROW(tab::obter_minima_entrada_em_todas_sequencias(3, 100.0, 1, 1.0),
               std::invalid_argument);
  // No stake falls below a threshold of 0, so the whole tree would be walked.
  EXPECT_THROW(tab::obter_minima_com_limite(40, 1e9, 20, 1.87, 0.0, 100000), tab::SearchTooLarge);
  // A long plan is walked without deep recursion; an early answer needs no bound.
  const auto [smallest, largest] = tab::obter_minima_com_limite(3000, 100.0, 1, 1.87, 2.0, 5000);
  EXPECT_GT(smallest, 0.0);
  EXPECT_LT(smallest, 2.0);
  EXPECT_GE(largest, smallest);
}

TEST(MinimumStopLoss, KnownCells) {
  // Cross-checked against the plain enumeration run over the whole bisection.
  struct Case {
    int n, e;
    double sl, first, largest;
  } cases[] = {
      {2, 1, 7.89, 2.00, 5.89},     {3, 2, 7.89, 3.04, 8.53},     {4, 3, 9.08, 4.23, 13.50},
      {7, 4, 208.95, 47.83, 285.47}, {9, 5, 150.70, 29.56, 234.48}, {8, 1, 991.23, 2.01, 556.60},
      {16, 3, 97471.01, 59.95, 76260.16},
  };
  for (const auto& c : cases) {
    // Each result carries the stop loss found for the cell with the reported first and largest
    // stake; for 2 events and 1 win the stop loss is 7.89 and the first stake lands exactly on the
    // minimum entry of 2.00.
    const auto r = tab::encontrar_stop_loss_minimo_conta_real(c.n, c.e);
    EXPECT_DOUBLE_EQ(r.stop_loss, c.sl) << c.n << "/" << c.e;
    EXPECT_DOUBLE_EQ(r.first_stake, c.first) << c.n << "/" << c.e;
    EXPECT_DOUBLE_EQ(r.largest_stake, c.largest) << c.n << "/" << c.e;
  }
}

TEST(MinimumStopLoss, ColumnsStopAtTheLimit) {
  // A column holds cells keyed by (events, wins), starting at wins + 1 events and ending before
  // the first stop loss that reaches the limit; for 1 win that is 2 to 14 events.
  const auto col = tab::_calcular_coluna_vitorias(1, tab::SL_MAX_EXIBIR);
  ASSERT_EQ(col.size(), 13u);  // 2..14; 15 events need 210561.95
  EXPECT_EQ(col.begin()->first, (std::pair{2, 1}));
  EXPECT_EQ(col.rbegin()->first, (std::pair{14, 1}));
  EXPECT_DOUBLE_EQ(col.at({14, 1}), 97471.01);
  // With a limit of 100 the 2-win column ends at 6 events (97.37); 7 events are not present.
  const auto small = tab::_calcular_coluna_vitorias(2, 100.0);
  EXPECT_EQ(small, (tab::Matriz{{{3, 2}, 7.89}, {{4, 2}, 19.38}, {{5, 2}, 44.14}, {{6, 2}, 97.37}}));
  // The consolidated matrix merges the columns for 4 and 5 wins under a limit of 50, each column
  // starting one event above its win count.
  const auto m = tab::calcular_matriz_consolidada(4, 5, 50.0);
  EXPECT_EQ(m, (tab::Matriz{{{5, 4}, 7.89}, {{6, 4}, 19.38}, {{6, 5}, 7.89}, {{7, 5}, 19.38},
                            {{8, 5}, 44.14}}));
}

TEST(FmtValor, MoneyTexts) {
  const std::pair<std::optional<double>, std::string> cases[] = {
      {std::nullopt, "—"},      {0.0, "0,00"},          {100000.0, "100.000,00"},
      {1234.56, "1.234,56"},    {991.23, "991,23"},     {-1234.5, "-1.234,50"},
      {1234567.891, "1.234.567,89"}, {-0.5, "-0,50"},  {999.999, "1.000,00"},
      {7.89, "7,89"},
  };
  // Dots separate thousands and a comma precedes two decimals, a dash stands for no value, and
  // 999.999 rounds up and carries into a new thousands group.
  for (const auto& [in, out] : cases) EXPECT_EQ(tab::fmt_valor(in), out);
}

TEST(ConsoleTable, OneColumn) {
  std::ostringstream out;
  // main(1, out) prints the table for 1 win to the given stream; the expected text fixes the
  // 90-character rules, header lines, right-aligned rows and footer notes.
  tab::main(1, out);
  const std::string eq(90, '='), sep = "  " + std::string(90, '-');
  EXPECT_EQ(out.str(),
            eq + "\n"
                 "  MASANIELLO - Stop Loss Mínimo Consolidado (conta REAL)\n"
                 "  Vitórias: 1 a 1 | Payout 1.87 | Entrada mín. R$ 2 | SL < R$ 100,000\n" +
                eq + "\n\n   Eventos |     1 vit.     |\n" + sep +
                "\n"
                "         2 |           7,89 |\n"
                "         3 |          19,38 |\n"
                "         4 |          44,14 |\n"
                "         5 |          97,37 |\n"
                "         6 |         211,78 |\n"
                "         7 |         459,99 |\n"
                "         8 |         991,23 |\n"
                "         9 |       2.133,08 |\n"
                "        10 |       4.564,46 |\n"
                "        11 |       9.813,46 |\n"
                "        12 |      21.095,79 |\n"
                "        13 |      45.574,18 |\n"
                "        14 |      97.471,01 |\n" +
                sep +
                "\n\n"
                "  Cada célula: Stop Loss mínimo (R$) para operar com entrada >= R$ 2\n"
                "  Células em branco: combinação inválida ou SL >= R$ 100,000\n");
}

TEST(HtmlTable, PageStructure) {
  // The matrix skips event counts 4 to 8 and lacks the (2, 2) cell: rows appear only for event
  // counts present, and empty cells show a dash.
  const tab::Matriz m{{{2, 1}, 7.89}, {{3, 1}, 19.38}, {{3, 2}, 7.89}, {{9, 2}, 2133.08}};
  const std::string page = tab::html_tabela(m, 1, 2);
  // Each part is searched as a substring, so order and whitespace between parts are not checked.
  for (const char* part : {
           "<!DOCTYPE html>",
           "<html lang=\"pt-BR\">",
           "<meta charset=\"UTF-8\">",
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">",
           "<title>MASANIELLO - Tabela Stop Loss Mínimo Consolidada</title>",
           "<h1>MASANIELLO &ndash; Stop Loss Mínimo por Eventos e Vitórias Esperadas</h1>",
           "<p class=\"subtitulo\">Payout 1.87 | Entrada mínima R$ 2 (conta real) | SL &lt; R$ "
           "100.000</p>",
           "<p class=\"subtitulo\">Linhas = quantidade de eventos | Colunas = vitórias esperadas "
           "| Células = Stop Loss mínimo (R$)</p>",
           "<tr><th>Eventos</th><th class=\"num\">1 vitória</th><th class=\"num\">2 "
           "vitórias</th></tr>",
           "<tr><td>2</td><td class=\"num\">7,89</td><td class=\"num\">—</td></tr>",
           "<tr><td>3</td><td class=\"num\">19,38</td><td class=\"num\">7,89</td></tr>",
           "<tr><td>9</td><td class=\"num\">—</td><td class=\"num\">2.133,08</td></tr>",
           "<p class=\"legenda\"><strong>Stop Loss Mín.:</strong> Menor SL em que TODAS as "
           "entradas (em qualquer sequência) >= R$ 2.<br>",
           "Células com \"—\" indicam combinação inválida (eventos &lt; vitórias) ou SL >= R$ "
           "100.000.</p>",
           "margin: 2rem", "color: #333", "min-width: 520px", "border: 1px solid #ccc",
           "padding: 0.5rem 0.75rem", "background: #f0f0f0", "tabular-nums",
       }) {
    EXPECT_NE(page.find(part), std::string::npos) << part;
  }
  // No row for 4 events, which has no cell in the matrix.
  EXPECT_EQ(page.find("<td>4</td>"), std::string::npos);
}

// The command run as a program in its own temporary folder.
class TableProgram : public testing::Test {
 protected:
  // Skips when TARVELO_BINARY_DIR is unset; the folder name joins pid and test name so concurrent
  // runs and tests never share a folder, and it is cleared first in case an earlier run left it
  // behind.
  void SetUp() override {
    const char* bin = std::getenv("TARVELO_BINARY_DIR");
    if (!bin) GTEST_SKIP() << "TARVELO_BINARY_DIR not set";
    exe_ = fs::path(bin) / "masaniello_table";
    ASSERT_TRUE(fs::exists(exe_)) << exe_;
    dir_ = fs::temp_directory_path() /
           ("masaniello_table_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // dir_ stays empty when SetUp skipped before setting it, so nothing is removed then.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  struct Run {
    int status = -1;
    std::string out, err;
  };

  // The child changes into the test folder so files the program writes by relative name land
  // there, sends stdout and stderr to capture files and execs the binary; any setup failure exits
  // 127. args is taken by value so its strings give writable char* for argv.
  Run run(std::vector<std::string> args) {
    const fs::path out = dir_ / ".out", err = dir_ / ".err";
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(dir_.c_str()) != 0) ::_exit(127);
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(127);
      std::vector<char*> argv{const_cast<char*>(exe_.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(exe_.c_str(), argv.data());
      ::_exit(127);
    }
    Run r;
    int st = 0;
    ::waitpid(pid, &st, 0);
    // A child ended by a signal reports -1, distinct from every exit code.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    // The capture files are removed so only what the program wrote stays in the folder.
    fs::remove(out);
    fs::remove(err);
    return r;
  }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Columns of the printed table, counted in its header row.
  static int columns(const std::string& out) {
    // Counts "vit." on the header row, one per wins column.
    const auto start = out.find("Eventos |");
    const auto line = out.substr(start, out.find('\n', start) - start);
    int count = 0;
    for (auto p = line.find("vit."); p != std::string::npos; p = line.find("vit.", p + 1)) {
      ++count;
    }
    return count;
  }

  fs::path exe_, dir_;
};

// "--help" or "-h" wins even after "--html": usage is printed, the exit code is 0 and no page is
// written.
TEST_F(TableProgram, HelpPrintsUsageAndComputesNothing) {
  for (const char* flag : {"--help", "-h"}) {
    const Run r = run({"--html", flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "Uso: masaniello_table [--html] [--vitorias N]\n"
              "  --html       Gera masaniello_stop_loss_tabela.html\n"
              "  --vitorias N  Limita colunas a 1..N vitórias (1-5). N=2 ou 3 é mais rápido.\n");
    EXPECT_FALSE(fs::exists(dir_ / "masaniello_stop_loss_tabela.html"));
  }
}

TEST_F(TableProgram, ColumnsFollowVitorias) {
  // Counts above 5 clamp to 5 and 0 or negatives to 1, while text that isn't a whole number, like
  // "x" or "2.5", falls back to the default of 5, as does giving no flag.
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{"--vitorias", "9"}, 5}, {{"--vitorias", "0"}, 1}, {{"--vitorias", "x"}, 5},
      {{"--vitorias", "2"}, 2}, {{"--vitorias", "-4"}, 1}, {{"--vitorias", "2.5"}, 5},
      {{}, 5},
  };
  for (const auto& [args, cols] : cases) {
    const Run r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(columns(r.out), cols) << (args.empty() ? "" : args.back());
    EXPECT_NE(r.out.find("  Vitórias: 1 a " + std::to_string(cols) + " |"), std::string::npos);
  }
  // The program's output for one column must match calling main directly, byte for byte.
  const Run r = run({"--vitorias", "1"});
  std::ostringstream direct;
  tab::main(1, direct);
  EXPECT_EQ(r.out, direct.str());
}

TEST_F(TableProgram, HtmlWritesAndReplacesThePage) {
  const fs::path page = dir_ / "masaniello_stop_loss_tabela.html";
  {
    // The old page is longer than the new one, so its text vanishing shows the file is truncated,
    // not overwritten in place.
    std::ofstream old(page);
    old << "an older and much longer page that must not leave any trace behind it";
  }
  // With --html, stdout carries only the file-name message and the page equals html_tabela over
  // the consolidated matrix for columns 1 to 2.
  const Run r = run({"--html", "--vitorias", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Arquivo gerado: masaniello_stop_loss_tabela.html\n");
  const std::string text = slurp(page);
  EXPECT_EQ(text, tab::html_tabela(tab::calcular_matriz_consolidada(1, 2), 1, 2));
  EXPECT_EQ(text.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(text.find("<th class=\"num\">2 vitórias</th>"), std::string::npos);
  EXPECT_EQ(text.find("3 vitórias"), std::string::npos);
  EXPECT_EQ(text.find("older"), std::string::npos);
}

TEST_F(TableProgram, ErrorsAreReported) {
  // A directory at the page's path makes writing fail: exit 1, empty stdout, the path named on
  // stderr.
  fs::create_directories(dir_ / "masaniello_stop_loss_tabela.html");  // a folder in the way
  Run r = run({"--html", "--vitorias", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("masaniello_stop_loss_tabela.html"), std::string::npos);

  // An unknown flag, here a near miss of --html, exits 2 and prints the flag with the usage on
  // stderr.
  r = run({"--htm"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--htm"), std::string::npos);
  EXPECT_NE(r.err.find("Uso: masaniello_table"), std::string::npos);
}

}  // namespace
}  // namespace tarvelo
