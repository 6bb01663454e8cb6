/*
 * Tests the colour-pattern strategies against a manual clock, fake broker, bot and dashboard,
 * asserting on the returned Direction, on captured stdout and on logged ERROR records. The fixture
 * swaps in a ManualClock and resets the shared strategy context and logging before each test, then
 * restores them afterwards. Candle series are built from colour strings or price lists. Tests that
 * need a broker, timeframe or candle count install them in the shared context through install_side
 * before calling a strategy. Each strategy decides from its candle colours and usually from the
 * minute and second on the clock.
 */
#include "strategies/pattern_strategies.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/clock.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/logging.hpp"
#include "strategies/strategy_manager.hpp"

namespace tarvelo {
namespace {

// 'g' green, 'r' red, 'd' doji; oldest first. Opening times one minute apart.
Candles colours(const std::string& pattern, std::int64_t first_from = 1'800'000'000) {
  // Every candle shares open 1.0, max 1.2 and min 0.8, so only the close sets its colour.
  Candles out;
  for (char ch : pattern) {
    CandleRecord c;
    c.open = 1.0;
    c.close = ch == 'g' ? 1.1 : (ch == 'r' ? 0.9 : 1.0);
    c.max = 1.2;
    c.min = 0.8;
    // Each candle opens 60 s after the one before; its index is the size of out before the push.
    c.from = first_from + static_cast<std::int64_t>(out.size()) * 60;
    c.to = *c.from + 60;
    out.push_back(c);
  }
  return out;
}

// Local calendar time 10:{minute}:{second} on a fixed day, as epoch seconds.
double local_epoch(int minute, int second, int hour = 10) {
  // Builds a broken-down time on a fixed day so that window tests depend on the minute and second,
  // not on the run date.
  std::tm t{};
  t.tm_year = 2026 - 1900;
  // tm_mon counts from zero, so 11 is the twelfth month.
  t.tm_mon = 11;
  t.tm_mday = 14;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // A negative tm_isdst leaves daylight saving to be worked out from the date.
  t.tm_isdst = -1;
  return static_cast<double>(clock().make_local(t));
}

// Stands in for the trading facade: it serves scripted server times and candles, and records the
// last candle request so tests can check what a strategy asked for.
class FakeBroker : public StrategyBroker {
 public:
  // Server times handed out one per call; the last repeats. Empty: the process clock.
  std::vector<double> times;
  // When set, get_server_timestamp throws, which lets a test make a strategy fall back to another
  // time source.
  bool clock_fails = false;
  std::function<Candles()> candles = [] { return Candles{}; };
  // Counts candle downloads, so a test can prove that a strategy never reached the download step.
  int candle_calls = 0;
  std::string asked_asset;
  int asked_interval = 0;
  int asked_count = 0;
  std::int64_t asked_end = 0;

  double get_server_timestamp() override {
    if (clock_fails) throw std::runtime_error("no clock");
    // With no scripted times, the broker reports the installed clock, which in these tests is the
    // fixture's manual clock.
    if (times.empty()) return clock().now();
    double t = times.front();
    // The last entry is never removed, so a single scripted time answers every later call.
    if (times.size() > 1) times.erase(times.begin());
    return t;
  }
  std::optional<Candles> get_candles(const std::string& asset, int interval, int count, double end) override {
    ++candle_calls;
    asked_asset = asset;
    asked_interval = interval;
    asked_count = count;
    // The end time is truncated to whole seconds so tests can compare it exactly.
    asked_end = static_cast<std::int64_t>(end);
    return candles();
  }
};

class PatternTest : public ::testing::Test {
 protected:
  // Each test starts at 10:00:00 local time with an empty strategy context, so no broker or bot
  // from an earlier test can leak in.
  void SetUp() override {
    manual_ = std::make_shared<ManualClock>(local_epoch(0, 0));
    // The clock that set_clock replaces is kept so TearDown can put it back.
    previous_ = set_clock(manual_);
    strategy_context().reset();
    log::reset_for_tests();
    // Records from this logger are collected at DEBUG and above; errors() then filters them down
    // to ERROR messages.
    auto& logger = log::get_logger("strategies.pattern_strategies");
    logger.set_level(log::Level::DEBUG);
    logger.add_handler(handler_);
  }
  void TearDown() override {
    set_clock(previous_);
    strategy_context().reset();
    log::reset_for_tests();
  }

  // Moves the manual clock to 10:minute:second on the fixed day.
  void at(int minute, int second) { manual_->set(local_epoch(minute, second)); }

  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const auto& r : *records_)
      if (r.level == log::Level::ERROR) out.push_back(r.message);
    return out;
  }

  // Runs fn while capturing stdout and returns what fn printed, which also keeps strategy output
  // out of the test log.
  template <typename Fn>
  std::string stdout_of(Fn&& fn) {
    ::testing::internal::CaptureStdout();
    fn();
    return ::testing::internal::GetCapturedStdout();
  }

  std::shared_ptr<ManualClock> manual_;
  std::shared_ptr<Clock> previous_;
  // Both the fixture and the handler's lambda hold this vector through shared_ptr, so it stays
  // alive for as long as the handler is registered.
  std::shared_ptr<std::vector<log::Record>> records_ = std::make_shared<std::vector<log::Record>>();
  std::shared_ptr<log::CallbackHandler> handler_ =
      std::make_shared<log::CallbackHandler>([r = records_](const log::Record& rec) { r->push_back(rec); });
};

