#pragma once
// A broker that misbehaves as real ones do, seeded, on top of the simulated
// market: connections dropped before or after an order, order answers
// withheld, lost, late or doubled, close messages lost, doubled or late,
// position lists left unanswered. The market answers the open-position and
// position-history requests from its own book, so that a client can always
// find out what became of an order by asking.
//
//   SimMarket market;
//   SimFaults faults(market, /*seed=*/7, FaultRates::mixed());
//   ... run sessions ...
//   compare_ledgers(faults.book(), bookings);   // the broker's book against the program's
//
// Delays are in virtual seconds of the market's clock.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/sim_market.hpp"

namespace tarvelo::testing {

// The edges of an order's life that a run must survive; one per case as a
// rule. Each is forced on one of the first orders of a session (see
// SimFaults::new_session); the ones that neither end a run nor last long come
// again at `edge_rate` per order after that.
enum class Edge {
  none,
  outage,                  // answered, then the broker is unreachable for outage_minutes with the order open
  answer_after_looks,      // answer withheld and lists silent until the program looked three times; then it comes
  twin_while_silent,       // answer lost, lists silent until an identical order follows (counted apart within 60 s)
  stop_in_wait,            // answered; the run is stopped during the result wait
  stop_in_reconnect,       // the connection drops before the answer; the run is stopped while it reconnects
  kill_mid_order,          // the run is killed as the order frame arrives (just before or after the answer)
  connect_timeout,         // answered; the connection drops and session frames go unanswered until a connect timed out
  stop_after_lost_answer,  // answer lost; the run is stopped within the minute
  result_told_late,        // answered; its result is held (see FaultRates::hold_edge_result) until released
};
const char* edge_name(Edge edge);
// Edges that end the run, or take a session's length: once a session.
bool edge_once_a_session(Edge edge);

// Probabilities: per order (the order faults exclude each other), per close
// message, per position-list request.
struct FaultRates {
  double drop_before = 0;    // the connection drops with the order frame: no order
  double withhold = 0;       // the frame is swallowed: no order, no answer
  double drop_after = 0;     // the order is taken, the connection drops before the answer
  double lose_answer = 0;    // the order is taken, no answer ever
  double late_answer = 0;    // the order is taken, the answer comes after late_answer_delay
  double double_answer = 0;  // the order is taken and answered twice
  double lose_result = 0;    // the close message is never pushed
  double double_result = 0;  // pushed twice
  double late_result = 0;    // pushed after late_result_delay
  double unanswered_list = 0;
  double late_answer_delay[2] = {8, 40};
  double late_result_delay[2] = {5, 90};

  Edge edge = Edge::none;
  double edge_rate = 0;               // per order, after the forced one
  int edge_order[2] = {1, 3};         // the forced one: this order of a session, drawn
  double outage_minutes[2] = {16, 18};
  // The result of the edge's order is held from the edge on: its close
  // message is kept and the position lists lag (the order shown open and
  // not in the history) or go unanswered (drawn per session; until
  // SimFaults::held_lists_answer, then lagging) until SimFaults::release_held
  // tells it (or 15 virtual minutes on, so that nothing hangs).
  bool hold_edge_result = false;

  static FaultRates none() { return {}; }
  // Every fault often enough that a few dozen orders meet each of them.
  static FaultRates mixed();
  // One edge and nothing else.
  static FaultRates only(Edge edge);
};

// An order the broker took, as its own book has it.
struct BookEntry {
  long long id = 0;
  bool digital = true;
  std::string asset;
  std::string direction;  // "call" or "put"
  double stake = 0;
  long long expiry = 0;
  bool settled = false;
  double profit = 0;
  std::vector<std::string> faults;  // what was done to its answer and close message
  double placed_at = 0;             // virtual time the broker took it
  // Virtual time its result first went out on an open connection (its close
  // message, or a position list); nothing while the broker never told it.
  std::optional<double> shown_at;
  size_t refused_before = 0;  // order frames the broker took nothing for since the order before it
};

class SimFaults {
 public:
  SimFaults(SimMarket& market, uint64_t seed, FaultRates rates);
  ~SimFaults();  // the market behaves plainly again
  SimFaults(const SimFaults&) = delete;
  SimFaults& operator=(const SimFaults&) = delete;

