/*
 * Injects faults into a simulated broker so tests can check how the bot survives them, then
 * compares the broker's record of orders with the bookings read from the bot's printed output.
 * SimFaults installs hooks on SimMarket for order requests, their answers, close messages and
 * session requests, and answers the broker's position lists itself. Every hook, the pusher thread
 * and the public methods share one State behind one mutex: the random generator, what each taken
 * order went through, and the single "edge" scenario a session may carry. Delayed work goes to the
 * pusher thread, which runs it once its real deadline passes and calls poll() to end edges whose
 * virtual time is over. book() turns the market's orders plus State's notes into BookEntry rows,
 * which compare_ledgers matches against the bookings that history_bookings and reported_unknown
 * parse.
 */
#include "support/sim_faults.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <utility>

#include "support/sim_facade5.hpp"

namespace tarvelo::testing {

using nlohmann::json;

// Turns on every ordinary fault at once; the edge and the delay ranges keep the defaults of
// FaultRates.
FaultRates FaultRates::mixed() {
  FaultRates r;
  r.drop_before = 0.03;
  r.withhold = 0.03;
  r.drop_after = 0.04;
  r.lose_answer = 0.04;
  r.late_answer = 0.05;
  r.double_answer = 0.04;
  r.lose_result = 0.08;
  r.double_result = 0.05;
  r.late_result = 0.08;
  r.unanswered_list = 0.15;
  return r;
}

// Sets one edge and leaves the ordinary fault rates at their defaults; edge_rate only matters once
// the session's forced order has had its edge, since edge_now consults forced_at first.
FaultRates FaultRates::only(Edge edge) {
  FaultRates r;
  r.edge = edge;
  // A connect that times out costs real seconds: rarer.
  r.edge_rate = edge == Edge::connect_timeout ? 0.1 : 0.2;
  return r;
}

// These names serve both as counter keys in injected and as tags in an order's faults list; "?"
// covers a value outside the enumeration.
const char* edge_name(Edge edge) {
  switch (edge) {
    case Edge::none: return "none";
    case Edge::outage: return "outage";
    case Edge::answer_after_looks: return "answer_after_looks";
    case Edge::twin_while_silent: return "twin_while_silent";
    case Edge::stop_in_wait: return "stop_in_wait";
    case Edge::stop_in_reconnect: return "stop_in_reconnect";
    case Edge::kill_mid_order: return "kill_mid_order";
    case Edge::connect_timeout: return "connect_timeout";
    case Edge::stop_after_lost_answer: return "stop_after_lost_answer";
    case Edge::result_told_late: return "result_told_late";
  }
  return "?";
}

// The three edges left out may come again in a session whenever edge_now's roll succeeds; every
// other edge is given at most once until new_session clears given_this_session.
bool edge_once_a_session(Edge edge) {
  return edge != Edge::answer_after_looks && edge != Edge::twin_while_silent && edge != Edge::connect_timeout;
}

namespace {

// What the book keeps of a request beyond the market's record.
struct Taken {
  std::string instrument_type;  // "digital-option", "turbo-option", "binary-option"
  std::string instrument_id;    // digital
  // Read from "asset_id" for digital orders and "active_id" for the others; 0 when the request
  // body lacks it.
  long long active_id = 0;
  // Fault tags in the order they were applied; book() copies them into BookEntry::faults and
  // describe() prints them.
  std::vector<std::string> faults;
  // How many order frames were refused (outage, drop_before, withhold) between the previous taken
  // order and this one.
  size_t refused_before = 0;
};

using RealTime = std::chrono::steady_clock::time_point;

// The broker's own answer of a refused session.
std::string refused_profile() { return json{{"name", "profile"}, {"msg", false}}.dump(); }

}  // namespace

// Held through a shared_ptr so the hooks, the list handlers and the pusher thread keep it alive;
// every member except the broker and clock references and the pusher thread is read and written
// under mutex.
struct SimFaults::State {
  State(uint64_t seed, FaultRates r, SimulatedBroker& b, ScaledClock& c) : rng(seed), rates(r), broker(b), clock(c) {}

  mutable std::mutex mutex;
  // Notified by poll() and run_ended() whenever calm() holds; wait_calm() waits on it.
  mutable std::condition_variable calm_cv;
  std::mt19937_64 rng;
  FaultRates rates;
  SimulatedBroker& broker;
  ScaledClock& clock;
  // Keyed by the market's order id; an entry exists only for orders that passed the answer hook,
  // or a result hook that created one with operator[].
  std::map<long long, Taken> taken;
  // How often each fault or edge name was applied, returned whole by injected().
  std::map<std::string, size_t> injected;
  std::map<long long, double> shown;  // order id: when its result first went out (virtual)
  size_t refused = 0;                 // order frames taken nothing for since the last order taken

  // Called under the lock, once the result went out.
  void show(long long id) { shown.emplace(id, clock.now()); }

  // Work done later on the pusher thread: (real deadline, what).
  std::condition_variable cv;
  // Unordered; the pusher scans all of it on each pass and takes out what is due.
  std::vector<std::pair<RealTime, std::function<void()>>> later;
  // Set by the destructor; ends the pusher loop.
  bool stopping = false;
  std::thread pusher;

