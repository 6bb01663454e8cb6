// Strategy registry, dispatcher and strategy context.
#include "strategies/strategy_manager.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include <fmt/format.h>

#include <limits>

#include "foundation/clock.hpp"
#include "foundation/interrupt.hpp"
#include "strategies/strategy_context.hpp"
#include "strategies/strategy_test_helpers.hpp"

namespace tarvelo {
namespace {

using namespace testing_strategies;
using D = Direction;

// The list is keyed by strategy number from 0 to 92, with gaps, 54 entries in all. It is returned
// as a copy, so writing to it leaves the manager's names unchanged.
TEST(StrategyRegistry, TablesHoldFiftyFourEntries) {
  const StrategyManager m;
  auto list = m.list_available_strategies();
  EXPECT_EQ(list.size(), 54u);
  EXPECT_EQ(list.begin()->first, 0);
  EXPECT_EQ(list.rbegin()->first, 92);
  EXPECT_TRUE(list.contains(51) && list.contains(91) && !list.contains(52) && !list.contains(69));
  list[1] = "changed";
  EXPECT_EQ(m.get_strategy_name(1), "Tendência (Trend)");

  // Numbers outside the table, including the aliases 69 and 96 and negatives, get the unknown name
  // and code.
  struct Row {
    int num;
    const char* name;
    const char* code;
  } rows[] = {{0, "Indefinida", "Indefinida"},
              {4, "RSI + Tendência", "rsi+trend"},
              {14, "WILLIAMS FRACTALS", "fractals"},
              {21, "MHI 2 Minoria", "mhi_2_minoria"},
              {31, "Donchian", "donchian"},
              {36, "Torres Gêmeas", "torres_gemeas"},
              {41, "Stochastic + SMA 50", "stochastic_sma"},
              {43, "Support & Resistance", "support_resistance"},
              {46, "Lógica de Preço", "price_logic"},
              {51, "ALMA Cross", "alma_cross"},
              {91, "Tropical VIP", "tropical_vip"},
              {92, "Tropical Sniper", "tropical_sniper"},
              {52, "Estratégia Desconhecida", "unknown"},
              {69, "Estratégia Desconhecida", "unknown"},
              {96, "Estratégia Desconhecida", "unknown"},
              {-1, "Estratégia Desconhecida", "unknown"}};
  for (const auto& r : rows) {
    EXPECT_EQ(m.get_strategy_name(r.num), r.name) << r.num;
    EXPECT_EQ(m.get_strategy_code(r.num), r.code) << r.num;
  }
  // No tested number enters on the same candle, and the set behind that answer is empty.
  for (int n : {0, 1, 42, 91, 92, 69})
    EXPECT_FALSE(m.entry_on_same_candle(n)) << n;
  EXPECT_TRUE(StrategyManager::ENTRADA_MESMA_VELA_STRATEGIES.empty());
}

TEST(StrategyRegistry, UnknownAndUndefinedStrategiesPrintAndAnswerFalse) {
  const StrategyManager m;
  const Candles v = wave(30);
  // Preset to call so the test sees the dispatcher overwrite it with none.
  D answer = D::call;
  EXPECT_EQ(stdout_of([&] { answer = m.determine_direction(v, 0, "EURUSD"); }),
            "⚠️ Estratégia Indefinida não implementada ainda\n");
  EXPECT_EQ(answer, D::none);
  // The warning names the code, not the display name: 52 prints 'unknown' although its name is
  // 'Estratégia Desconhecida'.
  EXPECT_EQ(stdout_of([&] { answer = m.determine_direction(v, 52, "EURUSD"); }),
            "⚠️ Estratégia unknown não implementada ainda\n");
  EXPECT_EQ(answer, D::none);
}

TEST(StrategyRegistry, AliasesDispatchAsNinetyOneAndNinetyTwo) {
  std::vector<std::string> seen;
  // Each recording handler logs its tag and answers call, so the order in `seen` shows which code
  // each number reached.
  auto record = [&](std::string tag) {
    return [&seen, tag](CandleSpan, std::string_view, const NamedSettings&) {
      seen.push_back(tag);
      return D::call;
    };
  };
  // The manager is built with handlers for just these two codes.
  const StrategyManager m({{"tropical_vip", record("vip")}, {"tropical_sniper", record("sniper")}});
  // 69 reaches tropical_vip and 96 reaches tropical_sniper, yet neither alias has a name of its
  // own.
  EXPECT_EQ(m.determine_direction({}, 69, "X"), D::call);
  EXPECT_EQ(m.determine_direction({}, 96, "X"), D::call);
  EXPECT_EQ(seen, (std::vector<std::string>{"vip", "sniper"}));
  EXPECT_EQ(m.get_strategy_name(69), "Estratégia Desconhecida");

  const StrategyManager failing({{"tropical_vip", [](CandleSpan, std::string_view, const NamedSettings&) -> D {
                                    throw std::runtime_error("boom");
                                  }}});
  D answer = D::call;
  // A handler's exception is caught and printed with the resolved number 91 rather than 69, and
  // the answer becomes none.
  EXPECT_EQ(stdout_of([&] { answer = failing.determine_direction({}, 69, "X"); }),
            "❌ Erro ao executar estratégia 91: boom\n");
  EXPECT_EQ(answer, D::none);
}

TEST(StrategyRegistry, UserInterruptPassesThroughTheDispatcher) {
  const StrategyManager m({{"orion_signal", [](CandleSpan, std::string_view, const NamedSettings&) -> D {
                             throw interrupt::UserInterrupt();
                           }}});
  // UserInterrupt propagates out of determine_direction, and nothing is printed for it.
  EXPECT_EQ(stdout_of([&] { EXPECT_THROW(m.determine_direction({}, 37, "X"), interrupt::UserInterrupt); }), "");
}

// A price the broker left out fails the strategy that reads it, and the
// dispatcher says so, as for any other fault of an analysis.
TEST(StrategyRegistry, SignalStrategiesReportACandleWithoutAPrice) {
  constexpr std::int64_t kFirst = 1'800'000'000;
  Candles series;
  // Forty candles a minute apart from kFirst, alternately red (close 0.9) and green (close 1.1).
  for (int i = 0; i < 40; ++i) {
    CandleRecord c;
    c.open = 1.0;
    c.close = i % 2 ? 1.1 : 0.9;
    c.from = kFirst + 60 * i;
    c.to = *c.from + 60;
    series.push_back(c);
  }
  // The clock sits one second after the last candle closes. set_clock returns the old clock, which
  // is put back at the end.
  auto previous = set_clock(std::make_shared<ManualClock>(static_cast<double>(*series.back().to + 1)));
  struct Case {
    int num;
    std::size_t back;  // the damaged candle, counted from the end
    bool open;         // its open, else its close
  };
  // Each row damages one price at its own depth, so each strategy listed must read that far back:
  // strategy 39 reaches twenty candles back, and SEAL (48) reaches the second-to-last candle.
  const std::vector<Case> cases = {{37, 1, false}, {37, 3, true},  {38, 5, true},  {39, 20, false},
                                   {44, 1, false}, {91, 7, true}, {92, 4, false}, {48, 2, true}};
  const StrategyManager m;
  for (const auto& c : cases) {
    Candles v = series;
    // back 1 is the newest candle. The chosen open or close becomes a quiet NaN, which the
    // strategy reports as 'candle without' that field.
    CandleRecord& damaged = v[v.size() - c.back];
    (c.open ? damaged.open : damaged.close) = std::numeric_limits<double>::quiet_NaN();
    D answer = D::call;
    NamedSettings request{{"seal_ma_avg", std::int64_t{1}}, {"seal_ma_trend_period", std::int64_t{10}}};
    EXPECT_EQ(stdout_of([&] { answer = m.determine_direction(v, c.num, "X", request); }),
              fmt::format("❌ Erro ao executar estratégia {}: candle without '{}'\n", c.num, c.open ? "open" : "close"))
        << c.num << " candle -" << c.back;
    EXPECT_EQ(answer, D::none);
  }
  set_clock(previous);
}

TEST(StrategyRegistry, HandlersGetTheirRowWithDefaults) {
  const StrategyManager m;
  NamedSettings request{{"chinesa_periodo", std::int64_t{20}}, {"timeframe", std::int64_t{60}},
                        {"rsi_periodo", std::int64_t{7}}};
  // Only the six chinesa_ keys of strategy 33's row come back. The request's chinesa_periodo of 20
  // overrides the default 12, while timeframe and rsi_periodo, which are not in the row, are
  // dropped.
  NamedSettings chinese = m.handler_arguments(33, request);
  EXPECT_EQ(chinese.size(), 6u);
  EXPECT_EQ(chinese.get_int("chinesa_periodo", 0), 20);
  // With an empty request, every key takes the row's default.
  NamedSettings defaults = m.handler_arguments(33, {});
  const std::pair<const char*, int> expected[] = {{"chinesa_periodo", 12}, {"chinesa_sma_a", 2},
                                                  {"chinesa_sma_b", 30},   {"chinesa_sma_a_o", 3},
                                                  {"chinesa_sma_b_o", 30}, {"chinesa_ema", 2}};
  for (const auto& [name, value] : expected) EXPECT_EQ(defaults.get_int(name, -1), value) << name;

  // Strategy 4 takes rsi_periodo from the request and keeps max_trend at its default 1.0.
  NamedSettings rsi_trend = m.handler_arguments(4, request);
  EXPECT_EQ(rsi_trend.get_int("rsi_periodo", 0), 7);
  EXPECT_EQ(rsi_trend.get_double("max_trend", 0), 1.0);
  EXPECT_FALSE(rsi_trend.contains("timeframe"));
  EXPECT_EQ(m.handler_arguments(14, {}).get_int("fractal_periodo", 0), 7);
  EXPECT_EQ(m.handler_arguments(46, {}).size(), 9u);
  // All six MHI numbers share the same defaults: mhi_type 'minoria', mhi_entry 1 and exp 1.
  for (int mhi = 20; mhi <= 25; ++mhi) {
    NamedSettings a = m.handler_arguments(mhi, {});
    EXPECT_EQ(a.get_string("mhi_type", ""), "minoria");
    EXPECT_EQ(a.get_int("mhi_entry", 0), 1);
    EXPECT_EQ(a.get_int("exp", 0), 1);
  }
  EXPECT_EQ(m.handler_arguments(28, {}).get_string("delimitador", ""), ",");
  // Strategy 42's row is empty, so the request adds nothing.
  EXPECT_EQ(m.handler_arguments(42, request).size(), 0u);
}

TEST(StrategyRegistry, BotInstanceAndSealValues) {
  const StrategyManager m;
  // Without bot_instance, 41 and 45 receive nothing.
  for (int n : {41, 45}) {
    // These rows hold only bot_instance. rsi_periodo from the request is dropped, and a bot absent
    // from the request becomes a null entry, not a missing key.
    NamedSettings a = m.handler_arguments(n, {{"rsi_periodo", std::int64_t{3}}});
    EXPECT_EQ(a.size(), 1u);
    EXPECT_TRUE(a.contains("bot_instance"));
    EXPECT_EQ(a.get_bot(), nullptr);
  }
  auto bot = std::make_shared<FakeBot>();
  // The bot goes in as a shared_ptr<StrategyBot>, and the same object comes back out.
  NamedSettings request{{"timeframe", std::int64_t{300}}, {"bot_instance", std::shared_ptr<StrategyBot>(bot)},
                        {"chop_periodo", std::int64_t{9}}};
  EXPECT_EQ(m.handler_arguments(45, request).get_bot(), bot);
  // SEAL's row has three values; timeframe 300 and the bot come from the request.
  NamedSettings seal = m.handler_arguments(48, request);
  EXPECT_EQ(seal.size(), 3u);
  EXPECT_EQ(seal.get_int("timeframe", 0), 300);
  EXPECT_EQ(seal.get_bot(), bot);
}

TEST(StrategyRegistry, DispatchReachesTheStrategiesWithTheRequestValues) {
  const StrategyManager m;
  Candles reversal;
  for (char ch : std::string("gggrr")) reversal.push_back(ch == 'g' ? green() : red());
  // Strategy 3 on three greens then two reds gives put.
  EXPECT_EQ(m.determine_direction(reversal, 3, "EURUSD"), D::put);

  Candles trend;
  for (char ch : std::string("ggrrd")) trend.push_back(ch == 'g' ? green() : ch == 'r' ? red() : doji());
  // Two greens, two reds and a doji give none by default; lowering trend_threshold to 0.4 makes
  // the answer call.
  EXPECT_EQ(m.determine_direction(trend, 1, "EURUSD"), D::none);
  EXPECT_EQ(m.determine_direction(trend, 1, "EURUSD", {{"trend_threshold", 0.4}}), D::call);

  // A value of the wrong kind fails in the handler and is reported.
  D answer = D::call;
  const std::string out =
      stdout_of([&] { answer = m.determine_direction(trend, 1, "EURUSD", {{"trend_threshold", std::string("x")}}); });
  EXPECT_EQ(answer, D::none);
  EXPECT_EQ(out.rfind("❌ Erro ao executar estratégia 1: ", 0), 0u) << out;

  // A strategy without a guard of its own: its error reaches the dispatcher.
  Candles broken = reversal;
  // A NaN open in the first candle also makes strategy 3 throw, and it is reported the same way.
  broken[0].open = std::nan("");
  EXPECT_EQ(stdout_of([&] { answer = m.determine_direction(broken, 3, "EURUSD"); }).rfind("❌ Erro ao executar estratégia 3: ", 0),
            0u);
}

TEST(StrategyRegistry, EveryNumberedStrategyHasAHandler) {
  const StrategyManager m;
  // strategy_code maps every number to its code; only 0, the undefined entry, has no handler.
  for (const auto& [num, code] : m.strategy_code) {
    if (num == 0) {
      EXPECT_EQ(m.handler_for(code), nullptr);
      continue;
    }
    EXPECT_NE(m.handler_for(code), nullptr) << num << " " << code;
  }
  // Every MHI variant goes to the one MHI handler.
  int calls = 0;
  // The lambda captures `calls` by reference, so the count shows one handler served all six
  // numbers.
  const StrategyManager wired({{"mhi", [&](CandleSpan, std::string_view, const NamedSettings&) {
                                 ++calls;
                                 return D::put;
                               }}});
  for (int n = 20; n <= 25; ++n) EXPECT_EQ(wired.determine_direction({}, n, "X"), D::put);
  EXPECT_EQ(calls, 6);
}

// ---- Strategy context ----

TEST(StrategyContextTest, TimeframeAndCandleCountFallBackTogether) {
  ContextGuard guard;
  StrategyContext& c = strategy_context();
  // Defaults are 60-second candles and 200 of them.
  EXPECT_EQ(c._bot_timeframe_qnt_velas(), std::make_pair(60, 200));
  c.set_timeframe(300);
  // Setting only the timeframe changes nothing. Both values fall back until the candle count is
  // set too, and then both are used.
  EXPECT_EQ(c._bot_timeframe_qnt_velas(), std::make_pair(60, 200));
  c.set_qnt_velas(50);
  EXPECT_EQ(c._bot_timeframe_qnt_velas(), std::make_pair(300, 50));
}

TEST(StrategyContextTest, LogLinesReachTheDashboardOnceActivated) {
  ContextGuard guard;
  StrategyContext& c = strategy_context();
  // Without a bot, the line goes to stdout with a newline.
  EXPECT_EQ(stdout_of([&] { c._log_to_interface("antes"); }), "antes\n");
  auto bot = std::make_shared<FakeBot>();
  c.set_bot_instance(bot);
  // A bot without a dashboard still prints.
  EXPECT_EQ(stdout_of([&] { c._log_to_interface("sem painel"); }), "sem painel\n");
  bot->dashboard = std::make_shared<FakeDashboard>();
  // Once the bot has a dashboard, the line goes there and nothing is printed.
  EXPECT_EQ(stdout_of([&] { c._log_to_interface("no painel"); }), "");
  EXPECT_EQ(bot->dashboard->lines, std::vector<std::string>{"no painel"});
  bot->dashboard->fail = true;
  // When the dashboard throws, the line goes to stdout and no exception escapes.
  EXPECT_EQ(stdout_of([&] { c._log_to_interface("falhou"); }), "falhou\n");
}

TEST(StrategyContextTest, BrokerClockWithLocalFallback) {
  ContextGuard guard;
  auto manual = std::make_shared<ManualClock>(1'700'000'000.0);
  auto previous = set_clock(manual);
  StrategyContext& c = strategy_context();
  // make_local turns the broker time back into an epoch so it can be compared as a number.
  auto expect_epoch = [&](std::time_t epoch) {
    std::tm got = c._broker_datetime();
    EXPECT_EQ(manual->make_local(got), epoch);
  };
  // With no API set, the local clock's time is used.
  expect_epoch(1'700'000'000);
  auto broker = std::make_shared<FakeBroker>();
  broker->server_time = 1'700'000'123.7;
  c.set_api(broker);
  EXPECT_EQ(c._bot_api(), broker);
  // With a broker set, its server time is used, truncated to whole seconds: 1'700'000'123.7
  // becomes 1'700'000'123.
  expect_epoch(1'700'000'123);
  broker->fail = true;
  // If the broker throws, the local clock is used again.
  expect_epoch(1'700'000'000);
  set_clock(previous);
}

}  // namespace
}  // namespace tarvelo
