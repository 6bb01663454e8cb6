// Trend, RSI, reversal, moving-average and FIT strategies.
#include "strategies/basic_strategies.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "foundation/clock.hpp"
#include "strategies/strategy_test_helpers.hpp"

namespace tarvelo {
namespace {

using namespace testing_strategies;
using D = Direction;

Candles colours(const std::string& pattern) {
  Candles out;
  // Anything but 'g' or 'r' becomes a doji.
  for (char ch : pattern) out.push_back(ch == 'g' ? green() : ch == 'r' ? red() : doji());
  return out;
}

TEST(TrendStrategy, SharesOfTheLastFiveKeepDojisInTheDenominator) {
  struct Case {
    std::string pattern;
    double threshold;
    D expected;
  } cases[] = {
      {"ggggd", 0.7, D::call},   // 0.8
      {"gggdd", 0.7, D::none},   // 0.6
      {"rrrrg", 0.7, D::put},    //
      {"ggrrd", 0.4, D::call},   // green tested first
      {"rrrrggggg", 0.7, D::call},  // only the last five count
      {"gggg", 0.1, D::none},    // too few
  };
  // A share is the count of one colour over five, dojis included, and the threshold counts when
  // met exactly. For example, "ggrrd" has green and red at 0.4 each, and green wins.
  for (const auto& c : cases)
    EXPECT_EQ(apply_trend_strategy(colours(c.pattern), "EURUSD", c.threshold), c.expected) << c.pattern;
}

TEST(ReversalStrategy, FiveCandlePatternsOnly) {
  struct Case {
    std::string pattern;
    D expected;
  } cases[] = {
      {"gggrr", D::put}, {"rrrgg", D::call}, {"ggdrr", D::none}, {"dgggrr", D::put}, {"rrrgd", D::none},
      {"ggrr", D::none},
  };
  // Three of one colour then two of the other, read from the last five candles. "dgggrr" still
  // gives put, while any doji in the five gives none.
  for (const auto& c : cases) {
    EXPECT_EQ(apply_reversal_strategy(colours(c.pattern), "X", 5), c.expected) << c.pattern;
    EXPECT_EQ(apply_reversal_strategy(colours(c.pattern), "X", 9), c.expected) << "reversal_candles is ignored";
  }
}

TEST(ReversalStrategy, MissingPriceReachesTheCaller) {
  Candles v = colours("gggrr");
  // A NaN close is thrown out to the caller as invalid_argument instead of ending as none.
  v[0].close = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(apply_reversal_strategy(v, "X"), std::invalid_argument);
}

TEST(RsiStrategy, ZonesAreInclusiveAndBuyComesFirst) {
  // Sixteen rising closes give RSI 100, which lands in the default sell zone.
  const Candles rising = walk(linear(16, 1.0, 0.01));  // RSI 100
  EXPECT_EQ(apply_rsi_strategy(rising, "X"), D::put);
  const Candles falling = walk(linear(16, 1.2, -0.01));  // RSI 0
  EXPECT_EQ(apply_rsi_strategy(falling, "X"), D::call);

  // A mixed series: its RSI as both bound of each zone.
  const Candles mixed = walk({1.0, 1.01, 1.0, 1.02, 1.01, 1.03, 1.02, 1.01, 1.02, 1.0, 1.01, 1.03, 1.02, 1.04, 1.03, 1.05});
  const double r = *get_rsi_value(mixed, 14);
  ASSERT_GT(r, 1);
  ASSERT_LT(r, 99);
  // The second zone field bounds the buy zone from above and the third bounds the sell zone from
  // below. Both bounds include the RSI itself.
  EXPECT_EQ(apply_rsi_strategy(mixed, "X", {0, r, 101, 102, 14}), D::call);
  EXPECT_EQ(apply_rsi_strategy(mixed, "X", {0, 0, r, 100, 14}), D::put);
  EXPECT_EQ(apply_rsi_strategy(mixed, "X", {0, r - 0.01, r + 0.01, 100, 14}), D::none);
  // When both zones cover the RSI, buy is tested first and wins.
  EXPECT_EQ(apply_rsi_strategy(mixed, "X", {0, 100, 0, 100, 14}), D::call);  // overlap
  // Fourteen closes are one short of the period + 1 needed.
  EXPECT_EQ(apply_rsi_strategy(walk(linear(14, 1.0, 0.01)), "X"), D::none);  // needs period + 1
}

TEST(RsiTrendStrategy, DojisLeaveTheDenominatorAndWindowZeroTakesAll) {
  Candles v = walk(linear(15, 1.0, 0.01));  // RSI 100, all green
  // The sell zone covers RSI 100, but an all-green series has a bear share of 0, so nothing is
  // sold.
  RsiZones sell_all{0, 0, 0, 100, 14};
  EXPECT_EQ(apply_rsi_trend_strategy(v, "X", sell_all), D::none);  // bear share 0

  // The buy zone reaches 100 while the sell zone starts at an unreachable 101.
  RsiZones buy_all{0, 100, 101, 102, 14};
  Candles mixed = v;
  mixed.push_back(doji(1.2));
  mixed.push_back(doji(1.2));
  // Last five: 3 green, 2 dojis -> bull share 1.0 (strategy 1 would see 0.6).
  EXPECT_EQ(apply_rsi_trend_strategy(mixed, "X", buy_all, 0.7, 1.0, 5), D::call);
  EXPECT_EQ(apply_trend_strategy(mixed, "X", 0.7), D::none);
  EXPECT_EQ(apply_rsi_trend_strategy(mixed, "X", buy_all, 0.7, 0.9, 5), D::none);  // above max_trend

  // Window 0: every candle counts (15 green, 5 red -> 0.75).
  Candles whole = walk(linear(15, 1.0, 0.01));
  for (int i = 0; i < 5; ++i) whole.push_back(red(1.14));
  // Fifteen green against five red is 15/20 = 0.75, which clears 0.7. Over the last five only, all
  // red, it doesn't.
  EXPECT_EQ(apply_rsi_trend_strategy(whole, "X", buy_all, 0.7, 1.0, 0), D::call);
  EXPECT_EQ(apply_rsi_trend_strategy(whole, "X", buy_all, 0.7, 1.0, 5), D::none);

  Candles dojis(20, doji());
  // All dojis leave green plus red at zero, so there is no share, even with a minimum of 0.
  EXPECT_EQ(apply_rsi_trend_strategy(dojis, "X", buy_all, 0.0, 1.0, 5), D::none);  // g + r = 0
}

TEST(RsiTrendStrategy, ErrorsArePrintedAndGiveNoSignal) {
  Candles v = walk(linear(20, 1.0, 0.01));
  // A NaN open on the last candle makes the strategy print its error and answer none instead of
  // throwing.
  v[19].open = std::numeric_limits<double>::quiet_NaN();
  D answer = D::call;
  const std::string out = stdout_of([&] { answer = apply_rsi_trend_strategy(v, "X", {0, 100, 101, 102, 14}); });
  EXPECT_EQ(answer, D::none);
  EXPECT_NE(out.find("❌ Erro na estratégia RSI + TREND: "), std::string::npos) << out;
}

TEST(RsiReversalStrategy, PatternAndZoneMustAgree) {
  // Twelve falling closes then "rrrgg": a call pattern with a low RSI.
  Candles v = walk(linear(12, 1.3, -0.01));  // falling: RSI low
  for (char ch : std::string("rrrgg")) v.push_back(ch == 'g' ? green(1.2) : red(1.2));
  const double r = *get_rsi_value(v, 14);
  EXPECT_EQ(apply_rsi_reversal_strategy(v, "X", {0, r, 101, 102, 14}), D::call);
  // The RSI sits outside the buy zone and inside a sell zone starting at 0, so zone and pattern
  // disagree.
  EXPECT_EQ(apply_rsi_reversal_strategy(v, "X", {0, r - 0.1, 0, 100, 14}), D::none);  // pattern is call, zone sell
  // Five candles are too few for an RSI of 14, so no answer even with both zones open.
  EXPECT_EQ(apply_rsi_reversal_strategy(colours("rrrgg"), "X", {0, 100, 0, 100, 14}), D::none);  // no RSI
}

// ---- EMA cross (strategy 6) ----

class EmaCross : public ::testing::Test {
 protected:
  // set_clock returns the clock it replaced, and TearDown restores it so the manual time doesn't
  // leak into other tests.
  void SetUp() override { previous_ = set_clock(clock_); }
  void TearDown() override { set_clock(previous_); }

