/*
 * EngineFacade extends FakeFacade: its order, result, async-order, asset, payout and candle calls
 * answer from public script members and count or record each call. accepted, refused, unanswered,
 * some_candles and local_epoch build the scripted inputs. EngineTest is the fixture. SetUp
 * installs an EngineClock and the facade as the process-wide clock and facade and marks the
 * websocket open. make() then writes a config, builds a TarveloBot with fast timings and copies
 * the chosen EngineParams into the shared trading_parameters record. Tests script the facade,
 * drive the bot, and read calls(), check_wins(), output() and history().
 */
#pragma once
// A broker facade and a bot for the trading engine's tests: orders, results,
// asset tables, payouts and candles are scripted; calls are recorded.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bot/fake_facade.hpp"
#include "bot/parameters/trading_parameters.hpp"
#include "bot/run/tarvelo_bot.hpp"
#include "bot/trading/trading_engine.hpp"
#include "broker_client/broker_facade.hpp"
#include "foundation/clock.hpp"
#include "foundation/dashboard.hpp"
#include "foundation/interrupt.hpp"
#include "records/operation_history.hpp"

namespace tarvelo {

// Seeds the run's one record with the engine fields a test chooses.
inline void update_engine_params(const EngineParams& e) {
  // Only the listed fields are written; any other TradingParameters field keeps the value it
  // already had.
  trading_parameters().update([&e](TradingParameters& p) {
    p.estrategia_num = e.estrategia_num;
    p.estrategia = e.estrategia;
    p.timeframe = e.timeframe;
    p.tipo = e.tipo;
    p.exp = e.exp;
    p.qnt_velas = e.qnt_velas;
    p.valor_entrada = e.valor_entrada;
    p.fator_mg = e.fator_mg;
    p.stop_win = e.stop_win;
    p.martingale = e.martingale;
    p.usar_soros = e.usar_soros;
    p.niveis_soros = e.niveis_soros;
    p.usar_protecao = e.usar_protecao;
    p.niveis_protecao = e.niveis_protecao;
    p.broker = e.broker;
    p.conta = e.conta;
  });
}


}  // namespace tarvelo

namespace tarvelo::testing {

// One order as place() saw it. digital is true for buy_digital_spot_v2 and false for buy.
struct OrderCall {
  bool digital;
  std::string asset;
  double amount;
  std::string direction;
  int minutes;
};

class EngineFacade : public FakeFacade {
 public:
  // --- orders and results ----------------------------------------------------
  std::deque<std::function<broker::OrderAnswer()>> orders;  // empty: refusal without answer
  // Keyed by order id and then by message name; set_async fills the "position-changed" entry.
  std::map<long long, std::map<std::string, nlohmann::json>> async_orders;
  // When unset, every result check returns a default ResultAnswer.
  std::function<broker::ResultAnswer(long long)> check_win;  // both kinds
  // The copy is taken under the lock, so a test can read it while engine workers are still placing
  // orders.
  std::vector<OrderCall> calls() const {
    std::lock_guard lock(m_);
    return calls_;
  }
  // Counts both kinds of result check together.
  int check_wins() const { return check_wins_.load(); }

  // --- assets --------------------------------------------------------------
  broker::OpenTimeTable open_time;
  // Returned as is; nullopt unless a test sets it.
  std::optional<std::vector<broker::UnderlyingRecord>> underlying;
  // An asset missing from this map reads a payout of 0.0.
  std::map<std::string, double> payouts;
  std::function<void()> on_payout;  // runs before each payout read
  std::atomic<int> payout_reads{0};
  // When unset, every candle read returns nullopt.
  std::function<std::optional<Candles>(const std::string&, int, int)> candles;
  std::atomic<int> candle_reads{0};
  // Intervals in the order get_candles was called.
  std::vector<int> candle_intervals() const {
    std::lock_guard lock(m_);
    return intervals_;
  }
  // While on, every get_candles call waits at the gate. Turning it off wakes the waiters at once.
  void hold_candles(bool on) {
    std::lock_guard lock(gate_m_);
    hold_ = on;
    gate_.notify_all();
  }

