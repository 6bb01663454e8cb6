#pragma once
// A simulated market on top of the SimulatedBroker: everything a trading
// session asks of the real BrokerClient, answered on a scaled clock.
//
//   SimMarket market;                       // installs the scaled clock and test bounds
//   market.script({Outcome::win, Outcome::loss});
//   env.facade_factory = market.facade_factory();
//   ... run the program ...
//   market.orders();                        // what the broker accepted
//
// Prices follow a deterministic series per asset on the virtual clock; the
// broker's clock (timeSync) is that clock. Orders get ids in sequence and
// their results are pushed at expiry: the next scripted outcome, or else the
// series' verdict. The process-wide clock and facade bounds are restored when
// the market goes.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker_client/broker_facade.hpp"
#include "broker_client/profiles/broker_profile.hpp"
#include "support/scaled_clock.hpp"
#include "support/simulated_broker.hpp"

namespace tarvelo::testing {

enum class Outcome { win, loss, draw };

struct SimAsset {
  std::string name;      // as the bot names it ("EURUSD"); digital orders use name + "-op"
  int active_id = 0;     // the id of `name` in the asset table
  int digital_id = 0;    // the id of name + "-op"
  int payout = 85;       // percent
  bool open = true;
  double base = 1.1;
  double drift = 0.0002;  // relative change per minute; negative: a falling market
};

struct SimOrder {
  long long id = 0;
  bool digital = true;
  std::string asset;      // the bot's name (without "-op")
  std::string direction;  // "call" or "put"
  double amount = 0;
  long long balance_id = 0;
  double placed_at = 0;   // virtual epoch
  long long expiry = 0;   // virtual epoch
  bool settled = false;
  std::optional<Outcome> outcome;
  double profit = 0;
  std::string instrument_type;  // "digital-option", "turbo-option" or "binary-option"
  std::string instrument_id;    // digital orders
  int active_id = 0;            // as the order named it
};

// What the broker shows of an order's result.
enum class ResultShown {
  pushed,    // the closing message at expiry, and the broker's lists
  listed,    // no closing message; the broker's lists have it
  nowhere,   // neither: the program cannot learn it
};

class SimMarket {
 public:
  struct Options {
    double start_epoch = 1741356000.0;  // 2025-03-07 14:00:00 UTC
    double scale = 100.0;
    std::string currency = "USD";
    double practice_balance = 10000.0;
    double real_balance = 50.0;
    std::vector<SimAsset> assets = default_assets();
  };
  static std::vector<SimAsset> default_assets();

  SimMarket();
  explicit SimMarket(Options options);
  ~SimMarket();
  SimMarket(const SimMarket&) = delete;
  SimMarket& operator=(const SimMarket&) = delete;

  SimulatedBroker& broker() { return broker_; }
  ScaledClock& clock() { return *clock_; }

  // The broker factory of the program, pointed at this market.
  std::function<std::shared_ptr<broker::BrokerFacade>(const broker::BrokerProfile&, const std::string& email,
                                                      const std::string& password, const std::string& account_type)>
  facade_factory();

  // The broker library's process-wide state back to a fresh process's (a
  // program started again, as a restarted container is).
  void new_process();

  // Outcomes of the next orders, in order of acceptance.
  void script(std::vector<Outcome> outcomes);
  // Refuses the next order with this message (no id).
  void refuse_next(const std::string& message);
  // How the result of the `number`-th accepted order (from 1) is shown.
  void show_result(size_t number, ResultShown how);
  // Whether the position lists are answered (default) or left unanswered.
  void answer_lists(bool yes);
  // An order shows in the position lists only this many virtual seconds
  // after it was accepted (a broker whose lists lag behind).
  void list_lag(double seconds);

  // What fault injection may change (support/sim_faults); an empty hook
  // leaves the plain behaviour. Hooks run on the broker's threads, never
  // under the market's lock.
  struct FaultHooks {
    // Before an order is taken: actions that replace taking it (its frame
    // swallowed, the connection dropped), or nothing to take it.
    std::function<std::optional<std::vector<WsAction>>(const nlohmann::json& request)> before_order;
    // The answer of a taken order on its way out.
    std::function<std::vector<WsAction>(const nlohmann::json& request, const SimOrder& order,
                                         std::vector<WsAction> answer)>
        answer;
    // A settled order's close message: the hook pushes it, or not, itself.
    std::function<void(const SimOrder& order, const std::string& frame)> result;
    // The session frame of a connection ("ssid") and its profile answer on
    // their way: the hook may refuse the session, leave it unanswered or delay it.
    std::function<std::vector<WsAction>(const nlohmann::json& frame, std::vector<WsAction> answer)> session;
  };
  void set_fault_hooks(FaultHooks hooks);

  std::vector<SimOrder> orders() const;
  std::vector<double> stakes() const;
  // Waits (real seconds) until `count` orders were accepted (and settled).
  bool wait_for_orders(size_t count, double real_timeout, bool settled = true) const;
  double balance(int type) const;  // 1 real, 4 practice
  // The account starts over at this amount (a second session of a test on
  // the same account as the first).
  void set_balance(int type, double amount);
  long long balance_id(int type) const;
  double price(const std::string& asset, double epoch) const;

 private:
  struct Balance {
    long long id;
    int type;
    double amount;
  };
  void install();
  FaultHooks fault_hooks() const;
  nlohmann::json balances_json() const;
  const SimAsset* asset_by_id(long long id) const;
  long long accept(SimOrder order);
  void settle_loop();
  std::string settle(SimOrder& order);

  Options options_;
  std::shared_ptr<ScaledClock> clock_;
  std::shared_ptr<Clock> previous_clock_;
  SimulatedBroker broker_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Balance> balances_;
  std::vector<SimOrder> orders_;
  std::deque<Outcome> script_;
  std::optional<std::string> refusal_;
  std::map<size_t, ResultShown> shown_;
  bool lists_answered_ = true;
  double list_lag_ = 0;
  FaultHooks hooks_;
  long long next_id_ = 9001;
  bool stopping_ = false;
  std::thread settler_;
};

}  // namespace tarvelo::testing
