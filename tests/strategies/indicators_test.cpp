// Averages, oscillators and trend strength.
#include "strategies/indicators.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "strategies/indicator_test_helpers.hpp"

namespace tarvelo {
namespace {

using namespace testing_indicators;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<double> rising(int n, double start = 1.0) {
  std::vector<double> v;
  for (int i = 0; i < n; ++i) v.push_back(start + i);
  return v;
}

// ---- RSI and EMA ----

TEST(RsiValue, UsesPlainMeansOfTheLastWindow) {
  EXPECT_EQ(get_rsi_value(from_closes(rising(15)), 14), 100.0);
  EXPECT_EQ(get_rsi_value(from_closes(std::vector<double>(15, 1.5)), 14), 100.0);
  EXPECT_EQ(get_rsi_value(from_closes(rising(14)), 14), std::nullopt);
  // Last two changes +2 and -1: gains 1.0, losses 0.5, RS 2. Wilder's smoothing
  // over the whole series would give another value.
  auto rsi = get_rsi_value(from_closes({5, 1, 3, 5, 4}), 2);
  ASSERT_TRUE(rsi);
  EXPECT_DOUBLE_EQ(*rsi, 100.0 - 100.0 / 3.0);
}

TEST(RsiValue, PeriodZeroAndMissingCloseReachTheCaller) {
  EXPECT_THROW(get_rsi_value(from_closes(rising(5)), 0), std::invalid_argument);
  EXPECT_THROW(get_rsi_value(from_closes({1, 2, kNaN, 4}), 2), std::invalid_argument);
  EXPECT_EQ(get_rsi_value({}, 0), std::nullopt);  // too few candles come first
}

TEST(EmaValue, SeedsWithTheFirstMeanThenSmooths) {
  EXPECT_EQ(get_ema_value(from_closes({1, 2, 3, 4}), 3), 3.0);
  EXPECT_EQ(get_ema_value(from_closes({1, 2, 3}), 3), 2.0);
  EXPECT_EQ(get_ema_value(from_closes({1, 2}), 3), std::nullopt);
  EXPECT_THROW(get_ema_value(from_closes({1, 2}), 0), std::invalid_argument);
}

// Entry i of the series is the EMA of the candles up to i, to the bit.
TEST(EmaSeries, EachEntryIsTheEmaOfTheCandlesUpToThere) {
  const Candles v = wave(40);
  for (int period : {1, 3, 21, 40}) {
    const std::vector<double> series = get_ema_series(v, period);
    ASSERT_EQ(series.size(), v.size()) << period;
    for (std::size_t i = 0; i < v.size(); ++i) {
      const auto value = get_ema_value(CandleSpan(v).first(i + 1), period);
      if (!value) {
        EXPECT_TRUE(std::isnan(series[i])) << period << " " << i;
        continue;
      }
      EXPECT_EQ(std::memcmp(&*value, &series[i], sizeof(double)), 0) << period << " " << i;
    }
  }
  EXPECT_TRUE(get_ema_series(v, 41).empty());
  EXPECT_THROW(get_ema_series(v, 0), std::invalid_argument);
  Candles missing = v;
  missing[39].close = kNaN;  // anywhere in the series, as for the single value
  EXPECT_THROW(get_ema_series(missing, 3), std::invalid_argument);
}

TEST(OwnAverageSeries, SmaAndWmaKeepTheInputLength) {
  std::vector<double> v = {1, 2, 3, 4};
  auto sma = sma_series(v, 2);
  ASSERT_EQ(sma.size(), 4u);
  EXPECT_TRUE(std::isnan(sma[0]));
  EXPECT_DOUBLE_EQ(sma[1], 1.5);
  EXPECT_DOUBLE_EQ(sma[3], 3.5);

  auto wma = wma_series(v, 2);  // newest weighs 2
  EXPECT_TRUE(std::isnan(wma[0]));
  EXPECT_DOUBLE_EQ(wma[1], 5.0 / 3.0);
  EXPECT_DOUBLE_EQ(wma[3], 11.0 / 3.0);

  // A difference line with leading gaps, as the FIT strategy feeds it.
  auto gapped = wma_series(std::vector<double>{kNaN, kNaN, 1, 2, 3}, 2);
  EXPECT_TRUE(std::isnan(gapped[2]));
  EXPECT_DOUBLE_EQ(gapped[3], 5.0 / 3.0);
  EXPECT_TRUE(sma_series(std::vector<double>{}, 3).empty());
  EXPECT_THROW(sma_series(v, 0), std::invalid_argument);
  EXPECT_THROW(wma_series(v, -1), std::invalid_argument);
}

// ---- ALMA ----

double alma_by_formula(const std::vector<double>& window, double sigma, double offset) {
  const int length = static_cast<int>(window.size());
  double m = offset * (length - 1), s = length / sigma, num = 0, den = 0;
  for (int j = 0; j < length; ++j) {
    double w = std::exp(-(j - m) * (j - m) / (2 * s * s));
    num += w * window[j];
    den += w;
  }
  return num / den;
}

TEST(AlmaValue, WeighsTheNewestClosesMostWithTheDefaultOffset) {
  auto candles = from_closes({50, 10, 20, 30});
  auto v = get_alma_value(candles, 3, 6.0, 0.85);
  ASSERT_TRUE(v);
  EXPECT_NEAR(*v, alma_by_formula({10, 20, 30}, 6.0, 0.85), 1e-12);
  EXPECT_GT(*v, 25.0);  // nearer the newest close than the plain mean 20

  // The own computation gives the same value and says why it ran.
  LogCapture logs;
  ScopedBackends no_platform(true, false);
  auto own = get_alma_value(candles, 3, 6.0, 0.85);
  ASSERT_TRUE(own);
  EXPECT_NEAR(*own, *v, 1e-12);
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0].rfind("DEBUG:strategies.basic_strategies:", 0), 0u) << logs.lines()[0];
}

