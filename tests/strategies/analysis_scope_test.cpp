// An analysis scope computes each shared indicator once for its candles and
// changes no value, verdict or line.
#include "strategies/analysis_scope.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <tuple>
#include <utility>
#include <string>
#include <vector>

#include "foundation/i18n.hpp"
#include "strategies/confluences.hpp"
#include "strategies/indicators.hpp"
#include "strategies/strategy_test_helpers.hpp"

namespace tarvelo {
namespace {

using namespace testing_strategies;

std::string show(const std::optional<double>& v) { return v ? fmt::format("{:a}", *v) : "-"; }
std::string show(const std::optional<Trend>& t) { return t ? std::string(to_string(*t)) : "-"; }

// Every value the scope shares, for a spread of parameters (several of them
// asked twice, as the checks do), bit for bit.
std::vector<std::string> shared_values(CandleSpan v) {
  std::vector<std::string> out;
  for (int p : {5, 9, 21, 9}) out.push_back("ema " + show(get_ema_value(v, p)));
  for (auto [len, shift] : {std::pair{20, 2.0}, {20, 1.5}, {10, 2.0}, {20, 2.0}}) {
    const ChannelValue k = get_keltner_channels_value(v, len, shift, "ema");
    out.push_back("keltner " + show(k.label) + show(k.upper) + show(k.lower));
  }
  for (int p : {14, 7, 14}) {
    const AdxValue a = get_adx_value(v, p);
    out.push_back("adx " + show(a.adx) + show(a.plus) + show(a.minus));
  }
  for (auto [f, s, g] : {std::tuple{12, 26, 9}, {5, 13, 4}, {12, 26, 9}}) {
    const MacdValue m = get_macd_value(v, f, s, g);
    out.push_back("macd " + show(m.label) + show(m.line) + show(m.signal) + show(m.histogram));
  }
  for (auto [k, sk, sd] : {std::tuple{14, 1, 3}, {14, 3, 3}, {5, 1, 3}, {14, 1, 3}}) {
    const StochasticValue s = get_stochastic_value(v, k, 3, sk, sd);
    out.push_back("stoch " + show(s.k) + show(s.d));
  }
  for (int i = 0; i < 2; ++i) {
    const WilliamsFractals f = get_williams_fractals(v, 5);
    out.push_back(fmt::format("fractals {} {} {}", f.upper.size(), f.lower.size(), to_string(f.direction)));
  }
  out.push_back("sar " + show(get_parabolic_sar_value(v)));
  out.push_back("chop " + show(get_chop_value(v, 14, 1, 100)));
  const ChannelValue d = get_donchian_channels_value(v, 20);
  out.push_back("donchian " + show(d.upper) + show(d.lower));
  return out;
}

TEST(AnalysisScope, ValuesAreThoseComputedWithoutIt) {
  const Candles candles = wave(200, 1.1, 0.00002);
  const Candles other = wave(120, 1.3, -0.00003);
  const CandleSpan lead = CandleSpan(candles).first(150);  // starts where the scope's candles do
  const auto plain = shared_values(candles);
  const auto plain_other = shared_values(other);
  const auto plain_lead = shared_values(lead);
  const AnalysisScope scope(candles);
  EXPECT_EQ(shared_values(candles), plain);  // computed into the scope
  EXPECT_EQ(shared_values(candles), plain);  // read from it
  EXPECT_EQ(shared_values(other), plain_other);
  EXPECT_EQ(shared_values(lead), plain_lead);
}

// The scope's values are told apart by the candles' place, so a change in
// place (which its owner must not make) shows which calls read the scope.
TEST(AnalysisScope, ValuesLiveAsLongAsTheirScope) {
  Candles candles = wave(200, 1.1, 0.00002);
  auto keltner_upper = [&] { return get_keltner_channels_value(candles, 20, 2.0, "ema").upper; };
  std::optional<double> before;
  {
    const AnalysisScope scope(candles);
    before = keltner_upper();
    for (auto& c : candles) c.close += 0.01, c.max += 0.01, c.min += 0.01;
    EXPECT_EQ(keltner_upper(), before) << "read from the scope";
    {
      const AnalysisScope inner(CandleSpan(candles).first(199));
      EXPECT_EQ(keltner_upper(), before) << "an inner scope of other candles leaves the outer one's values";
    }
    EXPECT_EQ(keltner_upper(), before);
  }
  EXPECT_NE(keltner_upper(), before) << "computed anew once the scope ended";
  const AnalysisScope again(candles);
  EXPECT_NE(keltner_upper(), before) << "a new scope starts empty";
}

// An indicator that fails says so at every call, in a scope as outside one.
TEST(AnalysisScope, FailuresAreNotRemembered) {
  const Candles candles = wave(200);
  const AnalysisScope scope(candles);
  for (int i = 0; i < 2; ++i) {
    const std::string out = stdout_of([&] { EXPECT_FALSE(get_macd_value(candles, 1, 26, 9).label); });
    EXPECT_NE(out.find("Erro ao calcular MACD"), std::string::npos) << "call " << i << ": " << out;
  }
}

// Every confluence over a spread of series: alone (the filter's own scope,
// fresh for each) and then all of them in one scope shared by the whole
// analysis, twice over, the verdicts and every line are the same.
TEST(AnalysisScope, ConfluenceVerdictsAndLinesUnchanged) {
  (void)t("confluence_confirmed");  // the table's first load prints a line of its own
  std::vector<Candles> series;
  for (double drift : {0.0, 0.00004, -0.00004, 0.0002, -0.0002})
    for (std::size_t n : {60, 200}) series.push_back(wave(n, 1.1, drift));
  for (const Candles& candles : series) {
    for (Direction expected : {Direction::none, Direction::call, Direction::put}) {
      auto run = [&](const std::string& name) {
        ConfluenceAnswer verdict{};
        const std::string lines =
            stdout_of([&] { verdict = check_confluences(candles, {name}, expected, nullptr, {}); });
        return std::pair{verdict, lines};
      };
      std::vector<std::pair<ConfluenceAnswer, std::string>> alone;
      for (const std::string& name : confluence_names()) alone.push_back(run(name));
      const AnalysisScope scope(candles);
      for (int pass = 0; pass < 2; ++pass)
        for (std::size_t i = 0; i < alone.size(); ++i)
          EXPECT_EQ(run(confluence_names()[i]), alone[i]) << confluence_names()[i] << " pass " << pass;
    }
  }
}

}  // namespace
}  // namespace tarvelo
