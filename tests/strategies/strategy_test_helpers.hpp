/*
 * Builds candle fixtures for the strategy tests: green, red and doji candles of a given size, and
 * walks of candles from a list of closes. Fakes of the dashboard, bot and broker interfaces record
 * log lines, can be told to throw, and return fixed values. ContextGuard resets the process-wide
 * strategy context when a test starts and again when it ends.
 */
#pragma once
// Candle fixtures and fakes for the strategy tests.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "strategies/candle_record.hpp"
#include "strategies/indicator_test_helpers.hpp"
#include "strategies/strategy_context.hpp"

namespace tarvelo::testing_strategies {

using testing_indicators::candle;
using testing_indicators::from_closes;
using testing_indicators::stdout_of;
using testing_indicators::wave;

// candle() takes open, high, low, close. With the defaults a green candle is 1.0, 1.015, 0.995,
// 1.01, its upper wick half the body; red mirrors it downward.
inline CandleRecord green(double open = 1.0, double size = 0.01) {
  return candle(open, open + size * 1.5, open - size * 0.5, open + size);
}
inline CandleRecord red(double open = 1.0, double size = 0.01) {
  return candle(open, open + size * 0.5, open - size * 1.5, open - size);
}
inline CandleRecord doji(double price = 1.0) { return candle(price, price + 0.005, price - 0.005, price); }

// Candles from a list of closes: each opens at the previous close and has a
// range around its body.
inline Candles walk(const std::vector<double>& closes, double wick = 0.0005) {
  Candles out;
  // The first candle opens at its own close, so it has no body.
  double prev = closes.empty() ? 0 : closes.front();
  for (double c : closes) {
    out.push_back(candle(prev, std::max(prev, c) + wick, std::min(prev, c) - wick, c));
    prev = c;
  }
  return out;
}

// As walk(), the last candle gapping to its close (a tight range around it).
inline Candles walk_gap(const std::vector<double>& closes, double wick = 0.0005) {
  Candles out = walk(closes, wick);
  const double c = out.back().close;
  // The last candle's open equals its close, so it is cut off from the previous close.
  out.back() = candle(c, c + wick, c - wick, c);
  return out;
}

inline std::vector<double> linear(int n, double start, double step) {
  std::vector<double> v;
  for (int i = 0; i < n; ++i) v.push_back(start + step * i);
  return v;
}

inline std::vector<double> join(std::vector<double> a, const std::vector<double>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class FakeDashboard : public StrategyDashboard {
 public:
  void add_log(std::string_view message) override {
    // With `fail` set, add_log throws before recording anything.
    if (fail) throw std::runtime_error("dashboard closed");
    lines.emplace_back(message);
  }
  std::vector<std::string> lines;
  bool fail = false;
};

class FakeBot : public StrategyBot {
 public:
  bool modo_moderno() const override { return modern; }
  std::shared_ptr<StrategyDashboard> interface_moderna() const override { return dashboard; }
  std::shared_ptr<ConfigSource> config_manager() const override { return nullptr; }
  bool modern = true;
  std::shared_ptr<FakeDashboard> dashboard;
};

class FakeBroker : public StrategyBroker {
 public:
  double get_server_timestamp() override {
    if (fail) throw std::runtime_error("not connected");
    return server_time;
  }
  // get_candles always gives no data.
  std::optional<Candles> get_candles(const std::string&, int, int, double) override { return std::nullopt; }
  double server_time = 0;
  bool fail = false;
};

// Resets the process-wide context around a test.
class ContextGuard {
 public:
  ContextGuard() { strategy_context().reset(); }
  ~ContextGuard() { strategy_context().reset(); }
  ContextGuard(const ContextGuard&) = delete;
  ContextGuard& operator=(const ContextGuard&) = delete;
};

}  // namespace tarvelo::testing_strategies
