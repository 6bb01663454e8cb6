#pragma once
// Console symbol set fixed at start-up from the terminal type, and line formatters.
// The members of ASCII_SYMBOLS are computed during static initialisation of this
// library; do not read them from another static initialiser.
#include <map>
#include <string>
#include <string_view>

#include "foundation/terminal.hpp"

namespace tarvelo {

class SymbolProvider {
 public:
  // Style from the detector's get_symbol_style(); colours when it supports them.
  explicit SymbolProvider(const TerminalDetector& terminal);
  SymbolProvider(std::string style, bool supports_colors);

  // "unicode" or "ascii".
  std::string style;
  // Symbol name -> emoji form / bracketed ASCII form.
  std::map<std::string, std::string, std::less<>> unicode_symbols;
  std::map<std::string, std::string, std::less<>> ascii_symbols;

  // The form of `name` in the current style ("[NAME]" when unknown), wrapped in
  // `colour` and the reset sequence when a colour is given and colours are supported.
  std::string get(std::string_view name, std::string_view colour = {}) const;

  bool supports_colors() const { return supports_colors_; }

 private:
  bool supports_colors_;
};

// The process-wide provider, built from detector() on first use.
const SymbolProvider& symbols();
// "unicode" or "ascii", as chosen by detector() at load.
const std::string& SYMBOL_STYLE();

// The colour each member of ASCII_SYMBOLS is drawn with ("" for an unknown name).
std::string_view symbol_colour(std::string_view name);

namespace ASCII_SYMBOLS {
extern const std::string SUCCESS, ERROR, WARNING, INFO, LOADING, STOP, WIN, LOSS, TRADE, TARGET,
    STOP_LOSS, CONFIG, MONEY, SETTINGS, CONNECT, DISCONNECT, ANALYSIS, SIGNAL, CONFLUENCE, TIME,
    WAIT, PROCESSING, COMPLETE, MARTINGALE, SOROS, MASANIELLO, CALL, PUT, UP, DOWN, DEMO, REAL,
    TOURNAMENT, BROKER, LIMIT_WIN, LIMIT_LOSS, LIMIT_TIME, NOTIFICATION, TELEGRAM, MESSAGE, DEBUG,
    LOG, TEST, CANDLES, GETTING, OBTAINED, ANALYZING, ENTRY, CONDITION, ACTIVATED;
// Fixed texts, the same on every terminal: a colour sequence and the characters,
// without a reset behind them.
extern const std::string ARROW_RIGHT, ARROW_LEFT, ARROW_UP, ARROW_DOWN, BULLET, DASH, EQUALS, PLUS,
    MINUS, SEPARATOR, THIN_SEPARATOR, THICK_SEPARATOR, RESET;
// White on magenta, blank, the strategy symbol, blank, default background
// (the symbol alone where colours are not supported).
std::string STRATEGY();
}  // namespace ASCII_SYMBOLS

std::string format_success(std::string_view message);
std::string format_error(std::string_view message);
std::string format_warning(std::string_view message);
std::string format_info(std::string_view message);
// Always coloured, whatever the terminal supports.
std::string format_strategy(std::string_view message);

// "R$ 12.50", or "12.50" without the symbol.
std::string format_currency(double amount, bool show_symbol = true);
// "12.35%".
std::string format_percentage(double value);
// "HH:MM:SS"; hours may take more digits. Throws std::invalid_argument for a
// negative or non-finite duration.
std::string format_time(double seconds);
std::string format_table_header(std::string_view title);
std::string format_section(std::string_view title);

}  // namespace tarvelo
