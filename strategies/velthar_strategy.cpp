/*
 * Turns candles into a Velthar crossing signal: closed candles become one price series chosen by
 * ma_value, its fast SMA minus its slow SMA forms buffer1, and a WMA of buffer1 forms buffer2. A
 * buy or sell comes when buffer1 crosses buffer2 between the last two closed candles.
 * apply_velthar_strategy reads the six settings, keeps one VeltharStrategy per setting combination
 * in a process-wide map and calls get_signal, which can fetch candles of another timeframe for
 * support and resistance before calling calculate_signals. Each object remembers the closing time
 * of the candle it last signalled on, so repeated calls within one candle yield a single signal.
 */
#include "strategies/velthar_strategy.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include <fmt/format.h>

#include "foundation/clock.hpp"
#include "foundation/config_source.hpp"
#include "strategies/indicators.hpp"

namespace tarvelo {

VeltharStrategy::VeltharStrategy(int fast, int slow, int signal, std::string value, int sr_tf, int sr_count)
    : ma_fast_period(fast),
      ma_slow_period(slow),
      signal_period(signal),
      ma_value(std::move(value)),
      sr_timeframe(sr_tf),
      sr_candles_count(sr_count) {}

std::vector<double> VeltharStrategy::sma(std::span<const double> data, int period) const {
  return sma_series(data, period);
}

std::vector<double> VeltharStrategy::wma(std::span<const double> data, int period) const {
  return wma_series(data, period);
}

std::vector<double> VeltharStrategy::get_source_data(std::span<const CandleRecord> candles) const {
  std::vector<double> out;
  out.reserve(candles.size());
  for (const auto& c : candles) {
    // Any ma_value other than "open", "high" or "low" falls through to the close price; max and
    // min are the candle's high and low.
    if (ma_value == "open") out.push_back(c.open);
    else if (ma_value == "high") out.push_back(c.max);
    else if (ma_value == "low") out.push_back(c.min);
    else out.push_back(c.close);
  }
  return out;
}

std::pair<std::optional<double>, std::optional<double>> VeltharStrategy::get_support_resistance_levels(
    std::span<const CandleRecord> candles_sr) const {
  // A count below 1, or fewer candles than the count (count 3 with 2 candles), gives two empty
  // optionals.
  if (sr_candles_count < 1 || candles_sr.size() < static_cast<std::size_t>(sr_candles_count)) return {};
  auto recent = candles_sr.last(static_cast<std::size_t>(sr_candles_count));
  double resistance = recent.front().max;
  double support = recent.front().min;
  for (const auto& c : recent) {
    resistance = std::max(resistance, c.max);
    support = std::min(support, c.min);
  }
  return {resistance, support};
}

std::optional<Candles> VeltharStrategy::fetch_sr_candles(
    std::string_view ativo, const std::shared_ptr<StrategyBroker>& api_instance,
    int current_timeframe) {
  const std::string key = fmt::format("{}_{}", ativo, sr_timeframe);
  auto cached = _sr_candles_cache.find(key);
  // One timestamp serves every key, so a fetch for any asset renews the freshness of all cached
  // entries for 60 more seconds.
  if (cached != _sr_candles_cache.end() && clock().now() - _sr_cache_timestamp < _sr_cache_ttl) return cached->second;
  // On the chart's own timeframe, or with no broker, nothing is fetched.
  if (sr_timeframe == current_timeframe || !api_instance) return std::nullopt;
  try {
    // The timeframe in minutes times 60 gives seconds, and at least 5 candles are requested even
    // when the count is 1.
    std::optional<Candles> got = api_instance->get_candles(std::string(ativo), sr_timeframe * 60,
                                                           std::max(sr_candles_count, 5), std::floor(clock().now()));
    // Empty results are not cached, so the next call asks the broker again.
    if (!got || got->empty()) return std::nullopt;
    _sr_candles_cache[key] = *got;
    _sr_cache_timestamp = clock().now();
    return got;
  } catch (const std::exception& e) {
    print_strategy_line(fmt::format("⚠️ Velthar: Erro ao buscar velas M{} para {}: {}", sr_timeframe, ativo, e.what()));
  }
  return std::nullopt;
}

VeltharSignals VeltharStrategy::calculate_signals(std::span<const CandleRecord> candles,
                                                  const std::optional<Candles>& candles_sr) {
  VeltharSignals out;
  const double now = clock().now();
  Candles closed;
  for (const auto& c : candles) {
    // This exception reaches apply_velthar_strategy's catch, which logs it and returns none.
    if (!c.to) throw std::invalid_argument("candle without closing time 'to'");
    // The still-forming candle, whose closing time lies in the future, is dropped.
    if (static_cast<double>(*c.to) <= now) closed.push_back(c);
  }
  // With the defaults 34 and 5 this needs 36 closed candles; with fewer, every series stays empty
  // and there is no signal.
  if (closed.size() < static_cast<std::size_t>(std::max(ma_slow_period, signal_period) + 2)) return out;

  const std::vector<double> source = get_source_data(closed);
  out.ma_fast = sma(source, ma_fast_period);
  out.ma_slow = sma(source, ma_slow_period);
  out.buffer1.resize(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) out.buffer1[i] = out.ma_fast[i] - out.ma_slow[i];
  out.buffer2 = wma(out.buffer1, signal_period);

  if (candles_sr) std::tie(out.resistance, out.support) = get_support_resistance_levels(*candles_sr);

  // Since sma throws for periods below 1, the size check leaves at least three values, so i - 1 is
  // a valid index.
  const std::size_t i = source.size() - 1;
  const auto& b1 = out.buffer1;
  const auto& b2 = out.buffer2;
  if (std::isnan(b1[i]) || std::isnan(b1[i - 1]) || std::isnan(b2[i]) || std::isnan(b2[i - 1])) return out;
  const std::int64_t last_closed = *closed.back().to;
  // The memory belongs to the object, which every asset with the same settings shares.
  if (_last_signal_candle_timestamp == last_closed) return out;
  // Strict comparisons: equal values on either candle are no crossing. Example: b1 going from -0.2
  // to 0.3 while b2 stays 0.1 gives a buy.
  if (b1[i] > b2[i] && b1[i - 1] < b2[i - 1]) out.buy_signal = true;
  else if (b1[i] < b2[i] && b1[i - 1] > b2[i - 1]) out.sell_signal = true;
  // The timestamp is stored only when a signal fires, so a later crossing on a new candle still
  // counts.
  if (out.buy_signal || out.sell_signal) _last_signal_candle_timestamp = last_closed;
  return out;
}

Direction VeltharStrategy::get_signal(std::span<const CandleRecord> candles, std::string_view ativo,
                                      const std::shared_ptr<StrategyBroker>& api_instance,
                                      int current_timeframe) {
  std::optional<Candles> sr;
  if (api_instance) sr = fetch_sr_candles(ativo, api_instance, current_timeframe);
  VeltharSignals s = calculate_signals(candles, sr);
  if (s.buy_signal) return Direction::call;
  if (s.sell_signal) return Direction::put;
  return Direction::none;
}

namespace {

// One object per parameter set for the life of the process; only the main
// loop's thread reaches it.
std::map<std::string, std::unique_ptr<VeltharStrategy>>& _strategy_instances_cache() {
  static std::map<std::string, std::unique_ptr<VeltharStrategy>> cache;
  return cache;
}

int to_int(std::int64_t v, std::string_view name) {
  // Values outside the 32-bit range throw with the setting's name, which the catch below logs.
  if (v < INT32_MIN || v > INT32_MAX) throw std::out_of_range(fmt::format("'{}' out of range", name));
  return static_cast<int>(v);
}

}  // namespace

Direction apply_velthar_strategy(std::span<const CandleRecord> velas, std::string_view ativo,
                                 const std::shared_ptr<StrategyBot>& bot_instance, const NamedSettings& values) {
  try {
    int fast = 1, slow = 34, signal = 5, sr_tf = 15, sr_count = 1;
    std::string source = "close";
    if (std::shared_ptr<ConfigSource> config = bot_instance ? bot_instance->config_manager() : nullptr) {
      fast = config->get_int("VELTHAR", "ma_fast_period", 1);
      slow = config->get_int("VELTHAR", "ma_slow_period", 34);
      signal = config->get_int("VELTHAR", "signal_period", 5);
      // Whatever the value's type, its text form becomes the source, so an unknown text reads
      // close prices.
      if (auto v = config->get("VELTHAR", "ma_value", ConfigValue("close"))) source = v->to_text();
      sr_tf = config->get_int("VELTHAR", "sr_timeframe", 15);
      sr_count = config->get_int("VELTHAR", "sr_candles_count", 1);
    } else {
      fast = to_int(values.get_int("ma_fast_period", 1), "ma_fast_period");
      slow = to_int(values.get_int("ma_slow_period", 34), "ma_slow_period");
      signal = to_int(values.get_int("signal_period", 5), "signal_period");
      source = values.get_string("ma_value", "close");
      sr_tf = to_int(values.get_int("sr_timeframe", 15), "sr_timeframe");
      sr_count = to_int(values.get_int("sr_candles_count", 1), "sr_candles_count");
    }
    // All six settings form the key, so each distinct set gets its own object and its own signal
    // memory.
    const std::string key = fmt::format("{}_{}_{}_{}_{}_{}", fast, slow, signal, source, sr_tf, sr_count);
    auto& cache = _strategy_instances_cache();
    auto it = cache.find(key);
    if (it == cache.end())
      it = cache.emplace(key, std::make_unique<VeltharStrategy>(fast, slow, signal, source, sr_tf, sr_count)).first;
    // No broker is passed, so on this path support and resistance are never fetched.
    return it->second->get_signal(velas, ativo, nullptr);
  } catch (const std::exception& e) {
    strategy_context()._log_to_interface(fmt::format("❌ Velthar: Erro na análise: {}", e.what()));
    std::fprintf(stderr, "%s\n", fmt::format("Velthar analysis of {} failed: {}", ativo, e.what()).c_str());
  }
  return Direction::none;
}

}  // namespace tarvelo
