#pragma once
// Candle builders and output capture for the indicator tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "foundation/logging.hpp"
#include "strategies/candle_record.hpp"
#include "strategies/platform_indicators.hpp"
#include "strategies/talib_kernel.hpp"

namespace tarvelo::testing_indicators {

inline CandleRecord candle(double open, double high, double low, double close) {
  CandleRecord c;
  c.open = open;
  c.max = high;
  c.min = low;
  c.close = close;
  return c;
}

// Candles whose open, high, low and close all equal the given close.
inline Candles from_closes(const std::vector<double>& closes) {
  Candles out;
  for (double c : closes) out.push_back(candle(c, c, c, c));
  return out;
}

// A wavy series with real ranges, for paths that need non-trivial data.
inline Candles wave(std::size_t n, double base = 1.1, double drift = 0.0) {
  Candles out;
  double prev = base;
  for (std::size_t i = 0; i < n; ++i) {
    double mid = base + drift * static_cast<double>(i) + 0.002 * std::sin(static_cast<double>(i) * 0.7) +
                 0.001 * std::cos(static_cast<double>(i) * 1.9);
    double close = mid + 0.0004 * std::sin(static_cast<double>(i) * 2.3);
    double high = std::max(prev, close) + 0.0005 + 0.0002 * std::fabs(std::sin(static_cast<double>(i)));
    double low = std::min(prev, close) - 0.0005 - 0.0002 * std::fabs(std::cos(static_cast<double>(i)));
    out.push_back(candle(prev, high, low, close));
    prev = close;
  }
  return out;
}

// Pretends TA-Lib and/or the published-formula library are missing, for one scope.
class ScopedBackends {
 public:
  ScopedBackends(bool talib_on, bool platform_on) {
    talib::set_available_for_tests(talib_on);
    platform_ta::set_available_for_tests(platform_on);
  }
  ~ScopedBackends() {
    talib::set_available_for_tests(true);
    platform_ta::set_available_for_tests(true);
  }
  ScopedBackends(const ScopedBackends&) = delete;
  ScopedBackends& operator=(const ScopedBackends&) = delete;
};

// Records of the library's logger, "LEVEL:logger:text" each.
class LogCapture {
 public:
  LogCapture() {
    log::reset_for_tests();
    auto& logger = log::get_logger("strategies.basic_strategies");
    logger.set_level(log::Level::DEBUG);
    logger.add_handler(handler_);
  }
  ~LogCapture() { log::reset_for_tests(); }
  const std::vector<std::string>& lines() const { return *lines_; }
  bool contains(const std::string& text) const {
    for (const auto& l : *lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<log::CallbackHandler> handler_ = std::make_shared<log::CallbackHandler>(
      [lines = lines_](const log::Record& r) { lines->push_back(log::format_record(r)); });
};

// Standard output written while `fn` runs.
template <typename Fn>
std::string stdout_of(Fn&& fn) {
  ::testing::internal::CaptureStdout();
  fn();
  return ::testing::internal::GetCapturedStdout();
}

}  // namespace tarvelo::testing_indicators
