#pragma once
// Where the indicator library's failure texts go: records to the logger of
// the unit, printed lines to standard output.
#include <string_view>

#include "foundation/logging.hpp"

namespace tarvelo::indicator_output {

log::Logger& logger();  // "strategies.basic_strategies"
void print_line(std::string_view text);

}  // namespace tarvelo::indicator_output
