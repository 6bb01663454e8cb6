// The confluence filter and its checks.
#include "strategies/confluences.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/clock.hpp"
#include "foundation/i18n.hpp"
#include "foundation/logging.hpp"
#include "foundation/symbols.hpp"
#include "strategies/strategy_test_helpers.hpp"

namespace tarvelo {
namespace {

using namespace testing_strategies;
using A = ConfluenceAnswer;

// Splits on newlines. A trailing newline adds no empty line, and empty output gives an empty list.
std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    auto end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// rfind anchored at position 0 only matches at the start, which makes it a prefix test.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

Candles greens(int n) {
  Candles v;
  for (int i = 0; i < n; ++i) v.push_back(green(1.0 + 0.01 * i));
  return v;
}
Candles reds(int n) {
  Candles v;
  for (int i = 0; i < n; ++i) v.push_back(red(1.5 - 0.01 * i));
  return v;
}

// Defaults to refusal, so a check that never assigns a verdict reads as a refusal.
struct Outcome {
  A verdict = A::refusal;
  std::vector<std::string> lines;
};

// The translation table prints a line of its own when it first loads; load it
// outside the captured output.
void load_translations_once() { (void)t("confluence_confirmed"); }

// Loads the translations before capturing, so the table's one-time load line never appears among
// the captured lines. No bot is passed, so every line goes to standard output.
Outcome run(const Candles& v, std::vector<std::string> names, Direction expected = Direction::none,
        const NamedSettings& settings = {}) {
  load_translations_once();
  Outcome r;
  r.lines = lines_of(stdout_of([&] { r.verdict = check_confluences(v, names, expected, nullptr, settings); }));
  return r;
}

TEST(ConfluenceTable, TwentyFiveNamesForTwentyFourChecks) {
  const auto& names = confluence_names();
  EXPECT_EQ(names.size(), 25u);
  EXPECT_EQ(names.front(), "TREND");
  EXPECT_EQ(names.back(), "STOCHASTIC");
  // Names match without regard to case, and both spellings of the fractals check are accepted.
  EXPECT_TRUE(is_known_confluence("fractals") && is_known_confluence("Fractais") && is_known_confluence("sma_cross"));
  EXPECT_FALSE(is_known_confluence("BOLLINGER"));
}

TEST(ConfluenceFilter, EmptyListApprovesSilently) {
  // An empty list approves and prints nothing.
  Outcome r = run(greens(10), {});
  EXPECT_EQ(r.verdict, A::approval);
  EXPECT_TRUE(r.lines.empty());
}

TEST(ConfluenceFilter, NamesMatchInAnyCaseAndShowAsConfigured) {
  Outcome lower = run(greens(10), {"trend"});
  Outcome upper = run(greens(10), {"TREND"});
  EXPECT_EQ(lower.verdict, A::call);
  EXPECT_EQ(upper.verdict, A::call);
  ASSERT_EQ(lower.lines.size(), 1u) << ::testing::PrintToString(lower.lines);
  EXPECT_TRUE(starts_with(lower.lines[0], "🔍 Confluência trend: ")) << lower.lines[0];
  EXPECT_TRUE(starts_with(upper.lines[0], "🔍 Confluência TREND: "));
}

TEST(ConfluenceFilter, UnknownNameStopsTheChecks) {
  // The unknown name halts the list before TREND runs, leaving only the warning and the stop line.
  Outcome r = run(greens(10), {"BOLLINGER", "TREND"});
  EXPECT_EQ(r.verdict, A::refusal);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"⚠️ Confluência BOLLINGER não encontrada",
                                               "⏹️  Confluência BOLLINGER não encontrada. Parando verificação."}));
}