// What the bot side would have set: facade, timeframe, candle count.
void install_side(std::shared_ptr<StrategyBroker> api, std::optional<int> timeframe = std::nullopt,
                  std::optional<int> qnt_velas = std::nullopt) {
  // Replaces all three context values on every call; an omitted timeframe or candle count is set
  // back to empty.
  strategy_context().set_api(std::move(api));
  strategy_context().set_timeframe(timeframe);
  strategy_context().set_qnt_velas(qnt_velas);
}

// Stores each dashboard line; fail makes add_log throw.
class FakeDashboard : public StrategyDashboard {
 public:
  void add_log(std::string_view message) override {
    if (fail) throw std::runtime_error("dashboard closed");
    lines.emplace_back(message);
  }
  std::vector<std::string> lines;
  bool fail = false;
};

// Reports modern mode with a dashboard, which is what sends the Chinesa output to dashboard lines
// instead of stdout.
class FakeBot : public StrategyBot {
 public:
  bool modo_moderno() const override { return true; }
  std::shared_ptr<StrategyDashboard> interface_moderna() const override { return dashboard; }
  std::shared_ptr<ConfigSource> config_manager() const override { return nullptr; }
  std::shared_ptr<FakeDashboard> dashboard = std::make_shared<FakeDashboard>();
};

using Entry = std::function<Direction(PatternCandles, std::string_view)>;

// The colour comparison uses no tolerance: a close raised by the smallest representable step
// already turns a doji green.
TEST_F(PatternTest, ColourRuleIsExact) {
  CandleRecord c;
  c.open = 1.234567;
  c.close = 1.234567;
  EXPECT_EQ(get_candle_color(c), "doji");
  c.close = std::nextafter(1.234567, 2.0);
  EXPECT_EQ(get_candle_color(c), "green");
  c.close = 1.234566;
  EXPECT_EQ(get_candle_color(c), "red");
}

// ---- Decisions inside the window ----

struct DecisionCase {
  const char* name;
  Entry entry;
  int minute;
  int second;
  const char* candles;
  Direction expected;
};

// Every clock position in the table lies inside that strategy's window, so each expected Direction
// reflects the colour rule alone.
TEST_F(PatternTest, DecisionsInsideTheirWindows) {
  const std::vector<DecisionCase> cases = {
      {"garra gg", apply_garra_strategy, 1, 11, "gg", Direction::put},
      {"garra rr", apply_garra_strategy, 6, 30, "rr", Direction::call},
      {"garra gr", apply_garra_strategy, 6, 30, "gr", Direction::none},
      {"garra dr", apply_garra_strategy, 6, 30, "dr", Direction::none},
      // Hx5: -9, -5 same colour: follow -4; different: oppose -4.
      {"hx5 same follow", apply_hx5_strategy, 3, 10, "grrrggrrr", Direction::call},
      {"hx5 same red", apply_hx5_strategy, 3, 10, "grrrgrrrr", Direction::put},
      {"hx5 differ oppose", apply_hx5_strategy, 8, 49, "grrrrgrrr", Direction::put},
      {"hx5 doji -4", apply_hx5_strategy, 8, 49, "grrrgdrrr", Direction::none},
      {"hx5 doji -9", apply_hx5_strategy, 8, 49, "drrrggrrr", Direction::none},
      // D21 reads -5, -3, -2.
      {"d21 two green", apply_d21_strategy, 4, 10, "grgrd", Direction::put},
      {"d21 two red", apply_d21_strategy, 4, 10, "rgrgd", Direction::call},
      {"d21 three green", apply_d21_strategy, 4, 10, "grggr", Direction::none},
      {"d21 doji", apply_d21_strategy, 4, 10, "grdgr", Direction::none},
      {"milhao maioria green", apply_milhao_maioria_strategy, 9, 20, "ggrgr", Direction::call},
      {"milhao maioria red", apply_milhao_maioria_strategy, 9, 20, "rrrgg", Direction::put},
      {"milhao maioria doji", apply_milhao_maioria_strategy, 9, 20, "ggggd", Direction::none},
      {"milhao minoria green", apply_milhao_minoria_strategy, 9, 20, "ggrgr", Direction::put},
      {"milhao minoria red", apply_milhao_minoria_strategy, 9, 20, "rrrgg", Direction::call},
      {"melhor de 4 green", apply_melhor_de_4_strategy, 3, 10, "rggrg", Direction::call},
      {"melhor de 4 red", apply_melhor_de_4_strategy, 7, 10, "rrrg", Direction::put},
      {"melhor de 4 tie", apply_melhor_de_4_strategy, 59, 49, "ggrr", Direction::none},
      {"melhor de 4 doji", apply_melhor_de_4_strategy, 59, 49, "gggd", Direction::none},
  };
  // The clock is moved for every case because the same table mixes strategies whose windows sit at
  // different minutes.
  for (const auto& c : cases) {
    at(c.minute, c.second);
    Candles v = colours(c.candles);
    Direction got = Direction::none;
    stdout_of([&] { got = c.entry(v, "EURUSD"); });
    EXPECT_EQ(got, c.expected) << c.name;
  }
  // A Direction::none returned here must come from the colour rule, not from a logged failure.
  EXPECT_TRUE(errors().empty());
}