  // The edge of this session.
  size_t session_orders = 0;  // taken in this session
  // Drawn by new_session from rates.edge_order; edge_now gives the edge on the first order whose
  // count reaches it, and give_edge sets it back to 0.
  size_t forced_at = 0;       // the order that gets the edge; 0: given
  bool given_this_session = false;
  // Set by set_stopper; returns true when there was a run to stop, which is when stop_action
  // counts it.
  std::function<bool()> stopper;
  double outage_until = 0;  // virtual; 0: none
  // How the next session request is answered: stop stops the run and delays the profile, swallow
  // drops every connect until swallow_until.
  enum class OnSession { plain, stop, swallow } on_session = OnSession::plain;
  // Real deadline of the swallowing, set by the first swallowed connect.
  std::optional<RealTime> swallow_until;
  // The answer_after_looks edge: the order's answer, and any close message that came meanwhile,
  // wait until the lists have been asked six times or 300 virtual seconds pass.
  struct Withheld {
    long long id = 0;
    std::vector<std::string> answer;   // frames
    std::vector<std::string> results;  // close messages held with it
    size_t lists = 0;                  // list requests left unanswered meanwhile
    // sixth_list is stamped once, when the sixth list request goes unanswered; poll waits 20
    // virtual seconds after it.
    double since = 0, sixth_list = 0;  // virtual
  };
  std::optional<Withheld> withheld;
  // The twin_while_silent edge: the order is never answered and lists stay silent until a matching
  // order comes, then for a few seconds more.
  struct Silence {
    SimOrder order;
    double since = 0;
    double until = 0;  // once the twin came; 0: waiting for it
  };
  std::optional<Silence> silence;
  // A result held from the edge on (FaultRates::hold_edge_result).
  struct Held {
    long long id = 0;
    bool silent = false;               // the lists unanswered; else lagging: shown open, not in the history
    std::vector<std::string> results;  // its close message, kept
    double since = 0;                  // virtual
    std::optional<double> release_at;  // virtual
  };
  std::optional<Held> held;
  // True only for the order whose result is being held.
  bool holds(long long id) const { return held && held->id == id; }
  // Lagging: the order shows open although the broker closed it.
  bool shown_open(long long id) const { return held && !held->silent && held->id == id; }

  // Uniform in [0, 1); every random choice goes through the one seeded generator, so a seed
  // replays the same faults for the same sequence of calls.
  double roll() {
    return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  }
  // Draws from a two-value range of FaultRates, such as outage_minutes or late_answer_delay.
  double between(const double (&range)[2]) {
    return std::uniform_real_distribution<double>(range[0], range[1])(rng);
  }
  // The upper bound is raised to a when it is lower, so a short window gives a itself:
  // between(2.0, 1.5) draws from [2, 2] and yields 2.
  double between(double a, double b) { return std::uniform_real_distribution<double>(a, std::max(a, b))(rng); }
  // Picks one of the exclusive faults by their probabilities; "" for none.
  std::string pick(const std::vector<std::pair<const char*, double>>& faults) {
    double r = roll();
    for (const auto& [name, p] : faults) {
      if (r < p) return name;
      r -= p;
    }
    return "";
  }
  void count(const std::string& name) { ++injected[name]; }

  // Called under the lock; the notify wakes the pusher so a deadline earlier than its current wait
  // is not missed.
  void at_real(double real_seconds, std::function<void()> what) {
    later.emplace_back(std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                              std::chrono::duration<double>(real_seconds)),
                       std::move(what));
    cv.notify_all();
  }
  // Converts the virtual delay with the clock's scale, then schedules in real time.
  void at_virtual(double virtual_seconds, std::function<void()> what) {
    at_real(clock.real_seconds(virtual_seconds), std::move(what));
  }

  // outage_until is 0 when no outage is set, so that case is checked before comparing with the
  // clock.
  bool in_outage() const { return outage_until > 0 && clock.now() < outage_until; }
  // Lists go unanswered during an outage, a withheld answer and a silence; a silently held result
  // is checked separately by unanswered().
  bool lists_silent() const { return in_outage() || withheld || silence; }
  // The states wait_calm waits out; a held result does not count.
  bool calm() const { return !in_outage() && !withheld && !silence; }

  // Whether this order gets the session's edge.
  bool edge_now() {
    // An edge never starts while another edge's state is pending or a session action is armed.
    // Example: forced_at 3 means orders 1 and 2 go through plainly and order 3 gets the edge;
    // afterwards only the three repeatable edges roll edge_rate.
    if (rates.edge == Edge::none || withheld || silence || in_outage() || on_session != OnSession::plain) return false;
    if (forced_at > 0) return session_orders >= forced_at;
    if (given_this_session && edge_once_a_session(rates.edge)) return false;
    return roll() < rates.edge_rate;
  }

  // Stops or kills the run, outside the lock; counted when a run was there.
  std::function<void()> stop_action(const char* name) {
    // The stopper is copied under the lock and called without it; a missing stopper, or one that
    // returns false, leaves the name uncounted.
    return [this, name] {
      std::function<bool()> stop;
      {
        std::lock_guard lock(mutex);
        stop = stopper;
      }
      if (!stop || !stop()) return;
      std::lock_guard lock(mutex);
      count(name);
    };
  }

  // The edges that end by themselves; called under the lock, on the pusher thread.
  void poll(std::vector<std::function<void()>>& due) {
    // Collects closures into due instead of running them, because the caller holds the lock and
    // the closures push frames and take the lock again.
    const double now = clock.now();
    if (outage_until > 0 && now >= outage_until) outage_until = 0;
    if (withheld) {
      // Three looks ask two lists each; the last one's bound (the facade's
      // reply bound, 15 s) and a moment more, and they are over.
      const bool looks_over = withheld->lists >= 6 && now - withheld->sixth_list >= 20;
      // Whichever comes first ends the withholding: the six looks plus 20 virtual seconds, or 300
      // virtual seconds since the order.
      if (looks_over || now - withheld->since >= 300) {
        std::vector<std::string> frames = withheld->answer;
        frames.insert(frames.end(), withheld->results.begin(), withheld->results.end());
        count(edge_name(Edge::answer_after_looks));
        const long long id = withheld->id;
        const bool result = !withheld->results.empty();
        withheld.reset();
        // The order is marked shown only when it carried a close message and some websocket was
        // open to receive it.
        due.push_back([this, frames, id, result] {
          for (const auto& f : frames) broker.push(f);
          if (!result || broker.open_websockets() == 0) return;
          std::lock_guard lock(mutex);
          show(id);
        });
      }
    }
    // A held result goes out at its release time, or after 900 virtual seconds at the latest.
    if (held && ((held->release_at && now >= *held->release_at) || now - held->since >= 900)) {
      const std::vector<std::string> frames = held->results;
      const long long id = held->id;
      count("held_result_told");
      held.reset();
      due.push_back([this, frames, id] {
        for (const auto& f : frames) broker.push(f);
        if (frames.empty() || broker.open_websockets() == 0) return;
        std::lock_guard lock(mutex);
        show(id);
      });
    }
    if (silence) {
      // until above 0 means the twin came; the silence ends once that moment passes.
      if (silence->until > 0 && now >= silence->until) {
        silence.reset();
      } else if (silence->until == 0 && now - silence->since >= 300) {
        // No twin came: the next order tries again.
        silence.reset();
        forced_at = 1;
      }
    }
    // Wakes wait_calm on each pass while nothing is pending, not only when the last edge ends.
    if (calm()) calm_cv.notify_all();
  }

