// Strategy 42: the multi-indicator vote.
#include "strategies/multi_indicator_strategy_improved.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "strategies/strategy_test_helpers.hpp"

namespace tarvelo {
namespace {

using namespace testing_strategies;
using D = Direction;
using M = MultiIndicatorStrategyImproved;
// Quiet NaN used to feed invalid RSI values to the filters and a missing close to the entry point.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Shared inputs where only the last RSI and ATR entries matter; RSI 50 and ATR 0.001 pass every
// filter.
const std::vector<double> kClose = {1.0, 1.001, 1.002};
const std::vector<double> kRsi = {50, 50};
const std::vector<double> kAtr = {0.001, 0.001};

// Builds one indicator's vote with an empty description, since combine only reads signal and
// strength.
AnalysisRecord rec(const char* signal, double strength) { return {signal, strength, ""}; }

// Confidence is the sum of the three strengths over three, neutral votes counting zero, and any
// opposing vote forces neutral with confidence 0.
TEST(MultiIndicatorVote, TwoAgreeingAndNoneAgainst) {
  const M m;
  CombinedRecord r = m.combine(rec("buy", 60), rec("sell", 60), rec("buy", 60), kClose, kRsi, kAtr);
  EXPECT_EQ(r.signal, "neutral");
  EXPECT_EQ(r.confidence, 0);
  EXPECT_EQ(r.description, "⏳ SMA=buy, BOP=sell, PSAR=buy");

  // (0 + 25 + 50) / 3 = 25, below the minimum of 30, so the vote is rejected.
  r = m.combine(rec("neutral", 0), rec("buy", 25), rec("buy", 50), kClose, kRsi, kAtr);
  EXPECT_EQ(r.signal, "neutral");
  EXPECT_DOUBLE_EQ(r.confidence, 25);
  EXPECT_EQ(r.description, "❌ CONFIANÇA INSUFICIENTE: 25.00 < 30.0");

  // (0 + 50 + 50) / 3 = 33.33 clears the minimum.
  r = m.combine(rec("neutral", 0), rec("buy", 50), rec("buy", 50), kClose, kRsi, kAtr);
  EXPECT_EQ(r.signal, "buy");
  EXPECT_NEAR(r.confidence, 33.33, 0.01);
  EXPECT_EQ(r.description, "✅ SINAL BUY CONFIRMADO");

  // (40 + 50 + 0) / 3 = 30 is not below 30, so the vote reaches the filters, which reject a sell
  // with RSI 71.
  r = m.combine(rec("sell", 40), rec("sell", 50), rec("neutral", 0), kClose, std::vector<double>{50, 71}, kAtr);
  EXPECT_EQ(r.description, "❌ FILTROS REJEITARAM: RSI muito alto para venda: 71.00");
}

// Buy needs RSI within [30, 75] and sell within [25, 70], both ends included; reasons print RSI
// with two decimals and ATR with six.
TEST(MultiIndicatorFilters, RsiAndVolatilityBounds) {
  const M m;
  struct Case {
    const char* signal;
    double rsi;
    double atr;
    bool passed;
    const char* reason;
  } cases[] = {
      {"buy", 75, 0.001, true, "Filtros aprovados"},
      {"buy", 30, 0.001, true, "Filtros aprovados"},
      {"buy", 75.01, 0.001, false, "RSI sobrecompra: 75.01"},
      {"buy", 29.99, 0.001, false, "RSI muito baixo para compra: 29.99"},
      {"sell", 24.5, 0.001, false, "RSI sobrevenda: 24.50"},
      {"sell", 25, 0.001, true, "Filtros aprovados"},
      {"sell", 70, 0.001, true, "Filtros aprovados"},
      {"buy", 50, 0.00009, false, "Volatilidade insuficiente: 0.000090"},
      {"buy", kNaN, 0.001, false, "Valores inválidos nos filtros"},
  };
  for (const auto& c : cases) {
    // Only the last RSI and ATR entries vary; the earlier entries stay at values that pass.
    auto [passed, reason] = m.apply_quality_filters(kClose, std::vector<double>{50, c.rsi},
                                                    std::vector<double>{0.001, c.atr}, c.signal);
    EXPECT_EQ(passed, c.passed) << c.reason;
    EXPECT_EQ(reason, c.reason);
  }
  // A single RSI entry is reported as too little data rather than checked.
  EXPECT_EQ(m.apply_quality_filters(kClose, std::vector<double>{50}, kAtr, "buy").second,
            "Dados insuficientes para filtros");
}

TEST(MultiIndicatorAnalyses, BalanceOfPowerThresholdIsStrict) {
  const M m;
  // Every recent value is positive, but a latest value of 0.1 is too weak to signal.
  EXPECT_EQ(m.analyze_bop_signals(std::vector<double>{0.2, 0.2, 0.2, 0.2, 0.1}).signal, "neutral");
  // The latest value 0.25 gives strength 25, that is, the value times 100.
  AnalysisRecord buy = m.analyze_bop_signals(std::vector<double>{0, 0, -0.1, 0.2, 0.25});
  EXPECT_EQ(buy.signal, "buy");
  EXPECT_DOUBLE_EQ(buy.strength, 25);
  EXPECT_EQ(buy.description, "BOP: Forte sinal de alta (BOP=0.2500)");
  EXPECT_EQ(m.analyze_bop_signals(std::vector<double>{0, 0, -0.1, -0.2, 0.25}).signal, "neutral");  // 1 of 3 above
  EXPECT_EQ(m.analyze_bop_signals(std::vector<double>{0, 0, 0, -0.2, -0.3}).signal, "sell");
  // Four values are too few; the cases above use five.
  EXPECT_EQ(m.analyze_bop_signals(std::vector<double>{0.3, 0.3, 0.3, 0.3}).description, "Dados insuficientes");
}

TEST(MultiIndicatorAnalyses, RawBalanceOfPowerOfAFlatCandleIsZero) {
  const M m;
  const std::vector<double> p(12, 1.0);
  // High equal to low gives a zero range, and the result is 0 rather than NaN.
  const auto bop = m.calculate_balance_of_power(p, p, p, p);
  ASSERT_FALSE(bop.empty());
  EXPECT_EQ(bop.back(), 0.0);
}

TEST(MultiIndicatorAnalyses, SmaCrossingAndParabolicMarks) {
  const M m;
  const std::vector<double> close = {1.0, 1.0, 1.01};
  // The fast average moves from 0.99 below the slow 1.0 to 1.006 above 1.005; strength is the gap
  // over the slow average in percent.
  AnalysisRecord up = m.analyze_sma_signals(close, std::vector<double>{1, 0.99, 1.006}, std::vector<double>{1, 1.0, 1.005});
  EXPECT_EQ(up.signal, "buy");
  EXPECT_NEAR(up.strength, 0.001 / 1.005 * 100, 1e-9);
  EXPECT_EQ(up.description, "SMA: SMA 6 cruza SMA 13 de baixo para cima (SMA6=1.00600, SMA13=1.00500)");
  // Crossing with the close on the wrong side of the slow average.
  const std::vector<double> low_close = {1.0, 1.0, 1.004};
  // Same crossing, but the close 1.004 sits below the slow average 1.005, so there is no buy.
  EXPECT_EQ(m.analyze_sma_signals(low_close, std::vector<double>{1, 0.99, 1.006}, std::vector<double>{1, 1.0, 1.005}).signal,
            "neutral");
  // A close change of 0.00001 is too small to count as a move.
  EXPECT_EQ(m.analyze_sma_signals(std::vector<double>{1, 1, 1.00001}, std::vector<double>{1, 1, 1},
                                  std::vector<double>{1, 1, 1})
                .description,
            "Movimento insuficiente");
  // A previous close of 0 cannot scale the move.
  EXPECT_EQ(m.analyze_sma_signals(std::vector<double>{1, 0, 1}, std::vector<double>{1, 1, 1}, std::vector<double>{1, 1, 1})
                .description,
            "Valores inválidos");

  // Five consecutive BULL marks with the SAR below the close give a buy of strength 50; four are
  // not enough.
  const std::vector<double> c6(6, 1.10);
  const std::vector<double> sar = {1, 1, 1, 1, 1, 1.05};
  const std::vector<std::string> marks = {"BEAR", "BULL", "BULL", "BULL", "BULL", "BULL"};
  AnalysisRecord psar = m.analyze_psar_signals(c6, sar, marks);
  EXPECT_EQ(psar.signal, "buy");
  EXPECT_EQ(psar.strength, 50);
  EXPECT_EQ(psar.description, "PSAR: 5 marcas de alta consecutivas (SAR=1.05000 < Preço=1.10000)");
  const std::vector<std::string> four = {"BEAR", "BEAR", "BULL", "BULL", "BULL", "BULL"};
  EXPECT_EQ(m.analyze_psar_signals(c6, sar, four).signal, "neutral");
}

TEST(MultiIndicatorEntry, TooFewCandlesLogOneLine) {
  ContextGuard guard;
  D answer = D::call;
  const std::string out =
      stdout_of([&] { answer = apply_multi_indicator_strategy_improved(wave(23, 1.1, 0.001), "X"); });
  EXPECT_EQ(answer, D::none);
  EXPECT_EQ(out, "📊 MULTI-INDICATOR: Dados insuficientes para análise\n");
}

TEST(MultiIndicatorEntry, AnswerFollowsTheAnalysisAndLinesReachTheDashboard) {
  ContextGuard guard;
  auto bot = std::make_shared<FakeBot>();
  bot->dashboard = std::make_shared<FakeDashboard>();
  strategy_context().set_bot_instance(bot);
  int signals = 0;
  for (int k = 0; k < 60; ++k) {
    // Slopes step through -0.0009 to +0.0009 in steps of 0.0003, and series lengths grow from 30
    // to 89, so buy, sell and neutral outcomes are all exercised.
    const Candles v = wave(30 + k, 1.1, 0.0003 * ((k % 7) - 3));
    const CombinedRecord r = M().analyze_combined_signals(v);
    // Cleared before each call so the line count checked below belongs to this call alone.
    bot->dashboard->lines.clear();
    const D answer = apply_multi_indicator_strategy_improved(v, "X");
    const D expected = r.signal == "buy" ? D::call : r.signal == "sell" ? D::put : D::none;
    EXPECT_EQ(answer, expected);
    ASSERT_FALSE(bot->dashboard->lines.empty());
    EXPECT_EQ(bot->dashboard->lines[0], "📊 MULTI-INDICATOR: " + r.description);
    // A signal adds five lines after the description line; no signal leaves only that line.
    EXPECT_EQ(bot->dashboard->lines.size(), has_signal(answer) ? 6u : 1u);
    signals += has_signal(answer);
  }
  (void)signals;
}

TEST(MultiIndicatorEntry, FailuresGiveNoSignal) {
  ContextGuard guard;
  Candles v = wave(30, 1.1, 0.001);
  // A missing close makes the analysis fail inside the entry point, which prints the error and
  // answers none.
  v[5].close = kNaN;
  D answer = D::call;
  const std::string out = stdout_of([&] { answer = apply_multi_indicator_strategy_improved(v, "X"); });
  EXPECT_EQ(answer, D::none);
  EXPECT_EQ(out.rfind("❌ MULTI-INDICATOR: Erro na análise: ", 0), 0u) << out;

  // Without TA-Lib the failure is not caught; it reaches the caller as a runtime_error.
  testing_indicators::ScopedBackends off(false, true);
  EXPECT_THROW(apply_multi_indicator_strategy_improved(wave(30), "X"), std::runtime_error);
}

}  // namespace
}  // namespace tarvelo