// ---- Windows: a signalling fixture answers only inside ----

struct WindowCase {
  const char* name;
  Entry entry;
  const char* candles;
  std::vector<std::pair<int, int>> open;
  std::vector<std::pair<int, int>> closed;
};

// The open and closed points probe both edges of each window. For GARRA, minutes 1, 6 and 56 open
// at seconds 11 to 49; for Hx5 and D21, minutes 3 and 4 past each five open at seconds 10 to 49;
// for Melhor de 4, minutes 3, 7 and 59 are open.
TEST_F(PatternTest, ClockWindowEdges) {
  const std::vector<WindowCase> cases = {
      {"garra", apply_garra_strategy, "gg", {{1, 11}, {6, 49}, {56, 30}}, {{1, 10}, {1, 50}, {2, 30}, {0, 30}}},
      {"hx5", apply_hx5_strategy, "grrrggrrr", {{3, 10}, {58, 49}}, {{3, 9}, {3, 50}, {4, 20}}},
      {"d21", apply_d21_strategy, "grgrd", {{4, 10}, {59, 49}}, {{4, 9}, {4, 50}, {5, 20}}},
      {"milhao", apply_milhao_maioria_strategy, "ggrgr", {{14, 10}, {14, 49}}, {{14, 50}, {13, 20}}},
      {"melhor de 4", apply_melhor_de_4_strategy, "rggrg", {{3, 10}, {7, 49}, {59, 10}}, {{4, 20}, {5, 20}, {3, 50}}},
  };
  for (const auto& c : cases) {
    Candles v = colours(c.candles);
    for (auto [m, s] : c.open) {
      at(m, s);
      Direction got = Direction::none;
      stdout_of([&] { got = c.entry(v, "X"); });
      // Inside the window each fixture yields some signal; which one is settled by
      // DecisionsInsideTheirWindows.
      EXPECT_NE(got, Direction::none) << c.name << " " << m << ":" << s;
    }
    for (auto [m, s] : c.closed) {
      at(m, s);
      std::string out =
          stdout_of([&, m = m, s = s] { EXPECT_EQ(c.entry(v, "X"), Direction::none) << c.name << " " << m << ":" << s; });
      // Outside its window a strategy must stay silent as well as return none.
      EXPECT_EQ(out, "") << c.name << ": nothing printed outside the window";
    }
  }
  EXPECT_TRUE(errors().empty());
}

TEST_F(PatternTest, ShortSeriesGiveNothingAtOnce) {
  // 10:04:20 lies inside no window that the other tests use for these strategies, and every series
  // here is shorter than its strategy reads.
  at(4, 20);
  const std::vector<std::pair<Entry, std::string>> cases = {
      {apply_garra_strategy, "g"},          {apply_hx5_strategy, "gggggggg"},
      {apply_d21_strategy, "gggg"},         {apply_milhao_maioria_strategy, "gggg"},
      {apply_milhao_minoria_strategy, "gggg"}, {apply_melhor_de_4_strategy, "ggg"},
      {apply_padrao_23_strategy, ""},       {apply_sexta_vela_strategy, "ggggg"},
      {apply_padrao_1x3_strategy, "ggg"},   {apply_r7_strategy, "gggggg"},
      {apply_seven_flip_strategy, ""},      {apply_tres_mosqueteiros_strategy, ""},
      {apply_torres_gemeas_strategy, "ggg"}, {apply_terceira_vela_strategy, "gg"},
  };
  for (const auto& [entry, pattern] : cases) {
    Candles v = colours(pattern);
    std::string out = stdout_of(
        [&, &entry = entry, &pattern = pattern] { EXPECT_EQ(entry(v, "X"), Direction::none) << pattern; });
    EXPECT_EQ(out, "");
  }
  // A short series must produce no log record at any level, not just no error.
  EXPECT_TRUE(records_->empty());
}

TEST_F(PatternTest, BrokerClockDrivesWindowsAndFallsBack) {
  auto broker = std::make_shared<FakeBroker>();
  // One scripted time is enough, because FakeBroker repeats its last entry.
  broker->times = {local_epoch(1, 30)};
  install_side(broker);
  at(3, 30);  // local clock outside GARRA's window, broker inside
  Candles v = colours("gg");
  // The local clock at 3:30 is outside GARRA's window, so a put here shows the broker's 1:30 was
  // used.
  EXPECT_EQ(apply_garra_strategy(v, "X"), Direction::put);
  broker->clock_fails = true;  // local clock stands in
  // With the broker clock throwing, the local 3:30 decides and the window is closed.
  EXPECT_EQ(apply_garra_strategy(v, "X"), Direction::none);
  at(1, 30);
  // Moving the local clock into the window restores the signal while the broker still fails.
  EXPECT_EQ(apply_garra_strategy(v, "X"), Direction::put);
}