  // The edge on a taken order: the answer's way out, and what comes later.
  std::vector<WsAction> give_edge(const SimOrder& order, std::vector<WsAction> answer, Taken& t,
                                  std::vector<std::function<void()>>& now_after) {
    // Marks the edge as given for this session before applying it, so edge_now will not hand out
    // another once-a-session edge.
    const Edge e = rates.edge;
    forced_at = 0;
    given_this_session = true;
    t.faults.push_back(edge_name(e));
    const double now = clock.now();
    if (rates.hold_edge_result || e == Edge::result_told_late) {
      // A coin decides whether the held result hides behind unanswered lists or shows the order
      // open while it is closed.
      held = Held{order.id, roll() < 0.5, {}, now, std::nullopt};
      count(held->silent ? "held_result_silent" : "held_result_lagging");
      t.faults.push_back("held_result");
    }
    // While the order is surely open (orders are taken up to a minute before expiry).
    const double open_for = static_cast<double>(order.expiry) - now - 5;
    switch (e) {
      case Edge::none: break;
      case Edge::outage: {
        const double minutes = between(rates.outage_minutes);
        // The outage starts 2 to min(20, open_for) virtual seconds later; the drop happens outside
        // the lock so the broker can close its sockets.
        at_virtual(between(2.0, std::min(20.0, open_for)), [this, minutes] {
          {
            std::lock_guard lock(mutex);
            outage_until = clock.now() + minutes * 60;
            count(edge_name(Edge::outage));
          }
          broker.drop_websockets();
        });
        return answer;
      }
      case Edge::answer_after_looks: {
        Withheld w;
        w.id = order.id;
        for (const auto& a : answer) w.answer.push_back(a.text);
        w.since = now;
        withheld = std::move(w);
        // Nothing goes out now; poll sends the answer frames later.
        return {};
      }
      case Edge::twin_while_silent:
        silence = Silence{order, now, 0};
        // The answer is never sent; the silence waits up to 300 virtual seconds for a twin order.
        return {};
      case Edge::stop_in_wait:
        at_virtual(between(3.0, std::min(40.0, open_for)), stop_action(edge_name(e)));
        return answer;
      case Edge::stop_in_reconnect:
        on_session = OnSession::stop;
        // The answer is replaced by a drop; the reconnect's session request then triggers the
        // stop.
        return {WsAction::drop()};
      case Edge::kill_mid_order:
        // Half the time the stop runs on the hook's thread before the answer is returned, else up
        // to 0.2 real seconds after it.
        if (roll() < 0.5) {
          now_after.push_back(stop_action(edge_name(e)));  // before the answer leaves
        } else {
          at_real(between(0.0, 0.2), stop_action(edge_name(e)));
        }
        return answer;
      case Edge::connect_timeout:
        // Right after the order: its close message goes nowhere, and its
        // result is the re-created broker object's to find.
        at_virtual(between(1.0, std::min(3.0, open_for)), [this] {
          {
            std::lock_guard lock(mutex);
            // From here, session requests are swallowed until the swallowing deadline that the
            // first of them sets.
            on_session = OnSession::swallow;
          }
          broker.drop_websockets();
        });
        return answer;
      case Edge::stop_after_lost_answer:
        // The answer is lost and the run is stopped 1 to 50 virtual seconds later.
        at_virtual(between(1.0, 50.0), stop_action(edge_name(e)));
        return {};
      case Edge::result_told_late:
        // The result is already held by the branch above; only the edge is counted here.
        count(edge_name(e));
        return answer;
    }
    return answer;
  }
};

