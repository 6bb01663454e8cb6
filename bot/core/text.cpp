/*
 * Case mapping works byte by byte through std::tolower and std::toupper on unsigned chars.
 * seconds_text writes whole values as integers, for example 30.0 gives "30", and leaves 2.5 to
 * shortest_double.
 */
#include "bot/core/text.hpp"

#include <cctype>
#include <cmath>

#include "foundation/number_format.hpp"

namespace tarvelo {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string seconds_text(double seconds) {
  // The 1e15 bound keeps the cast inside long long. NaN fails the floor test, and infinity fails
  // the bound.
  if (std::floor(seconds) == seconds && std::fabs(seconds) < 1e15) {
    return std::to_string(static_cast<long long>(seconds));
  }
  return shortest_double(seconds);
}

}  // namespace tarvelo