TEST_F(PatternTest, MilhaoPrintsItsBlockInsideTheWindowEvenOnADoji) {
  Candles v = colours("ggrgd");
  at(9, 20);
  std::string out = stdout_of([&] { EXPECT_EQ(apply_milhao_minoria_strategy(v, "EURUSD"), Direction::none); });
  // The expected time is computed from the candle's own open time in local time, so the check
  // holds in any time zone.
  std::tm opened = clock().local_time(static_cast<std::time_t>(*v[0].from));
  std::string first_hora = fmt::format("{:02}:{:02}:{:02}", opened.tm_hour, opened.tm_min, opened.tm_sec);
  EXPECT_EQ(out.substr(0, out.find('\t')), "\n🎯 MilhãoMinoria: Análise para EURUSD:\n");
  EXPECT_NE(out.find("\t📊 Vela 1: " + first_hora + " - GREEN (1.000000 -> 1.100000)\n"), std::string::npos);
  EXPECT_NE(out.find("\t📊 Vela 5: "), std::string::npos);
  EXPECT_NE(out.find("- DOJI (1.000000 -> 1.000000)"), std::string::npos);
  // No broker is installed, so the printed broker time is the manual clock's 10:09:20.
  EXPECT_NE(out.find("\t⏰ Hora corretora: 10:09:20\n"), std::string::npos);
}

TEST_F(PatternTest, MelhorDeQuatroNumbersItsCandlesTwoToFive) {
  Candles v = colours("rggrg");
  // A candle with no open time must print as N/A instead of a time.
  v[1].from.reset();
  at(3, 10);
  std::string out = stdout_of([&] { apply_melhor_de_4_strategy(v, "EURUSD"); });
  EXPECT_NE(out.find("🎯 MelhorDeQuatro: Análise para EURUSD:"), std::string::npos);
  // Of five candles, the first is not printed and the remaining four are numbered 2 to 5.
  EXPECT_EQ(out.find("Vela 1:"), std::string::npos);
  EXPECT_NE(out.find("\t📊 Vela 2: N/A - GREEN"), std::string::npos);
  EXPECT_NE(out.find("\t📊 Vela 5: "), std::string::npos);
}

// ---- MHI ----

struct MhiCase {
  const char* type;
  std::int64_t entry;
  std::int64_t exp;
  int minute;
  int second;
  const char* candles;
  Direction expected;
};

// Cases vary the rule type, entry and expiry. Other test names show a GARRA signal at 3:30 only
// through the broker clock, whereas the local time alone drives MHI here.
TEST_F(PatternTest, MhiRuleWindowsAndPlaces) {
  const std::vector<MhiCase> cases = {
      {"minoria", 1, 1, 4, 10, "ddggr", Direction::put},    // -3..-1: g g r, fewer red
      {"minoria", 1, 1, 9, 50, "ddrrg", Direction::call},
      {"minoria", 1, 1, 9, 51, "ddrrg", Direction::none},
      {"minoria", 1, 1, 9, 9, "ddrrg", Direction::none},
      {"minoria", 1, 1, 5, 30, "ddrrg", Direction::none},
      {"maioria", 1, 1, 4, 30, "ddggr", Direction::call},
      {"maioria", 1, 1, 4, 30, "ddgrr", Direction::put},
      {"minoria", 1, 1, 4, 30, "ddgdr", Direction::none},   // doji among the three
      {"outra", 1, 1, 4, 30, "ddggr", Direction::none},
      // entry 2 reads -4..-2 at minutes 0, 5, 10 ...
      {"maioria", 2, 1, 0, 30, "dgggd", Direction::call},
      {"maioria", 2, 1, 10, 30, "drrgd", Direction::put},
      {"maioria", 2, 1, 4, 30, "dgggd", Direction::none},
      // entry 3 reads -5..-3 at minutes 1, 6 ...
      {"maioria", 3, 1, 6, 30, "gggdd", Direction::call},
      // exp 5: 20 and 45 (entry 1); exp 15: never for entry 1, 0 for entry 2.
      {"maioria", 1, 5, 20, 30, "ddggg", Direction::call},
      {"maioria", 1, 5, 45, 30, "ddggg", Direction::call},
      {"maioria", 1, 5, 24, 30, "ddggg", Direction::none},
      {"maioria", 2, 15, 0, 30, "dgggd", Direction::call},
      {"maioria", 3, 15, 15, 30, "gggdd", Direction::call},
      {"maioria", 2, 7, 0, 30, "dgggd", Direction::none},
      {"maioria", 2, 0, 0, 30, "dgggd", Direction::none},
  };
  // apply_mhi_strategy takes the rule type, entry and expiry as its last three arguments, so every
  // case can use the same candle builder.
  for (const auto& c : cases) {
    at(c.minute, c.second);
    Candles v = colours(c.candles);
    EXPECT_EQ(apply_mhi_strategy(v, "X", c.type, c.entry, c.exp), c.expected)
        << c.type << " entry " << c.entry << " exp " << c.exp << " at " << c.minute << ":" << c.second;
  }
  // Entry 1 with expiry 15 is checked at every minute of the hour and never opens.
  Candles v = colours("ddggg");
  for (int minute = 0; minute < 60; ++minute) {
    at(minute, 30);
    EXPECT_EQ(apply_mhi_strategy(v, "X", "maioria", 1, 15), Direction::none) << minute;
  }
  // The none results above come from closed windows or the rule, never from a logged failure.
  EXPECT_TRUE(errors().empty());
}

