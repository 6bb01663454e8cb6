// Channels, levels, fractals, gaps, choppiness and correlation.
#include "strategies/indicators.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "strategies/indicator_test_helpers.hpp"

namespace tarvelo {
namespace {

using namespace testing_indicators;
// Placed in single high or low values to test that NaN passes through the channel bands unchanged.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// 21 quiet candles around 100, then a previous candle and a last candle.
Candles channel_series(double previous_close, double last_close) {
  // 23 candles: 21 quiet ones ranging 99.5 to 100.5 with closes alternating between 99.9 and
  // 100.1, then a previous candle stretched to include its close, and a last candle opening at
  // that close.
  Candles c;
  for (int i = 0; i < 21; ++i) c.push_back(candle(100, 100.5, 99.5, 100 + (i % 2 ? 0.1 : -0.1)));
  c.push_back(candle(100, std::max(100.5, previous_close), std::min(99.5, previous_close), previous_close));
  c.push_back(candle(previous_close, std::max(previous_close, last_close) + 0.1,
                     std::min(previous_close, last_close) - 0.1, last_close));
  return c;
}

// ---- Keltner ----

TEST(Keltner, FallingBackInsideFromAboveTheUpperBandIsBear) {
  // The previous close of 106 sits above the upper band, and the last close of 100.2 is back
  // inside, which reads as bear.
  ChannelValue v = get_keltner_channels_value(channel_series(106, 100.2));
  ASSERT_TRUE(v.label && v.upper && v.lower);
  EXPECT_GT(106, *v.upper);
  EXPECT_LT(100.2, *v.upper);
  EXPECT_EQ(v.label, Trend::bear);

  ChannelValue bull = get_keltner_channels_value(channel_series(94, 99.8));
  EXPECT_EQ(bull.label, Trend::bull);

  ChannelValue inside = get_keltner_channels_value(channel_series(100.1, 100.0));
  EXPECT_EQ(inside.label, Trend::neutral);

  // `media` changes nothing: the middle line is always the EMA.
  ChannelValue sma = get_keltner_channels_value(channel_series(106, 100.2), 20, 2.0, "sma");
  EXPECT_EQ(sma.upper, v.upper);
  EXPECT_EQ(sma.lower, v.lower);
}

TEST(Keltner, MinimumSimulatedValuesAndErrors) {
  // 20 candles with length 20 give no value, and neither does an empty series, so more candles
  // than the length are needed.
  ChannelValue none = get_keltner_channels_value(wave(20), 20);
  EXPECT_FALSE(none.label || none.upper || none.lower);
  EXPECT_FALSE(get_keltner_channels_value({}, 20).label);

  ChannelValue sim;
  std::string out;
  {
    ScopedBackends no_talib(false, true);
    out = stdout_of([&] { sim = get_keltner_channels_value(from_closes(std::vector<double>(21, 100.0)), 20, 2.0); });
  }
  EXPECT_EQ(out, "⚠️ Usando valores simulados para Keltner Channels (implementação simplificada)\n");
  EXPECT_EQ(sim.label, Trend::neutral);
  // Without TA-Lib the simulated bands are the last close ±2%: 100 gives 102 and 98.
  EXPECT_DOUBLE_EQ(*sim.upper, 102.0);
  EXPECT_DOUBLE_EQ(*sim.lower, 98.0);

  ChannelValue failed;
  // Length 1 is rejected by the kernel's EMA. Its error text is printed, and every field stays
  // empty.
  out = stdout_of([&] { failed = get_keltner_channels_value(wave(10), 1); });
  EXPECT_FALSE(failed.label || failed.upper || failed.lower);
  EXPECT_EQ(out,
            "❌ Erro ao calcular Keltner Channels: TA_EMA function failed with error code 2: Bad Parameter "
            "(TA_BAD_PARAM)\n");
}

// ---- Donchian ----

TEST(Donchian, PreviousCloseAtTheWindowHighThenBelowIsBear) {
  Candles c;
  for (int i = 0; i < 20; ++i) c.push_back(candle(100, 101, 99, 100));
  // The window's highest high is 105, reached by this candle's close. The last close of 103 falls
  // back below it, which reads as bear.
  c.push_back(candle(100, 105, 100, 105));  // closes at its own high, the window's highest
  c.push_back(candle(105, 104, 102, 103));
  ChannelValue v = get_donchian_channels_value(c, 20);
  EXPECT_EQ(v.label, Trend::bear);
  EXPECT_EQ(v.upper, 105.0);
  EXPECT_EQ(v.lower, 99.0);

  Candles low = c;
  // Mirror case: the previous candle closes at the window low of 95, and the last close of 96.5 is
  // above it, giving bull.
  low[20] = candle(100, 100, 95, 95);
  low[21] = candle(95, 97, 96, 96.5);
  EXPECT_EQ(get_donchian_channels_value(low, 20).label, Trend::bull);

  EXPECT_EQ(get_donchian_channels_value(from_closes(std::vector<double>(21, 100.0)), 20).label, Trend::neutral);
  EXPECT_FALSE(get_donchian_channels_value(wave(20), 20).upper);
}

TEST(Donchian, SimulatedValuesWithoutTalibAndErrors) {
  ChannelValue sim;
  std::string out;
  {
    ScopedBackends no_talib(false, true);
    out = stdout_of([&] { sim = get_donchian_channels_value(from_closes(std::vector<double>(21, 50.0))); });
  }
  EXPECT_EQ(out, "⚠️ Usando valores simulados para canais de Donchian (implementação simplificada)\n");
  EXPECT_EQ(sim.label, Trend::neutral);
  // The simulated Donchian bands are also the close ±2%: 50 gives 51 and 49.
  EXPECT_DOUBLE_EQ(*sim.upper, 51.0);
  EXPECT_DOUBLE_EQ(*sim.lower, 49.0);

  ChannelValue failed;
  out = stdout_of([&] { failed = get_donchian_channels_value(wave(10), 1); });
  EXPECT_FALSE(failed.label || failed.upper || failed.lower);
  EXPECT_EQ(out.rfind("❌ Erro ao calcular canais de Donchian: TA_MAX function failed", 0), 0u) << out;
}

// The channel is the kernel's MAX of the highs and MIN of the lows at the
// last candle, to the bit, also with a NaN in the series or a tie of zeros
// of either sign in the window.
TEST(Donchian, BandsAreTheKernelsLastMaxAndMin) {
  auto with = [](Candles c, std::size_t i, double high, double low) {
    c[i].max = high;
    c[i].min = low;
    return c;
  };
  const Candles plain = wave(40);
  struct Case {
    const char* what;
    Candles candles;
    int length;
  };
  const std::vector<Case> cases = {
      {"plain", plain, 20},
      {"shortest length", plain, 2},
      {"NaN high long before the window", with(plain, 3, kNaN, plain[3].min), 20},
      {"NaN low inside the window", with(plain, 35, plain[35].max, kNaN), 20},
      {"lowest low a tie of 0.0 and -0.0", with(with(plain, 30, plain[30].max, 0.0), 36, plain[36].max, -0.0), 20},
  };
  for (const auto& c : cases) {
    std::vector<double> high, low;
    for (const auto& k : c.candles) {
      high.push_back(k.max);
      low.push_back(k.min);
    }
    // The reference values are the kernel's own MAX and MIN at the last candle.
    const double upper = talib::MAX(high, c.length).back();
    const double lower = talib::MIN(low, c.length).back();
    const ChannelValue v = get_donchian_channels_value(c.candles, c.length);
    ASSERT_TRUE(v.upper && v.lower) << c.what;
    // A bitwise comparison is used because EXPECT_EQ cannot tell 0.0 from −0.0 and treats NaN as
    // unequal to itself.
    EXPECT_EQ(std::memcmp(&*v.upper, &upper, sizeof(double)), 0) << c.what;
    EXPECT_EQ(std::memcmp(&*v.lower, &lower, sizeof(double)), 0) << c.what;
  }
}

// ---- Fractals ----

TEST(WilliamsFractals, OnlyStrictCentresWithTwoNeighboursEachSide) {
  // The centre candle's high of 5 is strictly above both neighbours on each side (3, 2, 4, 3), and
  // its low of 0.5 is strictly below 1, 1.5, 1 and 2.
  Candles five = {candle(1, 2, 1, 1.5), candle(1, 3, 1.5, 2), candle(2, 5, 0.5, 2), candle(2, 4, 1, 3),
                  candle(3, 3, 2, 2.5)};
  five[2].time = 1700000000;
  WilliamsFractals f = get_williams_fractals(five);
  ASSERT_EQ(f.upper.size(), 1u);
  ASSERT_EQ(f.lower.size(), 1u);  // a candle can be both
  EXPECT_EQ(f.upper[0].index, 2u);
  EXPECT_EQ(f.upper[0].price, 5.0);
  EXPECT_EQ(f.upper[0].time, 1700000000);
  EXPECT_EQ(f.lower[0].price, 0.5);
  // Both on the same candle: the upper one counts; the last close 2.5 < 5.
  EXPECT_EQ(f.label, Trend::bear);
  EXPECT_EQ(f.direction, Direction::put);

  Candles tie = five;
  // A neighbour's high equal to the centre's cancels the upper fractal, because the comparison is
  // strict.
  tie[3].max = 5.0;  // equal to a neighbour's high: no upper fractal
  tie[2].time = std::nullopt;
  WilliamsFractals t = get_williams_fractals(tie);
  EXPECT_TRUE(t.upper.empty());
  ASSERT_EQ(t.lower.size(), 1u);
  // Without a time, the fractal records its position, 2.
  EXPECT_EQ(t.lower[0].time, 2);  // no `time`: the position

  // Four candles cannot give any centre two neighbours on each side.
  WilliamsFractals few = get_williams_fractals(Candles(five.begin(), five.begin() + 4));
  EXPECT_TRUE(few.upper.empty() && few.lower.empty());
  EXPECT_EQ(few.label, Trend::neutral);
  EXPECT_EQ(few.direction, Direction::none);
}

TEST(FractalTrend, NewestFractalDecides) {
  Candles c = from_closes({10, 10, 10, 10, 10, 10, 10, 10});
  auto with_close = [&](double close) {
    c.back().close = close;
    return CandleSpan(c);
  };
  // Entries are listed as index, price and time. The lower fractal at index 4 is the newest.
  std::vector<Fractal> upper = {{2, 12.0, 2}, {3, 11.0, 3}};
  std::vector<Fractal> lower = {{4, 9.0, 4}};
  // The lower fractal is newer: BULL only when the close is above it.
  EXPECT_EQ(analyze_fractal_trend(with_close(9.5), upper, lower).direction, Direction::call);
  // A close equal to the fractal price is not above it, so the result is neutral.
  FractalTrend at = analyze_fractal_trend(with_close(9.0), upper, lower);
  EXPECT_EQ(at.label, Trend::neutral);
  EXPECT_EQ(at.direction, Direction::none);
  // The upper fractal is newer or on the same candle: BEAR below it.
  std::vector<Fractal> newer_upper = {{5, 11.0, 5}};
  EXPECT_EQ(analyze_fractal_trend(with_close(10.5), newer_upper, lower).label, Trend::bear);
  // On the same index, the upper fractal is treated as the newer one.
  std::vector<Fractal> same = {{4, 11.0, 4}};
  EXPECT_EQ(analyze_fractal_trend(with_close(10.5), same, lower).label, Trend::bear);
  EXPECT_EQ(analyze_fractal_trend(with_close(11.5), same, lower).label, Trend::neutral);
  // Only one kind.
  EXPECT_EQ(analyze_fractal_trend(with_close(9.5), {}, lower).direction, Direction::call);
  // With only upper fractals, the latest price of 11 is the reference, and the close of 10.5 below
  // it gives put.
  EXPECT_EQ(analyze_fractal_trend(with_close(10.5), upper, {}).direction, Direction::put);  // latest upper 11
  EXPECT_EQ(analyze_fractal_trend(with_close(11.5), upper, {}).direction, Direction::none);
  EXPECT_EQ(analyze_fractal_trend(with_close(10), {}, {}).label, Trend::neutral);
}

// ---- Support and resistance, MA trend ----

TEST(SupportResistance, WindowIncludesTheFormingCandle) {
  Candles c = from_closes(std::vector<double>(20, 100.0));
  c.front().min = 90;
  c.back().max = 110;
  // The window includes the last candle: length 20 covers both the 90 low and the 110 high.
  SupportResistance sr = get_support_resistance_value(c, 20);
  EXPECT_EQ(sr.resistance, 110.0);
  EXPECT_EQ(sr.support, 90.0);
  // Length 19 leaves out the first candle and its 90 low, so support becomes 100.
  sr = get_support_resistance_value(c, 19);
  EXPECT_EQ(sr.support, 100.0);
  EXPECT_FALSE(get_support_resistance_value(c, 21).resistance);
  EXPECT_FALSE(get_support_resistance_value({}, 20).support);

  LogCapture logs;
  // Length 0 fails. The failure is logged, and neither level is returned.
  sr = get_support_resistance_value(c, 0);
  EXPECT_FALSE(sr.resistance || sr.support);
  EXPECT_TRUE(logs.contains("ERROR:strategies.basic_strategies:Erro ao calcular S&R: "));
}

TEST(TrendFromMa, StrictStepsOverTheLastValues) {
  struct Case {
    std::vector<double> values;
    int periods;
    MaTrend want;
  };
  // Only the last `periods` values are read, and each step must rise or fall strictly. Fewer
  // values, a flat step, NaN, or a single value all give lateral.
  std::vector<Case> cases = {
      {{1, 2, 3, 4}, 4, MaTrend::alta},     {{1, 2, 2, 3}, 4, MaTrend::lateral},
      {{1, 2, 3}, 4, MaTrend::lateral},     {{4, 3, 2, 1}, 4, MaTrend::baixa},
      {{9, 1, 2, 3, 4}, 4, MaTrend::alta},  {{}, 4, MaTrend::lateral},
      {{1, kNaN, 3, 4}, 4, MaTrend::lateral}, {{1, 2}, 1, MaTrend::lateral},
  };
  for (const auto& c : cases)
    EXPECT_EQ(calculate_trend_from_ma({}, c.values, c.periods), c.want) << ::testing::PrintToString(c.values);
  EXPECT_EQ(to_string(MaTrend::alta), "Alta");
  EXPECT_EQ(to_string(MaTrend::lateral), "Lateral");
}

// ---- Gaps ----

TEST(DetectGap, MeasuresInThousandthsAndReadsThePreviousColour) {
  // The gap is measured in thousandths of the previous close: (100.5 − 100) / 100 × 1000 = 5.
  auto gap = detect_gap(Candles{candle(99, 101, 98, 100), candle(100.5, 101, 100, 100.8)});
  ASSERT_TRUE(gap);
  EXPECT_DOUBLE_EQ(gap->gap_percentage, 5.0);
  EXPECT_EQ(gap->gap_type, "GAPA");
  EXPECT_TRUE(gap->last_candle_green);
  EXPECT_TRUE(gap->gap_forward);
  EXPECT_FALSE(gap->gap_downward);

  // An open equal to the previous close is typed GAPB and sets neither flag.
  auto none = detect_gap(Candles{candle(99, 101, 98, 100), candle(100, 101, 99, 100.2)});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->gap_percentage, 0.0);
  EXPECT_EQ(none->gap_type, "GAPB");
  EXPECT_FALSE(none->gap_forward || none->gap_downward);