// More settings than the weights kept per thread, asked in turn: each value
// stays that of its own setting (equal lengths with other sigma or offset too).
TEST(AlmaValue, SettingsAskedInTurnKeepTheirOwnWeights) {
  const Candles v = wave(30);
  struct Setting {
    int length;
    double sigma;
    double offset;
  };
  std::vector<Setting> settings;
  for (int length = 2; length <= 11; ++length) settings.push_back({length, 6.0, 0.85});
  settings.push_back({10, 3.0, 0.85});
  settings.push_back({10, 6.0, 0.5});
  std::vector<double> first;
  for (const auto& s : settings) {
    const auto value = get_alma_value(v, s.length, s.sigma, s.offset);
    ASSERT_TRUE(value);
    std::vector<double> window;
    for (std::size_t i = v.size() - static_cast<std::size_t>(s.length); i < v.size(); ++i) window.push_back(v[i].close);
    EXPECT_NEAR(*value, alma_by_formula(window, s.sigma, s.offset), 1e-12) << s.length;
    first.push_back(*value);
  }
  for (std::size_t k = settings.size(); k-- > 0;)
    EXPECT_EQ(get_alma_value(v, settings[k].length, settings[k].sigma, settings[k].offset), first[k]) << k;
}

TEST(AlmaValue, EdgeCases) {
  EXPECT_EQ(get_alma_value({}, 10), std::nullopt);
  EXPECT_EQ(get_alma_value(from_closes(rising(9)), 10), std::nullopt);
  EXPECT_EQ(get_alma_value(from_closes({7}), 1), 7.0);

  LogCapture logs;
  // Sigma 0 fails the published formula; the own one guards it and answers the plain mean.
  auto flat_weights = get_alma_value(from_closes({10, 20, 30}), 3, 0.0, 0.85);
  ASSERT_TRUE(flat_weights);
  EXPECT_NEAR(*flat_weights, 20.0, 1e-6);
  EXPECT_TRUE(logs.contains("float division by zero"));

  // A length of 0 fails both: error record, missing.
  EXPECT_EQ(get_alma_value(from_closes({10, 20}), 0), std::nullopt);
  EXPECT_TRUE(logs.contains("ERROR:strategies.basic_strategies:Erro ao calcular ALMA: "));
}