TEST_F(PatternTest, MhiEntryBeyondTheSeriesIsAnErrorRecordNotACrash) {
  at(2, 30);  // entry 4: remainder 2 of 5, reads -6..-4 of a 5-candle series
  Candles v = colours("ggggg");
  // Entry 4 reaches past the start of a five-candle series; the strategy returns none instead of
  // throwing.
  EXPECT_EQ(apply_mhi_strategy(v, "X", "maioria", 4, 1), Direction::none);
  ASSERT_EQ(errors().size(), 1u);
  // The failure is reported as exactly one ERROR record whose text starts with this prefix.
  EXPECT_EQ(errors()[0].rfind("❌ Erro na estratégia MHI: ", 0), 0u);
}

TEST_F(PatternTest, MhiReadsTheLocalClockNotTheBrokers) {
  auto broker = std::make_shared<FakeBroker>();
  broker->times = {local_epoch(2, 30)};
  install_side(broker);
  at(4, 30);
  // Local 4:30 is inside the entry 1 window while the broker's 2:30 is not, and a put follows.
  EXPECT_EQ(apply_mhi_strategy(colours("ddggr"), "X"), Direction::put);
  at(2, 30);
  broker->times = {local_epoch(4, 30)};
  // With the two clocks swapped the result is none, showing that the broker time is ignored.
  EXPECT_EQ(apply_mhi_strategy(colours("ddggr"), "X"), Direction::none);
}

// ---- Padrão 23 ----

TEST_F(PatternTest, Padrao23WithoutFacadeAnswersAtOnce) {
  // No facade is installed, so the strategy has nothing to download from.
  at(5, 10);
  const double before = clock().now();
  EXPECT_EQ(apply_padrao_23_strategy(colours("g"), "X"), Direction::none);
  // An unchanged manual clock proves the strategy did not sleep before giving up.
  EXPECT_EQ(clock().now(), before);
}

TEST_F(PatternTest, Padrao23WaitsForSecond54AndFollowsTheFreshCandle) {
  auto broker = std::make_shared<FakeBroker>();
  broker->candles = [] { return colours("rrg"); };
  // Timeframe 60 and 50 candles are passed on unchanged in the download request.
  install_side(broker, 60, 50);
  at(5, 10);
  const double before = clock().now();
  EXPECT_EQ(apply_padrao_23_strategy(colours("r"), "EURUSD"), Direction::call);
  // At 10:05:10 the strategy sleeps until second 54, which is 44 s on the manual clock.
  EXPECT_DOUBLE_EQ(clock().now() - before, 44.0);
  EXPECT_EQ(broker->asked_asset, "EURUSD");
  EXPECT_EQ(broker->asked_interval, 60);
  EXPECT_EQ(broker->asked_count, 50);
  // The download ends at the moment the wait finished, and the last fresh candle, green, gives
  // call.
  EXPECT_EQ(broker->asked_end, static_cast<std::int64_t>(before + 44));

  // Second reading already at 54: no sleep. Timeframe without candle count: 60/200.
  broker->times = {local_epoch(10, 50), local_epoch(10, 54)};
  // The last fresh candle is red, so the signal is put.
  broker->candles = [] { return colours("gr"); };
  // Timeframe 300 with no candle count; the assertions below show the request falls back to
  // interval 60 and 200 candles.
  install_side(broker, 300);
  const double t0 = clock().now();
  EXPECT_EQ(apply_padrao_23_strategy(colours("r"), "EURUSD"), Direction::put);
  // The second broker reading is already second 54, so no time passes.
  EXPECT_EQ(clock().now(), t0);
  EXPECT_EQ(broker->asked_interval, 60);
  EXPECT_EQ(broker->asked_count, 200);
}

// A clock on which Ctrl+C arrives half-way through any sleep.
class CtrlCDuringSleep final : public Clock {
 public:
  explicit CtrlCDuringSleep(double start) : now_(start) {}
  double now() const override { return now_; }
  double monotonic() const override { return now_; }
  // Advances by half the requested time and then raises the interrupt request, as if Ctrl+C
  // arrived mid-sleep.
  void sleep_for(double seconds) override {
    now_ += seconds / 2;
    interrupt::request();
  }

 private:
  double now_;
};

// The wait of up to 44 s gives way to Ctrl+C, and the interrupt reaches the
// main loop instead of being reported as a strategy error.
TEST_F(PatternTest, Padrao23GivesWayToCtrlCDuringItsWait) {
  auto broker = std::make_shared<FakeBroker>();
  broker->candles = [] { return colours("rrg"); };
  install_side(broker, 60, 50);
  // The broker has no scripted times, so its readings also come from this clock, starting at
  // 10:05:10 inside the window.
  set_clock(std::make_shared<CtrlCDuringSleep>(local_epoch(5, 10)));
  // The current thread is marked as main and any earlier request is cleared, so only the mid-sleep
  // request is in play.
  interrupt::set_main_thread();
  interrupt::clear();
  const StrategyManager registry;
  EXPECT_EQ(stdout_of([&] {
              // Strategy number 26 is asked for through the registry, and the interrupt must
              // surface as UserInterrupt instead of a Direction.
              EXPECT_THROW(registry.determine_direction(colours("r"), 26, "EURUSD"), interrupt::UserInterrupt);
            }),
            "");
  // The wait is cut short before any candles are downloaded.
  EXPECT_EQ(broker->candle_calls, 0);
  EXPECT_TRUE(errors().empty());
  // After the interrupt has been raised as UserInterrupt, no request is left pending.
  EXPECT_FALSE(interrupt::requested());
}

