/*
 * Shared console reading for every dialogue. Each read goes through read_line or read_password,
 * which reset the colour and turn end of input into InputCancelled, so the retry loops here end
 * when input closes. get_valid_input and get_valid_int share ask_until and its single refusal
 * line. input_number, input_float and input_float_or_percent keep their own loops with
 * format_error messages. Colour codes are added only when the terminal detector reports colour
 * support.
 */
#include "bot/console/console_prompts.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ostream>

#include <fmt/format.h>

#include "bot/money/masaniello.hpp"
#include "foundation/clock.hpp"
#include "foundation/config_source.hpp"
#include "foundation/console_input.hpp"
#include "foundation/i18n.hpp"
#include "foundation/symbols.hpp"
#include "foundation/terminal.hpp"

namespace tarvelo {

namespace dialogue_detail {

namespace {
bool colours() { return detector().supports_colors; }
}  // namespace

std::string trim(std::string_view text) {
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string paint(std::string_view colour, std::string_view text) {
  if (!colours()) return std::string(text);
  return std::string(colour) + std::string(text) + std::string(ansi::RESET);
}

std::string prompt_text(std::string_view text) {
  if (!colours()) return std::string(text);
  // Ends in white without a reset, so the typed answer shows white; finish_read writes the reset
  // after the read returns.
  return std::string(ansi::YELLOW) + std::string(text) + std::string(ansi::WHITE);
}

std::string menu_line(std::string_view number, std::string_view text, std::string_view indent) {
  if (!colours()) return std::string(indent) + std::string(number) + " - " + std::string(text);
  return std::string(indent) + std::string(ansi::GREEN) + std::string(number) + " - " + std::string(ansi::WHITE) +
         std::string(text) + std::string(ansi::RESET);
}

namespace {
std::string finish_read(Console& console, std::optional<std::string> line) {
  if (colours()) console.out() << ansi::RESET;
  if (!line) {
    // The prompt is still open on the screen.
    console.out() << '\n' << std::flush;
    throw InputCancelled();
  }
  return std::move(*line);
}
}  // namespace

// Both readers share finish_read, so a cancelled password prompt behaves exactly like a cancelled
// line.
std::string read_line(Console& console, std::string_view prompt) {
  return finish_read(console, console.read_line(prompt));
}

std::string read_password(Console& console, std::string_view prompt) {
  return finish_read(console, console.read_password(prompt));
}

}  // namespace dialogue_detail

using dialogue_detail::prompt_text;
using dialogue_detail::read_line;
using dialogue_detail::trim;

namespace {

bool within(double v, std::optional<double> lo, std::optional<double> hi) {
  // A missing bound is open: within(5, nullopt, 10) holds, within(11, nullopt, 10) does not.
  return (!lo || v >= *lo) && (!hi || v <= *hi);
}

// The console reading of a real: comma or point as decimal separator.
std::optional<double> parse_amount(std::string_view text) {
  std::string s = trim(text);
  // Commas become points before parsing, so " 2,5 " reads as 2.5.
  std::replace(s.begin(), s.end(), ',', '.');
  if (s.empty()) return std::nullopt;
  return parse_decimal_number(s);
}

// Asks until `accept` takes the trimmed answer; an empty answer gives the
// default when there is one. Every refusal prints the same line.
template <typename T, typename Accept>
T ask_until(Console& console, std::string_view prompt, const std::optional<T>& default_value, Accept accept) {
  const std::string shown = prompt_text(prompt);
  for (;;) {
    const std::string answer = trim(read_line(console, shown));
    if (answer.empty()) {
      // An empty answer with no default is refused like an invalid one.
      if (default_value) return *default_value;
    } else if (std::optional<T> v = accept(answer)) {
      return *v;
    }
    console.out() << t("invalid_input_try_again") << '\n';
  }
}

}  // namespace

InputAnswer get_valid_input(Console& console, std::string_view prompt, const InputRules& rules) {
  return ask_until<InputAnswer>(console, prompt, rules.default_value,
                                [&](const std::string& answer) -> std::optional<InputAnswer> {
                                  // Options take precedence over is_float and the bounds; the
                                  // trimmed answer must equal an option exactly, case included.
                                  if (rules.valid_options) {
                                    const auto& options = *rules.valid_options;
                                    if (std::find(options.begin(), options.end(), answer) != options.end())
                                      return InputAnswer(answer);
                                  } else if (rules.is_float) {
                                    auto v = parse_decimal_number(answer);
                                    if (v && within(*v, rules.min_value, rules.max_value)) return InputAnswer(*v);
                                  } else {
                                    auto v = parse_whole_number(answer);
                                    // Integer bounds are compared as doubles, so a minimum of 1.5
                                    // refuses 1 and accepts 2.
                                    if (v && within(static_cast<double>(*v), rules.min_value, rules.max_value))
                                      return InputAnswer(*v);
                                  }
                                  return std::nullopt;
                                });
}

long long get_valid_int(Console& console, std::string_view prompt, std::optional<long long> min_value,
                        std::optional<long long> max_value, std::optional<long long> default_value) {
  auto accept = [&](const std::string& answer) -> std::optional<long long> {
    auto v = parse_whole_number(answer);
    if (v && (!min_value || *v >= *min_value) && (!max_value || *v <= *max_value)) return *v;
    return std::nullopt;
  };
  return ask_until<long long>(console, prompt, default_value, accept);
}

long long input_number(Console& console, std::string_view prompt, std::optional<long long> default_value) {
  const std::string shown = prompt_text(prompt);
  for (;;) {
    const std::string answer = read_line(console, shown);
    // Unlike ask_until, the answer goes to the parser untrimmed, and a refusal prints the
    // formatted error text.
    if (answer.empty() && default_value) return *default_value;
    if (auto v = parse_whole_number(answer)) return *v;
    console.out() << format_error(t("invalid_input")) << '\n';
  }
}

double input_float(Console& console, std::string_view prompt, std::optional<double> default_value) {
  const std::string shown = prompt_text(prompt);
  for (;;) {
    const std::string answer = read_line(console, shown);
    if (answer.empty() && default_value) return *default_value;
    // An empty line with no default fails parse_amount and is refused.
    if (auto v = parse_amount(answer)) return *v;
    console.out() << format_error(t("invalid_input")) << '\n';
  }
}

double input_float_or_percent(Console& console, std::string_view prompt, std::optional<double> default_value,
                              double balance, std::optional<double> min_value) {
  const std::string shown = prompt_text(prompt);
  auto refuse = [&](const std::string& text) { console.out() << format_error(text) << '\n'; };
  for (;;) {
    std::string answer = trim(read_line(console, shown));
    if (answer.empty() && default_value) return *default_value;
    // Commas are replaced before the percent test, so "2,5%" reads as 2.5 percent.
    std::replace(answer.begin(), answer.end(), ',', '.');
    if (!answer.empty() && answer.back() == '%') {
      // The text before % is trimmed again, so "10 %" is accepted.
      auto pct = parse_decimal_number(trim(std::string_view(answer).substr(0, answer.size() - 1)));
      if (!pct) {
        refuse(t("invalid_format"));
        continue;
      }
      if (!(*pct > 0.0 && *pct <= 100.0)) {
        refuse(t("percentage_range_error"));
        continue;
      }
      if (!(balance > 0.0)) {
        refuse(t("percent_requires_balance"));
        continue;
      }
      // With balance 250, "10%" gives 25.00; "0.3%" of 150 gives 0.45, which is refused when the
      // minimum is 1.
      const double amount = round2(*pct / 100.0 * balance);
      // A percentage of a small balance can round to less than the minimum
      // stake (down to 0.0); such an amount is refused like a typed one.
      if (min_value && amount < *min_value) {
        refuse(t("value_must_be_minimum", {{"minimum", *min_value}}));
        continue;
      }
      return amount;
    }
    auto v = parse_decimal_number(answer);
    if (!v) {
      refuse(t("invalid_format"));
      continue;
    }
    // The minimum is checked before positivity, so with a minimum of 1 an answer of 0 gets the
    // minimum message.
    if (min_value && *v < *min_value) {
      refuse(t("value_must_be_minimum", {{"minimum", *min_value}}));
      continue;
    }
    if (!(*v > 0.0)) {
      refuse(t("value_must_be_positive"));
      continue;
    }
    return *v;
  }
}

void clear_input_buffer(Console& console) {
  try {
    // The 0.05 s wait comes before the discard, so keystrokes arriving in that window are dropped
    // too.
    clock().sleep_for(0.05);
    console.discard_pending_input();
  } catch (...) {
    // Only a courtesy before a key press: nothing to report.
  }
}

}  // namespace tarvelo