// ---- ADX ----

TEST(AdxValue, TalibGivesNanAdxBelowTwicePeriodAndOwnNeedsTwicePeriod) {
  Candles c = wave(20);
  AdxValue primary = get_adx_value(c, 14);
  ASSERT_TRUE(primary.adx && primary.plus && primary.minus);
  EXPECT_TRUE(std::isnan(*primary.adx));
  EXPECT_FALSE(std::isnan(*primary.plus));
  EXPECT_FALSE(std::isnan(*primary.minus));
  AdxValue own = _get_adx_simplified(c, 14);
  EXPECT_FALSE(own.adx || own.plus || own.minus);

  AdxValue none = get_adx_value(wave(14), 14);
  EXPECT_FALSE(none.adx || none.plus || none.minus);

  // Enough candles: primary matches the kernel's last values.
  Candles more = wave(60);
  AdxValue full = get_adx_value(more, 14);
  ASSERT_TRUE(full.adx);
  EXPECT_FALSE(std::isnan(*full.adx));
}

TEST(AdxValue, OwnComputationFollowsWilderWithAZeroSeededAdx) {
  // TR 3, 3, 3; +DM 2, 1, 0; -DM 0, 0, 1. Period 2: ATR 3, 3; +DM 1.5, 0.75;
  // -DM 0, 0.5; DI (50, 0) then (25, 16.67); DX 100 then 20; ADX seed 0 -> 10.
  Candles c = {candle(9, 10, 8, 9), candle(9, 12, 9, 11), candle(11, 13, 10, 12), candle(12, 12, 9, 10)};
  AdxValue own = _get_adx_simplified(c, 2);
  ASSERT_TRUE(own.adx && own.plus && own.minus);
  EXPECT_DOUBLE_EQ(*own.adx, 10.0);
  EXPECT_DOUBLE_EQ(*own.plus, 25.0);
  EXPECT_DOUBLE_EQ(*own.minus, 0.5 / 3.0 * 100);

  // Without TA-Lib the primary call answers the same.
  ScopedBackends no_talib(false, true);
  AdxValue fallback = get_adx_value(c, 2);
  EXPECT_EQ(fallback.adx, own.adx);
  EXPECT_EQ(fallback.minus, own.minus);
}

TEST(AdxValue, FailuresPrintAndAnswerThreeMissingValues) {
  AdxValue r;
  std::string out = stdout_of([&] { r = get_adx_value(wave(30), 1); });
  EXPECT_FALSE(r.adx || r.plus || r.minus);
  EXPECT_EQ(out, "❌ Erro ao calcular ADX: TA_ADX function failed with error code 2: Bad Parameter (TA_BAD_PARAM)\n");

  out = stdout_of([&] { r = _get_adx_simplified(wave(30), 0); });
  EXPECT_FALSE(r.adx || r.plus || r.minus);
  EXPECT_EQ(out.rfind("❌ Erro no cálculo ADX simplificado: ", 0), 0u) << out;

  // A flat series: zero true range leaves the DIs missing, never NaN.
  Candles flat = from_closes(std::vector<double>(30, 1.0));
  r = _get_adx_simplified(flat, 14);
  EXPECT_FALSE(r.adx || r.plus || r.minus);
}

// ---- Parabolic SAR ----