TEST_F(PatternTest, Padrao23OutsideWindowEmptyDownloadAndFailure) {
  auto broker = std::make_shared<FakeBroker>();
  install_side(broker);
  // 10:05:09, 10:05:51 and 10:06:30 are each outside the window, so none of them reaches the
  // download.
  for (auto [m, s] : std::vector<std::pair<int, int>>{{5, 9}, {5, 51}, {6, 30}}) {
    at(m, s);
    EXPECT_EQ(apply_padrao_23_strategy(colours("g"), "X"), Direction::none);
  }
  EXPECT_EQ(broker->candle_calls, 0);

  // 10:05:50 is inside the window, and the default FakeBroker serves an empty series.
  at(5, 50);
  EXPECT_EQ(apply_padrao_23_strategy(colours("g"), "X"), Direction::none);  // empty download
  // Exactly one download was attempted, and an empty result is not logged as an error.
  EXPECT_EQ(broker->candle_calls, 1);
  EXPECT_TRUE(errors().empty());

  // A throwing download becomes an ERROR record naming the asset and the exception text, and the
  // strategy returns none.
  broker->candles = []() -> Candles { throw std::runtime_error("socket closed"); };
  at(5, 50);
  EXPECT_EQ(apply_padrao_23_strategy(colours("g"), "EURUSD"), Direction::none);
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(errors()[0], "Padrão 23: erro ao obter candles para EURUSD: socket closed");

  // The fresh series ends in a doji, which gives no signal.
  broker->candles = [] { return colours("gd"); };
  at(5, 50);
  EXPECT_EQ(apply_padrao_23_strategy(colours("g"), "EURUSD"), Direction::none);  // doji
}

// ---- Strategies 29, 30, 32, 40 ----

TEST_F(PatternTest, ColourRulesWithoutWindow) {
  // The same expectations must hold at minutes 0, 17 and 33, which shows these four strategies
  // read no clock window.
  const std::vector<DecisionCase> cases = {
      {"sexta green", apply_sexta_vela_strategy, 0, 0, "grrrrr", Direction::call},
      {"sexta red", apply_sexta_vela_strategy, 0, 0, "grggggg", Direction::put},
      {"sexta doji", apply_sexta_vela_strategy, 0, 0, "dggggg", Direction::none},
      {"1x3 call", apply_padrao_1x3_strategy, 0, 0, "grrr", Direction::call},
      {"1x3 put", apply_padrao_1x3_strategy, 0, 0, "drggg", Direction::put},
      {"1x3 two of three", apply_padrao_1x3_strategy, 0, 0, "grrg", Direction::none},
      {"1x3 doji", apply_padrao_1x3_strategy, 0, 0, "grrd", Direction::none},
      {"r7 five green", apply_r7_strategy, 0, 0, "ggrgrgg", Direction::put},
      {"r7 five red", apply_r7_strategy, 0, 0, "rrrrrgg", Direction::call},
      {"r7 four green", apply_r7_strategy, 0, 0, "ggggrrr", Direction::none},
      {"r7 six green doji", apply_r7_strategy, 0, 0, "ggggggd", Direction::none},
      {"terceira green", apply_terceira_vela_strategy, 0, 0, "grr", Direction::call},
      {"terceira red", apply_terceira_vela_strategy, 0, 0, "grgg", Direction::put},
      {"terceira doji", apply_terceira_vela_strategy, 0, 0, "dgg", Direction::none},
  };
  // Second 59 is outside every window checked in this file, and these strategies still answer.
  for (int minute : {0, 17, 33}) {
    at(minute, 59);
    for (const auto& c : cases) {
      Direction got = Direction::none;
      stdout_of([&] { got = c.entry(colours(c.candles), "X"); });
      EXPECT_EQ(got, c.expected) << c.name;
    }
  }
}

TEST_F(PatternTest, TerceiraVelaPrintsItsLines) {
  Candles v = colours("rgg");
  // Reading from the oldest of three candles, a red candle with no open time prints as N/A and
  // gives PUT.
  v[0].from.reset();
  std::string out = stdout_of([&] { apply_terceira_vela_strategy(v, "EURUSD"); });
  EXPECT_EQ(out,
            "\n🎯 Terceira Vela (M5): Análise para EURUSD:\n"
            "\t📊 Terceira vela: N/A - RED (1.000000 -> 0.900000)\n"
            "\t🎯 Timeframe: M5 (5 minutos)\n"
            "\t✅ Terceira Vela: Vermelha → Sinal PUT (seguimento M5)\n");
}

// ---- Strategies 34, 35, 36 ----