  struct Case {
    double prev_open, prev_close, open;
    bool forward, downward;
  };
  // The forward flag marks a gap that continues the previous candle's colour, such as a green
  // candle gapping up or a red one gapping down. Downward marks a gap against that colour. A
  // candle with no colour sets neither flag.
  for (const auto& c : std::vector<Case>{{99, 100, 99.5, false, true},     // green, gap down
                                         {101, 100, 99.5, true, false},    // red, gap down
                                         {101, 100, 100.5, false, true},   // red, gap up
                                         {100, 100, 100.5, false, false}}) {  // neither colour
    auto g = detect_gap(Candles{candle(c.prev_open, 102, 98, c.prev_close), candle(c.open, 102, 98, c.open)});
    ASSERT_TRUE(g);
    EXPECT_EQ(g->gap_forward, c.forward) << c.prev_open << " " << c.open;
    EXPECT_EQ(g->gap_downward, c.downward) << c.prev_open << " " << c.open;
  }

  // A previous close of 0 gives a percentage of 0 instead of dividing by zero.
  auto zero_close = detect_gap(Candles{candle(1, 1, 0, 0), candle(0.5, 1, 0, 0.5)});
  ASSERT_TRUE(zero_close);
  EXPECT_EQ(zero_close->gap_percentage, 0.0);
  EXPECT_FALSE(detect_gap(Candles{candle(1, 1, 1, 1)}));

