#pragma once
// Helpers shared by the sources of the indicator strategies.
#include <cmath>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "strategies/candle_record.hpp"
#include "strategies/indicator_output.hpp"

namespace tarvelo::basic_strategies_detail {

// A price the broker left out is an error for the strategies that read it.
inline double price(double value, std::string_view field) {
  if (std::isnan(value)) throw std::invalid_argument(fmt::format("candle without '{}'", field));
  return value;
}

inline bool is_green(const CandleRecord& c) { return price(c.close, "close") > price(c.open, "open"); }
inline bool is_red(const CandleRecord& c) { return price(c.close, "close") < price(c.open, "open"); }

inline bool fewer(std::size_t size, long long needed) { return static_cast<long long>(size) < needed; }

inline void print_error(std::string_view name, const std::exception& e) {
  indicator_output::print_line(fmt::format("❌ Erro na estratégia {}: {}", name, e.what()));
}

}  // namespace tarvelo::basic_strategies_detail
