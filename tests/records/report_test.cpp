/*
 * Tests ReportsManager, which writes the end-of-run summary and the detailed operation history.
 * Each test pins the process clock to noon of a fixed day and makes a fresh temporary working
 * folder, whose config.txt decides whether the detailed history follows the summary. Every emitted
 * line is caught by the callback given to the writer. Lines carry ANSI colour sequences: plain()
 * strips them for text checks, and some tests compare raw lines to check colours. Figures come
 * from figures(), and records come from an OperationsManager shared with the writer.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/clock.hpp"
#include "records/operation_history.hpp"
#include "records/report.hpp"

namespace tarvelo {
namespace {
namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// The colour sequences the report emits. As the tests below check, labels use G, values use Y,
// losses use R, and Z returns to the default colour at the end of each line.
const std::string G = "\x1b[32m", Y = "\x1b[33m", R = "\x1b[31m", Z = "\x1b[0m";

std::tm local(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  return tm;
}

// The line without its colour sequences (ESC [ digits/semicolons m).
std::string plain(const std::string& line) {
  std::string out;
  // When ESC and '[' are followed by digits or semicolons and then 'm', i jumps to the 'm' and the
  // loop's ++i skips past it. Anything else, including a sequence that never reaches an 'm', is
  // copied unchanged. For example, ESC[32mA becomes A.
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < line.size() && (std::isdigit(static_cast<unsigned char>(line[j])) || line[j] == ';')) ++j;
      if (j < line.size() && line[j] == 'm') {
        i = j;
        continue;
      }
    }
    out += line[i];
  }
  return out;
}

Lines plain(const Lines& lines) {
  Lines out;
  for (const auto& l : lines) out.push_back(plain(l));
  return out;
}

// The lines from the first that starts with `from` (inclusive) to the first
// after it that starts with `to` (exclusive).
Lines between(const Lines& lines, const std::string& from, const std::string& to) {
  // rfind(from, 0) == 0 is a starts-with test, because rfind may only match at position 0.
  auto begin = std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.rfind(from, 0) == 0; });
  // The search for `to` begins one line after `begin`, so a line that starts with both prefixes
  // cannot end the range at itself. When `from` is not found, both iterators are end and the
  // result is empty.
  auto end = std::find_if(begin == lines.end() ? begin : begin + 1, lines.end(),
                          [&](const auto& l) { return l.rfind(to, 0) == 0; });
  return Lines(begin, end);
}

// The separator line the report prints: 60 '=' characters.
const std::string kSeparator(60, '=');

// Today is 2024-03-05 on the process clock; the working folder is a fresh
// temporary folder whose config.txt the test may write.
class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto manual = std::make_shared<ManualClock>();
    // Noon with no fraction, so records made without a time show 12:00 in the detailed-history
    // tests.
    manual->set(static_cast<double>(manual->make_local(local(2024, 3, 5, 12, 0))));
    previous_ = set_clock(manual);
    // mkdtemp replaces the trailing XXXXXX in place, so the string's own buffer is passed. A null
    // return fails SetUp through ASSERT_NE before dir_ is set.
    std::string tmpl = (fs::temp_directory_path() / "tarvelo-report-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    set_clock(previous_);
    fs::remove_all(dir_);
  }

  // The temporary ofstream is flushed and closed at the end of the statement, so the file is
  // complete before any writer reads it.
  void config(const std::string& text) { std::ofstream(dir_ / "config.txt") << text; }
  // Turning detalhar_operacoes off keeps summary tests free of the history section that would
  // otherwise follow.
  void no_details() { config("[AJUSTES]\ndetalhar_operacoes = N\n"); }

  ReportsManager reports() {
    // Each call builds a new writer over the shared history, with a callback that appends every
    // line to lines_. The writer is given dir_ as its working folder, where the test writes
    // config.txt.
    return ReportsManager(history_, dir_, [this](const std::string& line) { lines_.push_back(line); });
  }

  // Baseline figures: 5 wins and 2 losses, 8 operations split 5x3, and martingale off with wins
  // only at level 0 of an 11-slot list. The elapsed 25 h 1 min 1.9 s prints as 25:01:01.
  static FinalReportFigures figures() {
    FinalReportFigures f;
    f.win_count = 5;
    f.loss_count = 2;
    f.total_operacoes = 8;
    f.total_operacoes_win = 5;
    f.total_operacoes_loss = 3;
    f.martingale = 0;
    f.won_step = std::vector<int>(11, 0);
    f.won_step[0] = 5;
    f.lucro_total = 12.5;
    f.meta_atingida = 12.5;
    f.resultado_global = 1.25;
    f.saldo_atualizado = 1012.5;
    f.bot_elapsed_time = 25h + 1min + 1s + 900ms;
    f.version_time = "2024-03-05 12:00:00";
    f.version = "2.04.022";
    f.cifrao = "R$";
    return f;
  }

  Lines detail_lines() const {
    Lines p = plain(lines_);
    // Returns the lines from the detailed-history header to the end. If the header is missing,
    // find gives end and the result is empty.
    auto it = std::find(p.begin(), p.end(), ">> HISTÓRICO DETALHADO DAS OPERAÇÕES:");
    return Lines(it, p.end());
  }

  std::shared_ptr<Clock> previous_;
  fs::path dir_;
  // Shared ownership lets a writer keep this history alive after the fixture points history_ at
  // another one.
  std::shared_ptr<OperationsManager> history_ = std::make_shared<OperationsManager>();
  Lines lines_;
};

TEST_F(ReportTest, SummaryLinesInOrderWithTotalsAndPercentages) {
  no_details();
  auto f = figures();
  f.corretora_info = "AVALON";
  f.conta_info = "PRACTICE";
  f.estrategia_info = "3 - RSI";
  f.confluencias_info = "ADX, RSI";
  f.gerenciamento_info = "Mão fixa";
  f.motivo_encerramento = "STOP WIN";
  reports().gerar_relatorio_final(f);
  // The summary order is: the header lines that were set, a separator, totals, percentages, money,
  // elapsed time, version, and a closing separator. "(5x3)" comes from total_operacoes_win and
  // total_operacoes_loss, while WIN and LOSS totals come from win_count and loss_count. Money
  // shows the symbol and two decimals, so 12.5 prints as R$ 12.50.
  EXPECT_EQ(plain(lines_), (Lines{
                               ">> Corretora: AVALON",
                               ">> Conta: PRACTICE",
                               ">> Estratégia: 3 - RSI",
                               ">> CONFLUÊNCIAS:: ADX, RSI",
                               ">> management_used: Mão fixa",
                               ">> ENCERRADO POR:: STOP WIN",
                               kSeparator,
                               ">> Total de Operações: 8 (5x3)",
                               ">> WIN total: 5",
                               ">> LOSS total: 2",
                               ">> Ordens executadas: 8",
                               ">> % da meta atingida: 12.5%",
                               ">> % sobre o saldo inicial: 1.25%",
                               ">> Resultado atual: R$ 12.50",
                               ">> Saldo atual: R$ 1012.50",
                               ">> Tempo decorrido: 25:01:01",
                               ">> Tarvelo 2.04.022 atualizado em: 2024-03-05 12:00:00",
                               kSeparator,
                           }));
  // Labels green, values yellow, each line back to the default colour.
  EXPECT_EQ(lines_[0], G + ">> Corretora: " + Y + "AVALON" + Z);
  // The separator is printed wholly in the value colour.
  EXPECT_EQ(lines_[6], Y + kSeparator + Z);
}

TEST_F(ReportTest, OptionalHeaderLinesAppearOnlyWhenGiven) {
  no_details();
  auto f = figures();
  f.conta_info = "REAL";
  reports().gerar_relatorio_final(f);
  // Only conta_info is set, so the separator follows that single header line directly.
  EXPECT_EQ(plain(lines_.at(0)), ">> Conta: REAL");
  EXPECT_EQ(plain(lines_.at(1)), kSeparator);
}

TEST_F(ReportTest, ProfitColourFollowsTheSignOfTheSessionProfit) {
  no_details();
  struct Case {
    double lucro;
    std::string colour;
    std::string percent;
    std::string result;
  };
  // A zero profit keeps the green labels; a negative one turns them red. -3.456 prints as R$ -3.46
  // with two decimals. Percentages print 0.0 as 0.0% but -3.46 as -3.46%, keeping their decimals.
  for (const auto& c : {Case{0.0, G, "0.0%", "R$ 0.00"}, Case{-3.456, R, "-3.46%", "R$ -3.46"}}) {
    lines_.clear();
    auto f = figures();
    f.lucro_total = c.lucro;
    f.meta_atingida = 0.0;
    f.resultado_global = c.lucro == 0 ? 0.0 : -3.46;
    reports().gerar_relatorio_final(f);
    SCOPED_TRACE(c.lucro);
    // Finds the raw line whose plain text starts with label, or returns an empty string so the
    // EXPECT below fails with a readable diff.
    auto line = [&](const std::string& label) {
      auto it = std::find_if(lines_.begin(), lines_.end(), [&](const auto& l) { return plain(l).rfind(label, 0) == 0; });
      return it == lines_.end() ? std::string() : *it;
    };
    EXPECT_EQ(line(">> WIN total"), c.colour + ">> WIN total: " + Y + "5" + Z);
    EXPECT_EQ(line(">> LOSS total"), c.colour + ">> LOSS total: " + Y + "2" + Z);
    // Ordens executadas and Saldo atual keep the green label whatever the profit's sign.
    EXPECT_EQ(line(">> Ordens executadas"), G + ">> Ordens executadas: " + Y + "8" + Z);
    EXPECT_EQ(line(">> % da meta"), c.colour + ">> % da meta atingida: " + Y + "0.0%" + Z);
    EXPECT_EQ(line(">> % sobre"), c.colour + ">> % sobre o saldo inicial: " + Y + c.percent + Z);
    EXPECT_EQ(line(">> Resultado atual"), c.colour + ">> Resultado atual: " + Y + c.result + Z);
    EXPECT_EQ(line(">> Saldo atual"), G + ">> Saldo atual: " + Y + "R$ 1012.50" + Z);
  }
}

TEST_F(ReportTest, MartingaleLinesShowLevelsWithWinsUpToTheConfiguredLevel) {
  no_details();
  // Builds a won_step list of the given size, with win counts at the given levels. at() throws if
  // a level lies beyond the size.
  auto steps = [](std::initializer_list<std::pair<std::size_t, int>> wins, std::size_t size = 11) {
    std::vector<int> v(size, 0);
    for (auto [level, n] : wins) v.at(level) = n;
    return v;
  };
  struct Case {
    const char* name;
    int martingale;
    std::vector<int> won_step;
    Lines expected;
  };
  // In these cases, level-0 wins print as "WIN sem GALE" once any line prints, and levels with no
  // wins are left out. Levels above the configured martingale are dropped, so level 5 under
  // martingale 3 is hidden. A configured level above the list length shows every level present,
  // and martingale 0 prints lines only when some level above 0 won. An empty list with martingale
  // on gives one error line.
  const std::vector<Case> cases = {
      {"no gale, no gale wins", 0, steps({{0, 4}}), {}},
      {"gale off but wins at level 2", 0, steps({{0, 3}, {2, 2}}), {">> WIN sem GALE: 3", ">> WIN no Gale 2: 2"}},
      {"levels beyond the configured one", 3, steps({{0, 1}, {1, 2}, {5, 4}}),
       {">> WIN sem GALE: 1", ">> WIN no Gale 1: 2"}},
      {"configured above the list", 20, steps({{3, 1}, {10, 7}}),
       {">> WIN sem GALE: 0", ">> WIN no Gale 3: 1", ">> WIN no Gale 10: 7"}},
      {"gale on, nothing won", 2, steps({}, 3), {">> WIN sem GALE: 0"}},
      {"gale on, empty list", 2, {}, {"Erro ao exibir estatísticas de Martingale: lista de vitórias por nível vazia"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    auto f = figures();
    f.martingale = c.martingale;
    f.won_step = c.won_step;
    reports().gerar_relatorio_final(f);
    // Martingale lines sit between the total-operations line and WIN total. The range starts with
    // the totals line itself, which the next line erases.
    Lines got = between(plain(lines_), ">> Total de Operações", ">> WIN total");
    ASSERT_FALSE(got.empty());
    got.erase(got.begin());
    // The empty-list case is checked with find because the error line may carry more text around
    // the message.
    if (c.name == std::string("gale on, empty list")) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_NE(got[0].find(c.expected[0]), std::string::npos) << got[0];
      // The report goes on after the warning.
      EXPECT_EQ(plain(lines_.back()), kSeparator);
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
}

TEST_F(ReportTest, CurrencySymbolFromCallerElseAccountCurrencyElseDollar) {
  no_details();
  struct Case {
    const char* name;
    std::optional<std::string> cifrao;
    std::function<std::optional<std::string>()> reader;  // empty: no facade
    std::string expected;
  };
  // The symbol is chosen in this order. First comes cifrao from the caller. Next, the account
  // currency code from the reader is mapped through a table (BRL to R$) or printed as the code
  // itself. Finally "$" is used when the reader returns nothing, throws, or was never set.
  const std::vector<Case> cases = {
      {"given by the caller", "€", [] { return std::optional<std::string>("BRL"); }, "€ 12.50"},
      {"long table", std::nullopt, [] { return std::optional<std::string>("BRL"); }, "R$ 12.50"},
      {"code not in the long table", std::nullopt, [] { return std::optional<std::string>("NZD"); }, "NZD 12.50"},
      {"no code", std::nullopt, [] { return std::optional<std::string>(); }, "$ 12.50"},
      {"reading fails", std::nullopt,
       []() -> std::optional<std::string> { throw std::runtime_error("socket closed"); }, "$ 12.50"},
      {"no facade", std::nullopt, nullptr, "$ 12.50"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    auto f = figures();
    f.cifrao = c.cifrao;
    auto writer = reports();
    // The no-facade case skips set_currency_reader, leaving the writer without a reader.
    if (c.reader) writer.set_currency_reader(c.reader);
    writer.gerar_relatorio_final(f);
    Lines p = plain(lines_);
    EXPECT_NE(std::find(p.begin(), p.end(), ">> Resultado atual: " + c.expected), p.end());
  }
}

TEST_F(ReportTest, BalanceThatDoesNotConvertGivesTheErrorLineInRed) {
  no_details();
  auto f = figures();
  // An empty saldo_atualizado makes the report print one red error line in place of the balance
  // line, directly before the elapsed time.
  f.saldo_atualizado = std::nullopt;
  reports().gerar_relatorio_final(f);
  auto it = std::find_if(lines_.begin(), lines_.end(),
                         [](const auto& l) { return plain(l).find("Erro ao obter saldo") != std::string::npos; });
  ASSERT_NE(it, lines_.end());
  EXPECT_EQ(*it, R + ">> Erro ao obter saldo da conta - Ignorando" + Z);
  EXPECT_EQ(plain(*(it + 1)), ">> Tempo decorrido: 25:01:01");
  for (const auto& l : lines_) EXPECT_EQ(plain(l).find("Saldo atual"), std::string::npos);
}

TEST(FormatTimedelta, WholeSecondsWithUnwrappedHours) {
  // format_timedelta truncates to whole seconds, so 59.99 s gives 00:00:59. Hours are not wrapped
  // into days, so 100 h gives 100:00:00. Minutes and seconds always take two digits.
  const std::vector<std::pair<std::chrono::duration<double>, std::string>> cases = {
      {0s, "00:00:00"},          {59.99s, "00:00:59"},       {61s, "00:01:01"},
      {25h + 1min + 1s, "25:01:01"}, {100h, "100:00:00"}, {12min + 5s, "00:12:05"},
  };
  for (const auto& [duration, expected] : cases) {
    EXPECT_EQ(ReportsManager::format_timedelta(duration), expected) << duration.count();
  }
}

// --- detailed history --------------------------------------------------------

TEST_F(ReportTest, DetailedHistoryFollowsTheSetting) {
  struct Case {
    const char* config;  // null: no config.txt in the working folder
    bool printed;
  };
  // Per these cases, the detailed history prints when config.txt or the key is missing, and for s
  // or "S, N". N, n and SIM keep it off.
  const std::vector<Case> cases = {
      {nullptr, true},
      {"[AJUSTES]\ndetalhar_operacoes = N\n", false},
      {"[AJUSTES]\ndetalhar_operacoes = n\n", false},
      {"[AJUSTES]\ndetalhar_operacoes = s\n", true},
      {"[AJUSTES]\ndetalhar_operacoes = SIM\n", false},
      {"[AJUSTES]\nconta = 1\n", true},
      {"[AJUSTES]\ndetalhar_operacoes = S, N\n", true},  // unreadable as a switch
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config ? c.config : "no config.txt");
    // Removes any file left by the previous case; removing a file that does not exist just returns
    // false.
    fs::remove(dir_ / "config.txt");
    if (c.config) config(c.config);
    lines_.clear();
    reports().gerar_relatorio_final(figures());
    Lines p = plain(lines_);
    // With the history empty, the section's only content is the no-operations line, so its
    // presence shows the section printed.
    const bool printed = std::find(p.begin(), p.end(), ">> Nenhuma operação foi registrada") != p.end();
    EXPECT_EQ(printed, c.printed);
  }
}

TEST_F(ReportTest, EmptyHistoryPrintsOnlyTheNoOperationsLineAfterTheSummary) {
  reports().gerar_relatorio_final(figures());
  ASSERT_GE(lines_.size(), 3u);
  // With no config.txt the history section follows the summary. It is the summary's closing
  // separator, then an uncoloured blank line, then the green no-operations line.
  Lines tail(lines_.end() - 3, lines_.end());
  EXPECT_EQ(plain(tail[0]), kSeparator);
  EXPECT_EQ(tail[1], "");
  EXPECT_EQ(tail[2], G + ">> Nenhuma operação foi registrada" + Z);
}

TEST_F(ReportTest, RecordsOfTodayOnlyHaveNoDateHeaderAndTheClosingLine) {
  history_->registrar_operacao("EURUSD-OTC", "call", "WIN", 0, local(2024, 3, 5, 9, 1), 8.7);
  // No time is given, so this record takes the clock's 12:00. It still prints second, because
  // records keep registration order, not time order.
  history_->registrar_operacao("GBPUSD-OTC", "put", "LOSS", 1, std::nullopt, -10.0);
  history_->registrar_operacao("AUDCAD", "call", "DRAW", -1, local(2024, 3, 5, 11, 59), 0.0);
  reports().gerar_historico_detalhado();
  // The level suffix is (G1) for 1, (SOROS) for -1 and nothing for 0. PnL prints with a sign and
  // two decimals, and only when a pnl was given. The closing line appears when every record has
  // the clock's date, followed by a separator.
  EXPECT_EQ(plain(lines_), (Lines{
                               "",
                               ">> HISTÓRICO DETALHADO DAS OPERAÇÕES:",
                               ">> Total de operações registradas: 3",
                               ">>   1. 09:01 | EURUSD-OTC | CALL | WIN | PnL: +8.70",
                               ">>   2. 12:00 | GBPUSD-OTC | PUT | LOSS (G1) | PnL: -10.00",
                               ">>   3. 11:59 | AUDCAD | CALL | DRAW (SOROS) | PnL: +0.00",
                               "",
                               ">> Todas as operações foram realizadas na data atual",
                               kSeparator,
                           }));
  // The result word is green for WIN, red for LOSS and yellow for DRAW (next lines). PnL is green
  // when positive.
  EXPECT_EQ(lines_[3], G + ">>   1. 09:01 | " + Y + "EURUSD-OTC | CALL | " + G + "WIN | " + G + "PnL: +8.70" + Z);
  EXPECT_EQ(lines_[4], G + ">>   2. 12:00 | " + Y + "GBPUSD-OTC | PUT | " + R + "LOSS (G1) | " + R + "PnL: -10.00" + Z);
  // A draw shows its zero profit in red.
  EXPECT_EQ(lines_[5], G + ">>   3. 11:59 | " + Y + "AUDCAD | CALL | " + Y + "DRAW (SOROS) | " + R + "PnL: +0.00" + Z);
  EXPECT_EQ(lines_.back(), Y + kSeparator + Z);
}

TEST_F(ReportTest, OtherDatesGiveAHeaderPerDateInDateOrderAndNoClosingLine) {
  // With records on several dates, each date gets a blank line and a header, in ascending date
  // order, unlike get_operacoes_por_data. Numbering follows that printed order, so the fourth
  // registration is number 1. Without pnl there is no PnL part, and there is no closing line or
  // separator.
  history_->registrar_operacao("EURUSD", "call", "WIN", 0, local(2024, 3, 5, 0, 5));
  history_->registrar_operacao("EURUSD", "put", "LOSS", 2, local(2024, 3, 4, 23, 55));
  history_->registrar_operacao("USDJPY", "put", "WIN", 0, local(2024, 3, 5, 0, 6));
  history_->registrar_operacao("USDJPY", "call", "WIN", 0, local(2024, 2, 29, 8, 0));
  reports().gerar_historico_detalhado();
  EXPECT_EQ(plain(lines_), (Lines{
                               "",
                               ">> HISTÓRICO DETALHADO DAS OPERAÇÕES:",
                               ">> Total de operações registradas: 4",
                               "",
                               ">> Data: 2024-02-29",
                               ">>   1. 08:00 | USDJPY | CALL | WIN",
                               "",
                               ">> Data: 2024-03-04",
                               ">>   2. 23:55 | EURUSD | PUT | LOSS (G2)",
                               "",
                               ">> Data: 2024-03-05",
                               ">>   3. 00:05 | EURUSD | CALL | WIN",
                               ">>   4. 00:06 | USDJPY | PUT | WIN",
                           }));
}

TEST_F(ReportTest, CounterWidthGrowsToThreeFromOneHundredRecords) {
  for (const std::size_t count : {99u, 100u}) {
    SCOPED_TRACE(count);
    auto history = std::make_shared<OperationsManager>();
    // With no time given, every record is stamped at the clock's 12:00 on the current date. The
    // output is a blank line, header and count, then one line per record, then a blank line, the
    // closing line and the separator: 3 + count + 3.
    for (std::size_t i = 0; i < count; ++i) history->registrar_operacao("EURUSD", "call", "WIN");
    Lines got;
    ReportsManager(history, dir_, [&](const std::string& l) { got.push_back(plain(l)); }).gerar_historico_detalhado();
    ASSERT_EQ(got.size(), 3 + count + 3);
    const std::string first = got[3], last = got[3 + count - 1];
    if (count == 99) {
      EXPECT_EQ(first, ">>   1. 12:00 | EURUSD | CALL | WIN");
      EXPECT_EQ(last, ">>  99. 12:00 | EURUSD | CALL | WIN");
    } else {
      EXPECT_EQ(first, ">>    1. 12:00 | EURUSD | CALL | WIN");
      // got[3 + 9] is the tenth record, checking that one- and two-digit numbers pad to the same
      // width as 100.
      EXPECT_EQ(got[3 + 9], ">>   10. 12:00 | EURUSD | CALL | WIN");
      EXPECT_EQ(last, ">>  100. 12:00 | EURUSD | CALL | WIN");
    }
  }
}

TEST_F(ReportTest, FinalReportEndsWithTheDetailedHistory) {
  // No config.txt, so the final report ends with the history. That is six lines from its header:
  // header, count, the record, blank, closing line and separator.
  history_->registrar_operacao("EURUSD", "call", "WIN", 0, std::nullopt, 1.5);
  reports().gerar_relatorio_final(figures());
  const Lines details = detail_lines();
  ASSERT_EQ(details.size(), 6u);
  EXPECT_EQ(details[2], ">>   1. 12:00 | EURUSD | CALL | WIN | PnL: +1.50");
}

// The writer shares the history: one that its owner lets go of or replaces
// is still there for the report at the end of the run.
TEST_F(ReportTest, WriterKeepsTheHistoryItWasBuiltOver) {
  history_->registrar_operacao("EURUSD", "call", "WIN", 0, std::nullopt, 1.5);
  ReportsManager writer = reports();
  // The fixture now points at a new, empty history, but the writer still reaches the old one
  // through its own shared pointer.
  history_ = std::make_shared<OperationsManager>();
  writer.gerar_historico_detalhado();
  const Lines details = detail_lines();
  ASSERT_EQ(details.size(), 6u);
  EXPECT_EQ(details[2], ">>   1. 12:00 | EURUSD | CALL | WIN | PnL: +1.50");
  // A null history is refused at construction with std::invalid_argument.
  EXPECT_THROW(ReportsManager(nullptr, dir_), std::invalid_argument);
}

}  // namespace
}  // namespace tarvelo