  broker::OrderAnswer buy(double amount, const std::string& asset, const std::string& direction,
                          int minutes) override {
    // Both order calls funnel into place(), which differ only in the digital flag.
    return place({false, asset, amount, direction, minutes});
  }
  broker::OrderAnswer buy_digital_spot_v2(const std::string& asset, double amount, const std::string& direction,
                                          int minutes) override {
    return place({true, asset, amount, direction, minutes});
  }
  broker::ResultAnswer check_win_v4(long long id) override {
    // Counted even when no check_win script is set.
    ++check_wins_;
    return check_win ? check_win(id) : broker::ResultAnswer{};
  }
  broker::ResultAnswer check_win_digital_v2(long long id) override {
    ++check_wins_;
    return check_win ? check_win(id) : broker::ResultAnswer{};
  }
  // An unknown id yields an empty map; a known one is returned as a copy taken under the lock.
  std::map<std::string, nlohmann::json> get_async_order(long long id) override {
    std::lock_guard lock(m_);
    auto it = async_orders.find(id);
    return it == async_orders.end() ? std::map<std::string, nlohmann::json>{} : it->second;
  }
  // Overwrites any earlier position-changed message for this id, wrapping msg under the "msg" key.
  void set_async(long long id, nlohmann::json msg) {
    std::lock_guard lock(m_);
    async_orders[id]["position-changed"] = {{"msg", std::move(msg)}};
  }

  broker::OpenTimeTable get_all_open_time() override { return open_time; }
  std::optional<std::vector<broker::UnderlyingRecord>> get_digital_underlying_list_data() override { return underlying; }
  double get_digital_payout(const std::string& asset, double) override {
    // on_payout runs after the read is counted and before the lookup, so it can change payouts for
    // this very call.
    ++payout_reads;
    if (on_payout) on_payout();
    auto it = payouts.find(asset);
    return it == payouts.end() ? 0.0 : it->second;
  }
  std::optional<Candles> get_candles(const std::string& asset, int interval, int count, double) override {
    ++candle_reads;
    {
      std::lock_guard lock(m_);
      // The interval is recorded before the gate, so a held read is already visible to
      // candle_intervals().
      intervals_.push_back(interval);
    }
    {
      // The gate uses its own mutex, so other calls can take m_ while a read waits. The 5-second
      // bound ends a hold that is never released.
      std::unique_lock lock(gate_m_);
      gate_.wait_for(lock, std::chrono::seconds(5), [&] { return !hold_; });
    }
    return candles ? candles(asset, interval, count) : std::nullopt;
  }

 private:
  // The call is recorded and the next answer taken under the lock, but the answer runs after the
  // lock is released. A scripted answer can therefore call back into set_async, which locks the
  // same non-recursive mutex, without deadlock.
  broker::OrderAnswer place(OrderCall call) {
    std::function<broker::OrderAnswer()> next;
    {
      std::lock_guard lock(m_);
      calls_.push_back(call);
      if (!orders.empty()) {
        next = orders.front();
        orders.pop_front();
      }
    }
    return next ? next() : broker::OrderAnswer{};
  }

  // Guards calls_, intervals_, orders and async_orders; mutable so the const observers can lock
  // it.
  mutable std::mutex m_;
  std::vector<OrderCall> calls_;
  std::vector<int> intervals_;
  std::atomic<int> check_wins_{0};
  std::mutex gate_m_;
  std::condition_variable gate_;
  // Read only under gate_m_.
  bool hold_ = false;
};

// A placed order with an id and no error payload.
inline broker::OrderAnswer accepted(long long id) { return {true, id, nullptr, broker::OrderFate::placed, {}}; }
// No order id; the broker's reason travels as JSON.
inline broker::OrderAnswer refused(nlohmann::json why) {
  return {false, std::nullopt, std::move(why), broker::OrderFate::refused, {}};
}
// Sent, and no answer came: the ticket says what went out.
inline broker::OrderAnswer unanswered(const std::string& request_id = "41") {
  // Only the fate and the ticket are set. The fixed ticket values, and a request id the caller can
  // change, let tests compare what went out.
  broker::OrderAnswer a;
  a.fate = broker::OrderFate::no_answer;
  a.ticket.request_id = request_id;
  a.ticket.asset = "EURUSD";
  a.ticket.direction = "call";
  a.ticket.amount = 10.0;
  return a;
}

inline Candles some_candles(int n = 30) {
  // A steadily rising series. For n = 30 the opens run from 1.000 to 1.029, each close is 0.0005
  // above its open, and the high and low sit 0.0002 beyond the close and the open.
  Candles out;
  for (int i = 0; i < n; ++i) {
    CandleRecord c{};
    c.open = 1.0 + i * 0.001;
    c.close = c.open + 0.0005;
    c.max = c.close + 0.0002;
    c.min = c.open - 0.0002;
    out.push_back(c);
  }
  return out;
}

// Local epoch of 2026-03-10 hh:mm:ss.
inline double local_epoch(int hh, int mm, int ss) {
  std::tm tm{};
  // The year is counted from 1900 and the month is zero-based.
  tm.tm_year = 126;
  tm.tm_mon = 2;
  tm.tm_mday = 10;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  // -1 leaves daylight saving to mktime, so the result is the local-time epoch for that wall-clock
  // time.
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm));
}

