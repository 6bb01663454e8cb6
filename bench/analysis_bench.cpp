// One analysis as the trading loop runs it, for every registered strategy:
// the strategy through the registry on 200 candles, then every confluence
// check through check_confluences on the same candles. Each check gets a list
// of its own so that an early refusal does not cut the rest short: the worst
// case, all 25 run. Goal: the slowest strategy's analysis within 50 us.
// Prints the worst strategies and the ratio to the goal; nothing is asserted.
// Strategy numbers given as arguments limit the run to them (for profiling).
//
// The bot is in dashboard mode, so the analysis's lines reach the dashboard's
// log (in console mode each would be a write to the terminal). The process
// clock is a manual one, so strategy 26's wait for its second advances it
// instead of sleeping. Window strategies answer only in some minutes and
// seconds, so each strategy is timed at the broker time that costs it most
// among one per minute of a 20-minute cycle (every window modulo) at two
// seconds (inside the pattern windows; just after a close). Times are the
// thread's CPU time, the least of several batches.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "foundation/clock.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/logging.hpp"
#include "strategies/analysis_scope.hpp"
#include "strategies/confluences.hpp"
#include "strategies/strategy_context.hpp"
#include "strategies/strategy_manager.hpp"

namespace {

using namespace tarvelo;

constexpr double kGoalUs = 50.0;
constexpr std::size_t kCandles = 200;
constexpr std::int64_t kHour = 1'700'002'800;  // a whole UTC hour

// Deterministic across platforms, unlike the standard distributions.
class SplitMix {
 public:
  explicit SplitMix(std::uint64_t seed) : state_(seed) {}
  double uniform() {  // [0, 1)
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return static_cast<double>((z ^ (z >> 31)) >> 11) * 0x1.0p-53;
  }
  double bell() { return uniform() + uniform() + uniform() - 1.5; }  // roughly normal, sd 0.5

 private:
  std::uint64_t state_;
};

double pips(double price) { return std::round(price * 1e5) / 1e5; }

// A EURUSD-like M1 series whose last candle is the one forming at `now`:
// drifting trends, quotes to five decimals (so some dojis), wicks each side.
Candles make_candles(double now) {
  SplitMix rng(20240611);
  const std::int64_t forming = static_cast<std::int64_t>(std::floor(now / 60.0)) * 60;
  Candles out;
  out.reserve(kCandles);
  double close = 1.08500;
  for (std::size_t i = 0; i < kCandles; ++i) {
    const double drift = 0.00004 * std::sin(static_cast<double>(i) * 0.07);
    const double open = close;
    close = pips(open + drift + 0.00018 * rng.bell());
    CandleRecord c;
    c.open = open;
    c.close = close;
    c.max = pips(std::max(open, close) + 0.00012 * rng.uniform());
    c.min = pips(std::min(open, close) - 0.00012 * rng.uniform());
    c.volume = std::round(40 + 120 * rng.uniform());
    c.from = forming - static_cast<std::int64_t>(kCandles - 1 - i) * 60;
    c.to = *c.from + 60;
    out.push_back(c);
  }
  return out;
}

class QuietDashboard : public StrategyDashboard {
 public:
  void add_log(std::string_view) override {}
};

class DashboardBot : public StrategyBot {
 public:
  bool modo_moderno() const override { return true; }
  std::shared_ptr<StrategyDashboard> interface_moderna() const override { return dashboard_; }
  std::shared_ptr<ConfigSource> config_manager() const override { return nullptr; }

 private:
  std::shared_ptr<StrategyDashboard> dashboard_ = std::make_shared<QuietDashboard>();
};

// Its clock is the process clock; a download answers the current series.
class BenchBroker : public StrategyBroker {
 public:
  double get_server_timestamp() override { return tarvelo::clock().now(); }
  std::optional<Candles> get_candles(const std::string&, int, int, double) override { return *series; }
  const Candles* series = nullptr;
};

// Standard output and error to /dev/null while alive: pattern strategies print
// their blocks there, which would swamp the report.
class Silence {
 public:
  Silence() {
    std::fflush(stdout);
    std::fflush(stderr);
    out_ = ::dup(1);
    err_ = ::dup(2);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::close(null);
  }
  ~Silence() {
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(out_, 1);
    ::dup2(err_, 2);
    ::close(out_);
    ::close(err_);
  }
  Silence(const Silence&) = delete;
  Silence& operator=(const Silence&) = delete;

