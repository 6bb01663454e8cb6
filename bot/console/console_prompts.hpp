#pragma once
// The console input helpers every dialogue and menu uses: validated answers,
// numbers and amounts, and the prompt and menu line texts.
//
// Every dialogue talks to an injected Console. End of input at any prompt is a
// cancel (InputCancelled), never an endless loop; Ctrl+C passes through as
// ConsoleInterrupted.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvelo {

class Console;

// The console input ended while a dialogue waited for an answer.
class InputCancelled : public std::runtime_error {
 public:
  InputCancelled() : std::runtime_error("console input ended") {}
};

// An answer of get_valid_input: an integer, a real or one of the option texts.
using InputAnswer = std::variant<long long, double, std::string>;

struct InputRules {
  std::optional<std::vector<std::string>> valid_options;
  bool is_float = false;
  std::optional<double> min_value;
  std::optional<double> max_value;
  // Answered on an empty line, without any range check.
  std::optional<InputAnswer> default_value;
};

// Asks until the trimmed answer fits `rules`: one of the options, else a real
// (is_float) or an integer within the bounds.
InputAnswer get_valid_input(Console& console, std::string_view prompt, const InputRules& rules = {});
// get_valid_input for integers; the answer as an integer.
long long get_valid_int(Console& console, std::string_view prompt, std::optional<long long> min_value,
                        std::optional<long long> max_value, std::optional<long long> default_value = std::nullopt);
// An integer (blanks around it allowed); the default on an empty line.
long long input_number(Console& console, std::string_view prompt,
                       std::optional<long long> default_value = std::nullopt);
// A real, comma or point as decimal separator; the default on an empty line.
double input_float(Console& console, std::string_view prompt, std::optional<double> default_value = std::nullopt);
// An amount: a positive number, or "N%" of `balance` rounded to 2 decimals.
// Every result, a percentage's included, is held against `min_value`.
double input_float_or_percent(Console& console, std::string_view prompt,
                              std::optional<double> default_value = std::nullopt, double balance = 0.0,
                              std::optional<double> min_value = std::nullopt);
// Waits 0.05 s, then drops keystrokes typed ahead. Never fails.
void clear_input_buffer(Console& console);

// The menu line, prompt and error texts shared with the other dialogues.
namespace dialogue_detail {
// `text` in `colour` (an ansi:: sequence), where the terminal has colours.
std::string paint(std::string_view colour, std::string_view text);
// Yellow prompt, white typed text, where the terminal has colours.
std::string prompt_text(std::string_view text);
// Green "n - " with the entry in white, where the terminal has colours.
std::string menu_line(std::string_view number, std::string_view text, std::string_view indent = "");
// Reads one line; InputCancelled at end of input.
std::string read_line(Console& console, std::string_view prompt);
std::string read_password(Console& console, std::string_view prompt);
std::string trim(std::string_view text);
}  // namespace dialogue_detail

}  // namespace tarvelo