TEST_F(PatternTest, SevenFlipWindowAndLines) {
  Candles v = colours("rg");
  // 10:17:05 is refused and the refusal lines are printed; one second later the same minute is
  // accepted.
  at(17, 5);
  std::string out = stdout_of([&] { EXPECT_EQ(apply_seven_flip_strategy(v, "EURUSD"), Direction::none); });
  EXPECT_EQ(out,
            "\n⏰ SevenFlip: Momento inapropriado para operar EURUSD\n"
            "\t📅 Minuto: 17 (precisa ser múltiplo de 10 + 7)\n"
            "\t⏱️ Segundo: 5 (precisa estar entre 5-50)\n");
  // The read candle opened at 10:17 local: the broker's 10:17 is not later.
  v.back().from = static_cast<std::int64_t>(local_epoch(17, 0));
  // The green reference candle gives put, a reversal, and the wait line appears because the broker
  // minute is not later than the candle's.
  at(17, 6);
  out = stdout_of([&] { EXPECT_EQ(apply_seven_flip_strategy(v, "EURUSD"), Direction::put); });
  EXPECT_EQ(out,
            "\n🎯 SevenFlip: Análise para EURUSD:\n"
            "\t📊 Referência: 10:17:00 - GREEN (1.000000 -> 1.100000)\n"
            "\t⏰ Hora corretora: 10:17\n"
            "\t⏳ SevenFlip: Aguardando finalização da vela atual... (48s)\n"
            "\n✅ SevenFlip: Vela verde → Sinal PUT (reversão)\n");
  // 10:27:49 is still in the window; lowering the close makes the reference red, so the signal is
  // call.
  at(27, 49);
  v.back().close = 0.5;
  out = stdout_of([&] { EXPECT_EQ(apply_seven_flip_strategy(v, "EURUSD"), Direction::call); });
  EXPECT_EQ(out.find("Aguardando"), std::string::npos);  // broker 10:27 is later than the candle's 10:17
  // Second 50 at minute 7 is outside the window.
  at(7, 50);
  EXPECT_NE(stdout_of([&] { apply_seven_flip_strategy(v, "EURUSD"); }).find("Momento inapropriado"), std::string::npos);
  // Setting close equal to open makes the reference a doji, which is reported and gives none.
  v.back().close = v.back().open;
  at(47, 30);
  out = stdout_of([&] { EXPECT_EQ(apply_seven_flip_strategy(v, "EURUSD"), Direction::none); });
  EXPECT_NE(out.find("\n⚠️ SevenFlip: DOJI detectado - sem sinal\n"), std::string::npos);
}

TEST_F(PatternTest, TresMosqueteirosAndTorresGemeas) {
  Candles v = colours("grrr");
  // 10:02:06 is inside the window; the red last candle gives call, a reversal.
  at(2, 6);
  EXPECT_NE(stdout_of([&] { EXPECT_EQ(apply_tres_mosqueteiros_strategy(v, "X"), Direction::call); })
                .find("\n✅ 3 Mosqueteiros: Vela vermelha → Sinal CALL (reversão)\n"),
            std::string::npos);
  // Minute 3 is not five times a number plus 2, so the window is closed.
  at(3, 30);
  std::string out = stdout_of([&] { EXPECT_EQ(apply_tres_mosqueteiros_strategy(v, "X"), Direction::none); });
  EXPECT_NE(out.find("\t📅 Minuto: 3 (precisa ser múltiplo de 5 + 2)\n"), std::string::npos);

  // Torres Gêmeas follows candle -4, any timeframe; the hint reads the local second.
  install_side(nullptr, 300, 10);
  // The timeframe is 300 and no facade is set, yet the strategy still signals; candle -4 of "grrr"
  // is green.
  at(3, 49);
  out = stdout_of([&] { EXPECT_EQ(apply_torres_gemeas_strategy(v, "X"), Direction::call); });
  EXPECT_NE(out.find("\t⏳ Torres Gêmeas: Aguardando finalização da vela atual... (9s)\n"), std::string::npos);
  EXPECT_NE(out.find("\n✅ Torres Gêmeas: Vela verde → Sinal CALL\n"), std::string::npos);
  // Second 50 closes the window even though the minute fits.
  at(3, 50);
  out = stdout_of([&] { EXPECT_EQ(apply_torres_gemeas_strategy(v, "X"), Direction::none); });
  EXPECT_EQ(out,
            "\n⏰ Torres Gêmeas: Momento inapropriado para operar X\n"
            "\t📅 Minuto: 3 (precisa ser múltiplo de 5 + 3)\n"
            "\t⏱️ Segundo: 50 (precisa estar entre 5-50)\n"
            "\t🎯 Timeframe: Apenas M1 suportado\n");
  // At 10:08:06 candle -4 of "rggg" is red, so the signal is put.
  at(8, 6);
  EXPECT_NE(stdout_of([&] { EXPECT_EQ(apply_torres_gemeas_strategy(colours("rggg"), "X"), Direction::put); })
                .find("\n✅ Torres Gêmeas: Vela vermelha → Sinal PUT\n"),
            std::string::npos);
}

// ---- Chinesa ----

Candles prices(const std::vector<double>& opens, const std::vector<double>& closes) {
  // Builds candles with prices only and no open times; opens must have at least as many entries as
  // closes.
  Candles out;
  for (std::size_t i = 0; i < closes.size(); ++i) {
    CandleRecord c;
    c.open = opens[i];
    c.close = closes[i];
    out.push_back(c);
  }
  return out;
}

