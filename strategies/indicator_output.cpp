/*
 * Supplies the indicator library's shared logger, looked up once on first call, and a printer that
 * flushes each line to standard output.
 */
#include "strategies/indicator_output.hpp"

#include <cstdio>
#include <string>

namespace tarvelo::indicator_output {

log::Logger& logger() {
  static log::Logger& instance = log::get_logger("strategies.basic_strategies");
  return instance;
}

void print_line(std::string_view text) {
  // Copies the text so the newline can be added and the whole line written with a single fwrite.
  std::string line(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace tarvelo::indicator_output
