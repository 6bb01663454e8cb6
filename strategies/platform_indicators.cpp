/*
 * Computes the three indicators declared in the header from plain price spans: ALMA at the last
 * value, a full Parabolic SAR series, and the Choppiness Index at the last candle. A result that
 * cannot be formed comes back as a quiet NaN, and a bad parameter throws. A process-wide atomic
 * flag answers available() and is changed only through set_available_for_tests. ALMA weights come
 * from a small per-thread cache, so a repeated setting skips the exponentials.
 */
#include "strategies/platform_indicators.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace tarvelo::platform_ta {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Starts true; being atomic, a test that switches it off is seen by readers on any thread.
std::atomic<bool> g_available{true};

// The ALMA weights of a setting, kept for the last few settings on this
// thread: an analysis asks for the same few settings again and again (ALMA,
// ALMA2 and ALMA_CROSS), and every weight is an exp().
const std::vector<double>& alma_weights(int length, double sigma, double offset) {
  struct Kept {
    int length = 0;
    std::uint64_t sigma = 0;
    std::uint64_t offset = 0;
    std::vector<double> weights;
  };
  // The eight slots are refilled round-robin through `next`, so a ninth distinct setting
  // overwrites the oldest slot. A returned reference stays valid only until a later call on the
  // same thread reuses that slot.
  thread_local std::array<Kept, 8> kept;
  thread_local std::size_t next = 0;
  // Sigma and offset are matched by bit pattern, so 0.0 and -0.0 count as different settings.
  const auto sigma_bits = std::bit_cast<std::uint64_t>(sigma);
  const auto offset_bits = std::bit_cast<std::uint64_t>(offset);
  for (const Kept& k : kept)
    if (k.length == length && k.sigma == sigma_bits && k.offset == offset_bits) return k.weights;
  Kept& k = kept[next];
  next = (next + 1) % kept.size();
  // These are the Gaussian centre m and width s. For length 9, offset 0.85 and sigma 6, m = 6.8
  // and s = 1.5, so the largest weight falls at j = 7, the second-newest value of the window.
  const double m = offset * (length - 1);
  const double s = length / sigma;
  k.weights.resize(static_cast<std::size_t>(length));
  for (int j = 0; j < length; ++j)
    k.weights[static_cast<std::size_t>(j)] = std::exp(-((j - m) * (j - m)) / (2.0 * s * s));
  k.length = length;
  k.sigma = sigma_bits;
  k.offset = offset_bits;
  return k.weights;
}

}  // namespace

bool available() { return g_available.load(); }
void set_available_for_tests(bool on) { g_available.store(on); }

double alma_last(std::span<const double> values, int length, double sigma, double offset) {
  if (length < 1) throw std::invalid_argument("ALMA length must be at least 1");
  if (!std::isfinite(sigma) || !std::isfinite(offset)) throw std::invalid_argument("ALMA parameters must be finite");
  if (sigma == 0.0) throw std::domain_error("float division by zero");
  // A short series is not an error; the average is only undefined.
  if (values.size() < static_cast<std::size_t>(length)) return kNaN;
  const std::vector<double>& weights = alma_weights(length, sigma, offset);
  const auto window = values.subspan(values.size() - static_cast<std::size_t>(length));
  double weighted = 0.0;
  double norm = 0.0;
  for (std::size_t j = 0; j < weights.size(); ++j) {
    weighted += weights[j] * window[j];
    norm += weights[j];
  }
  // Dividing by the weight sum keeps the result on the price scale.
  return weighted / norm;
}

std::vector<double> psar(std::span<const double> high, std::span<const double> low, double acceleration,
                         double maximum) {
  if (!(acceleration >= 0.0) || !(maximum >= 0.0) || !std::isfinite(acceleration) || !std::isfinite(maximum))
    throw std::invalid_argument("Parabolic SAR needs non-negative finite acceleration and maximum");
  if (high.size() != low.size()) throw std::invalid_argument("Parabolic SAR inputs differ in length");
  const std::size_t n = high.size();
  std::vector<double> out(n, kNaN);
  if (n < 2) return out;

  // Falling from the start when the first pair shows a minus directional movement.
  const double up = high[1] - high[0];
  const double down = low[0] - low[1];
  // For highs 10, 9 and lows 8, 7, up = -1 and down = 1, so the series starts falling with SAR 10
  // and extreme point 8.
  bool falling = down > up && down > 0;
  double sar = falling ? high[0] : low[0];
  double ep = falling ? low[0] : high[0];
  double af = acceleration;
  for (std::size_t i = 1; i < n; ++i) {
    // The SAR first steps toward the extreme point by af. It is then held outside the previous two
    // candles' range. If price crosses it, the SAR jumps to the old extreme point, the side flips
    // and af restarts.
    double next = sar + af * (ep - sar);
    if (falling) {
      next = std::max(next, high[i - 1]);
      if (i >= 2) next = std::max(next, high[i - 2]);
      if (high[i] > next) {
        next = ep;
        falling = false;
        ep = high[i];
        af = acceleration;
      } else if (low[i] < ep) {
        ep = low[i];
        af = std::min(af + acceleration, maximum);
      }
    } else {
      next = std::min(next, low[i - 1]);
      if (i >= 2) next = std::min(next, low[i - 2]);
      if (low[i] < next) {
        next = ep;
        falling = true;
        ep = low[i];
        af = acceleration;
      } else if (high[i] > ep) {
        ep = high[i];
        af = std::min(af + acceleration, maximum);
      }
    }
    sar = next;
    // Index 0 is never written, so the first value stays NaN.
    out[i] = sar;
  }
  return out;
}

double chop_last(std::span<const double> high, std::span<const double> low, std::span<const double> close,
                 int length, int atr_length, double scalar) {
  if (length < 1 || atr_length < 1) throw std::invalid_argument("Choppiness Index lengths must be at least 1");
  const std::size_t n = close.size();
  if (high.size() != n || low.size() != n) throw std::invalid_argument("Choppiness Index inputs differ in length");
  const std::size_t len = static_cast<std::size_t>(length);
  const std::size_t atr_len = static_cast<std::size_t>(atr_length);
  // The oldest ATR needs atr_length true ranges, and true ranges start at the second candle.
  if (n < len + atr_len) return kNaN;
  auto true_range = [&](std::size_t i) {
    return std::max({high[i] - low[i], std::fabs(high[i] - close[i - 1]), std::fabs(low[i] - close[i - 1])});
  };
  double atr_sum = 0.0;
  for (std::size_t i = n - len; i < n; ++i) {
    double tr_sum = 0.0;
    // The ATR at i averages the true ranges from i + 1 - atr_length through i. This costs length x
    // atr_length range evaluations.
    for (std::size_t j = i + 1 - atr_len; j <= i; ++j) tr_sum += true_range(j);
    atr_sum += tr_sum / atr_length;
  }
  double highest = high[n - len];
  double lowest = low[n - len];
  for (std::size_t i = n - len; i < n; ++i) {
    highest = std::max(highest, high[i]);
    lowest = std::min(lowest, low[i]);
  }
  // A zero ATR sum or a flat window makes a logarithm infinite, and a length of 1 divides by
  // log10(1) = 0. Each of these cases becomes NaN at the next check.
  double value = scalar * (std::log10(atr_sum) - std::log10(highest - lowest)) / std::log10(static_cast<double>(length));
  if (!std::isfinite(value)) return kNaN;
  return std::clamp(value, 0.0, 100.0);
}

}  // namespace tarvelo::platform_ta