SimFaults::SimFaults(SimMarket& market, uint64_t seed, FaultRates rates)
    : market_(market), state_(std::make_shared<State>(seed, rates, market.broker(), market.clock())) {
  auto state = state_;
  SimulatedBroker& broker = market.broker();
  ScaledClock& clock = market.clock();
  // Draws the first session's forced order before any hook can see an order.
  new_session();

  // Wakes at least every 50 real milliseconds, so poll sees virtual deadlines pass even when
  // nothing is scheduled.
  state->pusher = std::thread([state] {
    std::unique_lock lock(state->mutex);
    while (!state->stopping) {
      const auto now = std::chrono::steady_clock::now();
      std::vector<std::function<void()>> due;
      auto next = now + std::chrono::milliseconds(50);
      // Takes out every item that is due and keeps next at the earliest deadline still waiting.
      std::erase_if(state->later, [&](auto& item) {
        if (item.first <= now) {
          due.push_back(std::move(item.second));
          return true;
        }
        next = std::min(next, item.first);
        return false;
      });
      state->poll(due);
      if (!due.empty()) {
        // Due work runs unlocked because it pushes frames and some of it locks the mutex itself.
        lock.unlock();
        for (const auto& f : due) f();
        lock.lock();
        // Loops straight back, since the work just run may have scheduled more.
        continue;
      }
      state->cv.wait_until(lock, next);
    }
  });

  SimMarket::FaultHooks hooks;
  // Returning nullopt lets the order proceed to the market; a drop closes the connection; an empty
  // vector answers nothing. Either refusal counts toward the next order's refused_before.
  hooks.before_order = [state](const json&) -> std::optional<std::vector<WsAction>> {
    std::lock_guard lock(state->mutex);
    // An unreachable broker takes nothing.
    if (state->in_outage()) {
      ++state->refused;
      return std::vector<WsAction>{WsAction::drop()};
    }
    const FaultRates& r = state->rates;
    const std::string f = state->pick({{"drop_before", r.drop_before}, {"withhold", r.withhold}});
    if (f.empty()) return std::nullopt;
    state->count(f);
    ++state->refused;
    if (f == "drop_before") return std::vector<WsAction>{WsAction::drop()};
    return std::vector<WsAction>{};
  };
  // Runs after the market took the order; it records the order in taken and chooses, in this
  // priority, a twin, the session's edge or an ordinary answer fault.
  hooks.answer = [state, &clock](const json& request, const SimOrder& order, std::vector<WsAction> answer) {
    std::vector<std::function<void()>> now_after;
    std::vector<WsAction> out;
    {
      std::lock_guard lock(state->mutex);
      const json& body = request["msg"]["body"];
      Taken t;
      if (order.digital) {
        t.instrument_type = "digital-option";
        t.instrument_id = body.value("instrument_id", "");
        t.active_id = body.value("asset_id", 0LL);
      } else {
        // option_type_id 1 is recorded as binary-option and anything else as turbo-option; a
        // missing id defaults to 3, which is turbo.
        t.instrument_type = body.value("option_type_id", 3) == 1 ? "binary-option" : "turbo-option";
        t.active_id = body.value("active_id", 0LL);
      }
      ++state->session_orders;
      // Moves the running refusal count onto this order and restarts it from 0.
      t.refused_before = std::exchange(state->refused, 0);
      const FaultRates& r = state->rates;
      // The same asset, direction and amount as the order left unanswered, a minute on.
      auto& s = state->silence;
      // Stakes are compared in cents so float noise cannot break the match; a different expiry
      // makes it a new entry rather than the same order.
      if (s && s->until == 0 && order.digital == s->order.digital && order.asset == s->order.asset &&
          order.direction == s->order.direction && std::llround(order.amount * 100) == std::llround(s->order.amount * 100) &&
          order.expiry != s->order.expiry) {
        // Within the minute the broker's repeat rule applies; later, only the lists tell them apart.
        state->count(edge_name(Edge::twin_while_silent));
        if (clock.now() - s->since <= 60) state->count("twin_within_60s");
        t.faults.push_back("twin");
        // Lists stay silent 5 to 30 virtual seconds more, then poll ends the silence.
        s->until = clock.now() + state->between(5.0, 30.0);
        out = std::move(answer);
      } else if (state->edge_now()) {
        out = state->give_edge(order, std::move(answer), t, now_after);
      } else {
        // The order faults exclude each other; the two of before_order already passed.
        const double rest = 1.0 - r.drop_before - r.withhold;
        // Since only requests that passed before_order reach here, the rates are divided by what
        // remains. Example: 0.03 + 0.03 leaves 0.94, so drop_after 0.04 becomes about 0.0426 here
        // and 0.04 over all requests.
        const double scale = rest > 0 ? 1.0 / rest : 1.0;
        const std::string f = state->pick({{"drop_after", r.drop_after * scale},
                                           {"lose_answer", r.lose_answer * scale},
                                           {"late_answer", r.late_answer * scale},
                                           {"double_answer", r.double_answer * scale}});
        if (f.empty()) {
          out = std::move(answer);
        } else if (f == "drop_after") {
          out.push_back(WsAction::drop());
        } else if (f == "late_answer") {
          // The delay is drawn in virtual seconds and converted, since WsAction::send takes real
          // seconds.
          const double delay = clock.real_seconds(state->between(r.late_answer_delay));
          for (auto& a : answer) out.push_back(WsAction::send(a.text, delay));
        } else if (f == "double_answer") {
          for (int i = 0; i < 2; ++i)
            for (const auto& a : answer) out.push_back(a);
        }  // lose_answer: nothing
        if (!f.empty()) {
          state->count(f);
          t.faults.push_back(f);
        }
      }
      // Every answered order is recorded here, even when its answer is lost, so position_of can
      // list it.
      state->taken[order.id] = std::move(t);
    }
    // Runs after the lock is released and before the answer is returned, which is what puts the
    // kill_mid_order stop ahead of the answer.
    for (const auto& f : now_after) f();
    return out;
  };
  // Checked in this order: a held result, an outage, a withheld answer, and only then the random
  // result faults.
  hooks.result = [state, &broker, &clock](const SimOrder& order, const std::string& frame) {
    std::string f;
    {
      std::lock_guard lock(state->mutex);
      if (state->holds(order.id)) {
        state->held->results.push_back(frame);
        return;
      }
      if (state->in_outage()) {
        // operator[] creates the entry when the order was never recorded.
        state->taken[order.id].faults.push_back("result_lost_in_outage");
        return;
      }
      if (state->withheld && state->withheld->id == order.id) {
        // Its close message cannot come before its answer.
        state->withheld->results.push_back(frame);
        return;
      }
      const FaultRates& r = state->rates;
      f = state->pick({{"lose_result", r.lose_result}, {"double_result", r.double_result}, {"late_result", r.late_result}});
      if (!f.empty()) {
        state->count(f);
        state->taken[order.id].faults.push_back(f);
      }
      if (f == "late_result") {
        // The pushed frame and the show happen on the pusher thread once the delay passes.
        state->at_real(clock.real_seconds(state->between(r.late_result_delay)), [state, &broker, frame, id = order.id] {
          broker.push(frame);
          if (broker.open_websockets() == 0) return;
          std::lock_guard lock(state->mutex);
          state->show(id);
        });
        return;
      }
    }
    // A lost result is not pushed, so it is not marked shown.
    if (f == "lose_result") return;
    broker.push(frame);
    // A doubled result pushes the same frame twice.
    if (f == "double_result") broker.push(frame);
    // An order counts as shown only when some websocket was open to receive its result.
    if (broker.open_websockets() == 0) return;
    std::lock_guard lock(state->mutex);
    state->show(order.id);
  };
  // Answers the session request that starts every connect.
  hooks.session = [state](const json&, std::vector<WsAction> answer) {
    std::function<void()> stop;
    {
      std::lock_guard lock(state->mutex);
      // Unreachable: refused, and the connection goes.
      if (state->in_outage()) return std::vector<WsAction>{WsAction::send(refused_profile()), WsAction::drop(0.05)};
      switch (state->on_session) {
        case State::OnSession::plain: return answer;
        case State::OnSession::swallow: {
          // Every connect waits for an answer that never comes until one of
          // them has given up ("timeout"): the bot's connect bound, 10 real seconds.
          const auto now = std::chrono::steady_clock::now();
          if (!state->swallow_until) {
            // 9500 ms is chosen to run out just before the bot's 10-second connect bound.
            state->swallow_until = now + std::chrono::milliseconds(9500);
            state->count(edge_name(Edge::connect_timeout));
          }
          // Unanswered, and the connection goes too: no frame is served
          // on a session the broker never accepted.
          if (now < *state->swallow_until) return std::vector<WsAction>{WsAction::drop(0.05)};
          // The first connect after the deadline is answered and the swallowing ends.
          state->swallow_until.reset();
          state->on_session = State::OnSession::plain;
          return answer;
        }
        case State::OnSession::stop:
          state->on_session = State::OnSession::plain;
          stop = state->stop_action(edge_name(Edge::stop_in_reconnect));
          break;
      }
    }
    // Only the stop branch reaches here, so stop is set; it runs outside the lock.
    stop();
    // The profile a moment later: the stop lands in the middle of the connect.
    std::vector<WsAction> out;
    // Each frame of the profile is sent 0.2 real seconds later.
    for (auto& a : answer) out.push_back(WsAction::send(a.text, 0.2));
    return out;
  };
  market.set_fault_hooks(std::move(hooks));

  // The broker's lists, from its book.
  auto position_of = [state](const SimOrder& o) -> std::optional<ojson> {
    auto it = state->taken.find(o.id);
    if (it == state->taken.end()) return std::nullopt;
    const Taken& t = it->second;
    ojson p = ojson::object();
    p["external_id"] = o.id;
    p["source"] = o.digital ? "digital-options" : "binary-options";
    p["instrument_type"] = t.instrument_type;
    if (o.digital) p["instrument_id"] = t.instrument_id;
    p["invest"] = o.amount;
    p["status"] = o.settled ? "closed" : "open";
    if (o.settled) {
      p["close_reason"] = "expired";
      // close_profit is the stake plus the profit, so a loss of the whole stake gives 0.
      p["close_profit"] = o.amount + o.profit;
      p["pnl_realized"] = o.profit;
    }
    ojson raw = ojson::object();
    raw["order_ids"] = ojson::array({o.id});
    raw["active_id"] = t.active_id;
    raw["direction"] = o.direction;
    raw["expiration_time"] = o.expiry;
    raw["buy_amount"] = o.amount;
    p["raw_event"] = raw;
    return p;
  };
  // A silently held result silences every list; otherwise outages, withheld answers and silences
  // do, and otherwise each list request fails by the unanswered_list rate.
  auto unanswered = [state] {
    std::lock_guard lock(state->mutex);
    if (state->held && state->held->silent) return true;
    if (state->lists_silent()) {
      // Each silent list counts toward the withheld answer's six looks; only the sixth is
      // timestamped.
      if (state->withheld && ++state->withheld->lists == 6) state->withheld->sixth_list = state->clock.now();
      return true;
    }
    if (state->roll() >= state->rates.unanswered_list) return false;
    state->count("unanswered_list");
    return true;
  };
  // The orders are copied before the lock is taken, then filtered under it.
  auto open_list = [&market, state, position_of, unanswered](const json& f, const std::string& type) {
    if (unanswered()) return std::vector<WsAction>{};
    const auto orders = market.orders();
    ojson list = ojson::array();
    {
      std::lock_guard lock(state->mutex);
      for (const auto& o : orders) {
        // A lagging held order stays listed as open although the market settled it.
        const bool shown_open = state->shown_open(o.id);
        if (o.settled && !shown_open) continue;
        SimOrder open = o;
        open.settled = open.settled && !shown_open;
        auto p = position_of(open);
        // Only positions of the requested instrument type are listed; a missing type, "", matches
        // none.
        if (p && (*p)["instrument_type"] == type) list.push_back(*p);
      }
    }
    return std::vector<WsAction>{WsAction::send_frame(reply_frame(f, "positions", ojson{{"positions", list}}))};
  };
  broker.on_frame("sendMessage", "digital-options.get-positions",
                  [open_list](const json& f) { return open_list(f, "digital-option"); });
  broker.on_frame("sendMessage", "get-positions", [open_list](const json& f) {
    return open_list(f, f["msg"]["body"].value("instrument_type", ""));
  });
  // Only the first instrument type of the request is honoured; held results stay out of the
  // history until released.
  broker.on_frame("sendMessage", "portfolio.get-history-positions",
                  [&market, state, position_of, unanswered](const json& f) {
                    if (unanswered()) return std::vector<WsAction>{};
                    const json& body = f["msg"]["body"];
                    std::string type;
                    if (body.contains("instrument_types") && body["instrument_types"].is_array() &&
                        !body["instrument_types"].empty() && body["instrument_types"][0].is_string()) {
                      type = body["instrument_types"][0].get<std::string>();
                    }
                    const long long limit = body.value("limit", 100LL), offset = body.value("offset", 0LL);
                    const long long start = body.value("start", 0LL), end = body.value("end", 0LL);
                    const auto orders = market.orders();
                    std::vector<ojson> closed;
                    {
                      std::lock_guard lock(state->mutex);
                      // start and end filter by placing time only when they are above 0.
                      for (auto it = orders.rbegin(); it != orders.rend(); ++it) {  // newest first
                        if (!it->settled || state->holds(it->id)) continue;
                        if (start > 0 && it->placed_at < static_cast<double>(start)) continue;
                        if (end > 0 && it->placed_at > static_cast<double>(end)) continue;
                        auto p = position_of(*it);
                        if (p && (*p)["instrument_type"] == type) closed.push_back(*p);
                      }
                    }
                    ojson list = ojson::array();
                    // Applies the page: with offset 100 and limit 100, rows 100 to 199 of the
                    // newest-first list.
                    for (long long i = offset; i < static_cast<long long>(closed.size()) && i < offset + limit; ++i)
                      list.push_back(closed[static_cast<size_t>(i)]);
                    {
                      // The results of the page go out with it.
                      std::lock_guard lock(state->mutex);
                      // shown keeps the first time only, since emplace leaves an existing entry
                      // untouched.
                      for (const auto& p : list) state->show(p.at("external_id").get<long long>());
                    }
                    return std::vector<WsAction>{
                        WsAction::send_frame(reply_frame(f, "history-positions", ojson{{"positions", list}}))};
                  });
}