TEST(ConfluenceFilter, DisagreementWithTheExpectedDirection) {
  // On falling candles TREND says put, against the expected call. The filter stops there, so RSI
  // prints nothing.
  Outcome r = run(reds(10), {"TREND", "RSI"}, Direction::call);
  EXPECT_EQ(r.verdict, A::refusal);
  ASSERT_EQ(r.lines.size(), 2u);  // RSI never runs
  EXPECT_TRUE(starts_with(r.lines[0], "🔍 Confluência TREND: "));
  EXPECT_TRUE(starts_with(r.lines[1], ASCII_SYMBOLS::STOP + " "));

  Outcome agree = run(reds(10), {"TREND"}, Direction::put);
  EXPECT_EQ(agree.verdict, A::put);
}

TEST(ConfluenceFilter, DirectionsThatDifferRefuseWithoutExpectation) {
  // Closes rising: TREND call; an RSI of 100 is in the sell zone: put.
  Outcome r = run(greens(20), {"TREND", "RSI"});
  EXPECT_EQ(r.verdict, A::refusal);
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_TRUE(starts_with(r.lines[1], "🔍 Confluência RSI: "));
}

TEST(ConfluenceFilter, RefusalStopsWithTheStopLine) {
  // Alternating colours and a doji make TREND refuse. A refusal prints only the stop line, with no
  // report line for the check.
  Candles mixed = {green(), red(), green(), red(), doji()};
  Outcome r = run(mixed, {"TREND", "RSI"});
  EXPECT_EQ(r.verdict, A::refusal);
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_TRUE(starts_with(r.lines[0], ASCII_SYMBOLS::STOP + " "));
}

TEST(ConfluenceFilter, ChoppinessApprovesWithoutDirection) {
  const Candles v = wave(40);
  const double chop = *get_chop_value(v, 14, 1, 100);
  // The limit is inclusive. A choppiness exactly at the maximum passes, and 0.01 below it refuses.
  // CHOP has no direction of its own, so it returns the expected one, or approval when none is
  // expected.
  NamedSettings at_max{{"chop_maximo", chop}};
  EXPECT_EQ(run(v, {"CHOP"}, Direction::put, at_max).verdict, A::put);
  EXPECT_EQ(run(v, {"CHOP"}, Direction::none, at_max).verdict, A::approval);
  Outcome r = run(v, {"CHOP"}, Direction::none, at_max);
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_TRUE(starts_with(r.lines[0], "🔍 Confluência CHOP: "));
  NamedSettings below{{"chop_maximo", chop - 0.01}};
  EXPECT_EQ(run(v, {"CHOP"}, Direction::put, below).verdict, A::refusal);
}

TEST(ConfluenceFilter, PearsonOfCloseAgainstItself) {
  const Candles v = wave(40);
  // The default correlation of close with itself is 1, which reads as call. An expected put
  // therefore refuses.
  EXPECT_EQ(run(v, {"PEARSON"}).verdict, A::call);
  Outcome r = run(v, {"PEARSON"}, Direction::put);
  EXPECT_EQ(r.verdict, A::refusal);
  EXPECT_EQ(r.lines.size(), 2u);
}

TEST(ConfluenceFilter, OnlyTheListedSettingsReachACheck) {
  // 30 rising candles gapping up at the end: every average below the low.
  const Candles v = walk_gap(join(linear(29, 1.0, 0.01), {1.5}));
  NamedSettings s{{"ema_lenta", std::int64_t{50}}};
  // ema_lenta reaches EMA, which then needs 50 candles and has 30. EMA2 does not receive it and
  // keeps its own 21-candle average.
  EXPECT_EQ(run(v, {"EMA"}, Direction::none, s).verdict, A::refusal);  // 30 < 50
  EXPECT_EQ(run(v, {"EMA2"}, Direction::none, s).verdict, A::call);    // still the EMA over 21
  EXPECT_EQ(check_ema2_confluence(v, 9), A::call);
  EXPECT_EQ(check_ema3_confluence(v, 5), A::call);
  EXPECT_EQ(check_sma_confluence(v), A::call);
  EXPECT_EQ(check_sma3_confluence(v), A::call);
  // TREND receives max_trend and refuses a share above it.
  EXPECT_EQ(run(greens(10), {"TREND"}, Direction::none, {{"max_trend", 0.9}}).verdict, A::refusal);
}