 private:
  int out_;
  int err_;
};

struct Moment {
  double now;
  Candles candles;
};

struct Bench {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<BenchBroker> broker = std::make_shared<BenchBroker>();
  std::shared_ptr<StrategyBot> bot = std::make_shared<DashboardBot>();
  StrategyManager registry;
  std::vector<std::vector<std::string>> one_each;  // a list per confluence
  NamedSettings request;
  std::vector<Moment> moments;

  Bench() {
    set_clock(clock);
    strategy_context().set_api(broker);
    strategy_context().set_bot_instance(bot);
    strategy_context().set_timeframe(60);
    strategy_context().set_qnt_velas(static_cast<int>(kCandles));
    request.set("bot_instance", bot);
    for (const std::string& name : confluence_names()) one_each.push_back({name});
    for (int minute = 0; minute < 20; ++minute)
      for (int second : {3, 30}) {
        const double now = static_cast<double>(kHour + minute * 60 + second) + 0.25;
        moments.push_back({now, make_candles(now)});
      }
  }

  // One analysis; the confluences run against the strategy's direction.
  Direction analyse(int strategy, const Moment& m) {
    clock->set(m.now);  // strategy 26's wait moved it
    broker->series = &m.candles;
    const AnalysisScope analysis(m.candles);
    const Direction d = registry.determine_direction(m.candles, strategy, "EURUSD-OTC", request);
    for (const auto& list : one_each) check_confluences(m.candles, list, d, bot);
    return d;
  }

  // Mean microseconds per analysis over `reps` in a row, in this thread's CPU
  // time: on a shared machine the wall clock also counts other processes.
  double time_us(int strategy, const Moment& m, int reps) {
    const double start = thread_seconds();
    for (int i = 0; i < reps; ++i) analyse(strategy, m);
    return (thread_seconds() - start) * 1e6 / reps;
  }

  // The least of `batches` means, the figure least disturbed by the machine.
  double best_of(int strategy, const Moment& m, int batches, int reps) {
    double best = time_us(strategy, m, reps);
    for (int b = 1; b < batches; ++b) best = std::min(best, time_us(strategy, m, reps));
    return best;
  }

  static double thread_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  }
};

struct Result {
  int strategy;
  double us;
  double moment;
  Direction direction;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> only;
  for (int i = 1; i < argc; ++i) only.push_back(std::atoi(argv[i]));
  log::basic_config(log::Level::ERROR);
  interrupt::set_main_thread();
  Bench bench;
  std::vector<Result> results;
  double confluences_only = 0;
  {
    const Silence quiet;
    for (const auto& [num, name] : bench.registry.list_available_strategies()) {
      if (!only.empty() && std::find(only.begin(), only.end(), num) == only.end()) continue;
      const Moment* worst = &bench.moments.front();
      double worst_us = 0;
      for (const Moment& m : bench.moments) {
        const double us = bench.best_of(num, m, 3, 20);
        if (us > worst_us) {
          worst_us = us;
          worst = &m;
        }
      }
      results.push_back({num, bench.best_of(num, *worst, 15, 50), worst->now, bench.analyse(num, *worst)});
    }
    // Strategy 0 has no handler: its analysis is the confluences and the registry's miss line.
    confluences_only = bench.best_of(0, bench.moments.front(), 15, 50);
  }
  if (results.empty()) {
    std::fprintf(stderr, "no registered strategy among the numbers given\n");
    return 1;
  }
  std::sort(results.begin(), results.end(), [](const Result& a, const Result& b) { return a.us > b.us; });

  const StrategyManager names;
  std::printf("one analysis = strategy through the registry + all %zu confluences, %zu candles\n",
              confluence_names().size(), kCandles);
  std::printf("slowest strategies (at their costliest broker time):\n");
  for (std::size_t i = 0; i < std::min<std::size_t>(5, results.size()); ++i) {
    const Result& r = results[i];
    const auto second = static_cast<std::int64_t>(r.moment) - kHour;
    const char* direction = has_signal(r.direction) ? to_string(r.direction).data() : "no signal";
    std::printf("  %2d %-28s %7.2f us  (min %02lld:%02lld, %s)\n", r.strategy,
                names.get_strategy_name(r.strategy).c_str(), r.us, static_cast<long long>(second / 60),
                static_cast<long long>(second % 60), direction);
  }
  std::printf("confluences without a strategy (strategy 0): %.2f us\n", confluences_only);
  const Result& worst = results.front();
  std::printf("worst: strategy %d, %.2f us per analysis, ratio to the %.0f us goal %.2f\n", worst.strategy, worst.us,
              kGoalUs, worst.us / kGoalUs);
  return 0;
}
