#pragma once
// Console symbol set fixed at start-up from the terminal type, and line formatters.
#include <map>
#include <string>
#include <string_view>

namespace tarvelo {

namespace ASCII_SYMBOLS {
extern const std::string SUCCESS, ERROR, WARNING, INFO, LOADING, STOP, WIN, LOSS, TRADE, TARGET,
    STOP_LOSS, CONFIG, MONEY, SETTINGS, CONNECT, DISCONNECT, ANALYSIS, SIGNAL, CONFLUENCE, TIME,
    WAIT, PROCESSING, COMPLETE, MARTINGALE, SOROS, MASANIELLO, CALL, PUT, UP, DOWN, DEMO, REAL,
    TOURNAMENT, BROKER, LIMIT_WIN, LIMIT_LOSS, LIMIT_TIME, NOTIFICATION, TELEGRAM, MESSAGE, DEBUG,
    LOG, TEST, CANDLES, GETTING, OBTAINED, ANALYZING, ENTRY, CONDITION, ACTIVATED;
extern const std::string ARROW_RIGHT, ARROW_LEFT, ARROW_UP, ARROW_DOWN, BULLET, DASH, EQUALS, PLUS,
    MINUS, SEPARATOR, THIN_SEPARATOR, THICK_SEPARATOR, RESET;
std::string STRATEGY();
}  // namespace ASCII_SYMBOLS

std::string format_success(std::string_view message);
std::string format_error(std::string_view message);
std::string format_warning(std::string_view message);
std::string format_info(std::string_view message);
std::string format_strategy(std::string_view message);

}  // namespace tarvelo