SimFaults::~SimFaults() {
  // Hooks go first so no new work is scheduled; clearing stopper makes pending stop actions do
  // nothing; the pusher is joined before State can be freed.
  market_.set_fault_hooks({});
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->stopper = nullptr;
  }
  state_->cv.notify_all();
  state_->pusher.join();
}

std::vector<BookEntry> SimFaults::book() const {
  // The orders are read before the lock, which also guards only State and not the market.
  const auto orders = market_.orders();
  std::lock_guard lock(state_->mutex);
  std::vector<BookEntry> out;
  for (const auto& o : orders) {
    BookEntry e;
    e.id = o.id;
    e.digital = o.digital;
    e.asset = o.asset;
    e.direction = o.direction;
    e.stake = o.amount;
    e.expiry = o.expiry;
    e.settled = o.settled;
    e.profit = o.profit;
    e.placed_at = o.placed_at;
    // Orders missing from taken keep empty faults and refused_before 0; shown_at stays unset until
    // a result reached a socket.
    if (auto it = state_->taken.find(o.id); it != state_->taken.end()) {
      e.faults = it->second.faults;
      e.refused_before = it->second.refused_before;
    }
    if (auto it = state_->shown.find(o.id); it != state_->shown.end()) e.shown_at = it->second;
    out.push_back(std::move(e));
  }
  return out;
}