  LogCapture logs;
  // A NaN close makes detection fail. The failure is logged, and no gap is returned.
  EXPECT_FALSE(detect_gap(Candles{candle(1, 1, 1, kNaN), candle(1, 1, 1, 1)}));
  EXPECT_TRUE(logs.contains("ERROR:strategies.basic_strategies:Erro ao detectar gap: "));
}

// ---- Choppiness ----

// Ten candles of range 1 after a lead candle: either all in one band, or each one higher.
Candles chop_series(bool trending) {
  // Choppy: 11 identical candles spanning 0 to 1. Trending: a flat lead at 0, then candles rising
  // from i to i + 1, each with a true range of 1.
  Candles c = {candle(0.5, 1, 0, 0.5)};
  for (int i = 0; i < 10; ++i) {
    if (trending)
      c.push_back(candle(i, i + 1, i, i + 1));  // opens at the previous close
    else
      c.push_back(candle(0.5, 1, 0, 0.5));
  }
  if (trending) c[0] = candle(0, 0, 0, 0);
  return c;
}

TEST(Chop, PublishedExamplesGiveTheBounds) {
  // The same bounds must hold with and without the published-formula library.
  for (bool platform_on : {true, false}) {
    ScopedBackends backends(true, platform_on);
    // Choppy gives an ATR(1) sum of 10 over a 0–1 range, so 100·log10(10/1)/log10(10) = 100.
    // Trending has the same sum over a 0–10 range, so log10(1) = 0.
    auto choppy = get_chop_value(chop_series(false), 10, 1, 100);
    auto trending = get_chop_value(chop_series(true), 10, 1, 100);
    ASSERT_TRUE(choppy && trending) << platform_on;
    EXPECT_NEAR(*choppy, 100.0, 1e-9);
    EXPECT_NEAR(*trending, 0.0, 1e-9);
  }
  EXPECT_NEAR(*_get_chop_manual(chop_series(false), 10, 1, 100), 100.0, 1e-9);
  EXPECT_NEAR(*_get_chop_manual(chop_series(true), 10, 1, 100), 0.0, 1e-9);

  // A mixed series: primary and own agree, also with a longer ATR.
  Candles w = wave(60);
  // On a mixed series the main and manual calculations agree within 1e-9 for ATR lengths 1 and 3,
  // and stay strictly between 0 and 100.
  for (int atr : {1, 3}) {
    auto primary = get_chop_value(w, 14, atr);
    auto own = _get_chop_manual(w, 14, atr);
    ASSERT_TRUE(primary && own);
    EXPECT_NEAR(*primary, *own, 1e-9);
    EXPECT_GT(*own, 0.0);
    EXPECT_LT(*own, 100.0);
  }
}

TEST(Chop, MissingValuesAndErrors) {
  EXPECT_FALSE(get_chop_value(wave(14), 14, 1));
  EXPECT_FALSE(_get_chop_manual(wave(14), 14, 1));
  // Flat candles make the highest high equal the lowest low, so the range divides by zero and no
  // value is given.
  EXPECT_FALSE(get_chop_value(from_closes(std::vector<double>(20, 3.0)), 14, 1));  // HH = LL

  LogCapture logs;
  // Length 1 divides by log10(1) = 0, so the manual calculation logs an error.
  EXPECT_FALSE(_get_chop_manual(wave(20), 1, 1));  // log10(1) = 0
  EXPECT_TRUE(logs.contains("ERROR:strategies.basic_strategies:❌ Erro no cálculo manual do CHOP: "));
  EXPECT_FALSE(get_chop_value(wave(20), 1, 1));  // the primary answers not-a-number: missing

  LogCapture logs2;
  // ATR length 0 makes the main calculation fail and fall back to the manual one. The manual one
  // fails as well, giving exactly two records in that order.
  EXPECT_FALSE(get_chop_value(wave(20), 14, 0));
  ASSERT_EQ(logs2.lines().size(), 2u);
  EXPECT_EQ(logs2.lines()[0].rfind("ERROR:strategies.basic_strategies:❌ Erro ao calcular CHOP: ", 0), 0u);
  EXPECT_EQ(logs2.lines()[1].rfind("ERROR:strategies.basic_strategies:❌ Erro no cálculo manual do CHOP: ", 0), 0u);
}

// ---- Pearson ----

TEST(Pearson, CorrelationOfFieldsAndShifts) {
  Candles c = wave(40);
  auto self = get_pearson_value(c, 30);
  ASSERT_TRUE(self);
  EXPECT_NEAR(*self, 1.0, 1e-12);
  // Constant closes have no variance, so there is no correlation. 29 candles are too few for
  // length 30, and so are 32 candles once a shift of −3 removes pairs.
  EXPECT_FALSE(get_pearson_value(from_closes(std::vector<double>(40, 2.0)), 30));
  EXPECT_FALSE(get_pearson_value(wave(29), 30));
  EXPECT_FALSE(get_pearson_value(wave(32), 30, "close", "close", -3));

  // "high" is no field: it reads the close; "max" reads the high.
  Candles mixed = wave(40);
  for (std::size_t i = 0; i < mixed.size(); ++i) mixed[i].max = mixed[i].close + (i % 3 == 0 ? 0.01 : 0.0);
  // An unknown field name reads the close, so "high" correlates perfectly with close, while "max"
  // reads the perturbed highs.
  EXPECT_NEAR(*get_pearson_value(mixed, 30, "close", "high"), 1.0, 1e-12);
  EXPECT_LT(*get_pearson_value(mixed, 30, "close", "max"), 0.99);

  // Mirror image: open = -close gives -1.
  Candles mirror = wave(40);
  for (auto& k : mirror) k.open = -k.close;
  EXPECT_NEAR(*get_pearson_value(mirror, 30, "open", "close"), -1.0, 1e-12);

  // A positive shift pairs each x with a later y: close(i) against open(i + 1) = close(i).
  Candles chained = wave(40);
  // In wave, each open equals the previous close, so close(i) paired with open(i + 1) correlates
  // at exactly 1.
  EXPECT_NEAR(*get_pearson_value(chained, 30, "close", "open", 1), 1.0, 1e-12);
  EXPECT_NEAR(*get_pearson_value(chained, 30, "open", "close", -1), 1.0, 1e-12);
  EXPECT_LT(*get_pearson_value(chained, 30, "close", "open", 0), 0.999);

  // Pairs with a missing value are skipped.
  Candles gaps = wave(40);
  gaps[39].to = std::nullopt;
  for (std::size_t i = 0; i < 39; ++i) gaps[i].to = static_cast<std::int64_t>(60 * i);
  // The last candle lacks `to` and its pair is skipped. The 30 evenly spaced times before it
  // correlate perfectly, but 40 pairs are not available.
  EXPECT_NEAR(*get_pearson_value(gaps, 30, "to", "to"), 1.0, 1e-12);
  EXPECT_FALSE(get_pearson_value(gaps, 40, "to", "to"));
  // A skipped pair inside the last window reaches one pair further back: as
  // if its candle were not there.
  Candles holed = wave(45);
  holed[40].open = kNaN;
  Candles without = holed;
  without.erase(without.begin() + 40);
  // A skipped pair inside the window pulls one earlier pair in, exactly as if that candle were
  // removed.
  EXPECT_EQ(get_pearson_value(holed, 30, "open", "close"), get_pearson_value(without, 30, "open", "close"));
  EXPECT_NE(get_pearson_value(holed, 30, "open", "close"), get_pearson_value(wave(45), 30, "open", "close"));

  LogCapture logs;
  // Length 0 logs an error from the manual calculation and gives no value.
  EXPECT_FALSE(get_pearson_value(c, 0));
  EXPECT_TRUE(logs.contains("ERROR:strategies.basic_strategies:❌ Erro no cálculo manual do Pearson: "));
}

}  // namespace
}  // namespace tarvelo