// A manual clock whose sleeps advance it and yield briefly, so that the
// engine's short-lived workers get to run while the tests race through time.
class EngineClock final : public Clock {
 public:
  // now and monotonic share one value, so both move together.
  double now() const override { return now_.load(); }
  double monotonic() const override { return now_.load(); }
  void sleep_for(double seconds) override {
    // on_sleep sees the requested seconds before time moves.
    if (on_sleep) on_sleep(seconds);
    now_.store(now_.load() + seconds);
    // This short real sleep is the yield; the simulated time has already advanced by the full
    // amount.
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  void set(double epoch) { now_.store(epoch); }
  // Unlike sleep_for, this neither calls on_sleep nor yields.
  void advance(double seconds) { now_.store(now_.load() + seconds); }
  std::function<void(double)> on_sleep;  // set before use, main thread only

 private:
  std::atomic<double> now_{0.0};
};

// A bot over a temporary folder, a manual clock and an EngineFacade.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The interrupt flag is cleared so an interrupt from an earlier test does not stop this one.
    interrupt::set_main_thread();
    interrupt::clear();
    // The replaced clock is kept so TearDown can put it back.
    previous_ = set_clock(clock_);
    // Every test starts at 10:00:10 local time on the same day.
    clock_->set(local_epoch(10, 0, 10));
    broker::set_current_facade(facade_);
    // The connection counts as open, as after a successful connect.
    broker::global_value().check_websocket_if_error.store(false);
    broker::global_value().check_websocket_if_connect.set(1);
  }
  void TearDown() override {
    // The bot is destroyed first, so it stops using the facade and clock before they are
    // unregistered.
    bot_.reset();
    broker::set_current_facade(nullptr);
    set_clock(previous_);
  }
  // `sections`: extra configuration text appended after [LOGIN].
  TarveloBot& make(const std::string& sections = "", EngineParams params = default_params()) {
    // Each call rewrites config.txt and replaces bot_, destroying any earlier bot.
    auto file = folder_.write("config.txt", "[LOGIN]\ncorretora = bullex\n" + sections);
    BotEnvironment env;
    env.out = &out_;
    env.in = &in_;
    env.timings = fast_timings();
    env.credentials_folder = folder_.path();
    // No environment variable is ever seen, so the host environment cannot change a test.
    env.getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    env.strategy_name = [](int n) { return "Estrategia " + std::to_string(n); };
    env.facade_factory = facade_factory_;
    bot_ = std::make_unique<TarveloBot>(file, std::nullopt, env);
    bot_->modo_moderno = false;
    bot_->pasta_trabalho = folder_.path();
    // The bot's own local history: the report writer was built over it.
    bot_->engine_hooks.liveness_check = [this] {
      ++liveness_calls_;
      return liveness_answer_.load();
    };
    // Written after the bot is built, so these values are what the shared record holds when the
    // test starts driving the bot.
    update_engine_params(params);
    return *bot_;
  }
  static EngineParams default_params() {
    // Digital orders with a 60-second timeframe and expiry and a 10.0 entry, on a practice
    // account.
    EngineParams p;
    p.estrategia_num = 1;
    p.estrategia = "tendencia";
    p.timeframe = 60;
    p.exp = 60;
    p.tipo = "DIGITAL";
    p.valor_entrada = 10.0;
    p.broker = "bullex";
    p.conta = "PRACTICE";
    return p;
  }
  std::string output() const { return out_.str(); }
  // Records held by the bot's operations manager, in the order it registered them.
  std::vector<OperationRecord> history() const { return bot_->operations_manager->operacoes_registradas(); }

  TempFolder folder_;
  std::shared_ptr<EngineClock> clock_ = std::make_shared<EngineClock>();
  std::shared_ptr<Clock> previous_;
  std::shared_ptr<EngineFacade> facade_ = std::make_shared<EngineFacade>();
  FacadeFactory facade_factory_;  // a re-creation's broker objects (none: no re-creation)
  std::ostringstream out_;
  // Left empty, so any console read sees end of input.
  std::istringstream in_;
  std::unique_ptr<TarveloBot> bot_;
  std::atomic<int> liveness_calls_{0};
  // True by default, so liveness checks pass unless a test says otherwise.
  std::atomic<bool> liveness_answer_{true};
};

}  // namespace tarvelo::testing