std::map<std::string, size_t> SimFaults::injected() const {
  std::lock_guard lock(state_->mutex);
  return state_->injected;
}

// Call at the start of each session so forced_at and the edge counts restart.
void SimFaults::new_session() {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  s.session_orders = 0;
  s.given_this_session = false;
  // edge_order bounds are inclusive.
  s.forced_at = s.rates.edge == Edge::none
                    ? 0
                    : static_cast<size_t>(std::uniform_int_distribution<int>(s.rates.edge_order[0],
                                                                             s.rates.edge_order[1])(s.rng));
  s.on_session = State::OnSession::plain;
  // Nothing held reaches another session.
  if (s.held) s.held->release_at = s.clock.now();
}

void SimFaults::run_ended() {
  std::lock_guard lock(state_->mutex);
  // Ends any swallowing left from the run; a pending stop for the next session is dropped too.
  state_->on_session = State::OnSession::plain;
  state_->swallow_until.reset();
  if (state_->calm()) state_->calm_cv.notify_all();
}

// Lets no forced edge happen for the rest of this session, and no once-a-session edge either.
void SimFaults::first_run_ended() {
  {
    std::lock_guard lock(state_->mutex);
    state_->forced_at = 0;
    state_->given_this_session = true;
  }
  run_ended();
}

void SimFaults::set_stopper(std::function<bool()> stop) {
  std::lock_guard lock(state_->mutex);
  state_->stopper = std::move(stop);
}

// The id of the order whose result is held, if any.
std::optional<long long> SimFaults::held() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->held) return std::nullopt;
  return state_->held->id;
}

void SimFaults::held_lists_answer() {
  std::lock_guard lock(state_->mutex);
  // The held order then shows open in the lists instead of silencing them.
  if (state_->held) state_->held->silent = false;
}

void SimFaults::release_held(double in_virtual_seconds) {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->held) return;
    const double at = state_->clock.now() + in_virtual_seconds;
    // An earlier release already set is kept: of now + 5 and a previous now + 2, the earlier one
    // wins.
    state_->held->release_at = state_->held->release_at ? std::min(*state_->held->release_at, at) : at;
  }
  // Wakes the pusher, which releases the result on a later pass once the time is reached.
  state_->cv.notify_all();
}

bool SimFaults::wait_calm(double real_timeout) const {
  std::unique_lock lock(state_->mutex);
  // Returns false when the timeout passes before calm() holds.
  return state_->calm_cv.wait_for(lock, std::chrono::duration<double>(real_timeout), [&] { return state_->calm(); });
}

// ---- the two books ----------------------------------------------------------------

namespace {

// Money is compared in whole cents: 12.5 becomes 1250.
long long cents_of(double amount) { return std::llround(amount * 100.0); }

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The bot names a digital asset with "-op" at times; the broker's book never does.
std::string plain_asset(std::string s) {
  // Example: "EURUSD-op" becomes "EURUSD"; the string "-op" alone is kept as it is.
  if (s.size() > 3 && s.compare(s.size() - 3, 3, "-op") == 0) s.resize(s.size() - 3);
  return s;
}

// A booking is known only with an upper-case WIN, LOSS or DRAW and a parsed pnl.
bool known(const Booking& b) { return (b.result == "WIN" || b.result == "LOSS" || b.result == "DRAW") && b.pnl; }

// An entry that says the broker never opened the order is neither known nor
// unknown (a lost order if the broker did open it).
bool said_not_placed(const Booking& b) {
  // Compared in lower case, so any spelling of case matches.
  const std::string r = lower(b.result);
  return r.find("not_placed") != std::string::npos || r.find("not placed") != std::string::npos ||
         r.find("nao_aberta") != std::string::npos || r.find("não aberta") != std::string::npos;
}
bool unknown_entry(const Booking& b) { return !known(b) && !said_not_placed(b); }

std::string describe(const BookEntry& e) {
  std::string faults;
  // Faults are joined with commas; "no fault" when there are none.
  for (const auto& f : e.faults) faults += (faults.empty() ? "" : ",") + f;
  return fmt::format("{} order {} {} {} stake {:.2f} profit {:+.2f} [{}]", e.digital ? "digital" : "binary", e.id,
                     e.asset, e.direction, e.stake, e.profit, faults.empty() ? "no fault" : faults);
}

}  // namespace