namespace tarvelo {
namespace {

using namespace testing_indicators;

// Every function over empty, short and normal series with extreme periods:
// no crash, and a present number is never NaN (except where TA-Lib itself
// leaves the value undefined, which the ADX passes on).
TEST(IndicatorLibrary, DegenerateInputsNeverCrashOrInventNaN) {
  // The periods include both int extremes so that overflow in window arithmetic would show up
  // here.
  const std::vector<Candles> series = {{}, wave(1), wave(3), wave(50)};
  const std::vector<int> periods = {std::numeric_limits<int>::min(), -3, -1, 0, 1, 2, 5,
                                    std::numeric_limits<int>::max()};
  auto finite_or_missing = [](const std::optional<double>& v, const std::string& what) {
    if (v) {
      EXPECT_FALSE(std::isnan(*v)) << what;
    }
  };
  LogCapture logs;
  ::testing::internal::CaptureStdout();
  for (const auto& s : series) {
    for (int p : periods) {
      const std::string at = "n=" + std::to_string(s.size()) + " p=" + std::to_string(p);
      for (auto fn : {&get_rsi_value, &get_ema_value}) {
        try {
          finite_or_missing(fn(s, p), "rsi/ema " + at);
        } catch (const std::invalid_argument&) {
          // Only RSI and EMA may throw, and only for a period below 1.
          EXPECT_LT(p, 1) << at;  // only a period below 1 reaches the caller
        }
      }
      finite_or_missing(get_alma_value(s, p), "alma " + at);
      finite_or_missing(get_alma_value(s, 3, p, 0.85), "alma sigma " + at);
      AdxValue own_adx = _get_adx_simplified(s, p);
      finite_or_missing(own_adx.adx, "own adx " + at);
      finite_or_missing(own_adx.plus, "own adx+ " + at);
      // ADX and SAR are only required not to crash. Their values are not checked for NaN.
      get_adx_value(s, p);
      get_parabolic_sar_value(s, p * 0.01, 0.2);
      for (auto fn : {&get_macd_value, &_get_macd_simplified}) {
        // The period under test takes each MACD parameter slot in turn, and likewise each
        // stochastic slot below.
        for (const MacdValue& m : {fn(s, p, 26, 9), fn(s, 2, p, 3), fn(s, 2, 3, p)}) {
          finite_or_missing(m.line, "macd " + at);
          finite_or_missing(m.histogram, "macd hist " + at);
        }
      }
      for (auto fn : {&get_stochastic_value, &_get_stochastic_manual}) {
        for (const StochasticValue& v : {fn(s, p, 3, 1, 3), fn(s, 3, p, 1, 3), fn(s, 3, 1, p, 3), fn(s, 3, 1, 1, p)}) {
          finite_or_missing(v.k, "stoch k " + at);
          finite_or_missing(v.d, "stoch d " + at);
        }
      }
      for (const ChannelValue& c : {get_keltner_channels_value(s, p), get_donchian_channels_value(s, p)}) {
        finite_or_missing(c.upper, "channel " + at);
        finite_or_missing(c.lower, "channel " + at);
      }
      get_williams_fractals(s, p);
      finite_or_missing(get_support_resistance_value(s, p).support, "s&r " + at);
      for (const auto& v : {get_chop_value(s, p, 1), get_chop_value(s, 5, p), _get_chop_manual(s, p, 1),
                            _get_chop_manual(s, 5, p), get_pearson_value(s, p), get_pearson_value(s, 5, "close", "open", p)})
        finite_or_missing(v, "chop/pearson " + at);
      std::vector<double> values(s.size(), 1.0);
      calculate_trend_from_ma(s, values, p);
      if (p >= 1) {
        // For valid periods, the SMA and WMA series keep the input's length.
        EXPECT_EQ(sma_series(values, p).size(), values.size());
        EXPECT_EQ(wma_series(values, p).size(), values.size());
      }
    }
    detect_gap(s);
    get_parabolic_sar_correct(s);
  }
  ::testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace tarvelo