TEST(ParabolicSar, OwnTurnsDownAtTheSecondCandle) {
  // First candle 10..12: the new SAR is 10 + 0.02 x 2 = 10.04; a low at it turns the trend.
  Candles c = {candle(11, 12, 10, 11), candle(11, 11.5, 10.04, 10.5)};
  ParabolicSar sar = get_parabolic_sar_correct(c);
  ASSERT_EQ(sar.series.size(), 2u);
  EXPECT_EQ(sar.series[0], 10.0);
  EXPECT_EQ(sar.series[1], 12.0);
  EXPECT_EQ(sar.last, 12.0);
  EXPECT_EQ(sar.label, Trend::bear);

  // A low just above the new SAR keeps the trend up.
  c[1].min = 10.05;
  c[1].close = 11.4;
  sar = get_parabolic_sar_correct(c);
  EXPECT_NEAR(*sar.last, 10.04, 1e-12);
  EXPECT_EQ(sar.label, Trend::bull);

  ParabolicSar none = get_parabolic_sar_correct(Candles{c[0]});
  EXPECT_TRUE(none.series.empty());
  EXPECT_EQ(none.last, std::nullopt);
  EXPECT_EQ(none.label, Trend::neutral);
}

TEST(ParabolicSar, FallingSeriesIsBearFromEveryStage) {
  Candles falling = wave(40, 1.2, -0.001);
  EXPECT_EQ(get_parabolic_sar_value(falling), Trend::bear);
  EXPECT_EQ(get_parabolic_sar_correct(falling).label, Trend::bear);
  Candles up = wave(40, 1.2, 0.001);
  EXPECT_EQ(get_parabolic_sar_value(up), Trend::bull);

  std::optional<Trend> label;
  std::string out;
  {
    ScopedBackends stage2(false, true);
    out = stdout_of([&] { label = get_parabolic_sar_value(falling); });
  }
  EXPECT_EQ(label, Trend::bear);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_NE(out.find("TA-Lib"), std::string::npos) << out;
  {
    ScopedBackends stage3(false, false);
    out = stdout_of([&] { label = get_parabolic_sar_value(falling); });
  }
  EXPECT_EQ(label, Trend::bear);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  EXPECT_EQ(get_parabolic_sar_value(Candles{falling[0]}), std::nullopt);
}