// Figures of several runs add up; lines are appended in order.
LedgerFigures& LedgerFigures::operator+=(const LedgerFigures& o) {
  broker_orders += o.broker_orders;
  settled += o.settled;
  bookings += o.bookings;
  placed_twice += o.placed_twice;
  lost += o.lost;
  unknown += o.unknown;
  invented += o.invented;
  ghost_unknown += o.ghost_unknown;
  cents += o.cents;
  crashes += o.crashes;
  lines.insert(lines.end(), o.lines.begin(), o.lines.end());
  return *this;
}

std::string LedgerFigures::summary() const {
  return fmt::format(
      "broker orders {}, settled {}, bookings {}: placed twice {}, lost {} (shown as unknown {}), invented {}, "
      "ghost unknowns {}, {} cents of difference, crashes {}",
      broker_orders, settled, bookings, placed_twice, lost, unknown, invented, ghost_unknown, cents, crashes);
}

// Counts repeats in the book, matches known bookings to settled orders by id and then by content,
// counts settled orders left unmatched as lost, and accounts for unknown entries against orders no
// known booking took. Every difference adds its cents.
LedgerFigures compare_ledgers(const std::vector<BookEntry>& book, const std::vector<Booking>& bookings,
                              std::optional<size_t> reported_unknown) {
  LedgerFigures f;
  f.broker_orders = book.size();
  f.bookings = bookings.size();

  // One entry moment, one order: a second order of the same kind, asset,
  // direction, expiry and stake is the first placed again. (A session resumed
  // within the minute of an order still open may enter anew at another stake:
  // that is a new order, not a repeat.)
  for (size_t i = 0; i < book.size(); ++i) {
    // Each later order counts once at most, because of the break: three identical orders count as
    // two repeats.
    if (book[i].settled) ++f.settled;
    for (size_t j = 0; j < i; ++j) {
      const auto &a = book[i], &b = book[j];
      if (a.digital == b.digital && a.asset == b.asset && a.direction == b.direction && a.expiry == b.expiry &&
          cents_of(a.stake) == cents_of(b.stake)) {
        ++f.placed_twice;
        f.lines.push_back("placed twice: " + describe(a) + " repeats " + describe(b));
        break;
      }
    }
  }

  std::vector<bool> matched(book.size(), false);
  std::vector<const Booking*> unmatched;
  // Marks the order matched and adds the absolute cent difference of the profits when they differ.
  auto settle_pair = [&](size_t i, const Booking& b) {
    matched[i] = true;
    const long long diff = std::llabs(cents_of(book[i].profit) - cents_of(*b.pnl));
    if (diff != 0) {
      f.cents += diff;
      f.lines.push_back(fmt::format("booked {:+.2f} ({}): {}", *b.pnl, b.source, describe(book[i])));
    }
  };
  // By the order id the booking names.
  for (const auto& b : bookings) {
    // Unknown and not-placed rows are dealt with further down.
    if (!known(b)) continue;
    if (!b.order_id) {
      unmatched.push_back(&b);
      continue;
    }
    auto it = std::find_if(book.begin(), book.end(), [&](const BookEntry& e) { return e.id == *b.order_id; });
    const size_t i = static_cast<size_t>(it - book.begin());
    // A booking for an order that does not exist, is unsettled, or was already matched counts as
    // invented with its whole pnl.
    if (it == book.end() || !it->settled || matched[i]) {
      ++f.invented;
      f.cents += std::llabs(cents_of(*b.pnl));
      f.lines.push_back(fmt::format("invented: {} booked {} {:+.2f} ({})", it == book.end() ? "unknown order" : "order",
                                    *b.order_id, *b.pnl, b.source));
      continue;
    }
    settle_pair(i, b);
  }
  // By content, in order: the same amount first, else the first of that asset and direction.
  for (const Booking* b : unmatched) {
    std::optional<size_t> pick;
    for (size_t i = 0; i < book.size() && !pick; ++i) {
      if (!matched[i] && book[i].settled && book[i].asset == plain_asset(b->asset) &&
          book[i].direction == lower(b->direction) && cents_of(book[i].profit) == cents_of(*b->pnl)) {
        pick = i;
      }
    }
    for (size_t i = 0; i < book.size() && !pick; ++i) {
      if (!matched[i] && book[i].settled && book[i].asset == plain_asset(b->asset) &&
          book[i].direction == lower(b->direction)) {
        pick = i;
      }
    }
    if (!pick) {
      ++f.invented;
      f.cents += std::llabs(cents_of(*b->pnl));
      f.lines.push_back(fmt::format("invented: {} {} {} {:+.2f} ({})", b->asset, b->direction, b->result, *b->pnl,
                                    b->source));
      continue;
    }
    settle_pair(*pick, *b);
  }
  // What the broker settled and the program never booked.
  std::vector<bool> said_unknown(book.size(), false);
  size_t unknown_rows = 0;
  for (const auto& b : bookings) {
    if (known(b)) continue;
    ++unknown_rows;
    if (!b.order_id) continue;
    for (size_t i = 0; i < book.size(); ++i)
      if (book[i].id == *b.order_id) said_unknown[i] = true;
  }
  size_t lost_unnamed = 0;
  for (size_t i = 0; i < book.size(); ++i) {
    if (matched[i] || !book[i].settled) continue;
    ++f.lost;
    f.cents += std::llabs(cents_of(book[i].profit));
    // A lost order counts as shown unknown when a non-known row names it.
    if (said_unknown[i]) ++f.unknown;
    else ++lost_unnamed;
    f.lines.push_back(std::string(said_unknown[i] ? "lost (booked as unknown): " : "lost: ") + describe(book[i]));
  }
  // Unknown rows that name no order stand for one of the lost ones each.
  f.unknown += std::min(lost_unnamed, unknown_rows - std::min(unknown_rows, f.unknown));

  // Every unknown entry stands for one broker order that no known booking
  // took: by the id it names, else by asset and direction (an order still
  // without a known booking first, settled ones before open ones). What is
  // left over stands for nothing the broker opened.
  std::vector<bool> claimed = matched;
  std::vector<const Booking*> unnamed;
  size_t unknown_entries = 0;
  for (const auto& b : bookings) {
    if (!unknown_entry(b)) continue;
    ++unknown_entries;
    if (!b.order_id) {
      unnamed.push_back(&b);
      continue;
    }
    auto it = std::find_if(book.begin(), book.end(), [&](const BookEntry& e) { return e.id == *b.order_id; });
    // An unknown entry naming an order not yet claimed uses it up; anything else is a ghost.
    if (it != book.end() && !claimed[static_cast<size_t>(it - book.begin())]) {
      claimed[static_cast<size_t>(it - book.begin())] = true;
      continue;
    }
    ++f.ghost_unknown;
    f.lines.push_back(fmt::format("ghost unknown: {} {} {} ({}){}", b.asset, b.direction, b.result, b.source,
                                  it == book.end() ? ": no such order at the broker" : ": the order is booked already"));
  }
  for (const Booking* b : unnamed) {
    std::optional<size_t> pick;
    // The first pass looks at settled orders, the second at open ones.
    for (int settled_pass = 1; settled_pass >= 0 && !pick; --settled_pass) {
      for (size_t i = 0; i < book.size() && !pick; ++i) {
        if (!claimed[i] && book[i].settled == (settled_pass == 1) && book[i].asset == plain_asset(b->asset) &&
            book[i].direction == lower(b->direction)) {
          pick = i;
        }
      }
    }
    if (pick) {
      claimed[*pick] = true;
      continue;
    }
    ++f.ghost_unknown;
    f.lines.push_back(fmt::format("ghost unknown: {} {} {} ({}): no order of the broker left for it", b->asset,
                                  b->direction, b->result, b->source));
  }
  // A report may count unknown entries that no booking shows.
  if (reported_unknown && *reported_unknown > unknown_entries) {
    f.ghost_unknown += *reported_unknown - unknown_entries;
    f.lines.push_back(fmt::format("ghost unknown: the final report counts {} orders of unknown result, the bookings {}",
                                  *reported_unknown, unknown_entries));
  }
  return f;
}

