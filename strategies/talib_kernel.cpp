/*
 * TA-Lib's indicator routines reimplemented over spans of doubles, each returning series as long
 * as its inputs. Every public routine checks its periods (throwing Error with a TA-Lib style
 * message), fills its outputs with NaN, cuts off the leading positions where any input is NaN, and
 * runs its kernel on the rest. Values land at the same positions as their inputs, so position
 * c.begin + lookback holds the first value. The packed helpers and the true range are shared
 * between routines, and ADX_DM reuses the smoothed movements that ADX's own pass leaves behind.
 */
#include "strategies/talib_kernel.hpp"

#include <atomic>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <utility>

#include <fmt/format.h>

// The loops below follow TA-Lib's own order of operations on purpose (running
// sums, in-place smoothing, the MACD fast-EMA seed) so that the results agree
// with TA-Lib to the last bits, not just to a tolerance.

namespace tarvelo::talib {
namespace {

// Every output position without a value keeps this: before the cut and within the lookback.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Shared by the whole process and read by available(); atomic so tests can flip it while other
// threads read. Starts true.
std::atomic<bool> g_available{true};

// TA-Lib's bad-parameter code is 2; [[noreturn]] lets callers end a check with this call.
[[noreturn]] void bad_param(const char* function) {
  throw Error(fmt::format("{} function failed with error code 2: Bad Parameter (TA_BAD_PARAM)", function));
}

// Accepts periods in [lowest, kMaxPeriod]: SMA passes lowest 2, so a period of 1 throws there,
// while ATR passes 1 and accepts it.
void check_period(const char* function, int period, int lowest) {
  if (period < lowest || period > kMaxPeriod) bad_param(function);
}

// TA-Lib treats anything this close to zero as zero.
constexpr double kEpsilon = 0.00000000000001;
// Both bounds are strict, so exactly plus or minus kEpsilon counts as nonzero.
bool is_zero(double v) { return -kEpsilon < v && v < kEpsilon; }

// EMA smoothing factor: a period of 9 gives 2 / 10 = 0.2.
double per_to_k(int period) { return 2.0 / static_cast<double>(period + 1); }

// The inputs of one call, cut at the first position where every input is a
// number (the binding's rule for leading NaN). Values land in `out` from there.
struct Inputs {
  // First position where no input is NaN; NaN after it is passed to the kernels as it is.
  std::size_t begin = 0;
  int size = 0;  // length of the cut inputs
};

// The first span sets the length and any other length throws. Empty inputs give {0, 0}. If every
// position has a NaN in some input, `first` stays n - 1, so the last position alone is handed on
// with size 1.
Inputs cut(std::initializer_list<std::span<const double>> inputs) {
  std::size_t n = inputs.begin()->size();
  for (const auto& in : inputs)
    if (in.size() != n) throw Error("input array lengths are different");
  if (n == 0) return {};
  std::size_t first = n - 1;
  for (std::size_t i = 0; i < n; ++i) {
    bool all = true;
    for (const auto& in : inputs)
      if (std::isnan(in[i])) {
        all = false;
        break;
      }
    if (all) {
      first = i;
      break;
    }
  }
  return {first, static_cast<int>(n - first)};
}

// TA_INT_SMA from startIdx 0: running sum, first value at period - 1.
void sma_core(const double* in, int m, int period, double* out) {
  // Needs at least `period` values; with fewer, `out` is left untouched. Period 3 over 5 values
  // writes out[2], out[3] and out[4].
  const int lookback = period - 1;
  if (m <= lookback) return;
  double total = 0.0;
  int trailing = 0;
  int i = 0;
  if (period > 1)
    while (i < lookback) total += in[i++];
  int o = lookback;
  // The sum gets the newest value, is read, then loses the oldest, so at the top of every round it
  // holds exactly period - 1 values.
  do {
    total += in[i++];
    double value = total;
    total -= in[trailing++];
    out[o++] = value / period;
  } while (i < m);
}

// TA_MA restricted to the simple average: a period of 1 copies the input.
// Writes the values packed from out[0]; returns how many.
int ma_packed(const double* in, int m, int period, double* out) {
  // Period 1 copies, so a slow period of 1 in STOCH passes %K through unchanged.
  if (period == 1) {
    for (int i = 0; i < m; ++i) out[i] = in[i];
    return m;
  }
  const int lookback = period - 1;
  // Returns 0, writing nothing, when there are too few values for one average.
  if (m <= lookback) return 0;
  double total = 0.0;
  int trailing = 0;
  int i = 0;
  while (i < lookback) total += in[i++];
  int o = 0;
  // `in` and `out` may be the same buffer: in[trailing] is read before out[o] is written and
  // trailing equals o at that moment, so no input is overwritten before it is used.
  do {
    total += in[i++];
    double value = total;
    total -= in[trailing++];
    out[o++] = value / period;
  } while (i < m);
  return o;
}

// TA_INT_EMA(startIdx, endIdx): the seed is the mean of the `period` values
// ending at the adjusted start, then prev + (x - prev) * k. Packed output.
int ema_packed(const double* in, int start, int end, int period, double k, double* out) {
  const int lookback = period - 1;
  if (start < lookback) start = lookback;
  if (start > end) return 0;
  int today = start - lookback;
  double sum = 0.0;
  for (int i = period; i-- > 0;) sum += in[today++];
  double prev = sum / period;
  while (today <= start) prev = ((in[today++] - prev) * k) + prev;
  out[0] = prev;
  int o = 1;
  while (today <= end) {
    prev = ((in[today++] - prev) * k) + prev;
    out[o++] = prev;
  }
  return o;
}

// The largest of high - low, |prev_close - high| and |prev_close - low|: high 10, low 8 and
// previous close 5 give 2, 5 and 3, so 5.
double true_range(double high, double low, double prev_close) {
  double greatest = high - low;
  double v = std::fabs(prev_close - high);
  if (v > greatest) greatest = v;
  v = std::fabs(prev_close - low);
  if (v > greatest) greatest = v;
  return greatest;
}

Series nan_series(std::size_t n) { return Series(n, kNaN); }

}  // namespace

// Only reports the flag; no routine here consults it.
bool available() { return g_available.load(); }
void set_available_for_tests(bool on) { g_available.store(on); }

// Each lookback counts the leading positions of the cut inputs that get no value from its routine.
int SMA_Lookback(int timeperiod) { return timeperiod - 1; }
int EMA_Lookback(int timeperiod) { return timeperiod - 1; }
// period - 1 values build the first smoothed sums and `period` DX values build the first average.
int ADX_Lookback(int timeperiod) { return 2 * timeperiod - 1; }
// Swaps like MACD itself, so the order of the two periods does not matter: 12, 26, 9 gives 25 + 8
// = 33.
int MACD_Lookback(int fastperiod, int slowperiod, int signalperiod) {
  if (slowperiod < fastperiod) std::swap(slowperiod, fastperiod);
  return (slowperiod - 1) + (signalperiod - 1);
}
int STOCH_Lookback(int fastk_period, int slowk_period, int slowd_period) {
  // A slow period of 1 adds nothing because that average copies its input.
  return (fastk_period - 1) + (slowk_period <= 1 ? 0 : slowk_period - 1) + (slowd_period <= 1 ? 0 : slowd_period - 1);
}

// Period 3 over inputs starting with two NaN gives first value at position 4.
Series SMA(std::span<const double> real, int timeperiod) {
  check_period("TA_SMA", timeperiod, 2);
  Series out = nan_series(real.size());
  auto c = cut({real});
  sma_core(real.data() + c.begin, c.size, timeperiod, out.data() + c.begin);
  return out;
}

// Weights run 1..period with the newest heaviest; the divider is their sum, 10 for period 4.
Series WMA(std::span<const double> real, int timeperiod) {
  check_period("TA_WMA", timeperiod, 2);
  Series out = nan_series(real.size());
  auto c = cut({real});
  const double* in = real.data() + c.begin;
  double* dst = out.data() + c.begin;
  const int m = c.size;
  const int lookback = timeperiod - 1;
  if (m <= lookback) return out;
  const double divider = static_cast<double>((timeperiod * (timeperiod + 1)) >> 1);
  double period_sub = 0.0;
  double period_sum = 0.0;
  int in_idx = 0;
  int trailing = 0;
  // Warm-up: the first period - 1 values get weights 1..lookback, period_sub their plain sum.
  for (int i = 1; in_idx < lookback; ++i) {
    double v = in[in_idx++];
    period_sub += v;
    period_sum += v * i;
  }
  // Starts at 0 so the first round removes nothing. Period 2: round one gives (in0 + 2·in1) / 3
  // and leaves period_sum = in1 after subtracting period_sub; round two removes in0 from
  // period_sub and gives (in1 + 2·in2) / 3.
  double trailing_value = 0.0;
  int o = lookback;
  while (in_idx < m) {
    double v = in[in_idx++];
    period_sub += v;
    period_sub -= trailing_value;
    period_sum += v * timeperiod;
    trailing_value = in[trailing++];
    dst[o++] = period_sum / divider;
    // Subtracting the window's plain sum lowers every weight by one, so the oldest value drops to
    // weight 0.
    period_sum -= period_sub;
  }
  return out;
}

Series EMA(std::span<const double> real, int timeperiod) {
  check_period("TA_EMA", timeperiod, 2);
  Series out = nan_series(real.size());
  auto c = cut({real});
  if (c.size > 0)
    ema_packed(real.data() + c.begin, 0, c.size - 1, timeperiod, per_to_k(timeperiod),
               out.data() + c.begin + (timeperiod - 1));
  return out;
}

// The lookback is the full period because each change needs two values.
Series RSI(std::span<const double> real, int timeperiod) {
  check_period("TA_RSI", timeperiod, 2);
  Series out = nan_series(real.size());
  auto c = cut({real});
  const double* in = real.data() + c.begin;
  double* dst = out.data() + c.begin;
  const int m = c.size;
  const int lookback = timeperiod;
  if (m <= lookback) return out;
  int today = 0;
  double prev_value = in[today];
  double prev_gain = 0.0;
  double prev_loss = 0.0;
  today++;
  // The seed averages the first `period` changes; losses are kept as positive amounts.
  for (int i = timeperiod; i > 0; --i) {
    double v = in[today++];
    double change = v - prev_value;
    prev_value = v;
    if (change < 0)
      prev_loss -= change;
    else
      prev_gain += change;
  }
  prev_loss /= timeperiod;
  prev_gain /= timeperiod;
  int o = lookback;
  double total = prev_gain + prev_loss;
  // Flat input makes both averages zero, giving 0 instead of a division. Period 2 over 10, 12, 11:
  // gain 1, loss 0.5, so 100 · 1 / 1.5 ≈ 66.67 at position 2.
  dst[o++] = is_zero(total) ? 0.0 : 100.0 * (prev_gain / total);
  while (today < m) {
    double v = in[today++];
    double change = v - prev_value;
    prev_value = v;
    // Wilder smoothing, (avg · (p - 1) + change) / p, in TA-Lib's order of multiply, add, divide.
    prev_loss *= (timeperiod - 1);
    prev_gain *= (timeperiod - 1);
    if (change < 0)
      prev_loss -= change;
    else
      prev_gain += change;
    prev_loss /= timeperiod;
    prev_gain /= timeperiod;
    total = prev_gain + prev_loss;
    dst[o++] = is_zero(total) ? 0.0 : 100.0 * (prev_gain / total);
  }
  return out;
}

namespace {

// A sliding window of `timeperiod` values ending at `today`. With fewer values than that the loop
// does not run and the output stays NaN.
template <typename Better, typename BetterOrEqual>
Series extreme(const char* function, std::span<const double> real, int timeperiod, Better better,
               BetterOrEqual better_or_equal) {
  check_period(function, timeperiod, 2);
  Series out = nan_series(real.size());
  auto c = cut({real});
  const double* in = real.data() + c.begin;
  double* dst = out.data() + c.begin;
  const int m = c.size;
  const int lookback = timeperiod - 1;
  int today = lookback;
  int trailing = 0;
  int best_idx = -1;
  double best = 0.0;
  while (today < m) {
    double v = in[today];
    // best_idx starts at -1, so the first round scans. Once the best leaves the window the whole
    // window is rescanned with the strict test, where the earliest of equal values wins; a new
    // value only equal to the best takes over, keeping it longer in the window.
    if (best_idx < trailing) {
      best_idx = trailing;
      best = in[best_idx];
      for (int i = best_idx + 1; i <= today; ++i) {
        v = in[i];
        if (better(v, best)) {
          best_idx = i;
          best = v;
        }
      }
    } else if (better_or_equal(v, best)) {
      best_idx = today;
      best = v;
    }
    dst[today] = best;
    ++trailing;
    ++today;
  }
  return out;
}

}  // namespace

Series MAX(std::span<const double> real, int timeperiod) {
  return extreme(
      "TA_MAX", real, timeperiod, [](double a, double b) { return a > b; },
      [](double a, double b) { return a >= b; });
}

Series MIN(std::span<const double> real, int timeperiod) {
  return extreme(
      "TA_MIN", real, timeperiod, [](double a, double b) { return a < b; },
      [](double a, double b) { return a <= b; });
}

Series ATR(std::span<const double> high, std::span<const double> low, std::span<const double> close,
           int timeperiod) {
  check_period("TA_ATR", timeperiod, 1);
  Series out = nan_series(high.size());
  auto c = cut({high, low, close});
  const double* h = high.data() + c.begin;
  const double* l = low.data() + c.begin;
  const double* cl = close.data() + c.begin;
  double* dst = out.data() + c.begin;
  const int m = c.size;
  const int lookback = timeperiod;
  if (m <= lookback) return out;
  // Position 0 has no previous close, so period 1 writes the plain true range from position 1 on.
  if (timeperiod == 1) {
    for (int i = 1; i < m; ++i) dst[i] = true_range(h[i], l[i], cl[i - 1]);
    return out;
  }
  // True ranges from the second value on; tr[k] belongs to position k + 1.
  std::vector<double> tr(static_cast<std::size_t>(m - 1));
  for (int i = 1; i < m; ++i) tr[i - 1] = true_range(h[i], l[i], cl[i - 1]);
  double total = 0.0;
  for (int i = 0; i < timeperiod - 1; ++i) total += tr[i];
  // The last range is added apart from the loop, as in sma_core, so the seed rounds alike.
  total += tr[timeperiod - 1];
  double prev = total / timeperiod;
  dst[lookback] = prev;
  // tr[today] belongs to position today + 1, which is `o`.
  for (int today = timeperiod, o = lookback + 1; o < m; ++today, ++o) {
    prev *= timeperiod - 1;
    prev += tr[today];
    prev /= timeperiod;
    dst[o] = prev;
  }
  return out;
}

namespace {

// PLUS_DM and MINUS_DM: Wilder's running sum (not average) of one direction.
Series directional_movement(const char* function, std::span<const double> high, std::span<const double> low,
                            int timeperiod, bool plus) {
  check_period(function, timeperiod, 1);
  Series out = nan_series(high.size());
  auto c = cut({high, low});
  const double* h = high.data() + c.begin;
  const double* l = low.data() + c.begin;
  double* dst = out.data() + c.begin;
  const int m = c.size;
  // Period 1 still needs one step, as a movement compares two values.
  const int lookback = timeperiod > 1 ? timeperiod - 1 : 1;
  if (m <= lookback) return out;

  // An up move counts only when it is positive and larger than the down move, and the reverse for
  // a down move; equal moves count for neither.
  auto movement = [plus](double diff_p, double diff_m) {
    if (plus) return (diff_p > 0 && diff_p > diff_m) ? diff_p : 0.0;
    return (diff_m > 0 && diff_p < diff_m) ? diff_m : 0.0;
  };

  int today = 0;
  double prev_high = h[today];
  double prev_low = l[today];
  auto step = [&](double& dm, bool& moved) {
    ++today;
    double diff_p = h[today] - prev_high;
    prev_high = h[today];
    double diff_m = prev_low - l[today];
    prev_low = l[today];
    dm = movement(diff_p, diff_m);
    moved = plus ? (diff_p > 0 && diff_p > diff_m) : (diff_m > 0 && diff_p < diff_m);
  };

  double dm = 0.0;
  bool moved = false;
  if (timeperiod <= 1) {
    while (today < m - 1) {
      step(dm, moved);
      dst[today] = dm;
    }
    return out;
  }
  double prev_dm = 0.0;
  // The first period - 1 moves are summed raw and become the value at position period - 1.
  for (int i = timeperiod - 1; i-- > 0;) {
    step(dm, moved);
    if (moved) prev_dm += dm;
  }
  dst[lookback] = prev_dm;
  while (today < m - 1) {
    step(dm, moved);
    // Each later step keeps the running sum, losing 1/period of it before the new move is added.
    if (moved)
      prev_dm = prev_dm - (prev_dm / timeperiod) + dm;
    else
      prev_dm = prev_dm - (prev_dm / timeperiod);
    // `today` is the position of the step just taken.
    dst[today] = prev_dm;
  }
  return out;
}

}  // namespace

Series PLUS_DM(std::span<const double> high, std::span<const double> low, int timeperiod) {
  return directional_movement("TA_PLUS_DM", high, low, timeperiod, true);
}

Series MINUS_DM(std::span<const double> high, std::span<const double> low, int timeperiod) {
  return directional_movement("TA_MINUS_DM", high, low, timeperiod, false);
}

namespace {

// ADX's pass. Its smoothed directional movements end as the last values of
// PLUS_DM and MINUS_DM over inputs cut where ADX's are (same steps, same
// order); `ran` tells whether the pass reached them.
struct AdxPass {
  // NaN before the lookback, as from ADX itself.
  Series adx;
  // The cut of high, low and close, which ADX_DM compares with the cut of high and low alone.
  Inputs inputs;
  // plus_dm and minus_dm stay NaN unless this is set.
  bool ran = false;
  double plus_dm = kNaN;
  double minus_dm = kNaN;
};

// DX is 100 · |minus DI - plus DI| / (sum of both); plus DI 30 and minus DI 10 give 100 · 20 / 40
// = 50.
AdxPass adx_pass(std::span<const double> high, std::span<const double> low, std::span<const double> close,
                 int timeperiod) {
  check_period("TA_ADX", timeperiod, 2);
  AdxPass pass{nan_series(high.size()), cut({high, low, close})};
  Series& out = pass.adx;
  const Inputs c = pass.inputs;
  const double* h = high.data() + c.begin;
  const double* l = low.data() + c.begin;
  const double* cl = close.data() + c.begin;
  double* dst = out.data() + c.begin;
  const int m = c.size;
  const int lookback = 2 * timeperiod - 1;
  if (m <= lookback) return pass;

  const double p = timeperiod;
  int today = 0;
  double prev_high = h[today];
  double prev_low = l[today];
  double prev_close = cl[today];
  double prev_minus_dm = 0.0;
  double prev_plus_dm = 0.0;
  double prev_tr = 0.0;
  double diff_p = 0.0;
  double diff_m = 0.0;

  auto advance = [&] {
    ++today;
    diff_p = h[today] - prev_high;
    prev_high = h[today];
    diff_m = prev_low - l[today];
    prev_low = l[today];
  };
  auto add_dm = [&] {
    if (diff_m > 0 && diff_p < diff_m)
      prev_minus_dm += diff_m;
    else if (diff_p > 0 && diff_p > diff_m)
      prev_plus_dm += diff_p;
  };

  // The first period - 1 steps sum raw movements and true ranges without decay; prev_close moves
  // only after the range so each range uses the previous close.
  for (int i = timeperiod - 1; i-- > 0;) {
    advance();
    add_dm();
    prev_tr += true_range(prev_high, prev_low, prev_close);
    prev_close = cl[today];
  }

  // One Wilder step of the three sums; answers the DX, or NaN when it is undefined.
  auto smoothed_dx = [&](bool& defined) {
    advance();
    prev_minus_dm -= prev_minus_dm / p;
    prev_plus_dm -= prev_plus_dm / p;
    add_dm();
    double tr = true_range(prev_high, prev_low, prev_close);
    prev_tr = prev_tr - (prev_tr / p) + tr;
    prev_close = cl[today];
    defined = false;
    // With zero range or zero DI sum the step's DX is left out: in the seed loop it adds nothing
    // though the sum is still divided by p, and later it leaves the ADX unchanged.
    if (is_zero(prev_tr)) return 0.0;
    double minus_di = 100.0 * (prev_minus_dm / prev_tr);
    double plus_di = 100.0 * (prev_plus_dm / prev_tr);
    double sum = minus_di + plus_di;
    if (is_zero(sum)) return 0.0;
    defined = true;
    return 100.0 * (std::fabs(minus_di - plus_di) / sum);
  };

  double sum_dx = 0.0;
  bool defined = false;
  // The next `period` DX values average into the first ADX, at position 2·period - 1.
  for (int i = timeperiod; i-- > 0;) {
    double dx = smoothed_dx(defined);
    if (defined) sum_dx += dx;
  }
  double prev_adx = sum_dx / p;
  dst[lookback] = prev_adx;
  while (today < m - 1) {
    double dx = smoothed_dx(defined);
    // Wilder smoothing of DX: (adx · (p - 1) + dx) / p.
    if (defined) prev_adx = ((prev_adx * (p - 1)) + dx) / p;
    dst[today] = prev_adx;
  }
  pass.ran = true;
  pass.plus_dm = prev_plus_dm;
  pass.minus_dm = prev_minus_dm;
  return pass;
}

// Empty series give NaN.
double last_or_nan(const Series& s) { return s.empty() ? kNaN : s.back(); }

}  // namespace

Series ADX(std::span<const double> high, std::span<const double> low, std::span<const double> close,
           int timeperiod) {
  return adx_pass(high, low, close, timeperiod).adx;
}

// Reuses the smoothed movements of ADX's pass when both start together, saving two passes.
AdxDmOutput ADX_DM(std::span<const double> high, std::span<const double> low, std::span<const double> close,
                   int timeperiod) {
  AdxPass pass = adx_pass(high, low, close, timeperiod);
  // A close missing where high and low are not moves ADX's start: PLUS_DM and
  // MINUS_DM then start earlier and need passes of their own.
  if (!pass.ran || cut({high, low}).begin != pass.inputs.begin) {
    pass.plus_dm = last_or_nan(PLUS_DM(high, low, timeperiod));
    pass.minus_dm = last_or_nan(MINUS_DM(high, low, timeperiod));
  }
  return {std::move(pass.adx), pass.plus_dm, pass.minus_dm};
}

Series SAR(std::span<const double> high, std::span<const double> low, double acceleration, double maximum) {
  // The negated tests also reject NaN parameters.
  if (!(acceleration >= 0.0 && acceleration <= 3e37) || !(maximum >= 0.0 && maximum <= 3e37)) bad_param("TA_SAR");
  Series out = nan_series(high.size());
  auto c = cut({high, low});
  const double* h = high.data() + c.begin;
  const double* l = low.data() + c.begin;
  double* dst = out.data() + c.begin;
  const int m = c.size;
  if (m <= 1) return out;

  double af = acceleration;
  // An acceleration above the maximum is lowered to it, for the reset value too.
  if (af > maximum) af = acceleration = maximum;

  // Initial direction: short when the first pair shows a minus directional movement.
  double diff_p = h[1] - h[0];
  double diff_m = l[0] - l[1];
  // Short only when the first pair shows a positive down move larger than the up move, the same
  // test as a minus directional movement; otherwise long.
  bool is_long = !(diff_m > 0 && diff_p < diff_m);

  int today = 1;
  double new_high = h[today - 1];
  double new_low = l[today - 1];
  double ep;
  double sar;
  // Long starts the SAR at the first low with the extreme at the second high; short mirrors it.
  // Position 0 gets no value.
  if (is_long) {
    ep = h[today];
    sar = new_low;
  } else {
    ep = l[today];
    sar = new_high;
  }
  new_low = l[today];
  new_high = h[today];

  while (today < m) {
    double prev_low = new_low;
    double prev_high = new_high;
    new_low = l[today];
    new_high = h[today];
    const int o = today++;
    if (is_long) {
      // A low reaching the SAR reverses to short: the SAR jumps to the extreme, kept no lower than
      // the last two highs, is written, and the factor resets.
      if (new_low <= sar) {
        is_long = false;
        sar = ep;
        if (sar < prev_high) sar = prev_high;
        if (sar < new_high) sar = new_high;
        dst[o] = sar;
        af = acceleration;
        ep = new_low;
        sar = sar + af * (ep - sar);
        if (sar < prev_high) sar = prev_high;
        if (sar < new_high) sar = new_high;
      } else {
        dst[o] = sar;
        // Each new high raises the factor by `acceleration` up to `maximum`: 0.02 and 0.2 reach
        // the cap after nine new highs.
        if (new_high > ep) {
          ep = new_high;
          af += acceleration;
          if (af > maximum) af = maximum;
        }
        sar = sar + af * (ep - sar);
        // A long SAR may not rise above either of the last two lows.
        if (sar > prev_low) sar = prev_low;
        if (sar > new_low) sar = new_low;
      }
    } else {
      // The short side mirrors the long one, with highs and lows swapped.
      if (new_high >= sar) {
        is_long = true;
        sar = ep;
        if (sar > prev_low) sar = prev_low;
        if (sar > new_low) sar = new_low;
        dst[o] = sar;
        af = acceleration;
        ep = new_high;
        sar = sar + af * (ep - sar);
        if (sar > prev_low) sar = prev_low;
        if (sar > new_low) sar = new_low;
      } else {
        dst[o] = sar;
        if (new_low < ep) {
          ep = new_low;
          af += acceleration;
          if (af > maximum) af = maximum;
        }
        sar = sar + af * (ep - sar);
        if (sar < prev_high) sar = prev_high;
        if (sar < new_high) sar = new_high;
      }
    }
  }
  return out;
}

MacdOutput MACD(std::span<const double> real, int fastperiod, int slowperiod, int signalperiod) {
  check_period("TA_MACD", fastperiod, 2);
  check_period("TA_MACD", slowperiod, 2);
  check_period("TA_MACD", signalperiod, 1);
  // Swapped so `slowperiod` is the longer one.
  if (slowperiod < fastperiod) std::swap(slowperiod, fastperiod);
  MacdOutput result{nan_series(real.size()), nan_series(real.size()), nan_series(real.size())};
  auto c = cut({real});
  const double* in = real.data() + c.begin;
  const int m = c.size;
  const int lookback_signal = signalperiod - 1;
  const int lookback = lookback_signal + (slowperiod - 1);
  if (m <= lookback) return result;

  // Both EMAs start at the same position: the fast one is seeded with the
  // `fastperiod` values ending there, not with the first values of the series.
  const int first = lookback - lookback_signal;
  const int count = m - first;
  // Each average is a chain of dependent steps: stepped side by side, the two
  // chains overlap in the processor (same operations, same values).
  std::vector<double> fast_ema(static_cast<std::size_t>(count));
  {
    const double k_slow = per_to_k(slowperiod);
    const double k_fast = per_to_k(fastperiod);
    double sum = 0.0;
    for (int i = 0; i < slowperiod; ++i) sum += in[i];
    double slow = sum / slowperiod;
    sum = 0.0;
    for (int i = first + 1 - fastperiod; i <= first; ++i) sum += in[i];
    double fast = sum / fastperiod;
    // `fast_ema` holds fast minus slow, the MACD line, from position `first` on.
    fast_ema[0] = fast - slow;
    for (int i = 1; i < count; ++i) {
      const double x = in[first + i];
      slow = ((x - slow) * k_slow) + slow;
      fast = ((x - fast) * k_fast) + fast;
      fast_ema[static_cast<std::size_t>(i)] = fast - slow;
    }
  }

  std::vector<double> signal(static_cast<std::size_t>(count));
  // The signal EMA over that line yields count - (signalperiod - 1) values.
  int n_signal = ema_packed(fast_ema.data(), 0, count - 1, signalperiod, per_to_k(signalperiod), signal.data());
  double* macd = result.macd.data() + c.begin + lookback;
  double* sig = result.macdsignal.data() + c.begin + lookback;
  double* hist = result.macdhist.data() + c.begin + lookback;
  for (int i = 0; i < n_signal; ++i) {
    // Skipping the signal's lookback aligns each MACD value with its signal; for 12, 26, 9 the
    // first lands at c.begin + 33.
    macd[i] = fast_ema[lookback_signal + i];
    sig[i] = signal[i];
    hist[i] = macd[i] - sig[i];
  }
  return result;
}

StochOutput STOCH(std::span<const double> high, std::span<const double> low, std::span<const double> close,
                  int fastk_period, int slowk_period, MAType slowk_matype, int slowd_period, MAType slowd_matype) {
  check_period("TA_STOCH", fastk_period, 1);
  check_period("TA_STOCH", slowk_period, 1);
  check_period("TA_STOCH", slowd_period, 1);
  // Only simple averages are supported; any other type throws.
  if (slowk_matype != MAType::SMA || slowd_matype != MAType::SMA) bad_param("TA_STOCH");
  StochOutput result{nan_series(high.size()), nan_series(high.size())};
  auto c = cut({high, low, close});
  const double* h = high.data() + c.begin;
  const double* l = low.data() + c.begin;
  const double* cl = close.data() + c.begin;
  const int m = c.size;
  const int lookback_k = fastk_period - 1;
  const int lookback_kslow = slowk_period <= 1 ? 0 : slowk_period - 1;
  const int lookback_dslow = slowd_period <= 1 ? 0 : slowd_period - 1;
  const int lookback = lookback_k + lookback_kslow + lookback_dslow;
  if (m <= lookback) return result;

  // Fast %K from position lookback_k on, packed.
  std::vector<double> buffer(static_cast<std::size_t>(m - lookback_k));
  int trailing = 0;
  int today = lookback_k;
  int lowest_idx = -1;
  int highest_idx = -1;
  double diff = 0.0;
  double highest = 0.0;
  double lowest = 0.0;
  int o = 0;
  while (today < m) {
    double v = l[today];
    // Lowest and highest are tracked like extreme(): rescanned once the index leaves the window,
    // and a new equal value takes over the index.
    if (lowest_idx < trailing) {
      lowest_idx = trailing;
      lowest = l[lowest_idx];
      for (int i = lowest_idx + 1; i <= today; ++i) {
        v = l[i];
        if (v < lowest) {
          lowest_idx = i;
          lowest = v;
        }
      }
      diff = (highest - lowest) / 100.0;
    } else if (v <= lowest) {
      lowest_idx = today;
      lowest = v;
      diff = (highest - lowest) / 100.0;
    }
    v = h[today];
    if (highest_idx < trailing) {
      highest_idx = trailing;
      highest = h[highest_idx];
      for (int i = highest_idx + 1; i <= today; ++i) {
        v = h[i];
        if (v > highest) {
          highest_idx = i;
          highest = v;
        }
      }
      diff = (highest - lowest) / 100.0;
    } else if (v >= highest) {
      highest_idx = today;
      highest = v;
      diff = (highest - lowest) / 100.0;
    }
    // A zero range gives 0 rather than a division by zero.
    buffer[o++] = diff != 0.0 ? (cl[today] - lowest) / diff : 0.0;
    ++trailing;
    ++today;
  }

  // Slow %K in place, then slow %D from it.
  int n_k = ma_packed(buffer.data(), o, slowk_period, buffer.data());
  std::vector<double> slow_d(static_cast<std::size_t>(n_k));
  int n_d = ma_packed(buffer.data(), n_k, slowd_period, slow_d.data());
  double* k_out = result.slowk.data() + c.begin + lookback;
  double* d_out = result.slowd.data() + c.begin + lookback;
  for (int i = 0; i < n_d; ++i) {
    // The offset by slow %D's lookback aligns slow %K with its %D; 5, 3, 3 gives a lookback of 8,
    // so the first pair lands at c.begin + 8.
    k_out[i] = buffer[lookback_dslow + i];
    d_out[i] = slow_d[i];
  }
  return result;
}

}  // namespace tarvelo::talib
