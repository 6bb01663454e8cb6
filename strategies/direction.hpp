#pragma once
#include <string_view>

namespace tarvelo {

// The answer of a strategy or a confluence check: a trade direction or no
// signal. `none` tests false, like the "false" or "nothing" of the analysis.
enum class Direction { none, call, put };

constexpr bool has_signal(Direction d) { return d != Direction::none; }

// "call", "put", or "" for no signal.
constexpr std::string_view to_string(Direction d) {
  switch (d) {
    case Direction::call:
      return "call";
    case Direction::put:
      return "put";
    case Direction::none:
      break;
  }
  return "";
}

}  // namespace tarvelo