// Finds the last "executed" line in any of the three languages and the first unknown-result line
// after it. Gives nullopt without a report or when the number cannot be parsed, and 0 when the
// report has no unknown line.
std::optional<size_t> reported_unknown(const std::string& plain_output) {
  // The report's lines in the languages the program speaks: its orders, then its unknown ones.
  static const char* const executed[] = {">> Ordens executadas: ", ">> Orders executed: ", ">> Órdenes ejecutadas: "};
  static const char* const unknown[] = {">> Ordens com resultado desconhecido: ", ">> Orders with unknown result: ",
                                        ">> Órdenes con resultado desconocido: "};
  size_t report = std::string::npos;
  for (const char* head : executed) {
    const size_t at = plain_output.rfind(head);
    if (at != std::string::npos && (report == std::string::npos || at > report)) report = at;
  }
  if (report == std::string::npos) return std::nullopt;
  for (const char* head : unknown) {
    const size_t at = plain_output.find(head, report);
    if (at == std::string::npos) continue;
    try {
      // stoul stops at the first non-digit, so text after the number is ignored.
      return static_cast<size_t>(std::stoul(plain_output.substr(at + std::strlen(head))));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return 0;
}

std::vector<Booking> history_bookings(const std::string& plain_output) {
  // The last detailed history of the output.
  std::vector<Booking> out;
  std::istringstream in(plain_output);
  std::string line;
  // Each line that looks like a history row becomes a Booking; other lines are skipped.
  while (std::getline(in, line)) {
    // ">>  NN. HH:MM | ASSET | DIR | RESULT[ (G1)] | PnL: +x.xx"
    std::vector<std::string> parts;
    size_t from = 0;
    // Splits at every " | ": ">> 01. 14:30 | EURUSD | CALL | WIN | PnL: +0.85" gives five parts.
    for (size_t at; (at = line.find(" | ", from)) != std::string::npos; from = at + 3) parts.push_back(line.substr(from, at - from));
    parts.push_back(line.substr(from));
    // Needs at least four parts, the first starting with ">>" and holding ". ".
    if (parts.size() < 4 || parts[0].rfind(">>", 0) != 0 || parts[0].find(". ") == std::string::npos) continue;
    Booking b;
    b.asset = parts[1];
    b.direction = parts[2];
    // Keeps the first word, so "WIN (G1)" is booked as "WIN".
    b.result = parts[3].substr(0, parts[3].find(' '));
    b.source = "history: " + line;
    // A missing or unparsable PnL leaves pnl empty, which makes the booking not known.
    if (parts.size() >= 5 && parts[4].rfind("PnL: ", 0) == 0) {
      try {
        b.pnl = std::stod(parts[4].substr(5));
      } catch (const std::exception&) {
      }
    }
    // A new history starts again from 1.
    const std::string head = parts[0].substr(2);
    // After ">>", leading spaces are skipped and stoi reads the row number: "  01. 14:30" gives 1,
    // which drops everything collected before.
    if (std::stoi(head.substr(head.find_first_not_of(' '))) == 1) out.clear();
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace tarvelo::testing
