/*
 * Checks how TerminalDetector classifies a terminal from a TerminalEnvironment (TERM,
 * TERM_PROGRAM, COMSPEC, system name, release) and how SymbolProvider then picks emoji or
 * bracketed ASCII tags, with or without colour escapes. A table of environments drives one loop
 * that checks, for every row, the detected type, both capability flags, the style name and three
 * symbol lookups. The other tests pin the two symbol tables, the fallback for names with no entry,
 * the process-wide detector() and symbols() pair that the ASCII_SYMBOLS members are built from,
 * and the formatters for money, percentages, durations and section headers.
 */
#include "foundation/symbols.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "foundation/terminal.hpp"

namespace tarvelo {
namespace {

// ANSI escapes the provider wraps around a coloured symbol; used to build the expected text for
// names that have no table entry.
const std::string kGreen = "\x1b[32m", kRed = "\x1b[31m", kReset = "\x1b[0m";

// One row of the detection table: the environment handed to TerminalDetector and everything it
// must report for it.
struct EnvCase {
  const char* label;
  TerminalEnvironment env;
  const char* type;
  // Expected supports_unicode; it also decides whether the provider uses the emoji table or the
  // ASCII tag table.
  bool unicode;
  // Expected supports_colors; when false, every lookup comes back with no escapes even if a colour
  // is passed.
  bool colors;
  const char* success;  // the SUCCESS member on that terminal
};

// Function-local static, so the table is built once, on first use. The rows pin the detection
// order: the WSL kernel release beats a PowerShell TERM_PROGRAM, and a cmd COMSPEC beats a bash
// TERM. Only the powershell and cmd rows lack Unicode, and only cmd lacks colours. The last row
// uses a value-initialised environment, with every field empty.
const std::vector<EnvCase>& env_cases() {
  static const std::vector<EnvCase> cases = {
      {"linux console", {"xterm-256color", "", "", "Linux", "6.1.0-13-amd64"}, "unix", true, true,
       "\x1b[32m\u2705\x1b[0m"},
      {"macOS terminal", {"xterm-256color", "Apple_Terminal", "", "Darwin", "23.1.0"}, "unix", true, true,
       "\x1b[32m\u2705\x1b[0m"},
      // The kernel test comes first, even with PowerShell named.
      {"wsl with powershell", {"xterm", "PowerShell", "", "Linux", "5.15.90.1-Microsoft-standard-WSL2"},
       "wsl", true, true, "\x1b[32m\u2705\x1b[0m"},
      {"powershell by TERM_PROGRAM", {"", "powershell", "", "Windows", "10"}, "powershell", false, true,
       "\x1b[32m[OK]\x1b[0m"},
      {"powershell by COMSPEC",
       {"", "", "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\PowerShell.exe", "Windows", "10"},
       "powershell", false, true, "\x1b[32m[OK]\x1b[0m"},
      // cmd is decided before the bash test.
      {"cmd with bash TERM", {"xterm-bash", "", "C:\\WINDOWS\\system32\\CMD.EXE", "Windows", "10"}, "cmd",
       false, false, "[OK]"},
      {"command.com", {"", "", "C:\\COMMAND.COM", "Windows", "4.10"}, "cmd", false, false, "[OK]"},
      {"git bash by TERM_PROGRAM", {"xterm", "Git", "", "Windows", "10"}, "gitbash", true, true,
       "\x1b[32m\u2705\x1b[0m"},
      {"bash TERM on linux", {"bash", "", "", "Linux", "6.1.0"}, "gitbash", true, true,
       "\x1b[32m\u2705\x1b[0m"},
      {"windows without variables", {"", "", "", "Windows", "10"}, "windows", true, true,
       "\x1b[32m\u2705\x1b[0m"},
      {"unrecognised system", {"", "", "", "FreeBSD", "14.0-RELEASE"}, "unknown", true, true,
       "\x1b[32m\u2705\x1b[0m"},
      {"nothing known", {}, "unknown", true, true, "\x1b[32m\u2705\x1b[0m"},
  };
  return cases;
}

TEST(TerminalDetector, EveryTerminalKindAndItsSymbols) {
  // SCOPED_TRACE adds the row label to any failure inside the loop, so a failing row can be told
  // apart.
  for (const auto& c : env_cases()) {
    SCOPED_TRACE(c.label);
    const TerminalDetector d(c.env);
    EXPECT_EQ(d.terminal_type, c.type);
    EXPECT_EQ(d.supports_unicode, c.unicode);
    EXPECT_EQ(d.supports_colors, c.colors);
    // The style name depends only on the Unicode flag, never on colour support.
    EXPECT_EQ(d.get_symbol_style(), c.unicode ? "unicode" : "ascii");

    // A provider built from a detector takes its style and colour support from it.
    const SymbolProvider p(d);
    EXPECT_EQ(p.style, d.get_symbol_style());
    EXPECT_EQ(p.get("success", symbol_colour("success")), c.success);
    // The same form serves stop and stop_loss only as ASCII tags.
    EXPECT_EQ(p.get("stop") == p.get("stop_loss"), !c.unicode);
    // "foo" is in neither table, so the fallback upper-cases it in brackets and still colours it
    // where colours are on: green, "[FOO]", reset.
    EXPECT_EQ(p.get("foo", ansi::GREEN), c.colors ? kGreen + "[FOO]" + kReset : "[FOO]");
  }
}

// COMSPEC "cmd.exe" in lower case still yields cmd. get_info reports every value as a string, with
// booleans as "true" or "false".
TEST(TerminalDetector, SystemNameIsLowerCaseAndInfoListsAllFields) {
  const TerminalDetector d(TerminalEnvironment{"", "", "cmd.exe", "Windows", "10"});
  EXPECT_EQ(d.system, "windows");
  const auto info = d.get_info();
  EXPECT_EQ(info, (std::map<std::string, std::string>{{"system", "windows"},
                                                      {"terminal_type", "cmd"},
                                                      {"supports_unicode", "false"},
                                                      {"supports_colors", "false"},
                                                      {"symbol_style", "ascii"}}));
}

TEST(SymbolProvider, FormsOfBothStyles) {
  // Built straight from a style name and a colour flag, with no detection involved.
  const SymbolProvider emoji("unicode", true), tags("ascii", false);
  // Together, the equal sizes and the per-name check below show that both tables hold the same 51
  // names.
  EXPECT_EQ(emoji.unicode_symbols.size(), 51u);
  EXPECT_EQ(emoji.ascii_symbols.size(), 51u);
  for (const auto& [name, form] : emoji.ascii_symbols) {
    // Every ASCII form is a bracketed tag with at least one character between the brackets.
    EXPECT_TRUE(form.size() > 2 && form.front() == '[' && form.back() == ']') << name;
    EXPECT_TRUE(emoji.unicode_symbols.count(name)) << name;
  }

  // Emoji that need the presentation selector U+FE0F, and single code points.
  const std::vector<std::pair<const char*, const char*>> emoji_forms = {
      {"warning", "\u26A0\uFE0F"}, {"info", "\u2139\uFE0F"}, {"stop_loss", "\u23F9\uFE0F"},
      {"config", "\u2699\uFE0F"},  {"processing", "\u2699\uFE0F"}, {"up", "\u2B06\uFE0F"},
      {"down", "\u2B07\uFE0F"},    {"candles", "\U0001F56F\uFE0F"}, {"error", "\u274C"},
      {"martingale", "\U0001F4C8"}, {"call", "\U0001F4C8"}, {"getting", "\U0001F4C8"},
      {"entry", "\u2705"},          {"condition", "\u26A1"}, {"activated", "\U0001F680"}};
  // With no colour argument, get returns the bare form even though this provider has colours on.
  // Several names share a form, e.g. martingale, call and getting.
  for (const auto& [name, form] : emoji_forms) EXPECT_EQ(emoji.get(name), form) << name;

  const std::vector<std::pair<const char*, const char*>> tag_forms = {
      {"success", "[OK]"}, {"obtained", "[OK]"}, {"stop", "[STOP]"}, {"stop_loss", "[STOP]"},
      {"warning", "[!]"},  {"loading", "[~]"},   {"money", "[$]"},   {"limit_win", "[LIMIT WIN]"},
      {"strategy", "[STRAT]"}, {"analyzing", "[ANALYZE]"}};
  // tags has colours off, so passing RED adds nothing. success and obtained share "[OK]", and stop
  // and stop_loss share "[STOP]".
  for (const auto& [name, form] : tag_forms) EXPECT_EQ(tags.get(name, ansi::RED), form) << name;
}

// The fallback is the same in both styles. Only letter case changes, so underscores and hyphens
// survive. A colour is applied only when one is passed and colours are enabled.
TEST(SymbolProvider, UnknownNamesAreBracketedUpperCase) {
  for (const char* style : {"unicode", "ascii"}) {
    SCOPED_TRACE(style);
    EXPECT_EQ(SymbolProvider(style, true).get("foo"), "[FOO]");
    EXPECT_EQ(SymbolProvider(style, true).get("no_such-name", ansi::RED), kRed + "[NO_SUCH-NAME]" + kReset);
    EXPECT_EQ(SymbolProvider(style, false).get("foo", ansi::RED), "[FOO]");
  }
}

// A Linux xterm gets Unicode and colours, so the error symbol comes back wrapped in red and reset,
// ahead of the message text.
TEST(SymbolProvider, ErrorLineOnALinuxTerminal) {
  const SymbolProvider p(TerminalDetector(TerminalEnvironment{"xterm", "", "", "Linux", "6.1.0"}));
  EXPECT_EQ(p.get("error", symbol_colour("error")) + " falhou", kRed + "\u274C" + kReset + " falhou");
}

// The process-wide set follows the real terminal; every member is wired to its name.
TEST(AsciiSymbols, ProcessWideSetMatchesTheDetectedTerminal) {
  // A detector built with no environment reads the real process environment, and the shared
  // detector() must agree with it.
  const TerminalDetector fresh;
  EXPECT_EQ(detector().terminal_type, fresh.terminal_type);
  EXPECT_EQ(SYMBOL_STYLE(), detector().get_symbol_style());

  namespace S = ASCII_SYMBOLS;
  // Pairs each constant member with the table name it must be built from. STRATEGY is a function
  // and is checked separately below.
  const std::vector<std::pair<const std::string*, const char*>> members = {
      {&S::SUCCESS, "success"}, {&S::ERROR, "error"}, {&S::WARNING, "warning"}, {&S::INFO, "info"},
      {&S::LOADING, "loading"}, {&S::STOP, "stop"}, {&S::WIN, "win"}, {&S::LOSS, "loss"},
      {&S::TRADE, "trade"}, {&S::TARGET, "target"}, {&S::STOP_LOSS, "stop_loss"},
      {&S::CONFIG, "config"}, {&S::MONEY, "money"}, {&S::SETTINGS, "settings"},
      {&S::CONNECT, "connect"}, {&S::DISCONNECT, "disconnect"}, {&S::ANALYSIS, "analysis"},
      {&S::SIGNAL, "signal"}, {&S::CONFLUENCE, "confluence"}, {&S::TIME, "time"},
      {&S::WAIT, "wait"}, {&S::PROCESSING, "processing"}, {&S::COMPLETE, "complete"},
      {&S::MARTINGALE, "martingale"}, {&S::SOROS, "soros"}, {&S::MASANIELLO, "masaniello"},
      {&S::CALL, "call"}, {&S::PUT, "put"}, {&S::UP, "up"}, {&S::DOWN, "down"},
      {&S::DEMO, "demo"}, {&S::REAL, "real"}, {&S::TOURNAMENT, "tournament"},
      {&S::BROKER, "broker"}, {&S::LIMIT_WIN, "limit_win"}, {&S::LIMIT_LOSS, "limit_loss"},
      {&S::LIMIT_TIME, "limit_time"}, {&S::NOTIFICATION, "notification"},
      {&S::TELEGRAM, "telegram"}, {&S::MESSAGE, "message"}, {&S::DEBUG, "debug"},
      {&S::LOG, "log"}, {&S::TEST, "test"}, {&S::CANDLES, "candles"}, {&S::GETTING, "getting"},
      {&S::OBTAINED, "obtained"}, {&S::ANALYZING, "analyzing"}, {&S::ENTRY, "entry"},
      {&S::CONDITION, "condition"}, {&S::ACTIVATED, "activated"}};
  // 50 of the 51 table names; "strategy" is the one not held as a constant.
  ASSERT_EQ(members.size(), 50u);
  for (const auto& [value, name] : members) {
    // Every member's name has a colour in symbol_colour, and the member equals the shared
    // provider's lookup with that colour.
    ASSERT_FALSE(symbol_colour(name).empty()) << name;
    EXPECT_EQ(*value, symbols().get(name, symbol_colour(name))) << name;
  }

  // Each formatter prefixes the message with its member and one space.
  EXPECT_EQ(format_success("ok"), S::SUCCESS + " ok");
  EXPECT_EQ(format_error("x"), S::ERROR + " x");
  EXPECT_EQ(format_warning("w"), S::WARNING + " w");
  EXPECT_EQ(format_info("i"), S::INFO + " i");

  const std::string strat = symbols().get("strategy");
  // STRATEGY() adds the same escapes that format_strategy uses, plus one space on each side, but
  // only where colours are supported.
  EXPECT_EQ(S::STRATEGY(),
            detector().supports_colors ? "\x1b[37m\x1b[45m " + strat + " \x1b[49m" : strat);
}

// These members do not depend on the detected terminal. Each is a colour escape followed by its
// characters, with no trailing reset.
TEST(AsciiSymbols, FixedMembersAreTheSameEverywhere) {
  namespace S = ASCII_SYMBOLS;
  EXPECT_EQ(S::ARROW_RIGHT, "\x1b[36m\u2192");
  EXPECT_EQ(S::ARROW_LEFT, "\x1b[36m\u2190");
  EXPECT_EQ(S::ARROW_UP, "\x1b[32m\u2191");
  EXPECT_EQ(S::ARROW_DOWN, "\x1b[31m\u2193");
  EXPECT_EQ(S::BULLET, "\x1b[37m\u2022");
  EXPECT_EQ(S::DASH, "\x1b[37m-");
  EXPECT_EQ(S::EQUALS, "\x1b[37m=");
  EXPECT_EQ(S::PLUS, "\x1b[32m+");
  EXPECT_EQ(S::MINUS, "\x1b[31m-");
  EXPECT_EQ(S::SEPARATOR, "\x1b[37m" + std::string(60, '='));
  EXPECT_EQ(S::THIN_SEPARATOR, "\x1b[37m" + std::string(40, '-'));
  EXPECT_EQ(S::THICK_SEPARATOR, "\x1b[37m" + std::string(60, '#'));
  EXPECT_EQ(S::RESET, "\x1b[0m");
}

TEST(Formatters, StrategyLineIsColouredOnEveryTerminal) {
  // Unlike STRATEGY(), format_strategy adds its escapes on every terminal.
  EXPECT_EQ(format_strategy("[STRAT] 12"), "\x1b[37m\x1b[45m [STRAT] 12 \x1b[49m");
}

// format_currency rounds to two decimals (-3.456 → "-3.46") and prefixes "R$ " unless its second
// argument is false.
TEST(Formatters, NumbersAndSections) {
  EXPECT_EQ(format_currency(12.5), "R$ 12.50");
  EXPECT_EQ(format_currency(12.5, false), "12.50");
  EXPECT_EQ(format_currency(-3.456), "R$ -3.46");
  EXPECT_EQ(format_percentage(87.5), "87.50%");

  // Fractions of a second are dropped (3599.9 → 00:59:59), and hours do not wrap at 24 (360000 s →
  // 100:00:00).
  const std::vector<std::pair<double, const char*>> times = {
      {0, "00:00:00"},    {65, "00:01:05"},        {3599.9, "00:59:59"},
      {3600, "01:00:00"}, {360000, "100:00:00"}, {86399, "23:59:59"}};
  for (const auto& [secs, text] : times) EXPECT_EQ(format_time(secs), text) << secs;
  // A negative duration is rejected rather than formatted.
  EXPECT_THROW(format_time(-1), std::invalid_argument);

  const std::string& sep = ASCII_SYMBOLS::SEPARATOR;
  // A header is a newline, a separator, the INFO symbol with the title, and a separator. A section
  // has only a thin separator, placed below the title.
  EXPECT_EQ(format_table_header("Resumo"), "\n" + sep + "\n" + ASCII_SYMBOLS::INFO + " Resumo\n" + sep);
  EXPECT_EQ(format_section("Parte"),
            "\n" + ASCII_SYMBOLS::INFO + " Parte\n" + ASCII_SYMBOLS::THIN_SEPARATOR);
}

}  // namespace
}  // namespace tarvelo
