/*
 * Maps symbol names to an emoji or bracketed ASCII form and a colour, and builds the line
 * formatters on top of that. Every row of kSymbols feeds both maps of SymbolProvider. The single
 * provider from symbols() is made from detector() on first use and picks one style for the whole
 * process. The ASCII_SYMBOLS members are read through it once, during static initialisation, and
 * the format_* functions put one of them in front of a message.
 */
#include "foundation/symbols.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cmath>
#include <stdexcept>

namespace tarvelo {
namespace {

// One row per symbol name: its emoji form, its ASCII form and the ANSI colour member() draws it
// with. Different names may share a form: "success" and "obtained" both give "[OK]".
struct SymbolRow {
  std::string_view name;
  std::string_view emoji;
  std::string_view ascii;
  std::string_view colour;
};

// Emoji written as escapes: several need the presentation selector U+FE0F.
constexpr std::array<SymbolRow, 51> kSymbols{{
    {"success", "\u2705", "[OK]", ansi::GREEN},
    {"error", "\u274C", "[ERR]", ansi::RED},
    {"warning", "\u26A0\uFE0F", "[!]", ansi::YELLOW},
    {"info", "\u2139\uFE0F", "[i]", ansi::CYAN},
    {"loading", "\u23F3", "[~]", ansi::BLUE},
    {"stop", "\U0001F6D1", "[STOP]", ansi::RED},
    {"win", "\U0001F389", "[WIN]", ansi::GREEN},
    {"loss", "\U0001F4B8", "[LOSS]", ansi::RED},
    {"trade", "\U0001F4B0", "[TRADE]", ansi::CYAN},
    {"target", "\U0001F3AF", "[TARGET]", ansi::GREEN},
    {"stop_loss", "\u23F9\uFE0F", "[STOP]", ansi::RED},
    {"config", "\u2699\uFE0F", "[CFG]", ansi::YELLOW},
    {"money", "\U0001F4B2", "[$]", ansi::GREEN},
    {"settings", "\U0001F527", "[SET]", ansi::CYAN},
    {"connect", "\U0001F517", "[CONNECT]", ansi::BLUE},
    {"disconnect", "\U0001F50C", "[DISCONNECT]", ansi::RED},
    {"strategy", "\U0001F9E0", "[STRAT]", ansi::WHITE},
    {"analysis", "\U0001F4CA", "[ANALYSIS]", ansi::CYAN},
    {"signal", "\U0001F4E1", "[SIGNAL]", ansi::GREEN},
    {"confluence", "\U0001F50D", "[CONFLUENCE]", ansi::BLUE},
    {"time", "\U0001F550", "[TIME]", ansi::YELLOW},
    {"wait", "\u23F3", "[WAIT]", ansi::BLUE},
    {"processing", "\u2699\uFE0F", "[PROC]", ansi::CYAN},
    {"complete", "\u2705", "[DONE]", ansi::GREEN},
    {"martingale", "\U0001F4C8", "[MART]", ansi::MAGENTA},
    {"soros", "\U0001F48E", "[SOROS]", ansi::CYAN},
    {"masaniello", "\U0001F3B2", "[MAS]", ansi::BLUE},
    {"call", "\U0001F4C8", "[CALL]", ansi::GREEN},
    {"put", "\U0001F4C9", "[PUT]", ansi::RED},
    {"up", "\u2B06\uFE0F", "[UP]", ansi::GREEN},
    {"down", "\u2B07\uFE0F", "[DOWN]", ansi::RED},
    {"demo", "\U0001F3AE", "[DEMO]", ansi::BLUE},
    {"real", "\U0001F4BC", "[REAL]", ansi::RED},
    {"tournament", "\U0001F3C6", "[TOUR]", ansi::YELLOW},
    {"broker", "\U0001F3E2", "[BROKER]", ansi::CYAN},
    {"limit_win", "\U0001F3AF", "[LIMIT WIN]", ansi::GREEN},
    {"limit_loss", "\U0001F6D1", "[LIMIT LOSS]", ansi::RED},
    {"limit_time", "\u23F0", "[LIMIT TIME]", ansi::YELLOW},
    {"notification", "\U0001F4E2", "[NOTIFY]", ansi::CYAN},
    {"telegram", "\U0001F4F1", "[TELEGRAM]", ansi::BLUE},
    {"message", "\U0001F4AC", "[MSG]", ansi::CYAN},
    {"debug", "\U0001F41B", "[DEBUG]", ansi::MAGENTA},
    {"log", "\U0001F4DD", "[LOG]", ansi::WHITE},
    {"test", "\U0001F9EA", "[TEST]", ansi::YELLOW},
    {"candles", "\U0001F56F\uFE0F", "[CANDLES]", ansi::YELLOW},
    {"getting", "\U0001F4C8", "[GET]", ansi::CYAN},
    {"obtained", "\u2705", "[OK]", ansi::GREEN},
    {"analyzing", "\U0001F9E0", "[ANALYZE]", ansi::MAGENTA},
    {"entry", "\u2705", "[ENTRY]", ansi::GREEN},
    {"condition", "\u26A1", "[COND]", ansi::YELLOW},
    {"activated", "\U0001F680", "[ACTIVE]", ansi::GREEN},
}};

// A member of the terminal-dependent set, computed once at load.
std::string member(std::string_view name) { return symbols().get(name, symbol_colour(name)); }

// Puts the colour sequence in front of the characters without checking colour support and without
// a trailing reset, so the output is the same on every terminal.
std::string fixed(std::string_view colour, std::string_view chars) {
  std::string s(colour);
  s += chars;
  return s;
}

// Joins prefix and message with one blank, e.g. "[OK]" and "saved" give "[OK] saved".
std::string line(std::string_view prefix, std::string_view message) {
  std::string s(prefix);
  s += ' ';
  s += message;
  return s;
}

}  // namespace

// Delegates to the two-argument constructor with the detector's style and colour flag.
SymbolProvider::SymbolProvider(const TerminalDetector& terminal)
    : SymbolProvider(terminal.get_symbol_style(), terminal.supports_colors) {}

SymbolProvider::SymbolProvider(std::string style_, bool supports_colors)
    : style(std::move(style_)), supports_colors_(supports_colors) {
  // Both maps get the same keys, so a name found in one style is also found in the other.
  for (const auto& row : kSymbols) {
    unicode_symbols.emplace(row.name, row.emoji);
    ascii_symbols.emplace(row.name, row.ascii);
  }
}

// Any style other than exactly "unicode" reads the ASCII table. An unknown name becomes its
// upper-cased self in brackets, e.g. "foo_bar" gives "[FOO_BAR]". The cast to unsigned char keeps
// toupper defined for bytes above 127.
std::string SymbolProvider::get(std::string_view name, std::string_view colour) const {
  const auto& table = style == "unicode" ? unicode_symbols : ascii_symbols;
  std::string form;
  if (auto it = table.find(name); it != table.end()) {
    form = it->second;
  } else {
    form = "[";
    for (char c : name) form += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    form += "]";
  }
  // An empty colour or a terminal without colours returns the bare form. Otherwise get("win",
  // ansi::GREEN) in ASCII style gives the green sequence, "[WIN]" and the reset.
  if (colour.empty() || !supports_colors_) return form;
  std::string out(colour);
  out += form;
  out += ansi::RESET;
  return out;
}

// A function-local static, built on the first call. Because of that, the ASCII_SYMBOLS
// initialisers can call it no matter which file's statics run first.
const SymbolProvider& symbols() {
  static const SymbolProvider instance(detector());
  return instance;
}

// A reference into the process-wide provider, valid for the rest of the process.
const std::string& SYMBOL_STYLE() { return symbols().style; }

// Scans the table in order and returns the first matching row's colour. That colour points to a
// string literal, so the view stays valid. An unknown name gives an empty view, and get then
// leaves the form uncoloured.
std::string_view symbol_colour(std::string_view name) {
  for (const auto& row : kSymbols) {
    if (row.name == name) return row.colour;
  }
  return {};
}

namespace ASCII_SYMBOLS {
// Defined in table order; each reads the process-wide provider once.
const std::string SUCCESS = member("success"), ERROR = member("error"),
                  WARNING = member("warning"), INFO = member("info"),
                  LOADING = member("loading"), STOP = member("stop"), WIN = member("win"),
                  LOSS = member("loss"), TRADE = member("trade"), TARGET = member("target"),
                  STOP_LOSS = member("stop_loss"), CONFIG = member("config"),
                  MONEY = member("money"), SETTINGS = member("settings"),
                  CONNECT = member("connect"), DISCONNECT = member("disconnect"),
                  ANALYSIS = member("analysis"), SIGNAL = member("signal"),
                  CONFLUENCE = member("confluence"), TIME = member("time"),
                  WAIT = member("wait"), PROCESSING = member("processing"),
                  COMPLETE = member("complete"), MARTINGALE = member("martingale"),
                  SOROS = member("soros"), MASANIELLO = member("masaniello"),
                  CALL = member("call"), PUT = member("put"), UP = member("up"),
                  DOWN = member("down"), DEMO = member("demo"), REAL = member("real"),
                  TOURNAMENT = member("tournament"), BROKER = member("broker"),
                  LIMIT_WIN = member("limit_win"), LIMIT_LOSS = member("limit_loss"),
                  LIMIT_TIME = member("limit_time"), NOTIFICATION = member("notification"),
                  TELEGRAM = member("telegram"), MESSAGE = member("message"),
                  DEBUG = member("debug"), LOG = member("log"), TEST = member("test"),
                  CANDLES = member("candles"), GETTING = member("getting"),
                  OBTAINED = member("obtained"), ANALYZING = member("analyzing"),
                  ENTRY = member("entry"), CONDITION = member("condition"),
                  ACTIVATED = member("activated");

// Unlike the members above, these do not depend on the terminal. SEPARATOR is 60 '=' signs,
// THIN_SEPARATOR 40 '-' signs, THICK_SEPARATOR 60 '#' signs.
const std::string ARROW_RIGHT = fixed(ansi::CYAN, "\u2192"), ARROW_LEFT = fixed(ansi::CYAN, "\u2190"),
                  ARROW_UP = fixed(ansi::GREEN, "\u2191"), ARROW_DOWN = fixed(ansi::RED, "\u2193"),
                  BULLET = fixed(ansi::WHITE, "\u2022"), DASH = fixed(ansi::WHITE, "-"),
                  EQUALS = fixed(ansi::WHITE, "="), PLUS = fixed(ansi::GREEN, "+"),
                  MINUS = fixed(ansi::RED, "-"), SEPARATOR = fixed(ansi::WHITE, std::string(60, '=')),
                  THIN_SEPARATOR = fixed(ansi::WHITE, std::string(40, '-')),
                  THICK_SEPARATOR = fixed(ansi::WHITE, std::string(60, '#')),
                  RESET = std::string(ansi::RESET);

// Built on each call rather than at load. The symbol is fetched without a colour, and the
// white-on-magenta wrapping is added only when colours are supported. It ends with the
// default-background sequence, not a full reset.
std::string STRATEGY() {
  const auto& provider = symbols();
  std::string form = provider.get("strategy");
  if (!provider.supports_colors()) return form;
  return fmt::format("{}{} {} {}", ansi::WHITE, ansi::BG_MAGENTA, form, ansi::BG_DEFAULT);
}
}  // namespace ASCII_SYMBOLS

// Each of these four puts the matching load-time symbol and a blank in front of the message.
std::string format_success(std::string_view message) { return line(ASCII_SYMBOLS::SUCCESS, message); }
std::string format_error(std::string_view message) { return line(ASCII_SYMBOLS::ERROR, message); }
std::string format_warning(std::string_view message) { return line(ASCII_SYMBOLS::WARNING, message); }
std::string format_info(std::string_view message) { return line(ASCII_SYMBOLS::INFO, message); }

// Uses the same wrapping as STRATEGY but with the caller's text, and it does not check colour
// support.
std::string format_strategy(std::string_view message) {
  return fmt::format("{}{} {} {}", ansi::WHITE, ansi::BG_MAGENTA, message, ansi::BG_DEFAULT);
}

// Always two decimals, e.g. 12.5 gives "R$ 12.50", or "12.50" with show_symbol false.
std::string format_currency(double amount, bool show_symbol) {
  return show_symbol ? fmt::format("R$ {:.2f}", amount) : fmt::format("{:.2f}", amount);
}

// Two decimals and a percent sign, e.g. 7.5 gives "7.50%".
std::string format_percentage(double value) { return fmt::format("{:.2f}%", value); }

// NaN, infinities and negatives throw before any arithmetic. Negative zero passes this check,
// because -0 < 0 is false.
std::string format_time(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) {
    throw std::invalid_argument(fmt::format("invalid duration: {}", seconds));
  }
  // Adding +0.0 turns -0.0 into +0.0, so the floors below cannot print a minus sign.
  seconds += 0.0;  // no "-0" for a negative zero
  // Splits the duration into whole units. For 3725.9: hours = 1, rest = 125.9, minutes = 2, secs =
  // floor(5.9) = 5, giving "01:02:05". Fractions are dropped, not rounded, and 360000 gives
  // "100:00:00".
  const double hours = std::floor(seconds / 3600);
  const double rest = seconds - hours * 3600;
  const double minutes = std::floor(rest / 60);
  const double secs = std::floor(rest - minutes * 60);
  return fmt::format("{:02.0f}:{:02.0f}:{:02.0f}", hours, minutes, secs);
}

// A blank line, the separator, the info symbol with the title, then the separator again.
std::string format_table_header(std::string_view title) {
  return fmt::format("\n{}\n{} {}\n{}", ASCII_SYMBOLS::SEPARATOR, ASCII_SYMBOLS::INFO, title,
                     ASCII_SYMBOLS::SEPARATOR);
}

// A blank line, the info symbol with the title, and the thin separator underneath.
std::string format_section(std::string_view title) {
  return fmt::format("\n{} {}\n{}", ASCII_SYMBOLS::INFO, title, ASCII_SYMBOLS::THIN_SEPARATOR);
}

}  // namespace tarvelo
