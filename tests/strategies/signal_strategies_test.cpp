/*
 * Exercises the signal strategies with hand-built candle series and checks each answer as a
 * Direction. The short colour-count rules run from a table of cases. The Winner rule runs on flat
 * series whose last two closes are moved. The trend indicator runs under a fixture whose
 * ManualClock pins the current time relative to a forming candle. SEAL is tested first through its
 * helpers (engulfing checks, bar aggregation, averages, MACD) and then through
 * apply_seal_strategy, with settings that switch single rules on and off.
 */
#include "strategies/signal_strategies.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/clock.hpp"

namespace tarvelo {
namespace {

// Builds a candle whose wicks are its body: max and min are the larger and smaller of open and
// close, and the span is 60 seconds from `from`. For example, oc(1.0, 0.9, 120) has max 1.0 and
// min 0.9 and runs from 120 to 180.
CandleRecord oc(double open, double close, std::int64_t from = 0) {
  CandleRecord c;
  c.open = open;
  c.close = close;
  c.max = std::max(open, close);
  c.min = std::min(open, close);
  c.from = from;
  c.to = from + 60;
  return c;
}

// 'g' green, 'r' red, 'e' equal prices.
Candles colours(const std::string& pattern) {
  Candles out;
  // Every candle opens at 1.0. A character other than 'g' or 'r' gives close 1.0, a candle that is
  // neither green nor red.
  for (char ch : pattern) out.push_back(oc(1.0, ch == 'g' ? 1.1 : (ch == 'r' ? 0.9 : 1.0)));
  return out;
}

// One row of the table: a strategy entry point taking candles and an asset name, its input, and
// the Direction it must return. `name` labels a failing row.
struct Case {
  const char* name;
  Direction (*entry)(SignalCandles, std::string_view);
  Candles candles;
  Direction expected;
};

TEST(SignalStrategies, ShortRules) {
  // The three-candle Orion rows all open at 1.0 and differ only in the last close (1.01, 0.99,
  // 1.0); two candles get none. The general rows hold only if the last five candles are counted:
  // 'gggrrgr' has four greens overall but ends in g r r g r, three reds, so put. The sniper rows
  // fit the last four: 'ggrre' ends in g r r e, one green against two reds, so put, while 'rrr' is
  // too short.
  const std::vector<Case> cases = {
      {"orion up", apply_orion_signal_strategy, {oc(1.0, 0.5), oc(0.5, 0.6), oc(0.6, 1.01)}, Direction::call},
      {"orion down", apply_orion_signal_strategy, {oc(1.0, 2.0), oc(2.0, 1.5), oc(1.5, 0.99)}, Direction::put},
      {"orion zero", apply_orion_signal_strategy, {oc(1.0, 2.0), oc(2.0, 1.5), oc(1.5, 1.0)}, Direction::none},
      {"orion short", apply_orion_signal_strategy, {oc(1.0, 2.0), oc(2.0, 3.0)}, Direction::none},
      {"general green", apply_general_signal_strategy, colours("rrggg"), Direction::call},
      {"general red", apply_general_signal_strategy, colours("gggrrgr"), Direction::put},
      {"general tie with equal", apply_general_signal_strategy, colours("ggrre"), Direction::none},
      {"general short", apply_general_signal_strategy, colours("gggg"), Direction::none},
      {"sniper green", apply_tropical_sniper_strategy, colours("rggg"), Direction::call},
      {"sniper tie", apply_tropical_sniper_strategy, colours("rrgg"), Direction::none},
      {"sniper red", apply_tropical_sniper_strategy, colours("ggrre"), Direction::put},
      {"sniper short", apply_tropical_sniper_strategy, colours("rrr"), Direction::none},
  };
  // The asset name is the same for every row; the row name is streamed so a failure says which
  // case broke.
  for (const auto& c : cases) EXPECT_EQ(c.entry(c.candles, "X"), c.expected) << c.name;

  // Seven green candles closing at 1.1. Only the first open changes below, so the sign of last
  // close minus first open chooses the answer.
  Candles vip = colours("ggggggg");
  vip.front().open = 1.2;  // last close 1.1 minus first open 1.2
  EXPECT_EQ(apply_tropical_vip_strategy(vip, "X"), Direction::put);
  vip.front().open = 1.0;
  EXPECT_EQ(apply_tropical_vip_strategy(vip, "X"), Direction::call);
  vip.front().open = 1.1;
  // 1.1 minus 1.1 is zero, which gives none.
  EXPECT_EQ(apply_tropical_vip_strategy(vip, "X"), Direction::none);
  // Dropping the first candle leaves six, too few for an answer.
  EXPECT_EQ(apply_tropical_vip_strategy(Candles(vip.begin() + 1, vip.end()), "X"), Direction::none);
  // The same seven candles through the file-based strategy, with a file name and a ';' delimiter,
  // give none here.
  EXPECT_EQ(apply_sinais_txt_strategy(vip, "X", "sinais.txt", ";"), Direction::none);
}

// Closes 1.0 except the two last, which make the difference line cross its
// signal line on the last candle.
Candles winner_series(std::size_t n, double before_last, double last) {
  Candles out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(oc(1.0, 1.0));
  // n must be at least 2, because the two last closes are overwritten. With 0.9 then 2.0, the last
  // candle jumps from below the flat level to well above it.
  out[n - 2].close = before_last;
  out[n - 1].close = last;
  return out;
}

// Thirty-nine candles is the shortest series that answers: with the same crossing, 38 and 33 give
// none while 60 still gives call.
TEST(SignalStrategies, WinnerCrossing) {
  EXPECT_EQ(apply_winner_strategy(winner_series(39, 0.9, 2.0), "X"), Direction::call);
  // Mirror case: 1.1 then 0.0 sends the last close down through the flat level, so the answer is
  // put.
  EXPECT_EQ(apply_winner_strategy(winner_series(39, 1.1, 0.0), "X"), Direction::put);
  EXPECT_EQ(apply_winner_strategy(winner_series(38, 0.9, 2.0), "X"), Direction::none);
  EXPECT_EQ(apply_winner_strategy(winner_series(33, 0.9, 2.0), "X"), Direction::none);
  // Equal to the signal line on the previous candle: no crossing.
  EXPECT_EQ(apply_winner_strategy(winner_series(39, 1.0, 2.0), "X"), Direction::none);
  EXPECT_EQ(apply_winner_strategy(winner_series(60, 0.9, 2.0), "X"), Direction::call);
}

// Fixture that swaps the process clock for a ManualClock during each test and puts the earlier
// clock back afterwards, so tests can set the current time exactly.
class ClockedTest : public ::testing::Test {
 protected:
  // set_clock returns the clock it replaces, which TearDown restores.
  void SetUp() override { previous_ = set_clock(manual_); }
  void TearDown() override { set_clock(previous_); }
  // Starts at 1.8e9 seconds, the same epoch the indicator test uses for `last_to`.
  std::shared_ptr<ManualClock> manual_ = std::make_shared<ManualClock>(1'800'000'000.0);
  std::shared_ptr<Clock> previous_;
};

// Closed candles of `pattern` ending at `last_to`, plus a forming candle.
Candles closed_then_forming(const std::string& pattern, std::int64_t last_to, char forming) {
  Candles out;
  const auto n = static_cast<std::int64_t>(pattern.size());
  for (std::int64_t i = 0; i < n; ++i) {
    char ch = pattern[static_cast<std::size_t>(i)];
    // Closed candle i starts (n - i) minutes before `last_to`, so the newest closed one runs from
    // last_to - 60 to last_to. With n = 6, the first starts at last_to - 360.
    out.push_back(oc(1.0, ch == 'g' ? 1.1 : (ch == 'r' ? 0.9 : 1.0), last_to - (n - i) * 60));
  }
  // The forming candle opens at the last close time and is green for 'g' and red for anything
  // else.
  out.push_back(oc(1.0, forming == 'g' ? 1.1 : 0.9, last_to));
  return out;
}

// The indicator answers only early in the forming candle. At 5.0 seconds past its open both
// patterns give an answer; at 5.5 and 6.0 seconds they give none.
TEST_F(ClockedTest, IndicadorDeTendenciaReadsClosedCandlesOnly) {
  const std::int64_t last_to = 1'800'000'000;
  Candles call = closed_then_forming("grrrgr", last_to, 'g');
  Candles put = closed_then_forming("rgggrg", last_to, 'r');
  manual_->set(last_to + 5.0);
  EXPECT_EQ(apply_indicador_tendencia_strategy(call, "X"), Direction::call);
  EXPECT_EQ(apply_indicador_tendencia_strategy(put, "X"), Direction::put);
  manual_->set(last_to + 5.5);
  EXPECT_EQ(apply_indicador_tendencia_strategy(call, "X"), Direction::none);
  manual_->set(last_to + 6.0);
  EXPECT_EQ(apply_indicador_tendencia_strategy(put, "X"), Direction::none);

  // Back inside the window, two other closed runs give none: one contains an equal candle, and the
  // other has only four candles.
  manual_->set(last_to + 1.0);
  EXPECT_EQ(apply_indicador_tendencia_strategy(closed_then_forming("rrrer", last_to, 'g'), "X"), Direction::none);
  EXPECT_EQ(apply_indicador_tendencia_strategy(closed_then_forming("rrgr", last_to, 'g'), "X"), Direction::none);
  // Once the forming candle has closed, it is the newest: the pattern moves on.
  Candles moved = closed_then_forming("rrrgrg", last_to + 60, 'g');
  // One second into a forming candle that starts a minute later. The closed candles now end in
  // 'rrrgrg', the earlier series moved on by one, and they give none.
  manual_->set(last_to + 60 + 1.0);
  EXPECT_EQ(apply_indicador_tendencia_strategy(moved, "X"), Direction::none);

  Candles no_time = call;
  // Clearing the close time of one closed candle makes the strategy throw std::invalid_argument
  // instead of answering.
  no_time[2].to.reset();
  EXPECT_THROW(apply_indicador_tendencia_strategy(no_time, "X"), std::invalid_argument);
}

// ---- SEAL ----

TEST(Seal, EngulfingRules) {
  // Arguments read as last close, last open, previous close, previous open. Here a green 0.985 ->
  // 1.05 body wraps a red 1.0 -> 0.99 body and opens below the red close.
  EXPECT_TRUE(_seal_bullish_engulfing(1.05, 0.985, 0.99, 1.0));
  EXPECT_FALSE(_seal_bullish_engulfing(1.0, 0.99, 0.99, 1.0));    // equal bodies
  EXPECT_FALSE(_seal_bullish_engulfing(1.05, 0.995, 0.99, 1.0));  // opens above the red close
  EXPECT_FALSE(_seal_bullish_engulfing(1.05, 0.985, 1.0, 0.99));  // bar 1 not red
  // Bearish mirror: a red 1.015 -> 0.95 body over a green 1.0 -> 1.01 body, opening above the
  // green close. Equal bodies, or an open of 1.005 (below 1.01), fail.
  EXPECT_TRUE(_seal_bearish_engulfing(0.95, 1.015, 1.01, 1.0));
  EXPECT_FALSE(_seal_bearish_engulfing(0.99, 1.0, 1.0, 0.99));
  EXPECT_FALSE(_seal_bearish_engulfing(0.95, 1.005, 1.01, 1.0));
}

TEST(Seal, AggregatedBarsAndAverages) {
  Candles v;
  // Candle i opens at i and closes at i + 0.5, so each aggregated bar's open and close show which
  // candles it spans.
  for (int i = 0; i < 16; ++i) v.push_back(oc(i, i + 0.5));
  // From 60-second to 300-second candles, five per bar. Three bars come back, built from the
  // newest fifteen candles: bar 0 covers candles 1 to 5 (open 1.0, close 5.5), and candle 0 is
  // left out.
  auto bars = _seal_aggregate_bars(v, 60, 300);
  ASSERT_TRUE(bars);
  ASSERT_EQ(bars->size(), 3u);
  EXPECT_DOUBLE_EQ((*bars)[0].open, 1.0);
  EXPECT_DOUBLE_EQ((*bars)[0].close, 5.5);
  EXPECT_DOUBLE_EQ((*bars)[2].open, 11.0);
  EXPECT_DOUBLE_EQ((*bars)[2].close, 15.5);
  EXPECT_FALSE(_seal_aggregate_bars(Candles(v.begin() + 2, v.end()), 60, 300));  // 14 < 15
  // A zero timeframe on either side, or a target finer than the source, gives no bars.
  EXPECT_FALSE(_seal_aggregate_bars(v, 0, 300));
  EXPECT_FALSE(_seal_aggregate_bars(v, 60, 0));
  EXPECT_FALSE(_seal_aggregate_bars(v, 300, 60));
  // 90 / 60 rounds down to one candle per bar. The third bar is still the newest candle, so three
  // bars are made whatever the ratio.
  auto same = _seal_aggregate_bars(v, 60, 90);  // ratio 1
  ASSERT_TRUE(same);
  EXPECT_DOUBLE_EQ((*same)[2].close, 15.5);

  Candles closes = {oc(1, 1), oc(1, 2), oc(1, 3), oc(1, 4)};
  // Mode 1 is a simple average of the last `period` closes: (3 + 4) / 2 = 3.5.
  EXPECT_DOUBLE_EQ(*_seal_ma_value(closes, 2, 1), 3.5);
  // Mode 2 is exponential. It is seeded with the mean of the first three closes, 2.0, then takes
  // one step with factor 2 / (3 + 1) = 0.5 toward the close 4, giving 3.0.
  EXPECT_DOUBLE_EQ(*_seal_ma_value(closes, 3, 2), 2.0 + 0.5 * (4 - 2.0));
  // A period longer than the series gives no value.
  EXPECT_FALSE(_seal_ma_value(closes, 5, 2));
  std::vector<double> prices = {1, 2, 3, 4};
  // The series keeps one slot per price, empty until the first full period. Slot 1 holds the seed
  // (1 + 2) / 2 = 1.5. A period longer than the input gives an empty series.
  auto ema = _seal_ema_series(prices, 2);
  ASSERT_EQ(ema.size(), 4u);
  EXPECT_FALSE(ema[0]);
  EXPECT_DOUBLE_EQ(*ema[1], 1.5);
  EXPECT_TRUE(_seal_ema_series(prices, 5).empty());
}

// `n` flat candles at 1.0, then a small red candle and a large green one
// engulfing it; the last opens at `last_from`.
Candles arrow_series(std::size_t n, std::int64_t last_from) {
  Candles v;
  // Timestamps step back a minute per candle from `last_from`, so the flat candles end right
  // before the red one at last_from - 60. There are n + 2 candles in all.
  for (std::size_t i = 0; i < n; ++i) v.push_back(oc(1.0, 1.0, last_from - static_cast<std::int64_t>(n + 1 - i) * 60));
  v.push_back(oc(1.0, 0.99, last_from - 60));
  v.push_back(oc(0.985, 1.05, last_from));
  return v;
}

TEST(Seal, ArrowRuleNeedsTheAveragesAndASyncBar) {
  // A multiple of 300, so the last candle opens on the five-minute grid.
  const std::int64_t sync = 300 * 6'000'000;
  NamedSettings defaults;
  // 98 flat candles plus the pair make 100, which is enough for the averages; one candle fewer
  // gives none.
  EXPECT_EQ(apply_seal_strategy(arrow_series(98, sync), "X", defaults), Direction::call);
  EXPECT_EQ(apply_seal_strategy(arrow_series(97, sync), "X", defaults), Direction::none);  // 99 candles
  // Moving the last candle one minute off the grid silences the arrow rule, unless
  // seal_sync_resolution 0 lets every bar through.
  EXPECT_EQ(apply_seal_strategy(arrow_series(98, sync + 60), "X", defaults), Direction::none);
  NamedSettings every_bar{{"seal_sync_resolution", std::int64_t{0}}};
  EXPECT_EQ(apply_seal_strategy(arrow_series(98, sync + 60), "X", every_bar), Direction::call);

  // A bar off the sync grid still answers through a switched-on rule.
  for (const SettingValue& on : {SettingValue(std::string("sim")), SettingValue(std::string("SIM")),
                                 SettingValue(true), SettingValue(std::string("Yes")), SettingValue(std::int64_t{1})}) {
    // 'sim', 'SIM', 'Yes', true and the integer 1 all switch the aligned rule on; 'no', 'N', false
    // and the double 1.0 leave it off.
    NamedSettings aligned{{"seal_use_engulfing_ma_aligned", on}};
    EXPECT_EQ(apply_seal_strategy(arrow_series(98, sync + 60), "X", aligned), Direction::call);
  }
  for (const SettingValue& off : {SettingValue(std::string("no")), SettingValue(std::string("N")),
                                  SettingValue(false), SettingValue(1.0)}) {
    NamedSettings aligned{{"seal_use_engulfing_ma_aligned", off}};
    EXPECT_EQ(apply_seal_strategy(arrow_series(98, sync + 60), "X", aligned), Direction::none);
  }
  // A mirrored series gives put.
  Candles down = arrow_series(98, sync);
  // Reflecting each open and close about 1.0 turns the red-green pair into green-red, so the same
  // rules give put.
  for (auto& c : down) {
    c.open = 2.0 - c.open;
    c.close = 2.0 - c.close;
  }
  EXPECT_EQ(apply_seal_strategy(down, "X", defaults), Direction::put);
}

TEST(Seal, SettingsAreWholeNumbers) {
  const std::int64_t sync = 300 * 6'000'000;
  NamedSettings text{{"seal_ma_trend_period", std::string("10")}};
  // With the trend period lowered to 10, twelve candles suffice. The period may also come as text
  // holding a whole number.
  EXPECT_EQ(apply_seal_strategy(arrow_series(10, sync), "X", text), Direction::call);
  NamedSettings bad{{"seal_ma_trend_period", std::string("dez")}};
  // Text that is not a number throws SettingTypeError, while a fast period of 0 throws
  // std::invalid_argument.
  EXPECT_THROW(apply_seal_strategy(arrow_series(10, sync), "X", bad), SettingTypeError);
  NamedSettings zero{{"seal_ma_fast_period", std::int64_t{0}}};
  EXPECT_THROW(apply_seal_strategy(arrow_series(10, sync), "X", zero), std::invalid_argument);
}

// Three 5-candle groups (red, then a green one engulfing it, then filler)
// followed by none of the arrow's sync bars: only the double engulfing fires.
Candles double_engulfing_series(bool with_oldest) {
  // One minute past the five-minute grid, so the arrow rule's sync bar never lines up.
  const std::int64_t off_sync = 300 * 6'000'000 + 60;
  Candles v;
  // The `from` set here is provisional; every candle is re-stamped once the series is complete.
  auto add = [&](double o, double c) { v.push_back(oc(o, c, off_sync - static_cast<std::int64_t>(15 - v.size()) * 60)); };
  if (with_oldest) add(1.02, 1.015);
  for (int i = 0; i < 3; ++i) add(1.01, 1.01);
  add(1.01, 1.00);  // oldest bar: 1.02 -> 1.00, red
  add(0.995, 1.0);
  for (int i = 0; i < 3; ++i) add(1.0, 1.0);
  add(1.0, 1.03);  // middle bar: 0.995 -> 1.03, green, engulfs
  for (int i = 0; i < 3; ++i) add(1.0, 1.0);
  add(1.0, 0.99);    // candle -2, red
  add(0.985, 1.05);  // candle -1, green, engulfs
  // Re-stamps every candle so the newest opens at off_sync and each earlier one a minute before,
  // whether or not the oldest candle was added.
  for (std::size_t i = 0; i < v.size(); ++i) v[i].from = off_sync - static_cast<std::int64_t>(v.size() - 1 - i) * 60;
  return v;
}

TEST(Seal, DoubleEngulfingOnFilterBars) {
  // A trend period of 10 lets fifteen candles be enough for the averages.
  NamedSettings short_trend{{"seal_ma_trend_period", std::int64_t{10}}};
  Candles v15 = double_engulfing_series(true);
  ASSERT_EQ(v15.size(), 15u);
  // Fifteen candles make three five-candle filter bars: a red one, a green one engulfing it, then
  // the pair at the end engulfing again.
  EXPECT_EQ(apply_seal_strategy(v15, "X", short_trend), Direction::call);
  Candles v14 = double_engulfing_series(false);
  // Without the oldest candle only fourteen remain, too few for three bars, so the answer is none.
  EXPECT_EQ(apply_seal_strategy(v14, "X", short_trend), Direction::none);
  // On a timeframe as coarse as the filter the series' own candles are read:
  // candle -2 cannot be green and red at once, so this rule stays silent there.
  NamedSettings coarse{{"seal_ma_trend_period", std::int64_t{10}}, {"timeframe", std::int64_t{300}}};
  EXPECT_EQ(apply_seal_strategy(v15, "X", coarse), Direction::none);
}

TEST(Seal, MacdRules) {
  // A slow decline and a sharp last rise: the MACD crosses zero on the last candle.
  Candles v;
  const std::int64_t off_sync = 300 * 6'000'000 + 60;
  // Each candle opens 0.001 below the previous open and closes 0.001 lower still, stamped a minute
  // apart up to off_sync.
  for (int i = 0; i < 30; ++i) {
    double open = 1.0 - 0.001 * i;
    v.push_back(oc(open, open - 0.001, off_sync - (30 - i) * 60));
  }
  // The last candle closes 0.05 above its open and is moved onto off_sync.
  v.back().close = v.back().open + 0.05;
  v.back().from = off_sync;
  // Fast 5, slow 8, signal 5 and mode 2. The previous MACD value is below zero and the last one is
  // above.
  auto macd = _seal_macd_signal_histo_last_two(v, 5, 8, 5, 2);
  ASSERT_TRUE(macd);
  ASSERT_LT(macd->previous.macd, 0);
  ASSERT_GT(macd->last.macd, 0);
  // Mode 1 gives no result for the same series.
  EXPECT_FALSE(_seal_macd_signal_histo_last_two(v, 5, 8, 5, 1));
  // Twelve candles are too few for these periods.
  EXPECT_FALSE(_seal_macd_signal_histo_last_two(Candles(v.end() - 12, v.end()), 5, 8, 5, 2));

  NamedSettings base{{"seal_ma_trend_period", std::int64_t{10}}};
  // With only the default rules, this off-grid series gives none.
  EXPECT_EQ(apply_seal_strategy(v, "X", base), Direction::none);
  NamedSettings zero = base;
  zero.set("seal_use_macd_zero", std::string("S"));
  // Switching on the MACD zero-line rule with 'S' turns the crossing into call.
  EXPECT_EQ(apply_seal_strategy(v, "X", zero), Direction::call);
  NamedSettings histo = base;
  histo.set("seal_use_histo_zero", std::string("true"));
  // The histogram rule's expectation is taken from the helper's own histogram signs on the last
  // two candles.
  EXPECT_EQ(apply_seal_strategy(v, "X", histo), macd->previous.histogram < 0 && macd->last.histogram > 0
                                                     ? Direction::call
                                                     : Direction::none);
  NamedSettings simple = zero;
  simple.set("seal_ma_avg", std::int64_t{1});
  simple.set("seal_use_macd_cross", std::string("S"));
  // With seal_ma_avg 1 and the MACD cross rule also on, the zero-line call no longer comes
  // through.
  EXPECT_EQ(apply_seal_strategy(v, "X", simple), Direction::none);
}

}  // namespace
}  // namespace tarvelo