// For {1,2,3,4} with period 3 the first two slots stay empty, then (1+2+3)/3 = 2 and (2+3+4)/3 =
// 3.
TEST_F(PatternTest, ChineseAveragesLeaveTheStartEmpty) {
  std::vector<double> v = {1, 2, 3, 4};
  auto sma = calculate_sma(v, 3);
  ASSERT_EQ(sma.size(), 4u);
  EXPECT_FALSE(sma[1]);
  EXPECT_DOUBLE_EQ(*sma[2], 2.0);
  EXPECT_DOUBLE_EQ(*sma[3], 3.0);
  // The EMA with period 2 starts from the mean of the first two values, 1.5; the next value adds
  // 2/(2+1) of the gap 3 - 1.5, giving 2.5.
  auto ema = calculate_ema(v, 2);
  EXPECT_FALSE(ema[0]);
  EXPECT_DOUBLE_EQ(*ema[1], 1.5);
  EXPECT_DOUBLE_EQ(*ema[2], 1.5 + 2.0 / 3.0 * 1.5);
  // A period longer than the series leaves every slot empty without throwing.
  EXPECT_EQ(calculate_sma(v, 5), std::vector<std::optional<double>>(4));
  EXPECT_EQ(calculate_ema(v, 5), std::vector<std::optional<double>>(4));
  // A period of zero is rejected with invalid_argument.
  EXPECT_THROW(calculate_sma(v, 0), std::invalid_argument);
}

TEST_F(PatternTest, ChineseDeviationZeroDecidesByItsPredecessor) {
  // Periods: deviation 2, close averages 2/4, open averages 2/4, EMA 2 -> 6 candles.
  Candles put = prices({1, 1, 1, 1, 3, 3}, {5, 5, 5, 1, 2, 2});
  // The current deviation is 0 and the previous 0.5, and the close averages 2.0 < 2.5; together
  // these give put.
  std::string out = stdout_of([&] { EXPECT_EQ(apply_chinese_strategy(put, "EURUSD", 2, 2, 4, 2, 4, 2), Direction::put); });
  EXPECT_NE(out.find("🎯 CHINESA V2: Análise para EURUSD\n📊 MAD atual: 0.000000, anterior: 0.500000\n"),
            std::string::npos);
  EXPECT_NE(out.find("✅ CHINESA: Condições para PUT atendidas\n• MAD <= 0: 0.000000 ✓\n"), std::string::npos);
  EXPECT_NE(out.find("• SMA Close: 2.000000 < 2.500000 ✓\n"), std::string::npos);

  // This is the mirror series: the deviation rises from -0.5 to 0, which gives call.
  Candles call = prices({3, 3, 3, 3, 1, 1}, {1, 1, 1, 5, 4, 4});
  out = stdout_of([&] { EXPECT_EQ(apply_chinese_strategy(call, "EURUSD", 2, 2, 4, 2, 4, 2), Direction::call); });
  EXPECT_NE(out.find("• MAD crescente: 0.000000 > -0.500000 ✓\n"), std::string::npos);

  // Constant prices meet neither set of conditions, and the strategy reports that and returns
  // none.
  Candles flat = prices({1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1});
  out = stdout_of([&] { EXPECT_EQ(apply_chinese_strategy(flat, "EURUSD", 2, 2, 4, 2, 4, 2), Direction::none); });
  EXPECT_NE(out.find("⚠️ CHINESA: Condições não atendidas para EURUSD\n"), std::string::npos);
}

TEST_F(PatternTest, ChineseMinimumInsufficientDataAndZeroPeriod) {
  std::vector<double> ones(32, 1.0);
  Candles v32 = prices(ones, ones);
  // Dropping one candle leaves 31, which is below what the default periods need, so the strategy
  // returns none silently.
  Candles v31(v32.begin() + 1, v32.end());
  EXPECT_EQ(stdout_of([&] { EXPECT_EQ(apply_chinese_strategy(v31, "X"), Direction::none); }), "");
  EXPECT_NE(stdout_of([&] { apply_chinese_strategy(v32, "X"); }).find("🎯 CHINESA V2"), std::string::npos);
  // A second period of 40 cannot be filled by 32 candles, and only the insufficient-data line is
  // printed.
  EXPECT_EQ(stdout_of([&] { apply_chinese_strategy(v32, "X", 12, 40); }),
            "⚠️ CHINESA: Dados insuficientes para análise de X\n");
  // A final period of zero makes the analysis fail; the failure is printed to stdout as an error
  // line and the result is none.
  std::string out = stdout_of([&] { EXPECT_EQ(apply_chinese_strategy(v32, "X", 12, 2, 30, 3, 30, 0), Direction::none); });
  EXPECT_EQ(out.rfind("❌ CHINESA: Erro na análise: ", 0), 0u);
}

TEST_F(PatternTest, ChineseLinesGoToTheDashboardWhenActive) {
  // A bot in modern mode with a dashboard is installed in the shared context.
  auto bot = std::make_shared<FakeBot>();
  strategy_context().set_bot_instance(bot);
  const auto& lines = bot->dashboard->lines;
  Candles put = prices({1, 1, 1, 1, 3, 3}, {5, 5, 5, 1, 2, 2});
  // With the dashboard active, nothing reaches stdout.
  EXPECT_EQ(stdout_of([&] { apply_chinese_strategy(put, "X", 2, 2, 4, 2, 4, 2); }), "");
  // The put case produces eleven dashboard lines, the first being the analysis header.
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines.front(), "🎯 CHINESA V2: Análise para X");
}

}  // namespace
}  // namespace tarvelo