TEST(ConfluenceFilter, ErrorsStopTheChecks) {
  // A text value where TREND needs a number makes the check throw. The filter reports the error,
  // prints a stop line, and never runs RSI.
  Outcome r = run(greens(10), {"TREND", "RSI"}, Direction::none, {{"trend_threshold", std::string("alto")}});
  EXPECT_EQ(r.verdict, A::refusal);
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_TRUE(starts_with(r.lines[0], "❌ Erro na confluência TREND: ")) << r.lines[0];
  EXPECT_EQ(r.lines[1], "⏹️  Erro na confluência TREND. Parando verificação.");

  // A check that handles its own error: a record and a refusal.
  log::reset_for_tests();
  auto records = std::make_shared<std::vector<std::string>>();
  auto& logger = log::get_logger("strategies.confluences");
  logger.add_handler(std::make_shared<log::CallbackHandler>(
      [records](const log::Record& rec) { records->push_back(log::format_record(rec)); }));
  // With these settings RSI fails inside its own check: it writes one error record and returns
  // refusal rather than throwing.
  EXPECT_EQ(check_rsi_confluence(greens(20), {0, 30, 70, 100, 0}), A::refusal);
  log::reset_for_tests();
  ASSERT_EQ(records->size(), 1u);
  EXPECT_TRUE(starts_with((*records)[0], "ERROR:strategies.confluences:❌ Erro na confluência RSI: "));
}

TEST(ConfluenceFilter, LinesGoToTheDashboardInDashboardMode) {
  auto bot = std::make_shared<FakeBot>();
  bot->dashboard = std::make_shared<FakeDashboard>();
  std::shared_ptr<StrategyBot> as_bot = bot;
  load_translations_once();
  // The FakeBot here comes from the shared helpers. In dashboard mode standard output stays empty
  // and the single line goes to the dashboard.
  std::string out = stdout_of([&] { check_confluences(greens(10), {"TREND"}, Direction::none, as_bot); });
  EXPECT_EQ(out, "");
  ASSERT_EQ(bot->dashboard->lines.size(), 1u);

  bot->modern = false;
  out = stdout_of([&] { check_confluences(greens(10), {"TREND"}, Direction::none, as_bot); });
  EXPECT_TRUE(starts_with(out, "🔍 Confluência TREND: "));
  bot->modern = true;
  // A failing dashboard makes the lines fall back to standard output.
  bot->dashboard->fail = true;
  out = stdout_of([&] { check_confluences(greens(10), {"TREND"}, Direction::none, as_bot); });
  EXPECT_TRUE(starts_with(out, "🔍 Confluência TREND: "));
}

// ---- Single checks ----

TEST(ConfluenceChecks, TrendShares) {
  EXPECT_EQ(check_trend_confluence(greens(5)), A::call);
  EXPECT_EQ(check_trend_confluence(reds(5)), A::put);
  // Five candles give call and four refuse, so five is the default minimum.
  EXPECT_EQ(check_trend_confluence(greens(4)), A::refusal);  // fewer than reversal_candles
  Candles dojis(6, doji());
  EXPECT_EQ(check_trend_confluence(dojis), A::refusal);
  Candles mixed = greens(10);
  mixed.push_back(red(1.2));
  // Counting the whole series, 10 of 11 candles are green, about 0.91, which is enough for call.
  EXPECT_EQ(check_trend_confluence(mixed, 0.7, 1.0, 0), A::call);  // the whole series: 10 of 11
}

TEST(ConfluenceChecks, CrossingsOfSimpleAndExponentialAverages) {
  // 22 flat closes followed by one higher close cross the simple averages upward.
  const Candles up = walk(join(std::vector<double>(22, 1.0), {1.01}));
  EXPECT_EQ(check_sma_cross_confluence(up), A::call);
  const Candles down = walk(join(std::vector<double>(22, 1.0), {0.99}));
  EXPECT_EQ(check_sma_cross_confluence(down), A::put);
  EXPECT_EQ(check_sma_cross_confluence(walk(std::vector<double>(23, 1.0))), A::refusal);
  // EMA_CROSS drops the forming candle (no end times here).
  EXPECT_EQ(check_ema_cross_confluence(walk(join(std::vector<double>(22, 1.0), {1.01, 0.5}))), A::call);
  EXPECT_EQ(check_ema_cross_confluence(walk(join(std::vector<double>(22, 1.0), {0.99, 1.5}))), A::put);
  // After the last candle is dropped, only 21 flat closes remain, which cannot cross.
  EXPECT_EQ(check_ema_cross_confluence(walk(join(std::vector<double>(21, 1.0), {1.01}))), A::refusal);
}