  // Every order the broker took, in the order of acceptance.
  std::vector<BookEntry> book() const;
  // Faults injected, by name (an edge by edge_name, counted when it happened).
  std::map<std::string, size_t> injected() const;

  // A new session: its edge is forced again on one of its first orders.
  void new_session();
  // How an edge stops or kills the run; answers whether a run was there to
  // stop. Called on the simulator's threads, never under its lock.
  void set_stopper(std::function<bool()> stop);
  // A run ended: what an edge armed for its next connect is dropped.
  void run_ended();
  // The first run of a resumed session ended: the session's edge is over,
  // given or not, and what it armed is dropped. The resumed run is the
  // session's last: nothing after it would settle what a stop, a kill or an
  // outage leaves to a later run.
  void first_run_ended();
  // Waits (real seconds) until no outage, silence or withheld answer is
  // running, as a run started now would find the broker.
  bool wait_calm(double real_timeout) const;
  // The order whose result is held now (see FaultRates::hold_edge_result).
  std::optional<long long> held() const;
  // Silent lists answer again, still lagging: the held order shown open.
  void held_lists_answer();
  // Tells the held result this many virtual seconds from now: its close
  // message goes out and the lists answer with it again.
  void release_held(double in_virtual_seconds = 0);

  struct State;

 private:
  SimMarket& market_;
  std::shared_ptr<State> state_;
};

// What the program booked for one order.
struct Booking {
  std::optional<long long> order_id;  // when the booking names it (cloud rows)
  std::string asset;
  std::string direction;
  std::string result;  // "WIN", "LOSS", "DRAW"; anything else: not known
  std::optional<double> pnl;
  std::string source;  // where it was read, for the failure lines
};

struct LedgerFigures {
  size_t broker_orders = 0;  // taken by the broker
  size_t settled = 0;        // of them settled
  size_t bookings = 0;       // rows the program booked (known or not)
  size_t placed_twice = 0;   // broker orders that repeat one already taken
  size_t lost = 0;           // settled at the broker, no result booked
  size_t unknown = 0;        // of the lost: booked as unknown (said, not guessed)
  size_t invented = 0;       // results booked that no broker order carries, or booked again
  size_t ghost_unknown = 0;  // unknown entries that stand for no order the broker took
  long long cents = 0;       // money between the two books, trade by trade
  size_t crashes = 0;        // filled by the caller
  std::vector<std::string> lines;  // one per discrepancy

  LedgerFigures& operator+=(const LedgerFigures& o);
  bool clean() const {
    return placed_twice == 0 && lost == 0 && invented == 0 && ghost_unknown == 0 && cents == 0 && crashes == 0;
  }
  std::string summary() const;
};

// The broker's book against the program's bookings. Bookings with an order id
// are matched by it; the others by asset, direction and amount in order. An
// unknown booking belongs to a broker order that no known booking took (by
// its id, else by asset and direction); the rest are ghosts, and so is every
// unknown entry a final report counts beyond the unknown bookings.
LedgerFigures compare_ledgers(const std::vector<BookEntry>& book, const std::vector<Booking>& bookings,
                              std::optional<size_t> reported_unknown = std::nullopt);

// The final report's count of orders of unknown result (its last report;
// nothing when no report says one, as a report with none says nothing).
std::optional<size_t> reported_unknown(const std::string& plain_output);

// The bookings of a local run's detailed history ("NN. HH:MM | ASSET | DIR |
// RESULT | PnL: +x.xx"), from the output without colour codes.
std::vector<Booking> history_bookings(const std::string& plain_output);

}  // namespace tarvelo::testing