  // Candles with `to` a minute apart; the first `closed` are closed at now.
  Candles timed(const std::vector<double>& closes, std::size_t closed) {
    Candles v = walk(closes);
    const double now = clock_->now();
    for (std::size_t i = 0; i < v.size(); ++i) {
      // Candle closed-1 ends exactly at now and each earlier one a minute before. For closed = 23,
      // candle 22 ends at now and candle 23 at now + 60, still forming.
      const std::int64_t end = static_cast<std::int64_t>(now) - 60 * static_cast<std::int64_t>(closed - 1 - i);
      v[i].from = end - 60;
      v[i].to = end;
    }
    return v;
  }

  // A fixed start time lets each test move the clock only through advance.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(1'700'000'000.0);
  std::shared_ptr<Clock> previous_;
};

TEST_F(EmaCross, SignalCrossingSlowOnTheLastClosedCandle) {
  // 22 flat closes (EMAs equal), then a rise on the last closed candle, then the forming one.
  const auto up = join(std::vector<double>(22, 1.0), {1.01, 0.9});
  // Candle 22 (1.01) is the last closed one and decides the cross. The forming 0.9 is left out.
  EXPECT_EQ(apply_ema_cross_strategy(timed(up, 23), "X"), D::call);
  const auto down = join(std::vector<double>(22, 1.0), {0.99, 1.1});
  EXPECT_EQ(apply_ema_cross_strategy(timed(down, 23), "X"), D::put);
  const auto flat = std::vector<double>(24, 1.0);
  EXPECT_EQ(apply_ema_cross_strategy(timed(flat, 23), "X"), D::none);
}

TEST_F(EmaCross, StaleLastClosedCandleGivesNoSignal) {
  const auto up = join(std::vector<double>(22, 1.0), {1.01});
  EXPECT_EQ(apply_ema_cross_strategy(timed(up, 23), "X"), D::call);
  clock_->advance(121);
  // Re-stamping after the clock moves makes the last closed candle end at the new now again.
  EXPECT_EQ(apply_ema_cross_strategy(timed(up, 23), "X"), D::call);  // re-stamped: fresh
  Candles stale = timed(up, 23);
  clock_->advance(121);
  // Candles stamped before a 121 s advance leave the last closed one too old to answer.
  EXPECT_EQ(apply_ema_cross_strategy(stale, "X"), D::none);
}

TEST_F(EmaCross, WithoutEndTimesTheLastCandleIsDropped) {
  const auto up = join(std::vector<double>(22, 1.0), {1.01, 0.9});
  // Without end times the last candle is treated as forming and dropped, leaving 1.01 as the last
  // closed close.
  EXPECT_EQ(apply_ema_cross_strategy(walk(up), "X"), D::call);
  const auto late = join(std::vector<double>(23, 1.0), {1.01});
  EXPECT_EQ(apply_ema_cross_strategy(walk(late), "X"), D::none);  // the rise is the dropped candle
}

TEST_F(EmaCross, TooFewClosedCandlesIsReported) {
  const auto closes = std::vector<double>(23, 1.0);
  D answer = D::call;
  // Twenty-three candles with only 22 closed is too few, and the count appears in the printed
  // message.
  const std::string out = stdout_of([&] { answer = apply_ema_cross_strategy(timed(closes, 22), "X"); });
  EXPECT_EQ(answer, D::none);
  EXPECT_EQ(out,
            "❌ Erro na estratégia EMA Cross: Velas insuficientes. Necessário pelo menos 23 velas, mas foram "
            "fornecidas 22\n");
  // A series of 22 candles, all closed, gives nothing at all on stdout.
  EXPECT_EQ(stdout_of([&] { apply_ema_cross_strategy(timed(std::vector<double>(22, 1.0), 22), "X"); }), "");
}

TEST_F(EmaCross, NoCandleClosedYetAnalysesTheWholeSeries) {
  const auto up = join(std::vector<double>(22, 1.0), {1.01});
  Candles v = timed(up, 23);
  // With every end after now, the helper keeps the whole series, and the rise on the last candle
  // gives the call.
  for (auto& c : v) *c.to += 3600;  // every candle in the future
  EXPECT_EQ(_velas_fechadas_para_cruzamento(v).size(), v.size());
  EXPECT_EQ(apply_ema_cross_strategy(v, "X"), D::call);
}

TEST_F(EmaCross, SimplifiedRuleWithoutTheLibrary) {
  // Inside this scope the strategy prints its fallback notice and still finds the cross.
  testing_indicators::ScopedBackends off(false, true);
  const auto up = join(std::vector<double>(22, 1.0), {1.01, 0.9});
  D answer = D::none;
  const std::string out = stdout_of([&] { answer = apply_ema_cross_strategy(timed(up, 23), "X"); });
  EXPECT_EQ(answer, D::call);
  EXPECT_EQ(out, "⚠️ Módulo ema_cross não encontrado, usando implementação simplificada\n");
  Candles future = timed(up, 23);
  for (auto& c : future) *c.to += 3600;
  // The fallback rule gives none when every candle ends in the future, where the helper would keep
  // them all.
  EXPECT_EQ(apply_ema_cross_strategy(future, "X"), D::none);  // unlike the helper
}

// ---- EMA + RSI, EMA signal ----

TEST(EmaRsiStrategy, AveragesAboveTheHighInTheSellZone) {
  // Rising (fast above slow), then the last candle falls below both.
  std::vector<double> closes = join(linear(30, 1.0, 0.01), {1.0});
  const Candles v = walk_gap(closes);
  const RsiZones sell_any{0, -1, 0, 100, 14};
  // The buy zone ends at -1, so no RSI falls in it, while the sell zone spans 0 to 100.
  EXPECT_EQ(apply_ema_rsi_strategy(v, "X", 9, 21, sell_any), D::put);
  // A sell zone from 99 excludes this series' RSI.
  EXPECT_EQ(apply_ema_rsi_strategy(v, "X", 9, 21, {0, -1, 99, 100, 14}), D::none);  // RSI outside

  closes = join(linear(30, 1.3, -0.01), {1.3});
  const RsiZones buy_any{0, 100, 101, 102, 14};
  EXPECT_EQ(apply_ema_rsi_strategy(walk_gap(closes), "X", 9, 21, buy_any), D::call);
  // The averages inside the last candle's range: no answer.
  EXPECT_EQ(apply_ema_rsi_strategy(walk_gap(std::vector<double>(30, 1.0), 0.1), "X", 9, 21, buy_any), D::none);
}

TEST(EmaSignalStrategy, OrderedAveragesOutsideTheLastCandle) {
  const Candles up = walk_gap(join(linear(30, 1.0, 0.01), {1.5}));  // 5 > 9 > 21, all below the low
  EXPECT_EQ(apply_ema_signal_strategy(up, "X"), D::call);
  const Candles down = walk_gap(join(linear(30, 1.3, -0.01), {0.8}));
  EXPECT_EQ(apply_ema_signal_strategy(down, "X"), D::put);
  EXPECT_EQ(apply_ema_signal_strategy(walk_gap(std::vector<double>(30, 1.0), 0.1), "X"), D::none);  // inside
  // Twenty-one closes are too few.
  EXPECT_EQ(apply_ema_signal_strategy(walk_gap(linear(21, 1.0, 0.01)), "X"), D::none);  // too few
}

// ---- FIT ----

TEST(FitStrategy, StrictCrossingOfTheDifferenceLine) {
  const auto base = std::vector<double>(35, 1.0);
  const Candles up = walk(join(join(base, linear(5, 0.99, -0.01)), {1.05}));
  // The series is 35 flat closes, 5 falling ones and the jump: 41 in all, the minimum.
  ASSERT_EQ(up.size(), 41u);
  EXPECT_EQ(apply_fit_strategy(up, "X"), D::call);
  const Candles down = walk(join(join(base, linear(5, 1.01, 0.01)), {0.95}));
  EXPECT_EQ(apply_fit_strategy(down, "X"), D::put);
  // Flat before the jump: d(p) = s(p) = 0, no crossing by the strict rule.
  const Candles flat_then_jump = walk(join(std::vector<double>(40, 1.0), {1.05}));
  EXPECT_EQ(apply_fit_strategy(flat_then_jump, "X"), D::none);
  // Dropping the first candle leaves 40, one short.
  EXPECT_EQ(apply_fit_strategy(Candles(up.begin() + 1, up.end()), "X"), D::none);  // 40 < 41
}

TEST(FitStrategy, OwnAveragesStandInForTheLibraryAndErrorsAreDebugRecords) {
  const Candles up = walk(join(join(std::vector<double>(35, 1.0), linear(5, 0.99, -0.01)), {1.05}));
  {
    // The strategy's own averages stand in for the library and reach the same call.
    testing_indicators::ScopedBackends off(false, true);
    EXPECT_EQ(apply_fit_strategy(up, "X"), D::call);
  }
  testing_indicators::LogCapture logs;
  // These settings make the strategy fail, and the error is logged at DEBUG level, not printed.
  EXPECT_EQ(apply_fit_strategy(up, "X", 1, 34, 0), D::none);
  EXPECT_TRUE(logs.contains("DEBUG:strategies.basic_strategies:FIT strategy error: ")) << logs.lines().size();
}

// ---- ALMA ----

TEST(AlmaStrategies, AverageAgainstTheLastCandle) {
  const Candles drop = walk_gap(join(std::vector<double>(20, 1.2), {1.0}));
  EXPECT_EQ(apply_alma_strategy(drop, "X"), D::put);
  // ALMA2 is given 25 flat candles before the drop, where ALMA gets 20.
  EXPECT_EQ(apply_alma2_strategy(walk_gap(join(std::vector<double>(25, 1.2), {1.0})), "X"), D::put);
  const Candles jump = walk_gap(join(std::vector<double>(25, 1.0), {1.2}));
  EXPECT_EQ(apply_alma_strategy(jump, "X"), D::call);
  EXPECT_EQ(apply_alma2_strategy(jump, "X"), D::call);

  // The ALMA exactly on the high: no answer.
  Candles touch = walk_gap(join(std::vector<double>(20, 1.2), {1.0}));
  const double a = *get_alma_value(touch, 10, 6.0, 0.85);
  // With the high exactly on the ALMA (period 10, 6.0, 0.85), neither side holds strictly.
  touch.back().max = a;
  EXPECT_EQ(apply_alma_strategy(touch, "X"), D::none);
  // Nine candles are fewer than the ALMA period of 10.
  EXPECT_EQ(apply_alma_strategy(walk_gap(std::vector<double>(9, 1.0)), "X"), D::none);  // too few
}

TEST(AlmaCrossStrategy, FormingCandleCounts) {
  const Candles up = walk(join(linear(25, 1.25, -0.01), {1.3}));
  // Twenty-five falling closes and then a jump to 1.3 on the forming candle: the cross counts it.
  EXPECT_EQ(apply_alma_cross_strategy(up, "X"), D::call);
  const Candles down = walk(join(linear(25, 1.0, 0.01), {0.95}));
  EXPECT_EQ(apply_alma_cross_strategy(down, "X"), D::put);
  // Twenty-one candles are one short of 22.
  EXPECT_EQ(apply_alma_cross_strategy(walk(linear(21, 1.0, 0.01)), "X"), D::none);  // needs 22
}

}  // namespace
}  // namespace tarvelo