TEST(ParabolicSar, FailingStagesNameTheirErrorAndFallThrough) {
  Candles falling = wave(40, 1.2, -0.001);
  std::optional<Trend> label;
  std::string out = stdout_of([&] { label = get_parabolic_sar_value(falling, -0.02, 0.2); });
  // Both library stages refuse a negative acceleration; the own one still labels.
  EXPECT_TRUE(label.has_value());
  EXPECT_NE(out.find("TA_BAD_PARAM"), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
}

// ---- MACD ----

TEST(MacdValue, NeedsSlowPlusSignalCandles) {
  auto r = get_macd_value(wave(34));
  EXPECT_FALSE(r.label || r.line || r.signal || r.histogram);
  r = _get_macd_simplified(wave(34));
  EXPECT_FALSE(r.label || r.line || r.signal || r.histogram);

  r = get_macd_value(wave(35));
  ASSERT_TRUE(r.label && r.line && r.signal && r.histogram);
  EXPECT_FALSE(std::isnan(*r.histogram));
  EXPECT_NEAR(*r.histogram, *r.line - *r.signal, 1e-15);
  auto own = _get_macd_simplified(wave(35));
  ASSERT_TRUE(own.label);
}

TEST(MacdValue, LabelsAcceleratingTrends) {
  std::vector<double> up, down;
  for (int i = 0; i < 60; ++i) {
    up.push_back(1.0 + 0.0001 * i * i);
    down.push_back(2.0 - 0.0001 * i * i);
  }
  EXPECT_EQ(get_macd_value(from_closes(up)).label, Trend::bull);
  EXPECT_EQ(get_macd_value(from_closes(down)).label, Trend::bear);
  EXPECT_EQ(_get_macd_simplified(from_closes(up)).label, Trend::bull);
  EXPECT_EQ(_get_macd_simplified(from_closes(down)).label, Trend::bear);
  // A decelerating rise: line above signal, but the histogram shrinks: the
  // primary says NEUTRAL while the own computation (no rising test) says BULL.
  std::vector<double> slowing;
  for (int i = 0; i < 60; ++i)
    slowing.push_back(i < 57 ? 1.0 + 0.0001 * i * i : slowing.back() + 0.5 * (slowing[56] - slowing[55]));
  auto primary = get_macd_value(from_closes(slowing));
  auto own = _get_macd_simplified(from_closes(slowing));
  ASSERT_TRUE(primary.histogram && own.histogram);
  EXPECT_GT(*primary.histogram, 0);
  EXPECT_EQ(primary.label, Trend::neutral);
  EXPECT_EQ(own.label, Trend::bull);

  ScopedBackends no_talib(false, true);
  EXPECT_EQ(get_macd_value(from_closes(slowing)).label, Trend::bull);
}

TEST(MacdValue, FailuresGiveFourMissingValues) {
  MacdValue r;
  std::string out = stdout_of([&] { r = get_macd_value(wave(40), 1, 26, 9); });
  EXPECT_FALSE(r.label || r.line || r.signal || r.histogram);
  EXPECT_EQ(out, "❌ Erro ao calcular MACD: TA_MACD function failed with error code 2: Bad Parameter (TA_BAD_PARAM)\n");
  out = stdout_of([&] { r = _get_macd_simplified(wave(40), 0, 26, 9); });
  EXPECT_FALSE(r.label || r.line || r.signal || r.histogram);
  EXPECT_EQ(out, "");
}

// ---- Stochastic ----

TEST(Stochastic, BothComputationsAgreeOnRawKAndThreeCandleD) {
  Candles c = wave(40);
  StochasticValue primary = get_stochastic_value(c, 14, 3, 1, 3);
  StochasticValue own = _get_stochastic_manual(c, 14, 3, 1, 3);
  ASSERT_TRUE(primary.k && primary.d && own.k && own.d);
  EXPECT_NEAR(*primary.k, *own.k, 1e-9);
  EXPECT_NEAR(*primary.d, *own.d, 1e-9);

  ScopedBackends no_talib(false, true);
  StochasticValue fallback = get_stochastic_value(c, 14, 3, 1, 3);
  EXPECT_EQ(fallback.k, own.k);
  EXPECT_EQ(fallback.d, own.d);
}

TEST(Stochastic, OwnSmoothingAndFlatWindows) {
  // Raw %K with k = 2: candle 1 (10 - 8) / 3 = 66.67, candle 2 (12 - 9) / 3 = 100.
  Candles c = {candle(9, 10, 8, 9), candle(9, 11, 9, 10), candle(10, 12, 10, 12)};
  StochasticValue own = _get_stochastic_manual(c, 2, 1, 2, 1);
  ASSERT_TRUE(own.k && own.d);
  EXPECT_DOUBLE_EQ(*own.k, (200.0 / 3.0 + 100.0) / 2);
  EXPECT_DOUBLE_EQ(*own.d, 100.0);

  Candles flat_end = wave(20);
  for (std::size_t i = 20 - 14; i < 20; ++i) flat_end[i] = candle(1.1, 1.1, 1.1, 1.1);
  StochasticValue none = _get_stochastic_manual(flat_end, 14, 3);
  EXPECT_FALSE(none.k || none.d);
  EXPECT_FALSE(_get_stochastic_manual(wave(16), 14, 3).k);
  EXPECT_FALSE(get_stochastic_value(wave(16), 14, 3).k);
}

TEST(Stochastic, PrimaryFailureFallsBackWithAnErrorRecord) {
  LogCapture logs;
  // A slow-D period of 0 is outside TA-Lib's range and the own computation's too.
  StochasticValue r = get_stochastic_value(wave(40), 14, 3, 1, 0);
  EXPECT_FALSE(r.k || r.d);
  ASSERT_EQ(logs.lines().size(), 2u);
  EXPECT_EQ(logs.lines()[0],
            "ERROR:strategies.basic_strategies:❌ Erro ao calcular Stochastic: TA_STOCH function failed with error "
            "code 2: Bad Parameter (TA_BAD_PARAM)");
  EXPECT_EQ(logs.lines()[1].rfind("ERROR:strategies.basic_strategies:❌ Erro no cálculo manual do Stochastic: ", 0),
            0u);
}

}  // namespace
}  // namespace tarvelo
