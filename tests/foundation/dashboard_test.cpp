// The console dashboard drawn into a string: layouts for given states and
// terminal sizes, widths with emoji markers, the log list and its panel, the
// session clock and the translated labels.
#include "foundation/dashboard.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include <unistd.h>

#include "foundation/clock.hpp"
#include "foundation/i18n.hpp"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The manual clock starts here, so every log stamp and session-clock reading in these tests is
// known in advance.
constexpr double kEpoch = 1'700'000'000.0;

std::string blanks(int n) { return std::string(static_cast<std::size_t>(n), ' '); }

std::string repeat(const std::string& piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

// Text without SGR colour sequences.
std::string plain(const std::string& s) {
  std::string out;
  // Removes ESC '[' and everything up to and including the next 'm'. Other escapes are left as
  // they are, and a sequence with no 'm' swallows the rest of the string.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < s.size() && s[j] != 'm') ++j;
      i = j;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// Characters of a line.
int chars(const std::string& s) {
  int n = 0;
  // Counts only UTF-8 lead bytes (continuation bytes look like 10xxxxxx), so "ção" counts as 3
  // characters, not 5 bytes.
  for (unsigned char c : plain(s))
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Terminal columns of a line: the emoji markers take two.
int columns(const std::string& s) {
  int n = 0;
  // A lead byte of 0xF0 or more starts a four-byte sequence such as the 🟢 and 🔴 markers, which
  // takes two terminal columns. Box-drawing characters are three-byte sequences and take one
  // column.
  for (unsigned char c : plain(s))
    if ((c & 0xC0) != 0x80) n += c >= 0xF0 ? 2 : 1;
  return n;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string stamp(double epoch) {
  // Local time, like the dashboard's own stamps. The result "[HH:MM:SS] " is always 11 characters,
  // which the width sums below rely on, for example 11 + 61 = 72.
  std::time_t t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return std::string("[") + buf + "] ";
}

// English labels written into a temporary locale folder, so the layouts do not depend on the
// project's translation files.
const char* const kLabels = R"({
  "account_demo": "Demo", "account_real": "Real", "account_tournament": "Tournament",
  "interface_account": "Account:", "interface_balance": "Balance:", "interface_broker": "Broker:",
  "interface_logs_title": "LOGS", "interface_loss": "Losses:", "interface_operation_status": "Waiting...",
  "interface_pnl": "P&L:", "interface_score": "Score:", "interface_strategy": "Strategy:",
  "interface_tarvelo_bot": "TARVELO BOT", "interface_win": "Wins:", "interface_win_rate": "Win rate:",
  "interface_bot_started": "Bot started", "interface_connected_broker": "Connected to {broker}",
  "interface_initial_balance": "Initial balance: {currency} {balance}",
  "interface_waiting_signals": "Waiting for signals", "interface_win_result": "WIN! Profit: {currency} {profit}",
  "interface_loss_result": "LOSS! Loss: {currency} {loss}",
  "interface_signal_found": "Signal: {asset} {direction}",
  "interface_operation_executing": "Executing {asset} {direction}",
  "interface_operation_value": "Value: {currency} {value}"
})";

// A dashboard drawn into strings, with fixed labels, version and clock.
class Dashboard : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep the folders of parallel or repeated runs from colliding.
    dir_ = fs::temp_directory_path() /
           ("dashboard_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "locales");
    std::ofstream(dir_ / "locales" / "en-US.json") << kLabels;
    write_version(R"({"version": "3.05.007", "major": 3, "minor": 5, "patch": 7})");
    I18nManager::set_install_dir(dir_.string());
    i18n().set_language("en-US");
    clock_ = std::make_shared<ManualClock>(kEpoch);
    // set_clock returns the clock it replaces; TearDown puts it back so later tests see the
    // previous clock.
    previous_clock_ = set_clock(clock_);
  }

  void TearDown() override {
    // Restores the global clock, install folder and language changed in SetUp.
    set_clock(previous_clock_);
    I18nManager::set_install_dir("");
    i18n().set_language("pt-BR");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void write_version(const std::string& text) { std::ofstream(dir_ / "version.json") << text; }

  // Every dashboard gets 15 as its log-row request and a fixed terminal size instead of the real
  // terminal. The rows actually shown come from the height, for example 11 for 24 lines. Each call
  // clears out_ and err_, so the captured output belongs to the newest dashboard.
  std::unique_ptr<ModernTradingInterface> make(int columns_count, bool ascii, int lines_count = 24,
                                               ModernTradingInterface::StartGetter start = {},
                                               ModernTradingInterface::DurationGetter duration = {}) {
    out_.str("");
    err_.str("");
    DashboardSetup setup;
    setup.out = &out_;
    setup.err = &err_;
    setup.terminal_size = TerminalSize{columns_count, lines_count};
    setup.ascii_markers = ascii;
    return std::make_unique<ModernTradingInterface>(15, std::nullopt, std::move(start), std::move(duration),
                                                    setup);
  }

  // Draws and returns the frame's lines after the clear-screen sequence.
  std::vector<std::string> draw(ModernTradingInterface& ui) {
    // out_ is cleared so only this frame is read back. err_ must stay empty, so a draw error shows
    // as a test failure.
    out_.str("");
    ui.draw_interface();
    std::string text = out_.str();
    const std::string clear = "\x1b[2J\x1b[H";
    EXPECT_EQ(text.rfind(clear, 0), 0u) << "frame starts by clearing the screen";
    // The prefix is erased only when present, so a frame without it still yields lines for the
    // other checks.
    if (text.rfind(clear, 0) == 0) text.erase(0, clear.size());
    EXPECT_EQ(err_.str(), "");
    return split_lines(text);
  }

  // Wins/Losses come from win_count and loss_count, while Score comes from the operation totals,
  // giving 2/1 on one side and 3x1 on the other.
  static void fill_session(ModernTradingInterface& ui) {
    BotDataUpdate d;
    d.broker = "IQOPTION";
    d.account_type = "PRACTICE";
    // The spaces around " M1 " check that the expiry is trimmed: the frame shows "Demo/M1".
    d.expiration_time = " M1 ";
    d.balance = 1000.0;
    d.pnl = 12.5;
    d.win_count = 2;
    d.loss_count = 1;
    d.total_operacoes_win = 3;
    d.total_operacoes_loss = 1;
    d.strategy = "Multi Indicadores (v2)";
    d.confluences = std::vector<std::string>{"RSI", "MACD"};
    d.management = "Martingale, 3 níveis";
    d.management_current_level = 1;
    d.management_total_levels = 3;
    d.management_max_level = 2;
    ui.update_bot_data(d);
  }

  fs::path dir_;
  std::ostringstream out_;
  std::ostringstream err_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<Clock> previous_clock_;
};

// ------------------------------------------------------------------ geometry

TEST(DashboardGeometry, WidthHeightAndLogRowsFollowTheTerminal) {
  struct Case {
    std::optional<int> columns;
    int width;
  };
  // The expected widths stay between 60 and 120. Inside that range they are the largest even
  // number below the column count: 100 gives 98 and 81 gives 80. No column count at all gives 79.
  for (const Case& c : {Case{200, 120}, Case{121, 120}, Case{100, 98}, Case{80, 78}, Case{81, 80},
                        Case{62, 60}, Case{50, 60}, Case{1, 60}, Case{std::nullopt, 79}})
    EXPECT_EQ(dashboard_width(c.columns), c.width) << c.columns.value_or(-1);

  // With no line count the height is 25; otherwise it is the count itself.
  EXPECT_EQ(dashboard_height(std::nullopt), 25);
  EXPECT_EQ(dashboard_height(30), 30);
  struct Rows {
    int height, rows;
  };
  // The cases fit log rows = height − 13, clamped to 3..15: 24 gives 11, 10 and 16 give 3, and 40
  // gives 15.
  for (const Rows& r : {Rows{24, 11}, Rows{10, 3}, Rows{16, 3}, Rows{27, 14}, Rows{28, 15}, Rows{40, 15}})
    EXPECT_EQ(dashboard_log_rows(r.height), r.rows) << r.height;
}

TEST(DashboardGeometry, EnvironmentWinsOverTheTerminalAndEightyByTwentyFourWithout) {
  // Per dimension, a positive number from the environment (spaces allowed) wins. Otherwise the
  // terminal's value is used, then 80 or 24.
  const auto size = [](const char* c, const char* l, std::optional<TerminalSize> term) {
    const TerminalSize s = resolve_terminal_size(c, l, term);
    return std::to_string(s.columns) + "x" + std::to_string(s.lines);
  };
  EXPECT_EQ(size(nullptr, nullptr, std::nullopt), "80x24");
  EXPECT_EQ(size(nullptr, nullptr, TerminalSize{132, 50}), "132x50");
  EXPECT_EQ(size("100", "40", TerminalSize{132, 50}), "100x40");
  EXPECT_EQ(size("100", nullptr, TerminalSize{132, 50}), "100x50");
  // "0" is rejected for lines, so with no terminal the default 24 is used.
  EXPECT_EQ(size(" 90 ", "0", std::nullopt), "90x24");
  EXPECT_EQ(size("wide", "-5", TerminalSize{120, 30}), "120x30");
  // A terminal that reports 0x0 counts as no terminal.
  EXPECT_EQ(size(nullptr, nullptr, TerminalSize{0, 0}), "80x24");  // a terminal that reports nothing

  // No terminal and no variables: W = 78 and 11 log rows.
  const TerminalSize none = resolve_terminal_size(nullptr, nullptr, std::nullopt);
  EXPECT_EQ(dashboard_width(none.columns), 78);
  EXPECT_EQ(dashboard_log_rows(dashboard_height(none.lines)), 11);
}

TEST(DashboardGeometry, EmojiDoubleWidthSetting) {
  // Accepted values are trimmed and compared without regard to case. Only 1, true and yes count;
  // y, on and 2 do not.
  for (const char* yes : {"1", "true", "TRUE", " yes ", "Yes\n"}) EXPECT_TRUE(emoji_double_width_setting(yes)) << yes;
  for (const char* no : {"", "0", "false", "no", "y", "on", "2"}) EXPECT_FALSE(emoji_double_width_setting(no)) << no;
}

TEST_F(Dashboard, ConstructionMeasuresOnceAndAsciiModeFixesTheBox) {
  // 200 columns is capped at width 120, so the top border is a corner, 118 rules and a corner.
  auto ui = make(200, false, 40);
  EXPECT_EQ(ui->terminal_width, 120);
  EXPECT_EQ(ui->terminal_height, 40);
  EXPECT_EQ(ui->max_logs, 15);
  EXPECT_EQ(draw(*ui).front(), "┌" + repeat("─", 118) + "┐");

  // In ASCII-marker mode the box is 80 columns wide whatever the terminal width, and 24 lines give
  // 11 log rows.
  for (int cols : {61, 80, 200}) {
    auto ascii = make(cols, true);
    const auto lines = draw(*ascii);
    EXPECT_EQ(lines.front(), "┌" + repeat("─", 78) + "┐") << cols;
    EXPECT_EQ(ascii->max_logs, 11);
  }
}

// ------------------------------------------------------------------ layouts

TEST_F(Dashboard, FullFrameInAsciiMode) {
  auto ui = make(80, true);
  fill_session(*ui);
  ui->add_log("first");
  // Moving the clock by 61 s gives the two entries different stamps, so their order can be
  // checked.
  clock_->advance(61);
  ui->add_log("second");
  const auto lines = draw(*ui);

  const std::string rule = repeat("─", 78);
  // The layout is a 6-line status box, then the log panel (top, centred title, separator), 11 log
  // rows, its bottom border and the footer. PRACTICE shows as "Demo". The percentage is pnl over
  // balance minus pnl: 12.5 / 987.5 ≈ 1.27%, shown as +1.3%. In ASCII mode "+" stands where the
  // emoji marker would be.
  std::vector<std::string> expected = {
      "┌" + rule + "┐",
      "│ Broker: IQOPTION " + blanks(10) + "Account: Demo/M1" + blanks(13) + "Balance: +R$ 1000.00 │",
      "│ Wins: 2 Losses: 1 " + blanks(18) + "Score: 3x1" + blanks(12) + " +R$ 12.50 (+1.3%) │",
      "│ Strategy: Multi-indicadores (RSI, MACD)" + blanks(15) + "MARTINGALE 1/3 (max 2) │",
      "│ Waiting..." + blanks(60) + "000:01 │",
      "└" + rule + "┘",
      "┌" + rule + "┐",
      "│" + blanks(36) + " LOGS" + blanks(37) + "│",
      "├" + rule + "┤",
  };
  for (const std::string& entry : {stamp(kEpoch) + "first", stamp(kEpoch + 61) + "second"})
    expected.push_back("│ " + entry + blanks(78 - chars(entry) - 1) + "│");
  for (int i = 0; i < 9; ++i) expected.push_back("│" + blanks(78) + "│");
  expected.push_back("└" + rule + "┘");
  // The footer is centred in the same 80 columns: 29 + 21 + 30.
  expected.push_back(blanks(29) + "TARVELO BOT v3.05.007" + blanks(30));

  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(plain(lines[i]), expected[i]) << "line " << i;

  // Colours: labels white, values yellow, the balance amount green, the clock grey.
  EXPECT_EQ(lines[1].rfind("│ \x1b[37mBroker:\x1b[0m \x1b[33mIQOPTION\x1b[0m ", 0), 0u);
  EXPECT_NE(lines[1].find("\x1b[37mBalance:\x1b[0m +\x1b[32mR$ 1000.00\x1b[0m │"), std::string::npos);
  EXPECT_NE(lines[2].find(" +\x1b[32mR$ 12.50 (+1.3%)\x1b[0m │"), std::string::npos);
  EXPECT_NE(lines[2].find("\x1b[37mScore:\x1b[0m \x1b[33m3x1\x1b[0m"), std::string::npos);
  EXPECT_NE(lines[4].find("\x1b[90m000:01\x1b[0m │"), std::string::npos);
}

TEST_F(Dashboard, EveryBoxLineMeetsTheBorders) {
  // Emoji markers take two columns; in ASCII-marker mode every character one.
  for (bool ascii : {false, true}) {
    for (int cols : {61, 80, 92, 100, 200}) {
      for (double pnl : {25.0, -40.0}) {
        auto ui = make(cols, ascii, 30);
        fill_session(*ui);
        BotDataUpdate d;
        d.pnl = pnl;
        d.broker = "IQ";
        ui->update_bot_data(d);
        ui->current_operation = "EURUSD CALL";
        for (int i = 0; i < 30; ++i) ui->add_log("line " + std::to_string(i) + " " + std::string(200, 'x'));
        const auto lines = draw(*ui);
        // In ASCII mode the box interior is always 78; in emoji mode it is the width minus 2.
        const int box = ascii ? 78 : ui->terminal_width - 2;
        const std::string where = (ascii ? "ascii " : "emoji ") + std::to_string(cols) + " pnl " +
                                  std::to_string(pnl);
        // Six box lines (the broker is set), three panel header lines, max_logs rows, the panel
        // bottom and the footer.
        ASSERT_EQ(lines.size(), 6u + 3u + static_cast<std::size_t>(ui->max_logs) + 2u) << where;
        // Every line except the footer must reach the right border exactly in terminal columns, so
        // emoji lines need one pad space fewer.
        for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(columns(lines[i]), box + 2) << where << " line " << i;
        EXPECT_EQ(chars(lines.back()), box + 2) << where;  // the footer is centred in the same width
        // In emoji mode the two marker lines are one character shorter than they look.
        if (!ascii) {
          // The balance line and the P&L line each carry one emoji marker: 2 columns, but 1
          // character.
          EXPECT_EQ(chars(lines[1]), box + 1) << where;
          EXPECT_EQ(chars(lines[2]), box + 1) << where;
          EXPECT_NE(lines[2].find(pnl >= 0 ? "🟢" : "🔴"), std::string::npos);
        }
      }
    }
  }
}

TEST_F(Dashboard, WideScoreLineWithoutOrders) {
  auto ui = make(200, false);
  const auto lines = draw(*ui);
  // No broker: the account line is left out.
  const std::string score = plain(lines[1]);
  // With no broker there is no account line, so lines[1] is the score line.
  EXPECT_EQ(score.rfind("│ Wins: 0 Losses: 0 ", 0), 0u);
  EXPECT_NE(score.find("Win rate: 0.0% (0x0)"), std::string::npos);
  EXPECT_NE(score.find("P&L: 🟢R$ 0.00 (+0.0%) │"), std::string::npos);
  EXPECT_EQ(columns(lines[1]), 120);
  // T2 = 118 - 7 - 9 - 22 - 4 = 76, score 20: gap min(31, 56) = 31.
  EXPECT_EQ(score, "│ Wins: 0 Losses: 0 " + blanks(31) + "Win rate: 0.0% (0x0)" + blanks(25) +
                       "P&L: 🟢R$ 0.00 (+0.0%) │");
  EXPECT_NE(lines[1].find("\x1b[37mWin rate:\x1b[0m \x1b[33m0.0% (0x0)\x1b[0m"), std::string::npos);
}

TEST_F(Dashboard, LossShowsRedAmountAndNegativePercentage) {
  auto ui = make(200, false);
  BotDataUpdate d;
  d.balance = 87.5;
  d.pnl = -12.5;
  d.total_operacoes_win = 2;
  d.total_operacoes_loss = 1;
  ui->update_bot_data(d);
  const auto lines = draw(*ui);
  // A loss puts 🔴 in front of a red amount shown without a minus sign. The percentage base is
  // balance − pnl = 87.5 + 12.5 = 100, so −12.5 shows as −12.5%.
  EXPECT_NE(lines[1].find("\x1b[37mP&L:\x1b[0m 🔴\x1b[31mR$ 12.50 (-12.5%)\x1b[0m │"), std::string::npos);
  EXPECT_NE(plain(lines[1]).find("Win rate: 66.7% (2x1)"), std::string::npos);
  // 2 wins out of 3 operations gives 66.666…, kept as 66.67 and printed as 66.7%.
  EXPECT_DOUBLE_EQ(ui->get_win_rate(), 66.67);
}

TEST_F(Dashboard, TournamentAccountAndCompactAccountLine) {
  auto ui = make(200, false);
  BotDataUpdate d;
  d.broker = "IQ";
  d.account_type = "TOURNAMENT";
  d.tournament_position = 25;
  d.expiration_time = "M5";
  d.balance = 1000.0;
  ui->update_bot_data(d);
  // A tournament position goes in parentheses after the name, and the expiry follows after "/".
  EXPECT_EQ(ui->get_account_display(), "Tournament (25)/M5");
  EXPECT_NE(plain(draw(*ui)[1]).find("Account: Tournament (25)/M5"), std::string::npos);

  // W = 60: the full form does not fit, the account shrinks to its position.
  auto narrow = make(61, false);
  // At width 60 the broker and account share one line, separated by "|", and the account shrinks
  // to "TRN (25)". The 🟢 marker takes the second column, which is why one pad space is enough
  // before " │".
  narrow->update_bot_data(d);
  const auto lines = draw(*narrow);
  EXPECT_EQ(plain(lines[1]), "│ Broker: IQ | Account: TRN (25)" + blanks(4) + "Balance: 🟢R$ 1000.00" + blanks(1) + " │");
  EXPECT_EQ(columns(lines[1]), 60);

  // Without a position the account display is cut to eight characters.
  BotDataUpdate real;
  real.account_type = "PRACTICE";
  real.expiration_time = "M15-LONG-EXPIRY";
  real.broker = "SOMEBROKER";
  narrow->update_bot_data(real);
  const auto cut = plain(draw(*narrow)[1]);
  EXPECT_NE(cut.find("| Account: Demo/M15..."), std::string::npos) << cut;
}

TEST_F(Dashboard, AccountNames) {
  auto ui = make(80, false);
  // Known account types match without regard to case; unknown ones come back unchanged.
  EXPECT_EQ(ui->get_friendly_account_name("practice"), "Demo");
  EXPECT_EQ(ui->get_friendly_account_name("DEMO"), "Demo");
  EXPECT_EQ(ui->get_friendly_account_name("REAL"), "Real");
  EXPECT_EQ(ui->get_friendly_account_name("TOURNAMENT"), "Tournament");
  EXPECT_EQ(ui->get_friendly_account_name("OTHER"), "OTHER");
  ui->tournament_position = 3;
  // The position is added only for a tournament account, never for REAL.
  EXPECT_EQ(ui->get_friendly_account_name("tournament"), "Tournament (3)");
  EXPECT_EQ(ui->get_friendly_account_name("REAL"), "Real");
  ui->account_type = "REAL";
  EXPECT_EQ(ui->get_account_display(), "Real");
  // A blank expiry is dropped together with its "/".
  ui->expiration_time = "  ";
  EXPECT_EQ(ui->get_account_display(), "Real");
}

TEST_F(Dashboard, LongOperationTextIsCutAndTheClockStaysAligned) {
  auto ui = make(81, false)  /* W 80, B 78 */;
  // The colour codes around the text do not count towards its length.
  ui->current_operation = "\x1b[33m" + std::string(100, 'A') + "\x1b[0m";
  const auto lines = draw(*ui);
  const std::string op = lines[2];
  // The operation line is 5 (“│ => ”) + 61 (58 'A' + "...") + 6 + 6 (clock) + 2 = 80 columns. The
  // cut text loses its colour codes.
  EXPECT_EQ(op, "│ => " + std::string(58, 'A') + "..." + blanks(6) + "\x1b[90m000:00\x1b[0m │");
  EXPECT_EQ(columns(op), 80);

  // A coloured text that fits is printed with its colours and counted without them.
  ui->current_operation = "\x1b[32mEURUSD CALL\x1b[0m";
  const auto fits = draw(*ui)[2];
  // A text that fits keeps its codes: 5 + 11 + 56 + 6 + 2 = 80 columns.
  EXPECT_EQ(fits, "│ => \x1b[32mEURUSD CALL\x1b[0m" + blanks(56) + "\x1b[90m000:00\x1b[0m │");
  ui->current_operation = "";
  EXPECT_EQ(plain(draw(*ui)[2]).rfind("│ Waiting... ", 0), 0u);
}

TEST_F(Dashboard, StrategyLineCutsConfluencesToTheRoom) {
  auto ui = make(81, false)  /* W 80, B 78 */;
  BotDataUpdate d;
  d.strategy = "Price Action";
  // Only the first three confluences fit, then "..."; the management text is right-aligned before
  // the border.
  d.confluences = std::vector<std::string>{"RSI", "MACD", "Bollinger Bands", "Stochastic", "Moving Average"};
  d.management = "Soros com Proteção";
  d.management_current_level = 2;
  d.management_total_levels = 3;
  ui->update_bot_data(d);
  const auto line = draw(*ui)[2];
  // R = 78 - 20 - 4 = 54; L = 22 characters; n = 27.
  EXPECT_EQ(plain(line), "│ Strategy: Price Action (RSI, MACD, Bollinger Bands,..." + blanks(2) +
                             "SOROS + PROTEÇÃO 2/3 │");
  EXPECT_EQ(columns(line), 80);

  // No room for any confluence; no management text.
  ui->strategy = std::string(70, 'S');
  ui->management.clear();
  const auto bare = plain(draw(*ui)[2]);
  EXPECT_EQ(bare, "│ Strategy: " + std::string(70, 'S') + blanks(0) + " │");
}

TEST_F(Dashboard, ManagementTexts) {
  auto ui = make(80, false);
  struct Case {
    std::string management;
    std::optional<int> current, total, max;
    int step, events, max_step;
    std::string text;
  };
  // The name is taken up to the first comma and uppercased, and some names are mapped ("Protecao"
  // gives "SOROS + PROTEÇÃO", "Mao fixa" gives "MÃO FIXA"). A level needs a positive total: 1/0
  // shows none. For Masaniello, step 2 of 10 prints 3/10, and max_step 0 gives "(max 1)". A given
  // max level wins over max_step, and a given 0 hides the max.
  const std::vector<Case> cases = {
      {"", 1, 3, 2, 0, 0, 0, ""},
      {"Martingale, 3 níveis", 1, 3, 2, 0, 0, 0, "MARTINGALE 1/3 (max 2)"},
      {"Martingale", 1, 0, 0, 0, 0, 0, "MARTINGALE"},
      {"Martingale", std::nullopt, 3, std::nullopt, 0, 0, 0, "MARTINGALE"},
      {"Masaniello 10x3", std::nullopt, std::nullopt, std::nullopt, 2, 10, 0, "MASANIELLO 3/10 (max 1)"},
      {"Masaniello", 3, 10, 3, 2, 10, 5, "MASANIELLO 3/10 (max 3)"},
      {"Masaniello", std::nullopt, std::nullopt, 0, 2, 10, 5, "MASANIELLO 3/10"},
      {"Masaniello", std::nullopt, std::nullopt, std::nullopt, 2, 10, -1, "MASANIELLO 3/10"},
      {"Masaniello", std::nullopt, std::nullopt, 4, 0, 0, 0, "MASANIELLO (max 4)"},
      {"Soros, 2 níveis, Protecao 50%", 1, 2, std::nullopt, 0, 0, 0, "SOROS + PROTEÇÃO 1/2"},
      {"Soros", 1, 2, 2, 0, 0, 0, "SOROS 1/2 (max 2)"},
      {"Mão fixa, R$ 5", 1, 1, 1, 0, 0, 0, "MÃO FIXA"},
      {"Mao fixa", std::nullopt, std::nullopt, std::nullopt, 0, 0, 0, "MÃO FIXA"},
      {"ciclos ação, x", std::nullopt, std::nullopt, std::nullopt, 0, 0, 0, "CICLOS AÇÃO"},
  };
  for (const Case& c : cases) {
    ui->management = c.management;
    ui->management_current_level = c.current;
    ui->management_total_levels = c.total;
    ui->management_max_level = c.max;
    ui->masaniello_current_step = c.step;
    ui->masaniello_num_events = c.events;
    ui->masaniello_max_step = c.max_step;
    EXPECT_EQ(ui->management_text(), c.text) << c.management;
  }
}

TEST(DashboardText, ShortenedStrategyNames) {
  // Names are trimmed and any parenthesised part is dropped; the several multi-indicator spellings
  // all become "Multi-indicadores", while "Multiple indicators" does not.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"  Price Action  ", "Price Action"},
      {"Price Action (M1) ", "Price Action"},
      {"Multi Indicadores (v2)", "Multi-indicadores"},
      {"multi-indicator pro", "Multi-indicadores"},
      {"MULTIINDICADORES", "Multi-indicadores"},
      {"Multiple indicators", "Multiple indicators"},
      {"(only)", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ModernTradingInterface::_shorten_strategy_name(in), out) << in;
}

TEST(DashboardText, WordWrap) {
  using V = std::vector<std::string>;
  // Width 11: "one two" is 7 characters, and adding " three" would make 13, so "three" starts a
  // new line.
  EXPECT_EQ(ModernTradingInterface::_break_text_into_lines("one two three four", 11), (V{"one two", "three", "four"}));
  // A word longer than the width becomes its own shortened piece ending in "...".
  EXPECT_EQ(ModernTradingInterface::_break_text_into_lines("tiny abcdefghijklmno end", 12),
            (V{"tiny", "abcdefg...", "end"}));
  EXPECT_EQ(ModernTradingInterface::_break_text_into_lines("", 10), V{});
  // Widths count characters: "açaí é" is 6 characters, though 9 bytes, so it fits in 8.
  EXPECT_EQ(ModernTradingInterface::_break_text_into_lines("açaí é bom", 8), (V{"açaí é", "bom"}));
}

// ------------------------------------------------------------------ log

TEST_F(Dashboard, LogTextsAreSanitised) {
  auto ui = make(80, false);
  const std::string t0 = stamp(kEpoch);
  struct Case {
    std::string in;
    std::optional<std::string> line;
  };
  // Input with nothing printable after cleaning is not logged at all. SGR sequences disappear
  // completely, invalid UTF-8 bytes and emoji are dropped, and runs of whitespace, including tabs,
  // CR, LF, NBSP and NEL, become one space.
  const std::vector<Case> cases = {
      {"\x01\x02\x1b\x1f", std::nullopt},
      {"🚀🟢 ✅", std::nullopt},
      {"   \t\r\n ", std::nullopt},
      {"\x1b[31mLOSS\x1b[0m", "LOSS"},
      {"\x1b[1;31;40mA\x1b(B", "A(B"},  // ESC "(" is no sequence: ESC dropped, "(" kept
      {"first\nsecond\t\tthird \r\n fourth", "first second third fourth"},
      {"✅ [OK] Operação concluída", "[OK] Operação concluída"},
      {"a\u00a0\xc2\x85 b", "a b"},
      {"ÿ end", "end"},
      {std::string("bad\xff\xfe utf8"), "bad utf8"},
      {"\x1bMsaved\x1b\\", "saved"},
      {"\x7f", "\x7f"},
  };
  // The count goes up only for inputs that should produce an entry, so a dropped input is caught
  // if it was added anyway.
  std::size_t expected_count = 0;
  for (const Case& c : cases) {
    ui->add_log(c.in);
    if (c.line) ++expected_count;
    const auto logs = ui->logs();
    ASSERT_EQ(logs.size(), expected_count) << c.in;
    if (c.line) {
      EXPECT_EQ(logs.back(), t0 + *c.line) << c.in;
    }
  }
}

TEST_F(Dashboard, LongLogLinesEndInDotsAtTheWidthLimit) {
  auto ui = make(80, false);  // W = 78: lines of at most 72 characters
  const std::string t0 = stamp(kEpoch);
  ui->add_log(std::string(61, 'x'));  // 11 + 61 = 72: kept whole
  // 11 + 62 = 73 is over 72, so it is cut to 58 'y' plus "...", making 72.
  ui->add_log(std::string(62, 'y'));
  // The cut is counted in characters, so the multibyte "ção" still gives exactly 72 characters.
  ui->add_log(std::string(40, 'z') + "ção" + std::string(40, 'z'));
  const auto logs = ui->logs();
  EXPECT_EQ(logs[0], t0 + std::string(61, 'x'));
  EXPECT_EQ(logs[1], t0 + std::string(58, 'y') + "...");
  EXPECT_EQ(chars(logs[1]), 72);
  EXPECT_EQ(chars(logs[2]), 72);
  EXPECT_EQ(logs[2].substr(logs[2].size() - 3), "...");
}

TEST_F(Dashboard, PanelShowsTheLastRowsOldestFirst) {
  auto ui = make(80, false);
  ASSERT_EQ(ui->max_logs, 11);  // W 78, B 76
  const std::string t0 = stamp(kEpoch);
  for (int i = 0; i < 20; ++i) ui->add_log("entry " + std::to_string(i));
  auto lines = draw(*ui);
  // Box of 4 lines (no account, no strategy), then 3 header lines of the panel.
  for (int row = 0; row < 11; ++row) {
    // 20 entries and 11 rows leave entries 9 to 19 visible. They start at lines[7], after the
    // 4-line box and the 3 panel header lines.
    const std::string entry = t0 + "entry " + std::to_string(9 + row);
    EXPECT_EQ(lines[7 + row], "│ " + entry + blanks(76 - chars(entry) - 1) + "│");
  }
  EXPECT_EQ(lines[18], "└" + repeat("─", 76) + "┘");

  auto few = make(80, false);
  few->add_log("a");
  few->add_log("b");
  lines = draw(*few);
  EXPECT_EQ(plain(lines[7]).rfind("│ " + t0 + "a ", 0), 0u);
  EXPECT_EQ(plain(lines[8]).rfind("│ " + t0 + "b ", 0), 0u);
  // The rows below the last entry are blank lines inside the borders.
  for (int row = 2; row < 11; ++row) EXPECT_EQ(lines[7 + row], "│" + blanks(76) + "│");
}

TEST_F(Dashboard, LogListIsBoundedAndKeepsTheNewest) {
  auto ui = make(80, false);
  // Adding 123 more entries than the capacity drops exactly the 123 oldest.
  const std::size_t total = ModernTradingInterface::kLogCapacity + 123;
  for (std::size_t i = 0; i < total; ++i) ui->add_log("n" + std::to_string(i));
  const auto logs = ui->logs();
  ASSERT_EQ(logs.size(), ModernTradingInterface::kLogCapacity);
  // So the oldest kept entry is n123, and the newest is the last one added.
  EXPECT_EQ(logs.front(), stamp(kEpoch) + "n123");
  EXPECT_EQ(logs.back(), stamp(kEpoch) + "n" + std::to_string(total - 1));
  const auto lines = draw(*ui);
  // lines[17] is the last of the 11 panel rows and shows the newest entry.
  EXPECT_NE(lines[7 + 10].find("n" + std::to_string(total - 1)), std::string::npos);
}

TEST_F(Dashboard, AsciiBoxCutsEntriesWiderThanIt) {
  auto ui = make(200, true);  // W = 120 accepts lines of 114; the box holds 76
  // Width 120 keeps the 111-character entry whole in the log list.
  const std::string entry = stamp(kEpoch) + std::string(100, 'q');
  ui->add_log(std::string(100, 'q'));
  const auto lines = draw(*ui);
  // The 78-wide ASCII box has room for 76 characters of text: 73 of the entry plus "...", then "
  // │", making 80.
  EXPECT_EQ(lines[7], "│ " + entry.substr(0, 73) + "... │");
  EXPECT_EQ(chars(lines[7]), 80);
}

// ------------------------------------------------------------------ clock

TEST_F(Dashboard, SessionClockFromTheDurationGetter) {
  int calls = 0;
  // Each call asks the getter again. 3725.9 s is cut to 3725 s, which is 1 h 2 min, shown as
  // "001:02" (hours:minutes).
  auto ui = make(80, false, 24, {}, [&calls]() -> std::optional<double> {
    ++calls;
    if (calls == 1) return 3725.9;
    if (calls == 2) return 100.0;
    if (calls == 3) throw std::runtime_error("database gone");
    if (calls == 4) return std::nullopt;
    return -5.0;
  });
  EXPECT_EQ(ui->session_clock_text(), "001:02");
  EXPECT_EQ(ui->session_clock_text(), "000:01");
  // A throw, an empty answer or a negative value keeps the last good reading of 100 s.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ui->session_clock_text(), "000:01");  // the last good 100 s

  // Failing from the start: the start time counts.
  auto fresh = make(80, false, 24, {}, []() -> std::optional<double> { throw std::runtime_error("x"); });
  // With no good answer the clock counts from construction: 7500 s is 2 h 5 min.
  clock_->advance(7200 + 60 * 5);
  EXPECT_EQ(fresh->session_clock_text(), "002:05");
  // Three digits at least, more when needed.
  clock_->advance(1000.0 * 3600);
  // After 1000 more hours the reading becomes 1002:05.
  EXPECT_EQ(fresh->session_clock_text(), "1002:05");
}

TEST_F(Dashboard, SessionClockFromTheStartTime) {
  auto ui = make(80, false);
  clock_->advance(3725);
  EXPECT_EQ(ui->session_clock_text(), "001:02");
  // A clock set back: 0 and the start moves to now.
  clock_->set(kEpoch - 100);
  EXPECT_EQ(ui->session_clock_text(), "000:00");
  clock_->advance(120);
  EXPECT_EQ(ui->session_clock_text(), "000:02");

  DashboardSetup setup;
  setup.out = &out_;
  setup.err = &err_;
  setup.terminal_size = TerminalSize{80, 24};
  // Now kEpoch + 20 against a start of kEpoch − 7300 gives 7320 s, which is 2 h 2 min.
  const LocalDateTime given = LocalDateTime(std::chrono::seconds(static_cast<long long>(kEpoch) - 100 - 7200));
  ModernTradingInterface passed(15, given, {}, {}, setup);
  EXPECT_EQ(passed.session_clock_text(), "002:02");
}

TEST_F(Dashboard, StartGetterFarInTheFutureIsReplacedForGood) {
  // Turns epoch seconds into a LocalDateTime, using the same scale as the manual clock.
  const auto at = [](double epoch) {
    return LocalDateTime(std::chrono::duration_cast<LocalDateTime::duration>(std::chrono::duration<double>(epoch)));
  };
  // The answer is 110 s ahead of the first reading at kEpoch + 10, more than 60 s, so that moment
  // replaces it.
  std::optional<LocalDateTime> answer = at(kEpoch + 120);
  auto ui = make(80, false, 24, [&answer] { return answer; });
  clock_->advance(10);
  EXPECT_EQ(ui->session_clock_text(), "000:00");  // counts from this draw
  answer = at(kEpoch - 36000);                     // later answers are no longer asked
  // 3660 s after the replaced start gives 61 min, which is 1 h 1 min.
  clock_->advance(3660);
  EXPECT_EQ(ui->session_clock_text(), "001:01");

  // Up to 60 s ahead is taken as it is; the clock shows 0 until then.
  answer = at(kEpoch + 3670 + 50);
  // 50 s ahead is within the 60 s allowed.
  auto near = make(80, false, 24, [&answer] { return answer; });
  EXPECT_EQ(near->session_clock_text(), "000:00");
  clock_->advance(50 + 180);
  EXPECT_EQ(near->session_clock_text(), "000:03");

  // A failing or empty getter falls back to the construction time.
  auto failing = make(80, false, 24, []() -> std::optional<LocalDateTime> { throw std::runtime_error("db"); });
  auto empty = make(80, false, 24, [] { return std::optional<LocalDateTime>(); });
  // Both were built at the same moment, so after 240 s each shows 4 min.
  clock_->advance(240);
  EXPECT_EQ(failing->session_clock_text(), "000:04");
  EXPECT_EQ(empty->session_clock_text(), "000:04");
}

// ------------------------------------------------------------------ data, version, errors

TEST_F(Dashboard, UpdateReplacesOnlyWhatIsGiven) {
  auto ui = make(80, false);
  fill_session(*ui);
  BotDataUpdate d;
  // Empty strings leave the old text in place, while numeric zeros are applied: win_count and pnl
  // become 0.
  d.broker = "";
  d.account_type = "";
  d.currency = "";
  d.strategy = "";
  d.management = "";
  d.win_count = 0;
  d.pnl = 0.0;
  d.current_operation = "EURUSD";
  ui->update_bot_data(d);
  EXPECT_EQ(ui->broker, "IQOPTION");
  EXPECT_EQ(ui->account_type, "PRACTICE");
  EXPECT_EQ(ui->currency, "R$");
  EXPECT_EQ(ui->strategy, "Multi Indicadores (v2)");
  EXPECT_EQ(ui->management, "Martingale, 3 níveis");
  EXPECT_EQ(ui->expiration_time, "M1");
  EXPECT_EQ(ui->win_count, 0);
  EXPECT_EQ(ui->loss_count, 1);
  EXPECT_EQ(ui->pnl, 0.0);
  EXPECT_EQ(ui->current_operation, "EURUSD");

  // The expiry is the one text that an empty string clears; fields left unset, like
  // current_operation, stay as they were.
  BotDataUpdate clear_expiry;
  clear_expiry.expiration_time = "";
  ui->update_bot_data(clear_expiry);
  EXPECT_EQ(ui->expiration_time, "");
  EXPECT_EQ(ui->current_operation, "EURUSD");
}

TEST_F(Dashboard, VersionLabelFromTheRecord) {
  auto ui = make(80, false);
  // The record is read on every call. The minor part is padded to two digits and the patch to
  // three, and wider values print unpadded, as in 1.12.1234.
  EXPECT_EQ(ui->_get_version(), "v3.05.007");
  write_version(R"({"major": 1})");
  EXPECT_EQ(ui->_get_version(), "v1.04.000");
  write_version(R"({"major": 1, "minor": 12, "patch": 1234})");
  EXPECT_EQ(ui->_get_version(), "v1.12.1234");
  // Text that is not JSON, a value of the wrong type or a record that is not an object each give
  // the default label.
  for (const char* bad : {"not json", R"({"major": "2"})", R"({"minor": 1.5})", "[]"}) {
    write_version(bad);
    EXPECT_EQ(ui->_get_version(), "v2.04.022") << bad;
  }
  fs::remove(dir_ / "version.json");
  // The working folder is the second place; the default label when neither has it.
  if (!fs::exists("version.json")) {
    EXPECT_EQ(ui->_get_version(), "v2.04.022");
  }
}

// Accepts a fixed number of characters, then fails like a closed terminal.
class LimitedBuf : public std::streambuf {
 public:
  // With no buffer set, each character reaches overflow one at a time.
  explicit LimitedBuf(std::size_t limit) : limit_(limit) {}
  std::string data;

 protected:
  int overflow(int c) override {
    // A bare eof is a flush request, not a character, so it is not a failure.
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    // Returning eof once the limit is reached makes the ostream set badbit, as a closed terminal
    // would.
    if (data.size() >= limit_) return traits_type::eof();
    data.push_back(static_cast<char>(c));
    return c;
  }

 private:
  std::size_t limit_;
};

TEST_F(Dashboard, AFailingOutputEndsTheDrawWithAnErrorLine) {
  // 700 bytes is less than one full frame, so the draw fails part way through.
  LimitedBuf buf(700);
  std::ostream out(&buf);
  DashboardSetup setup;
  setup.out = &out;
  setup.err = &err_;
  setup.terminal_size = TerminalSize{80, 24};
  ModernTradingInterface ui(15, std::nullopt, {}, {}, setup);
  fill_session(ui);
  EXPECT_NO_THROW(ui.draw_interface());
  // The failure is caught inside draw_interface and reported as one line on err, with no exception
  // thrown.
  EXPECT_EQ(err_.str(), "\n[modern_interface] draw_interface error: output stream failed\n");
  // The bytes already written are not taken back, and they begin with the clear sequence and the
  // top-left corner.
  EXPECT_EQ(buf.data.size(), 700u);  // what was printed stays
  EXPECT_EQ(buf.data.rfind("\x1b[2J\x1b[H┌", 0), 0u);

  // The next draw tries again.
  err_.str("");
  EXPECT_NO_THROW(ui.draw_interface());
  EXPECT_NE(err_.str().find("draw_interface error"), std::string::npos);
}

TEST_F(Dashboard, ShowOperationsThatTheBotDoesNotCall) {
  auto ui = make(80, false);
  // The show_* calls add translated log lines and update the fields. pnl = 4.25 − 5.0 = −0.75, and
  // balance = 100 + 4.25 − 5.0 = 99.25.
  ui->show_initialization("IQ", "REAL", 100.0, "$");
  EXPECT_EQ(ui->initial_balance, 100.0);
  ui->show_operation_start("EURUSD", "call", 5.0);
  EXPECT_EQ(ui->current_operation, "Executing EURUSD call");
  ui->show_operation_result(true, 4.25, 5.0);
  ui->show_operation_result(false, 0.0, 5.0);
  EXPECT_EQ(ui->win_count, 1);
  EXPECT_EQ(ui->loss_count, 1);
  EXPECT_DOUBLE_EQ(ui->pnl, -0.75);
  EXPECT_DOUBLE_EQ(ui->balance, 99.25);
  // A finished operation clears the operation text.
  EXPECT_FALSE(ui->current_operation.has_value());
  ui->show_finalization();
  const std::string t0 = stamp(kEpoch);
  // The last four entries come from fixed Portuguese texts, not from kLabels. Their win rate of
  // 0.0% does not follow win_count and loss_count. Amounts print as given, for example 100.0 and
  // 4.25.
  const std::vector<std::string> expected = {
      t0 + "Bot started",         t0 + "Connected to IQ",          t0 + "Initial balance: $ 100.0",
      t0 + "Waiting for signals", t0 + "Signal: EURUSD call",      t0 + "Value: $ 5.0",
      t0 + "WIN! Profit: $ 4.25", t0 + "LOSS! Loss: $ 5.0",        t0 + "Encerrando operações...",
      t0 + "Resultado final: $ -0.75", t0 + "Taxa de acerto: 0.0%", t0 + "Bot encerrado com sucesso!",
  };
  EXPECT_EQ(ui->logs(), expected);
  EXPECT_EQ(err_.str(), "");
}

// ------------------------------------------------------------------ translations

TEST_F(Dashboard, LabelsComeFromTheTranslationTable) {
  // The project's own locale files are used, so every listed key must be translated in each
  // language and appear in the frame.
  const char* source = std::getenv("TARVELO_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  I18nManager::set_install_dir(source);
  for (const char* code : {"pt-BR", "en-US", "es-ES"}) {
    i18n().set_language(code);
    auto ui = make(200, false);
    fill_session(*ui);
    const auto lines = draw(*ui);
    std::string frame;
    for (const auto& l : lines) frame += plain(l) + "\n";
    for (const char* key : {"interface_broker", "interface_account", "interface_balance", "interface_win",
                            "interface_loss", "interface_win_rate", "interface_pnl", "interface_strategy",
                            "interface_operation_status", "interface_logs_title", "interface_tarvelo_bot"}) {
      const std::string text = t(key);
      EXPECT_NE(text, key) << code;
      EXPECT_NE(frame.find(text), std::string::npos) << code << " " << key;
    }
    EXPECT_NE(frame.find(t("account_demo") + "/M1"), std::string::npos) << code;
    // Translated labels must not push any box line past 120 columns.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(columns(lines[i]), 120) << code << " " << i;
  }

  // Without a locale file the built-in table has no dashboard texts: keys show.
  I18nManager::set_install_dir(dir_.string());
  // With no locale file for this code the keys themselves are printed, so lines[1] shows
  // "interface_broker IQOPTION".
  i18n().set_language("zz-ZZ");
  auto ui = make(200, false);
  fill_session(*ui);
  const auto lines = draw(*ui);
  EXPECT_NE(plain(lines[1]).find("interface_broker IQOPTION"), std::string::npos);
  EXPECT_NE(plain(lines[1]).find("interface_account account_demo/M1"), std::string::npos);
  EXPECT_NE(plain(lines[2]).find("interface_win 2 interface_loss 1"), std::string::npos);
}

}  // namespace
}  // namespace tarvelo
