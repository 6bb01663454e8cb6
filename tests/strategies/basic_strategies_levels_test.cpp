// ADX, MACD, Keltner, fractal, Donchian, support-and-resistance and price-logic strategies.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "strategies/basic_strategies.hpp"
#include "strategies/strategy_test_helpers.hpp"

namespace tarvelo {
namespace {

using namespace testing_strategies;
using D = Direction;

// A family of series with trends, turns and real ranges.
std::vector<Candles> family() {
  std::vector<Candles> out;
  for (int k = 0; k < 40; ++k) {
    // Drift runs from -0.0016 to +0.0016 in steps of 0.0004 as k cycles through nine values: k = 0
    // gives -0.0016, k = 4 a flat series and k = 8 +0.0016.
    const double drift = 0.0004 * ((k % 9) - 4);
    // Lengths grow from 60 to 99 candles, so every series has room for the longest indicator used
    // below.
    Candles v = wave(60 + k, 1.1, drift);
    // Only k = 1, 5, 9, … (ten of the forty series) get the turn.
    if (k % 4 == 1) {  // a turn at the end
      for (int i = 0; i < 6; ++i) {
        // Each added close steps against the drift by six times its size plus 0.001. With drift
        // 0.0008, each of the six candles closes 0.0058 below the one before.
        const double c = v.back().close - 6 * drift - 0.001;
        // High and low sit 0.0004 beyond the body, so the turn candles have real ranges rather
        // than zero-width bars.
        v.push_back(candle(v.back().close, std::max(v.back().close, c) + 0.0004, std::min(v.back().close, c) - 0.0004, c));
      }
    }
    out.push_back(std::move(v));
  }
  return out;
}

// Both helpers dereference every ADX optional, so they may only run after the presence check
// below.
bool up(const AdxValue& a, double minimo) { return *a.adx >= minimo && *a.plus > *a.minus; }
bool down(const AdxValue& a, double minimo) { return *a.adx >= minimo && *a.minus > *a.plus; }

// Each strategy against its rule over the indicator values, on many series.
TEST(IndicatorCombinations, FollowTheirRulesOverAFamilyOfSeries) {
  // The counts show that the family reaches both non-empty answers. Without them, a strategy that
  // always answered none could pass every comparison.
  int calls = 0;
  int puts = 0;
  for (const Candles& v : family()) {
    const AdxValue a = get_adx_value(v, 14);
    const auto sar = get_parabolic_sar_value(v);
    const auto macd = get_macd_value(v, 12, 26, 9).label;
    const auto kel = get_keltner_channels_value(v, 20, 2.0, "ema").label;
    const double rsi = *get_rsi_value(v, 14);
    ASSERT_TRUE(a.adx && a.plus && a.minus);

    D expected = D::none;
    // The expected rule rebuilt from the indicators: ADX at most 100 and a SAR label present. A
    // call then needs ADX ≥ 20 with +DI above -DI and a bull SAR. A put needs the mirror image.
    if (*a.adx <= 100 && sar) {
      if (up(a, 20) && sar == Trend::bull) expected = D::call;
      else if (down(a, 20) && sar == Trend::bear) expected = D::put;
    }
    EXPECT_EQ(apply_adx_psar_strategy(v, "X"), expected);
    calls += expected == D::call;
    puts += expected == D::put;
    // An ADX maximum below the value blocks every answer.
    EXPECT_EQ(apply_adx_psar_strategy(v, "X", {14, 20, *a.adx - 0.001}), D::none);

    expected = D::none;
    // The same ADX rule as above, with the MACD label in place of the SAR trend.
    if (macd && *a.adx <= 100) {
      if (up(a, 20) && macd == Trend::bull) expected = D::call;
      else if (down(a, 20) && macd == Trend::bear) expected = D::put;
    }
    EXPECT_EQ(apply_macd_adx_strategy(v, "X"), expected);

    // Keltner + RSI sells on the same channel break as it buys.
    const RsiZones buy{0, rsi, 101, 102, 14};
    // No RSI lies at or below -1, so the buy zone is empty. The sell zone starts exactly at the
    // current RSI, which relies on the zone bound being inclusive.
    const RsiZones sell{0, -1, rsi, 100, 14};
    // A bear Keltner label gives none under both zones, so only the upward channel break answers.
    EXPECT_EQ(apply_keltner_rsi_strategy(v, "X", {}, buy), kel == Trend::bull ? D::call : D::none);
    EXPECT_EQ(apply_keltner_rsi_strategy(v, "X", {}, sell), kel == Trend::bull ? D::put : D::none);

    expected = D::none;
    // Only MACD and Keltner have to agree; no ADX or RSI bound takes part. The two ifs never both
    // match, since a label can't be bull and bear at once.
    if (macd == Trend::bull && kel == Trend::bull) expected = D::call;
    if (macd == Trend::bear && kel == Trend::bear) expected = D::put;
    EXPECT_EQ(apply_keltner_macd_strategy(v, "X"), expected);

    expected = D::none;
    // The ADX rule once more, this time gated on the Keltner label.
    if (kel && *a.adx <= 100) {
      if (up(a, 20) && kel == Trend::bull) expected = D::call;
      else if (down(a, 20) && kel == Trend::bear) expected = D::put;
    }
    EXPECT_EQ(apply_keltner_adx_strategy(v, "X"), expected);
  }
  EXPECT_GT(calls, 0);
  EXPECT_GT(puts, 0);
}

TEST(IndicatorCombinations, TooFewCandlesGiveNoSignal) {
  const Candles v = wave(60, 1.1, 0.001);
  // Each cut is a candle count the strategy rejects: 14 for ADX period 14, 27 for a slow MACD of
  // 26, and 20 for a Keltner length of 20.
  EXPECT_EQ(apply_adx_psar_strategy(Candles(v.begin(), v.begin() + 14), "X"), D::none);
  EXPECT_EQ(apply_macd_adx_strategy(Candles(v.begin(), v.begin() + 27), "X"), D::none);
  EXPECT_EQ(apply_keltner_rsi_strategy(Candles(v.begin(), v.begin() + 20), "X"), D::none);
  EXPECT_EQ(apply_keltner_macd_strategy(Candles(v.begin(), v.begin() + 26), "X"), D::none);
  EXPECT_EQ(apply_keltner_adx_strategy(Candles(v.begin(), v.begin() + 20), "X"), D::none);
}

TEST(IndicatorCombinations, ErrorsArePrintedWithTheStrategyName) {
  const Candles v = wave(60, 1.1, 0.001);
  // The last zone field is the RSI period. With 0 the strategy prints its error and still answers
  // none, and stdout_of captures that printed line.
  const std::string out = stdout_of([&] { EXPECT_EQ(apply_keltner_rsi_strategy(v, "X", {}, {0, 30, 70, 100, 0}), D::none); });
  // A period of 0 is too few candles for nothing and an error for the RSI.
  EXPECT_NE(out.find("❌ Erro na estratégia KELTNER + RSI: "), std::string::npos) << out;
}

// ---- Williams fractals ----

TEST(FractalsStrategy, LatestFractalDecides) {
  // Upper fractal at 2, lower fractal at 4 (later): call when the close is above its low.
  Candles v = {candle(1.0, 1.01, 0.99, 1.0),  candle(1.0, 1.02, 0.99, 1.0),  candle(1.0, 1.05, 0.99, 1.0),
               candle(1.0, 1.02, 0.98, 1.0),  candle(1.0, 1.01, 0.95, 1.0),  candle(1.0, 1.01, 0.97, 1.0),
               candle(1.0, 1.01, 0.98, 0.99)};
  // Index 2 has the highest high among two neighbours on each side, and index 4 the lowest low
  // (0.95). The last close of 0.99 is above that low.
  EXPECT_EQ(apply_fractals_strategy(v, "X", 7), D::call);
  v.back().close = 0.94;  // below the fractal's low
  EXPECT_EQ(apply_fractals_strategy(v, "X"), D::none);

  // One candle that is both kinds and the latest of both: the put test.
  Candles both = {candle(1.0, 1.01, 0.99, 1.0), candle(1.0, 1.01, 0.99, 1.0), candle(1.0, 1.05, 0.95, 1.0),
                  candle(1.0, 1.01, 0.99, 1.0), candle(1.0, 1.01, 0.99, 1.0)};
  // The middle candle's high of 1.05 and low of 0.95 both stand out, so it is the latest fractal
  // of both kinds. A close of 1.0 below its high gives the put.
  EXPECT_EQ(apply_fractals_strategy(both, "X"), D::put);
  both.back().close = 1.06;
  // A close of 1.06 above the fractal's high of 1.05 cancels the put.
  EXPECT_EQ(apply_fractals_strategy(both, "X"), D::none);

  // Five identical candles have no strictly higher or lower centre, so no fractal forms. Four
  // candles can't hold a centre with two candles on each side.
  EXPECT_EQ(apply_fractals_strategy(Candles(5, candle(1, 1, 1, 1)), "X"), D::none);  // no fractal
  EXPECT_EQ(apply_fractals_strategy(Candles(4, candle(1, 1, 1, 1)), "X"), D::none);
}

// ---- Donchian ----

TEST(DonchianStrategy, CloseLeavingTheChannelEdge) {
  // Twenty walked closes between 1.04 and 1.08 form the Donchian window before the two decisive
  // candles.
  Candles v = walk({1.05, 1.06, 1.04, 1.07, 1.05, 1.08, 1.06, 1.05, 1.07, 1.06, 1.05, 1.06, 1.07, 1.05, 1.06,
                    1.05, 1.07, 1.06, 1.05, 1.06});
  v.push_back(candle(1.05, 1.05, 1.0, 1.0));    // closes on the lowest low
  v.push_back(candle(1.0, 1.03, 1.001, 1.02));  // back above it
  // The candle before last closes on the channel's low, and the last closes back inside: call.
  EXPECT_EQ(apply_donchian_strategy(v, "X"), D::call);

  Candles w = v;
  w[w.size() - 2] = candle(1.05, 1.1, 1.05, 1.1);  // closes on the highest high
  w.back() = candle(1.1, 1.099, 1.06, 1.07);
  // Mirror case: the candle before last closes on the 1.1 high, and the last stays below it (high
  // 1.099, close 1.07), giving put.
  EXPECT_EQ(apply_donchian_strategy(w, "X"), D::put);
  EXPECT_EQ(apply_donchian_strategy(Candles(v.end() - 20, v.end()), "X"), D::none);  // needs 21
}

// ---- Support and resistance with gaps ----

Candles rising_greens(int n) {
  Candles v;
  double o = 1.0;
  for (int i = 0; i < n; ++i) {
    // Each candle opens at the previous close, gains 0.001 and has a 0.0002 wick on either side,
    // so every close is higher and every candle green.
    v.push_back(candle(o, o + 0.0012, o - 0.0002, o + 0.001));
    o += 0.001;
  }
  return v;
}

TEST(SupportResistanceStrategy, TrendPreviousColourAndGap) {
  Candles v = rising_greens(30);
  // After 30 candles the last close is 1.0 + 30 × 0.001 = 1.030.
  const double prev_close = v.back().close;
  // Appends one last candle with a 0.0001 wick beyond its body, built from the given open and
  // close.
  auto with_last_open = [&](double open, double close) {
    Candles out = v;
    out.push_back(candle(open, std::max(open, close) + 0.0001, std::min(open, close) - 0.0001, close));
    return out;
  };
  // Gap down of 0.02 % (0.2 thousandths) after a green candle in an up-trend.
  EXPECT_EQ(apply_support_resistance_strategy(with_last_open(prev_close * (1 - 0.0002), prev_close + 0.002), "X"),
            D::call);
  // 0.005 % is below the default 0.1 thousandths.
  EXPECT_EQ(apply_support_resistance_strategy(with_last_open(prev_close * (1 - 0.00005), prev_close + 0.002), "X"),
            D::none);
  // With the third setting at 0.01 instead of its default, the same 0.005 % gap passes and gives
  // the call.
  EXPECT_EQ(apply_support_resistance_strategy(with_last_open(prev_close * (1 - 0.00005), prev_close + 0.002), "X",
                                              {9, 21, 0.01, 20, 0.2, true}),
            D::call);

  // Previous candle red in an up-trend: only a gap down gives the call.
  Candles red_prev = rising_greens(29);
  const double o = red_prev.back().close;
  // A red candle that closes 0.0005 below its open, breaking the run of greens.
  red_prev.push_back(candle(o, o + 0.0001, o - 0.0006, o - 0.0005));
  const double pc = red_prev.back().close;
  Candles gap_down = red_prev;
  // An open at 0.9997 of the previous close is a 0.03 % gap down.
  gap_down.push_back(candle(pc * 0.9997, pc + 0.004, pc * 0.9996, pc + 0.003));
  EXPECT_EQ(apply_support_resistance_strategy(gap_down, "X"), D::call);
  Candles gap_up = red_prev;
  gap_up.push_back(candle(pc * 1.0003, pc + 0.004, pc * 1.0002, pc + 0.003));
  // The same candle opening 0.03 % above the red close gives nothing.
  EXPECT_EQ(apply_support_resistance_strategy(gap_up, "X"), D::none);
}

TEST(SupportResistanceStrategy, DownTrendAndTooFewAverages) {
  Candles v;
  double o = 1.1;
  for (int i = 0; i < 30; ++i) {
    // Mirror of rising_greens: each red candle closes 0.001 below its open, and the next opens at
    // that close.
    v.push_back(candle(o, o + 0.0002, o - 0.0012, o - 0.001));
    o -= 0.001;
  }
  const double pc = v.back().close;
  Candles gap = v;
  // A 0.03 % gap up after a red candle in a down-trend, followed by a fall, gives the put.
  gap.push_back(candle(pc * 1.0003, pc * 1.0004, pc - 0.003, pc - 0.002));
  EXPECT_EQ(apply_support_resistance_strategy(gap, "X"), D::put);

  Candles short_series = rising_greens(23);
  const double sc = short_series.back().close;
  short_series.push_back(candle(sc * 0.9997, sc + 0.003, sc * 0.9996, sc + 0.002));
  ASSERT_EQ(short_series.size(), 24u);
  // The 0.03 % gap down that answers on the 30-candle series gives none at 24 candles.
  EXPECT_EQ(apply_support_resistance_strategy(short_series, "X"), D::none);  // three averages only
}

// ---- Price logic ----

// A window between S = 1.0900 and R = 1.1000, then the last candle.
Candles channel_then(const CandleRecord& last, int lookback = 20) {
  // Even candles touch the 1.1000 high and odd ones the 1.0900 low, so the window's extremes are
  // exactly R and S whatever the lookback.
  Candles v;
  for (int i = 0; i < lookback; ++i) {
    const bool top = i % 2 == 0;
    v.push_back(top ? candle(1.0960, 1.1000, 1.0940, 1.0950) : candle(1.0950, 1.0960, 1.0900, 1.0940));
  }
  // The tested candle comes after the window, so every series holds lookback + 1 candles.
  v.push_back(last);
  return v;
}

TEST(PriceLogicStrategy, RejectionAndBreakoutTable) {
  struct Case {
    const char* what;
    CandleRecord last;
    // Designated initialisers change one setting and leave the rest at their defaults.
    PriceLogicSettings pl;
    D expected;
  } cases[] = {
      {"green rejection at support", candle(1.0915, 1.0935, 1.0910, 1.0930), {}, D::call},
      {"red rejection at resistance", candle(1.0985, 1.0992, 1.0970, 1.0975), {}, D::put},
      {"green in the middle", candle(1.0940, 1.0962, 1.0938, 1.0960), {}, D::none},
      {"breakout above R", candle(1.0990, 1.1030, 1.0988, 1.1025), {}, D::call},
      {"breakout below S", candle(1.0910, 1.0912, 1.0870, 1.0875), {}, D::put},
      {"breakout switched off", candle(1.0990, 1.1030, 1.0988, 1.1025), {.allow_breakout = false}, D::none},
      {"channel too narrow", candle(1.0915, 1.0935, 1.0910, 1.0930), {.min_channel_pct = 1.0}, D::none},
      {"split rate does not bind breakouts", candle(1.0990, 1.1030, 1.0988, 1.1025),
       {.taxa_dividida_reforca = true}, D::call},
      {"split rate binds rejections", candle(1.0915, 1.0935, 1.0910, 1.0930), {.taxa_dividida_reforca = true},
       D::none},
      {"single command needs no lower wick", candle(1.0915, 1.0935, 1.0910, 1.0930), {.exigir_comando_unico = true},
       D::none},
      {"single command up", candle(1.0910, 1.0935, 1.0910, 1.0930), {.exigir_comando_unico = true}, D::call},
  };
  // Every case runs on the 20-candle channel, and the case name is printed when one fails.
  for (const auto& c : cases) EXPECT_EQ(apply_price_logic_strategy(channel_then(c.last), "X", c.pl), c.expected) << c.what;
}

TEST(PriceLogicStrategy, DegenerateChannelsAndMarubozu) {
  // The 20 window candles are all 1.0, so support equals resistance and no channel exists.
  Candles flat(21, candle(1.0, 1.0, 1.0, 1.0));
  flat.back() = candle(1.0, 1.01, 0.99, 1.005);
  EXPECT_EQ(apply_price_logic_strategy(flat, "X"), D::none);  // S = R

  const CandleRecord point = candle(1.0930, 1.0930, 1.0930, 1.0930);
  // A candle with no range counts as marubozu, yet it isn't a single command up.
  EXPECT_TRUE(_pl_wick_pct(point, 0.08).marubozu);
  EXPECT_FALSE(_pl_wick_pct(point, 0.08).single_command_up);
  // Open equals low and close equals high: a full-body breakout above R.
  Candles v = channel_then(candle(1.0990, 1.1030, 1.0990, 1.1030));  // marubozu breakout
  EXPECT_EQ(apply_price_logic_strategy(v, "X"), D::call);
  EXPECT_EQ(apply_price_logic_strategy(v, "X", {.evitar_apos_marubozu = true}), D::none);
  // A lookback of 0 leaves no window to find S and R in.
  EXPECT_EQ(apply_price_logic_strategy(channel_then(point, 20), "X", {.lookback = 0}), D::none);
  EXPECT_EQ(apply_price_logic_strategy(Candles(20, point), "X"), D::none);  // needs 21
}

TEST(PriceLogicStrategy, SplitRateReversals) {
  const CandleRecord red_no_lower = candle(1.10, 1.102, 1.09, 1.09);
  const CandleRecord green_no_upper = candle(1.09, 1.10, 1.088, 1.10);
  // A red candle without a lower wick, followed by a green one that opens where the red closed and
  // has no upper wick, is an upward reversal only.
  EXPECT_TRUE(_pl_taxa_dividida_reversao_alta(red_no_lower, green_no_upper, 0.08));
  EXPECT_FALSE(_pl_taxa_dividida_reversao_baixa(red_no_lower, green_no_upper, 0.08));
  // The same two candles in the opposite order make the downward reversal.
  EXPECT_TRUE(_pl_taxa_dividida_reversao_baixa(candle(1.09, 1.10, 1.088, 1.10), candle(1.10, 1.102, 1.09, 1.09), 0.08));
}

TEST(PriceLogicStrategy, ErrorsAreRecorded) {
  // LogCapture records log lines while it lives, each prefixed with level and logger name.
  testing_indicators::LogCapture logs;
  Candles v = channel_then(candle(1.0915, 1.0935, 1.0910, 1.0930));
  // A NaN high inside the window makes the strategy log its error and answer none.
  v[3].max = std::nan("");
  EXPECT_EQ(apply_price_logic_strategy(v, "X"), D::none);
  EXPECT_TRUE(logs.contains("ERROR:strategies.basic_strategies:❌ Erro na estratégia LÓGICA DE PREÇO: "));
}

}  // namespace
}  // namespace tarvelo
