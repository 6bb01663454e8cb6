/*
 * Tests two composite strategies through their entry points and analysis methods: a
 * stochastic-plus-SMA combiner and the Velthar strategy. Every test runs under a fixture that
 * installs a manual clock and resets the shared strategy context, then restores both afterwards,
 * so signal memory and caches that depend on time and context start fresh. Small helpers build
 * flat or rising candle series and capture standard output. Fakes for the bot, dashboard,
 * configuration source and broker let the tests observe log lines, configuration reads and candle
 * downloads. The Velthar tests move the clock to open new candles and vary a settings tag so that
 * each test gets its own cached strategy object.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/clock.hpp"
#include "foundation/config_source.hpp"
#include "strategies/pattern_strategies.hpp"
#include "strategies/strategy_context.hpp"
#include "strategies/stochastic_sma_strategy_fixed.hpp"
#include "strategies/velthar_strategy.hpp"

namespace tarvelo {
namespace {

using Analysis = StochasticSMAStrategyFixed::SignalAnalysis;
using Combined = StochasticSMAStrategyFixed::CombinedSignalAnalysis;

// Fed into the indicator series so the verdict checks must answer "Valores inválidos" instead of
// comparing against NaN.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Runs fn while gtest captures standard output, and returns everything printed during the call.
template <typename Fn>
std::string stdout_of(Fn&& fn) {
  ::testing::internal::CaptureStdout();
  fn();
  return ::testing::internal::GetCapturedStdout();
}

// A flat candle whose open equals its close, with a symmetric range. For example, close 1.05 with
// the default spread gives high 1.052 and low 1.048. Its times are left unset.
CandleRecord candle(double close, double spread = 0.002) {
  CandleRecord c;
  c.open = close;
  c.close = close;
  c.max = close + spread;
  c.min = close - spread;
  return c;
}

// Closes 1.000, 1.001, 1.002, and so on, so the last close is 1.0 + 0.001·(n−1). rising(80) ends
// at 1.079, the price the SMA-only test expects.
Candles rising(std::size_t n) {
  Candles out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(candle(1.0 + 0.001 * static_cast<double>(i)));
  return out;
}

class CompositeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // set_clock hands back the clock it replaces, and TearDown reinstalls it. The context is reset
    // so a bot registered by one test cannot reach the next.
    previous_ = set_clock(manual_);
    strategy_context().reset();
  }
  void TearDown() override {
    set_clock(previous_);
    strategy_context().reset();
  }
  // The Velthar series derive candle end times from this clock. Advancing it by 60 turns the
  // forming candle into a closed one.
  std::shared_ptr<ManualClock> manual_ = std::make_shared<ManualClock>(1'800'000'000.0);
  std::shared_ptr<Clock> previous_;
};

class FakeDashboard : public StrategyDashboard {
 public:
  // Keeps each message, without a trailing newline, so tests can compare dashboard output exactly.
  void add_log(std::string_view message) override { lines.emplace_back(message); }
  std::vector<std::string> lines;
};

class FakeBot : public StrategyBot {
 public:
  // Reporting dashboard mode makes the strategies send their lines here rather than to standard
  // output. config stays null unless a test sets it.
  bool modo_moderno() const override { return true; }
  std::shared_ptr<StrategyDashboard> interface_moderna() const override { return dashboard; }
  std::shared_ptr<ConfigSource> config_manager() const override { return config; }
  std::shared_ptr<FakeDashboard> dashboard = std::make_shared<FakeDashboard>();
  std::shared_ptr<ConfigSource> config;
};

// ---- Strategy 41 ----

TEST_F(CompositeTest, StochasticSmaNeedsSixtyCandles) {
  std::string out;
  // 59 candles is one short of the 60-candle minimum, so the strategy prints its single warning
  // and gives no direction.
  out = stdout_of([] { EXPECT_EQ(apply_stochastic_sma_strategy_fixed(rising(59), "EURUSD"), Direction::none); });
  EXPECT_EQ(out, "📊 STOCHASTIC+SMA [EURUSD]: Dados insuficientes para análise\n");
}

TEST_F(CompositeTest, StochasticSmaBelowNinetySevenCandlesAnswersBySmaOnly) {
  StochasticSMAStrategyFixed s;
  // With 80 candles the stochastic part has no usable values, so the verdict comes from the SMA
  // alone and carries the moderate-signal prefix.
  Combined r = s.analyze_combined_signals(rising(80));
  ASSERT_TRUE(r.stochastic_analysis);
  EXPECT_EQ(r.stochastic_analysis->description, "Valores inválidos");
  EXPECT_EQ(r.signal, "buy");
  EXPECT_EQ(r.description.rfind("⚠️ SINAL MODERADO: SMA: Preço acima da SMA em tendência de alta (Preço=1.07900, SMA=",
                                0),
            0u);
  // When the stochastic analysis is invalid, K is reported as 0.
  EXPECT_EQ(r.stoch_k, 0.0);
  EXPECT_DOUBLE_EQ(*r.current_price, 1.079);

  std::string out = stdout_of([] { EXPECT_EQ(apply_stochastic_sma_strategy_fixed(rising(80), "EURUSD"), Direction::call); });
  EXPECT_NE(out.find("\n   🎯 Sinal: BUY\n   📈 Confiança: "), std::string::npos);
  // The SMA 50 of rising(80) averages closes 1.030 through 1.079, which is (1.030 + 1.079) / 2 =
  // 1.0545.
  EXPECT_NE(out.find("\n   📊 Stochastic K: 0.00, D: 0.00\n   📊 SMA 50: 1.05450\n   💰 Preço atual: 1.07900\n"),
            std::string::npos);
  EXPECT_NE(out.find("\n   🔍 Stochastic: Valores inválidos\n   🔍 SMA: SMA: Preço acima"), std::string::npos);
}

// The last two K and D values decide the verdict. The expected description also labels any failing
// assertion.
struct StochCase {
  std::vector<double> k;
  std::vector<double> d;
  const char* signal;
  double strength;
  const char* description;
};

TEST_F(CompositeTest, StochasticVerdicts) {
  // All three crossing cases fit a strength of |K − D|, for example 50 − 45 = 5. A K that only
  // reaches D still counts as crossing up, with strength 0.
  const std::vector<StochCase> cases = {
      {{40, 50}, {45, 45}, "buy", 5, "Stochastic: K cruza D de baixo para cima (K=50.00, D=45.00)"},
      {{50, 40}, {45, 45}, "sell", 5, "Stochastic: K cruza D de cima para baixo (K=40.00, D=45.00)"},
      {{40, 45}, {45, 45}, "buy", 0, "Stochastic: K cruza D de baixo para cima (K=45.00, D=45.00)"},
      // A crossing below 10 falls through to the oversold zone.
      {{5, 8}, {6, 7}, "buy", 60, "Stochastic: K subindo em zona de sobrevenda (K=8.00, D=7.00)"},
      {{95, 92}, {91, 91}, "sell", 60, "Stochastic: K descendo em zona de sobrecompra (K=92.00, D=91.00)"},
      {{50, 50}, {40, 40}, "neutral", 0, "Stochastic sem sinal claro"},
      {{kNaN, 50}, {40, 40}, "neutral", 0, "Valores inválidos"},
      {{50}, {40}, "neutral", 0, "Dados insuficientes"},
  };
  StochasticSMAStrategyFixed s;
  for (const auto& c : cases) {
    Analysis a = s.analyze_stochastic_signal(c.k, c.d);
    EXPECT_EQ(a.signal, c.signal) << c.description;
    EXPECT_DOUBLE_EQ(a.strength, c.strength) << c.description;
    EXPECT_EQ(a.description, c.description);
  }
}

// Compares the last two closes with the last two SMA values. Reaching the SMA from below counts as
// a crossing, and a trend verdict needs both price and SMA slope to agree.
TEST_F(CompositeTest, SmaVerdicts) {
  StochasticSMAStrategyFixed s;
  struct Case {
    std::vector<double> close;
    std::vector<double> sma;
    const char* signal;
    const char* description;
  };
  const std::vector<Case> cases = {
      {{0.9, 1.0}, {1.0, 1.0}, "buy", "SMA: Preço cruza SMA de baixo para cima (Preço=1.00000, SMA=1.00000)"},
      {{1.1, 0.9}, {1.0, 1.0}, "sell", "SMA: Preço cruza SMA de cima para baixo (Preço=0.90000, SMA=1.00000)"},
      {{1.2, 1.2}, {1.0, 1.1}, "buy", "SMA: Preço acima da SMA em tendência de alta (Preço=1.20000, SMA=1.10000)"},
      {{0.8, 0.8}, {1.1, 1.0}, "sell", "SMA: Preço abaixo da SMA em tendência de baixa (Preço=0.80000, SMA=1.00000)"},
      {{1.2, 1.2}, {1.1, 1.0}, "neutral", "SMA sem sinal claro"},
      {{1.2, 1.2}, {kNaN, 1.0}, "neutral", "Valores inválidos"},
  };
  for (const auto& c : cases) {
    Analysis a = s.analyze_sma_signal(c.close, c.sma);
    EXPECT_EQ(a.signal, c.signal) << c.description;
    EXPECT_EQ(a.description, c.description);
  }
  // The trend strength is the percentage distance from the SMA: (1.2 − 1.1) / 1.1 × 100 ≈ 9.09.
  EXPECT_NEAR(s.analyze_sma_signal(std::vector<double>{1.2, 1.2}, std::vector<double>{1.0, 1.1}).strength,
              0.1 / 1.1 * 100, 1e-12);
  // A zero average cannot give a strength: a failure, not an endless number.
  std::vector<double> close = {-1.0, 1.0};
  std::vector<double> zero = {0.0, 0.0};
  // Closing from −1 to 1 crosses a zero SMA, where the percentage would divide by zero. The
  // analysis throws instead.
  EXPECT_THROW(s.analyze_sma_signal(close, zero), std::domain_error);
}

// Searches growing prefixes of one series for a window where the two verdicts disagree, then
// checks which verdict wins.
TEST_F(CompositeTest, StochasticWinsWhenTheVerdictsDisagree) {
  StochasticSMAStrategyFixed s;
  Candles all;
  for (int i = 0; i < 600; ++i) {
    // The upward drift plus two sine terms of different speed is what makes the stochastic and the
    // SMA point opposite ways somewhere.
    double c = 1.0 + 0.0004 * i + 0.01 * std::sin(i * 0.35) + 0.004 * std::sin(i * 1.7);
    all.push_back(candle(c, 0.003));
  }
  bool found = false;
  // Starts at 97 candles, the length below which the stochastic part answers invalid values.
  for (std::size_t n = 97; n <= all.size() && !found; ++n) {
    Candles v(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
    Combined r = s.analyze_combined_signals(v);
    if (r.stochastic_analysis->signal != "sell" || r.sma_analysis->signal != "buy") continue;
    found = true;
    EXPECT_EQ(r.signal, "sell");
    // On disagreement, the stochastic verdict wins and its own strength becomes the confidence.
    EXPECT_DOUBLE_EQ(r.confidence, r.stochastic_analysis->strength);
    EXPECT_EQ(r.description, "⚠️ SINAL MODERADO: " + r.stochastic_analysis->description);
    stdout_of([&] { EXPECT_EQ(apply_stochastic_sma_strategy_fixed(v, "X"), Direction::put); });
  }
  // Fails if no window ever shows a stochastic sell against an SMA buy, so changes to the series
  // formula must keep one.
  EXPECT_TRUE(found) << "fixture has no stochastic sell against an SMA buy";
}

TEST_F(CompositeTest, StochasticSmaLinesGoToTheDashboardWhenActive) {
  auto bot = std::make_shared<FakeBot>();
  strategy_context().set_bot_instance(bot);
  // In dashboard mode nothing reaches standard output, and the insufficient-data warning becomes
  // one dashboard line.
  EXPECT_EQ(stdout_of([&] { apply_stochastic_sma_strategy_fixed(rising(59), "EURUSD", bot); }), "");
  ASSERT_EQ(bot->dashboard->lines.size(), 1u);
  EXPECT_EQ(bot->dashboard->lines.front(), "📊 STOCHASTIC+SMA [EURUSD]: Dados insuficientes para análise");
}

// ---- Strategy 45 ----

// `closed` candles closing one minute apart up to now, then one forming
// candle. Closes 1.0 except the two last closed, which cross the signal line.
Candles velthar_series(std::size_t closed, double before_last, double last, std::int64_t now) {
  // Closed candles end one minute apart, with the last ending at now. For 39 candles the first
  // ends at now − 38·60. At least two closed candles are needed because the last two get
  // overwritten.
  Candles out;
  for (std::size_t i = 0; i < closed; ++i) {
    CandleRecord c = candle(1.0);
    c.to = now - static_cast<std::int64_t>(closed - 1 - i) * 60;
    c.from = *c.to - 60;
    out.push_back(c);
  }
  out[closed - 2].close = before_last;
  out[closed - 1].close = last;
  // The forming candle spans now to now + 60 and closes at 1.0. The cross-candle test relies on
  // this when the clock moves on.
  CandleRecord forming = candle(1.0);
  forming.from = now;
  forming.to = now + 60;
  out.push_back(forming);
  return out;
}

NamedSettings velthar_set(int tag) {
  // sr_candles_count changes no signal, only the cache key: one object per test.
  return NamedSettings{{"sr_candles_count", std::int64_t{100 + tag}}};
}

TEST_F(CompositeTest, VeltharNeedsThirtyNineClosedCandles) {
  const auto now = static_cast<std::int64_t>(manual_->now());
  // With the default slow period, 38 closed candles are too few and 39 suffice. The jump from 0.9
  // to 2.0 crosses up, giving call, and the drop from 1.1 to 0.0 crosses down, giving put.
  EXPECT_EQ(apply_velthar_strategy(velthar_series(38, 0.9, 2.0, now), "X", nullptr, velthar_set(1)), Direction::none);
  EXPECT_EQ(apply_velthar_strategy(velthar_series(39, 0.9, 2.0, now), "X", nullptr, velthar_set(2)), Direction::call);
  EXPECT_EQ(apply_velthar_strategy(velthar_series(39, 1.1, 0.0, now), "X", nullptr, velthar_set(3)), Direction::put);
}

TEST_F(CompositeTest, VeltharSignalsOncePerClosedCandleForAllAssets) {
  const auto now = static_cast<std::int64_t>(manual_->now());
  Candles v = velthar_series(45, 0.9, 2.0, now);
  EXPECT_EQ(apply_velthar_strategy(v, "EURUSD", nullptr, velthar_set(4)), Direction::call);
  // The same closed candle already produced a signal for EURUSD, so GBPUSD gets none. The memory
  // is per candle, not per asset.
  EXPECT_EQ(apply_velthar_strategy(v, "GBPUSD", nullptr, velthar_set(4)), Direction::none);
  // The forming candle closes at 1.0: a newer candle, and the line turns back.
  manual_->advance(60);
  // After 60 seconds the former forming candle counts as closed. Its 1.0 close falls back from
  // 2.0, so the crossing turns down.
  EXPECT_EQ(apply_velthar_strategy(v, "GBPUSD", nullptr, velthar_set(4)), Direction::put);
  // Another parameter set has its own memory.
  manual_->set(static_cast<double>(now));
  EXPECT_EQ(apply_velthar_strategy(v, "GBPUSD", nullptr, velthar_set(5)), Direction::call);
}

TEST_F(CompositeTest, VeltharSourceIsExactAndCaseSensitive) {
  const auto now = static_cast<std::int64_t>(manual_->now());
  Candles v = velthar_series(40, 0.9, 2.0, now);
  for (auto& c : v) c.max = 5.0;  // a flat high never crosses
  NamedSettings upper = velthar_set(6);
  upper.set("ma_value", std::string("HIGH"));
  // The upper-case name does not select the highs, so the crossing closes still decide and give
  // call. Only the exact lower-case name reads the flat highs, which never cross.
  EXPECT_EQ(apply_velthar_strategy(v, "X", nullptr, upper), Direction::call);
  NamedSettings lower = velthar_set(7);
  lower.set("ma_value", std::string("high"));
  EXPECT_EQ(apply_velthar_strategy(v, "X", nullptr, lower), Direction::none);
}

TEST_F(CompositeTest, VeltharFailuresAreCaughtAndLogged) {
  const auto now = static_cast<std::int64_t>(manual_->now());
  NamedSettings zero = velthar_set(8);
  // A fast period of zero makes the analysis fail. The failure is caught, the result is no
  // direction, and the error goes to both standard output and standard error.
  zero.set("ma_fast_period", std::int64_t{0});
  std::string out;
  ::testing::internal::CaptureStderr();
  out = stdout_of([&] {
    EXPECT_EQ(apply_velthar_strategy(velthar_series(40, 0.9, 2.0, now), "X", nullptr, zero), Direction::none);
  });
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.rfind("❌ Velthar: Erro na análise: ", 0), 0u);
  EXPECT_NE(err.find("Velthar"), std::string::npos);

  Candles no_time = velthar_series(40, 0.9, 2.0, now);
  // A closed candle without an end time fails the same way.
  no_time[3].to.reset();
  ::testing::internal::CaptureStderr();
  out = stdout_of([&] { EXPECT_EQ(apply_velthar_strategy(no_time, "X", nullptr, velthar_set(9)), Direction::none); });
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.rfind("❌ Velthar: Erro na análise: ", 0), 0u);
}

// Answers only the VELTHAR section, always as string values. Anything else gets the caller's
// default.
class FakeConfig : public ConfigSource {
 public:
  std::map<std::string, std::string> velthar;
  std::optional<ConfigValue> get(std::string_view section, std::string_view key,
                                 std::optional<ConfigValue> default_value) const override {
    if (section != "VELTHAR") return default_value;
    auto it = velthar.find(std::string(key));
    return it == velthar.end() ? default_value : std::optional<ConfigValue>(ConfigValue(it->second));
  }
  void reload_config() override {}
  bool is_config_missing() const override { return false; }
  std::string config_file() const override { return "config.txt"; }
};

TEST_F(CompositeTest, VeltharReadsTheBotsConfiguration) {
  auto config = std::make_shared<FakeConfig>();
  // The configuration values are strings, and "trinta" is not a number.
  config->velthar = {{"ma_slow_period", "trinta"}, {"sr_candles_count", "110"}};
  auto bot = std::make_shared<FakeBot>();
  bot->config = config;
  const auto now = static_cast<std::int64_t>(manual_->now());
  // ma_slow_period falls back to 34; the named values are ignored when the bot has a configuration.
  NamedSettings ignored{{"ma_slow_period", std::int64_t{3}}};
  // Because the bot has a configuration, the named slow period of 3 is not used, and the period
  // falls back to 34. 39 closed candles are therefore enough.
  EXPECT_EQ(apply_velthar_strategy(velthar_series(39, 0.9, 2.0, now), "X", bot, ignored), Direction::call);
  // The minimum rises with the slow period: 34 needs 39 candles and 36 needs 41, so 40 candles
  // give none.
  config->velthar["ma_slow_period"] = "36";  // a new parameter set: 41 closed candles needed
  EXPECT_EQ(apply_velthar_strategy(velthar_series(40, 0.9, 2.0, now), "X", bot), Direction::none);
}

class FakeBroker : public StrategyBroker {
 public:
  int calls = 0;
  int interval = 0;
  int count = 0;
  bool fail = false;
  Candles answer;
  double get_server_timestamp() override { return clock().now(); }
  // Records the interval and count of each request, and throws when fail is set, so the tests can
  // check caching and error handling.
  std::optional<Candles> get_candles(const std::string&, int i, int n, double) override {
    ++calls;
    interval = i;
    count = n;
    if (fail) throw std::runtime_error("timeout");
    return answer;
  }
};

TEST_F(CompositeTest, VeltharSupportResistanceDownloadIsCached) {
  auto broker = std::make_shared<FakeBroker>();
  // The three candles have highs 1.5, 1.2 and 1.1, and lows mirrored around 1.0: 0.5, 0.8 and 0.9.
  for (double h : {1.5, 1.2, 1.1}) {
    CandleRecord c = candle(1.0);
    c.max = h;
    c.min = 2.0 - h;
    broker->answer.push_back(c);
  }
  VeltharStrategy s(1, 34, 5, "close", 15, 2);
  auto got = s.fetch_sr_candles("EURUSD", broker, 1);
  ASSERT_TRUE(got);
  // The broker is asked for 900-second candles, 15 × 60, and for 5 of them.
  EXPECT_EQ(broker->interval, 900);
  EXPECT_EQ(broker->count, 5);
  auto [resistance, support] = s.get_support_resistance_levels(*got);
  // Only the last two candles set the levels: max(1.2, 1.1) and min(0.8, 0.9). The first candle's
  // 1.5 and 0.5 are left out.
  EXPECT_DOUBLE_EQ(*resistance, 1.2);
  EXPECT_DOUBLE_EQ(*support, 0.8);
  // A download is reused for 60 seconds: at 59 seconds there is no new call, and at 60 there is
  // one.
  manual_->advance(59);
  s.fetch_sr_candles("EURUSD", broker, 1);
  EXPECT_EQ(broker->calls, 1);
  manual_->advance(1);
  s.fetch_sr_candles("EURUSD", broker, 1);
  EXPECT_EQ(broker->calls, 2);
  // When the requested size equals the run's own candle size, no download happens and nothing is
  // returned.
  EXPECT_FALSE(s.fetch_sr_candles("GBPUSD", broker, 15));  // same size as the run's candles
  broker->fail = true;
  std::string out = stdout_of([&] { EXPECT_FALSE(s.fetch_sr_candles("GBPUSD", broker, 1)); });
  EXPECT_EQ(out, "⚠️ Velthar: Erro ao buscar velas M15 para GBPUSD: timeout\n");

  // The levels never change the answer.
  const auto now = static_cast<std::int64_t>(manual_->now());
  broker->fail = false;
  EXPECT_EQ(s.get_signal(velthar_series(39, 0.9, 2.0, now), "EURUSD", broker, 1), Direction::call);
  VeltharSignals sig = s.calculate_signals(velthar_series(39, 0.9, 2.0, now), broker->answer);
  EXPECT_DOUBLE_EQ(*sig.resistance, 1.2);
  // get_signal already signalled the buy on this closed candle, so a second calculation reports no
  // buy. The buffer holds one value per closed candle, 39 here.
  EXPECT_FALSE(sig.buy_signal);  // already signalled on this candle
  EXPECT_EQ(sig.buffer1.size(), 39u);
}

}  // namespace
}  // namespace tarvelo