// With end times EMA_CROSS reads the candles closed by now, wherever one
// that is not closed stands: it is left out like the forming one.
TEST(ConfluenceChecks, EmaCrossReadsOnlyClosedCandles) {
  constexpr std::int64_t now = 1'000'000;
  const auto previous = set_clock(std::make_shared<ManualClock>(static_cast<double>(now)));
  auto stamped = [&](const std::vector<double>& closes) {
    Candles v = walk(closes);
    for (std::size_t i = 0; i < v.size(); ++i) {
      // Candle ends step back one minute from now + 30. The last candle is still forming, and the
      // second-last closed 30 seconds ago.
      v[i].to = now + 30 - 60 * static_cast<std::int64_t>(v.size() - 1 - i);  // the last one forming
      v[i].from = *v[i].to - 60;
    }
    return v;
  };
  const Candles up = stamped(join(std::vector<double>(22, 1.0), {1.01, 0.5}));
  const Candles down = stamped(join(std::vector<double>(22, 1.0), {0.99, 1.5}));
  Candles up_with_open = up;
  CandleRecord open_one = up[5];
  open_one.close = 5.0;
  // Ending 600 seconds after now, this candle is not closed. Its close of 5.0 would upset the
  // averages if it were read.
  open_one.to = now + 600;
  up_with_open.insert(up_with_open.begin() + 5, open_one);
  EXPECT_EQ(check_ema_cross_confluence(up), A::call);
  EXPECT_EQ(check_ema_cross_confluence(down), A::put);
  EXPECT_EQ(check_ema_cross_confluence(up_with_open), A::call);
  set_clock(previous);
}

TEST(ConfluenceChecks, SafeKeltnerNeedsTheCandleInsideTheChannel) {
  for (int k = 0; k < 30; ++k) {
    // Lengths 40 to 69 with drifts from −0.0004 to 0.0004 place the last candle at varied spots
    // relative to the channel.
    const Candles v = wave(40 + k, 1.1, 0.0002 * ((k % 5) - 2));
    const ChannelValue ch = get_keltner_channels_value(v, 20, 2.0, "ema");
    ASSERT_TRUE(ch.upper && ch.lower);
    const auto& last = v.back();
    A expected = A::refusal;
    // The expected verdict is built independently. The candle must lie fully inside the channel,
    // with close strictly within the bands and high and low inside them. Then the nearer band
    // decides: upper gives call, lower gives put, and a tie refuses.
    if (last.close < *ch.upper && last.close > *ch.lower && last.max <= *ch.upper && last.min >= *ch.lower) {
      const double du = *ch.upper - last.close;
      const double db = last.close - *ch.lower;
      expected = du < db ? A::call : db < du ? A::put : A::refusal;
    }
    EXPECT_EQ(check_safe_keltner_confluence(v), expected) << k;
  }
}

TEST(ConfluenceChecks, StochasticZones) {
  const Candles up = walk(linear(30, 1.0, 0.01));
  // Steadily rising closes put the stochastic in its overbought zone, which gives put. Falling
  // closes give call. 16 candles are one short of the 17 needed.
  EXPECT_EQ(check_stochastic_confluence(up), A::put);
  const Candles down = walk(linear(30, 1.3, -0.01));
  EXPECT_EQ(check_stochastic_confluence(down), A::call);
  EXPECT_EQ(check_stochastic_confluence(walk(linear(16, 1.0, 0.01))), A::refusal);  // fewer than 17
}

}  // namespace
}  // namespace tarvelo
