// Orders whose answer was lost: the given-up orders and their late ids, and
// the questions to the broker that settle whether such an order exists and
// how it ended.
//
// Nothing here ever guesses in the direction of placing again: an order is
// absent only when the broker's own lists came whole and were read whole.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "broker_client/api.hpp"
#include "broker_client/broker_client.hpp"
#include "broker_client/question_deadline.hpp"
#include "broker_client/facade_results.hpp"
#include "broker_client/ws/objects/websocket_objects.hpp"
#include "foundation/clock.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/logging.hpp"

namespace tarvelo::broker {
namespace {

ResultSlots& stores() {
  static auto* s = new ResultSlots();
  return *s;
}

double mono() { return tarvelo::clock().monotonic(); }

const char* kind_name(OrderKind kind) { return kind == OrderKind::binary ? "binary" : "digital"; }

// One order given up at its bound.
struct GivenUp {
  OrderTicket ticket;
  std::string key;                // the order's call parameters, to know its repeat
  std::string operation;          // for the log
  std::weak_ptr<BrokerAPI> api;   // binary: whose buy_multi_option gets the reply
  double given_up_at = 0;         // monotonic seconds
  std::optional<long long> id;    // arrived late
  bool refused = false;           // a refusal arrived late: the order does not exist
  bool handed_out = false;        // taken by a repeat or by take_late_orders
  bool claimable = true;          // false once a later order of its kind went through
};

// An order the broker acknowledged: its id is never taken for a lost one.
struct Placed {
  OrderKind kind;
  long long id;
};

struct Registry {
  std::mutex mutex;
  std::deque<GivenUp> given_up;
  std::deque<Placed> placed;
};

Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

constexpr size_t kPlacedKept = 2000;

bool known_placed(Registry& r, OrderKind kind, long long id) {
  return std::any_of(r.placed.begin(), r.placed.end(), [&](const Placed& p) { return p.kind == kind && p.id == id; });
}

// An id the program now follows as one of its orders (acknowledged, found in
// the broker's lists or arrived late): a later lookup never takes it for
// another order. Caller holds the registry lock.
void remember_placed(Registry& r, OrderKind kind, long long id) {
  if (known_placed(r, kind, id)) return;
  r.placed.push_back(Placed{kind, id});
  while (r.placed.size() > kPlacedKept) r.placed.pop_front();
}

// Looks for the answer of a given-up order that has none yet; true when its
// state changed. Caller holds the registry lock.
bool poll_answer(GivenUp& g) {
  if (g.id || g.refused) return false;
  std::optional<SlotValue> entry;
  if (g.ticket.kind == OrderKind::binary) {
    auto api = g.api.lock();
    if (!api) return false;
    entry = api->slots.find_in(Slot::buy_multi_option, {g.ticket.request_id});
  } else {
    entry = stores().find_in(Slot::digital_option_placed_id, {g.ticket.request_id});
  }
  if (!entry || entry->is_null()) return false;
  if (auto id = BrokerClient::accepted_order_id(Json(*entry), g.ticket.kind)) {
    g.id = *id;
    log::root().error(fmt::format("**warning** {} late id {} for request {}", g.operation, *id, g.ticket.request_id));
    return true;
  }
  if (entry->is_object() && entry->contains("message")) {
    g.refused = true;
    log::root().error(fmt::format("**warning** {} late refusal for request {}", g.operation, g.ticket.request_id));
    return true;
  }
  return false;
}

// Drops what is settled and handed out, and what is older than the memory.
void prune(Registry& r) {
  const double memory = BrokerClient::trading_timing().late_order_memory;
  const double now = mono();
  std::erase_if(r.given_up, [&](const GivenUp& g) {
    if (g.handed_out || g.refused) return true;
    return !g.id && now - g.given_up_at > memory;
  });
}

bool same_amount(double a, double b) { return std::fabs(a - b) < 1e-6; }

// The reason of an absence that only the broker's lists show.
constexpr const char* kNotListed = "not in the broker's lists";

// ---- the broker's lists ----------------------------------------------------------

// A position as the portfolio gives it (the form of a position change's msg).
struct PositionRecord {
  long long id = 0;  // digital: the order id; binary: the option id
  bool matches = false;
  Json msg;
};

std::optional<double> number_at(const Json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key) || obj[key].is_null()) return std::nullopt;
  try {
    return to_floating(obj[key]);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The id under which the facade keeps an order of this position.
std::optional<long long> position_order_id(const Json& msg, OrderKind kind) {
  try {
    if (kind == OrderKind::digital) return to_integer(msg.at("raw_event").at("order_ids").at(0));
    return to_integer(msg.at("external_id"));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Reads one position against a ticket; nothing when the record lacks what is
// needed to tell whether it is that order.
std::optional<PositionRecord> read_position(const Json& msg, const OrderTicket* ticket, OrderKind kind) {
  auto id = position_order_id(msg, kind);
  if (!id) return std::nullopt;
  PositionRecord rec{*id, false, msg};
  if (!ticket) return rec;
  auto invest = number_at(msg, "invest");
  if (!invest) return std::nullopt;
  try {
    if (kind == OrderKind::digital) {
      const Json& instrument = msg.at("instrument_id");
      if (!instrument.is_string()) return std::nullopt;
      rec.matches = instrument.get<std::string>() == ticket->instrument_id && same_amount(*invest, ticket->amount);
    } else {
      // The channel draws the expiry from the clock when it sends: a mark on
      // either side of the one noted counts.
      const Json& raw = msg.at("raw_event");
      rec.matches = to_integer(raw.at("active_id")) == ticket->active_id &&
                    to_lower_text(raw.at("direction")) == ticket->direction &&
                    std::llabs(to_integer(raw.at("expiration_time")) - ticket->expiry) <= 60 &&
                    same_amount(*invest, ticket->amount);
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return rec;
}

// The list of positions of a reply's msg: its "positions", or the msg itself.
const Json* position_list(const Json& msg) {
  if (msg.is_array()) return &msg;
  if (msg.is_object() && msg.contains("positions") && msg["positions"].is_array()) return &msg["positions"];
  return nullptr;
}

std::vector<std::string> instrument_types(const OrderTicket& t) {
  if (!t.instrument_type.empty()) return {t.instrument_type};
  if (t.kind == OrderKind::digital) return {"digital-option"};
  return {"turbo-option", "binary-option"};
}

// The settled profit of a position, by the rule of position changes; nothing
// while it is open or when a field is missing.
std::optional<double> settled_profit(const Json& msg) {
  if (!msg.is_object() || msg.value("status", "") != "closed") return std::nullopt;
  if (msg.contains("close_reason") && msg["close_reason"] == "expired") {
    auto paid = number_at(msg, "close_profit");
    auto invest = number_at(msg, "invest");
    if (!paid || !invest) return std::nullopt;
    return *paid - *invest;
  }
  return number_at(msg, "pnl_realized");
}

// An order found in a list or a position change: its id, and how it ended
// when the record shows it closed.
OrderLookup found_at(const PositionRecord& rec, const char* where) {
  OrderLookup found{OrderPresence::exists, rec.id, where, std::nullopt};
  if (auto profit = settled_profit(rec.msg)) found.settlement = OrderSettlement{SettlementState::settled, *profit, ""};
  return found;
}

}  // namespace

// ---- the watcher: logs a late id when it arrives ----------------------------------

struct BrokerClient::OrderWatcher {
  std::mutex mutex;
  std::condition_variable cv;
  bool stop = false;
  bool running = false;
  std::thread thread;

  ~OrderWatcher() {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    cv.notify_all();
    if (thread.joinable()) thread.join();
  }

  // Starts the loop unless it runs; it ends when nothing is left to watch.
  void ensure_running() {
    std::lock_guard lock(mutex);
    if (running || stop) return;
    if (thread.joinable()) thread.join();  // a loop that ended on its own
    running = true;
    thread = std::thread([this] { run(); });
  }

  void run() {
    for (;;) {
      {
        // Stopped: the facade goes, maybe at exit; nothing more is touched.
        std::lock_guard lock(mutex);
        if (stop) {
          running = false;
          return;
        }
      }
      bool waiting = false;
      {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        for (auto& g : r.given_up) poll_answer(g);
        prune(r);
        for (const auto& g : r.given_up) waiting = waiting || (!g.id && !g.refused);
      }
      std::unique_lock lock(mutex);
      if (stop || !waiting) {
        running = false;
        return;
      }
      const double poll = std::max(0.005, facade_timing().poll);
      cv.wait_for(lock, std::chrono::duration<double>(poll), [&] { return stop; });
    }
  }
};

std::optional<long long> BrokerClient::accepted_order_id(const Json& entry, OrderKind kind) {
  try {
    if (kind == OrderKind::binary) {
      if (!entry.is_object() || entry.contains("message") || !entry.contains("id") || entry["id"].is_null())
        return std::nullopt;
      return to_integer(entry["id"]);
    }
    if (entry.is_number_integer() || entry.is_number_unsigned()) return entry.get<long long>();
    if (entry.is_string()) {
      const std::string& s = entry.get_ref<const std::string&>();
      if (!s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::stoll(s);
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

void BrokerClient::note_given_up(const OrderTicket& ticket, const std::string& key,
                                 const std::shared_ptr<BrokerAPI>& api, std::string_view operation) {
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    GivenUp g;
    g.ticket = ticket;
    g.key = key;
    g.operation = std::string(operation);
    g.api = api;
    g.given_up_at = mono();
    r.given_up.push_back(std::move(g));
  }
  std::shared_ptr<OrderWatcher> w;
  {
    std::lock_guard lock(watcher_mutex_);
    if (!watcher_) watcher_ = std::make_shared<OrderWatcher>();
    w = watcher_;
  }
  w->ensure_running();
}

void BrokerClient::note_placed(const OrderTicket& ticket, long long id) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  remember_placed(r, ticket.kind, id);
  // A late id of an earlier order may no longer pass as the answer to a repeat.
  for (auto& g : r.given_up)
    if (g.ticket.kind == ticket.kind) g.claimable = false;
}

std::optional<OrderAnswer> BrokerClient::settle_repeat(const OrderTicket& ticket, const std::string& key,
                                                       std::string_view operation) {
  std::optional<OrderTicket> open_question;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    const double memory = trading_timing().late_order_memory;
    for (auto& g : r.given_up) {
      poll_answer(g);
      if (g.ticket.kind != ticket.kind || g.key != key || !g.claimable || g.handed_out || g.refused) continue;
      if (mono() - g.given_up_at > memory) continue;
      if (g.id) {
        g.handed_out = true;
        remember_placed(r, g.ticket.kind, *g.id);
        log::root().error(fmt::format("**warning** {} late id {} booked for the repeated order", operation, *g.id));
        OrderAnswer a{true, *g.id, nullptr, OrderFate::placed, g.ticket};
        prune(r);
        return a;
      }
      open_question = g.ticket;
    }
    prune(r);
  }
  if (!open_question) return std::nullopt;
  // The earlier order went out and nobody knows whether the broker took it:
  // only the broker's lists may allow a second one.
  OrderLookup found = find_order(*open_question);
  if (found.presence == OrderPresence::absent) return std::nullopt;
  if (found.presence == OrderPresence::exists) {
    log::root().error(fmt::format("**warning** {} earlier order {} found at the broker; not placed again", operation,
                                  *found.id));
    return OrderAnswer{true, found.id, nullptr, OrderFate::placed, *open_question};
  }
  log::root().error(fmt::format("**warning** {} not placed again: the order of request {} may exist ({})", operation,
                                open_question->request_id, found.reason));
  return OrderAnswer{false, std::nullopt, nullptr, OrderFate::no_answer, *open_question};
}

bool BrokerClient::request_id_held(OrderKind kind, const std::string& request_id) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return std::any_of(r.given_up.begin(), r.given_up.end(), [&](const GivenUp& g) {
    return g.ticket.kind == kind && g.ticket.request_id == request_id && !g.refused;
  });
}

void BrokerClient::forget_orders_for_tests() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.given_up.clear();
  r.placed.clear();
}

void BrokerClient::note_followed(OrderKind kind, long long id) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  remember_placed(r, kind, id);
}

std::vector<LateOrder> BrokerClient::take_late_orders() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<LateOrder> out;
  for (auto& g : r.given_up) {
    poll_answer(g);
    if (g.id && !g.handed_out) {
      g.handed_out = true;
      remember_placed(r, g.ticket.kind, *g.id);
      out.push_back(LateOrder{g.ticket, *g.id});
    }
  }
  prune(r);
  return out;
}

// ---- find_order --------------------------------------------------------------------

OrderLookup BrokerClient::find_order(const OrderTicket& ticket) {
  refuse_on_websocket_thread("find_order");
  OrderLookup found = look_for_order(ticket);
  if (found.presence == OrderPresence::absent && found.reason == kNotListed) {
    // Whole lists without the order: absent only when they are still without
    // it a few seconds later (a question whose deadline comes first proves nothing).
    const double recheck = trading_timing().absence_recheck;
    if (const auto by = question_deadline(); by && mono() + recheck >= *by)
      return {OrderPresence::unknown, std::nullopt, "out of time"};
    if (interrupt::wait_unless_interrupted(recheck)) return {OrderPresence::unknown, std::nullopt, "interrupted"};
    found = look_for_order(ticket);
  }
  if (found.presence == OrderPresence::unknown) return found;
  // Settled: a late id of this order is no longer handed out as a new one.
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (auto& g : r.given_up)
    if (g.ticket.kind == ticket.kind && g.ticket.request_id == ticket.request_id) g.handed_out = true;
  // Followed from now on: the order of the next minute, of the same asset,
  // direction and amount, must not find this one in the lists.
  if (found.presence == OrderPresence::exists && found.id) remember_placed(r, ticket.kind, *found.id);
  prune(r);
  return found;
}

OrderLookup BrokerClient::look_for_order(const OrderTicket& ticket) {
  const OrderKind kind = ticket.kind;
  if (ticket.request_id.empty()) return {OrderPresence::absent, std::nullopt, "nothing was sent"};
  // A list left unanswered proves nothing: the user's interrupt ends its wait.
  InterruptibleReplies interruptible;

  // 1. An answer that came late. Since the order was given up, at least this
  // long has passed (the broker's clock may not say).
  double given_up_for = 0;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (auto& g : r.given_up) {
      if (g.ticket.kind != kind || g.ticket.request_id != ticket.request_id) continue;
      given_up_for = std::max(given_up_for, mono() - g.given_up_at);
      poll_answer(g);
      if (g.id) return {OrderPresence::exists, g.id, "its id came late"};
      if (g.refused) return {OrderPresence::absent, std::nullopt, "refused late"};
    }
  }
  if (kind == OrderKind::digital) {
    if (auto entry = stores().find_in(Slot::digital_option_placed_id, {ticket.request_id})) {
      if (auto id = accepted_order_id(Json(*entry), kind)) return {OrderPresence::exists, id, "its id came late"};
      if (entry->is_object() && entry->contains("message")) return {OrderPresence::absent, std::nullopt, "refused"};
    }
  }

  // 2. A position change of the order that arrived although its answer did not.
  auto is_other = [&](long long id) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return known_placed(r, kind, id);
  };
  {
    SlotValue all = stores().get(Slot::order_async);
    for (auto it = all.begin(); it != all.end(); ++it) {
      if (!it.value().is_object() || !it.value().contains("position-changed")) continue;
      const Json& frame = it.value()["position-changed"];
      if (!frame.is_object() || !frame.contains("msg")) continue;
      auto rec = read_position(frame["msg"], &ticket, kind);
      if (rec && rec->matches && !is_other(rec->id)) return found_at(*rec, "its position changed");
    }
  }

  // 3. The broker's own lists. They may lag behind its acceptance: only lists
  // asked the reply bound after the order was sent can prove it absent.
  bool whole = given_up_for >= facade_timing().reply_bound;
  if (!whole) {
    try {
      whole = websocket_objects().timesync.server_timestamp() - ticket.sent_at >= facade_timing().reply_bound;
    } catch (const std::exception&) {
      return {OrderPresence::unknown, std::nullopt, "no broker clock"};
    }
  }
  std::string doubt = whole ? "" : "sent too recently";
  auto scan = [&](const Json& msg) -> std::optional<PositionRecord> {
    const Json* list = position_list(msg);
    if (!list) {
      whole = false;
      doubt = "a list could not be read";
      return std::nullopt;
    }
    for (const Json& p : *list) {
      auto rec = read_position(p, &ticket, kind);
      if (!rec) {
        whole = false;
        doubt = "a position could not be read";
        continue;
      }
      if (rec->matches && !is_other(rec->id)) return rec;
    }
    return std::nullopt;
  };
  const auto timing = trading_timing();
  const long long start = static_cast<long long>(std::floor(ticket.sent_at)) - 60;
  // The user's interrupt ends the lookup between its requests, with nothing
  // proven; it stays pending for the caller's next check. So does the
  // question's deadline.
  const OrderLookup interrupted{OrderPresence::unknown, std::nullopt, "interrupted"};
  const OrderLookup out_of_time{OrderPresence::unknown, std::nullopt, "out of time"};
  const std::optional<double> by = question_deadline();
  const auto late = [&] { return by && mono() >= *by; };
  try {
    for (const std::string& type : instrument_types(ticket)) {
      if (interrupt::interrupted_here()) return interrupted;
      if (late()) return out_of_time;
      auto [ok, open] = get_positions(type);
      if (!ok) {
        whole = false;
        doubt = "no list of open positions";
      } else if (auto rec = scan(open)) {
        return found_at(*rec, "open at the broker");
      }
      for (int page = 0; page < timing.history_pages; ++page) {
        if (interrupt::interrupted_here()) return interrupted;
        if (late()) return out_of_time;
        auto [hok, history] =
            get_position_history_v2(type, timing.history_page, page * timing.history_page, start, 0);
        if (!hok) {
          whole = false;
          doubt = "no position history";
          break;
        }
        if (auto rec = scan(history)) return found_at(*rec, "in the broker's history");
        const Json* list = position_list(history);
        if (!list || static_cast<int>(list->size()) < timing.history_page) break;
        if (page + 1 == timing.history_pages) {
          whole = false;
          doubt = "the history is longer than read";
        }
      }
    }
  } catch (const std::exception& e) {
    return {OrderPresence::unknown, std::nullopt, std::string("the broker could not be asked: ") + e.what()};
  }
  if (!whole) return {OrderPresence::unknown, std::nullopt, doubt};
  log::root().warning(fmt::format("{} order of request {} is not at the broker", kind_name(kind), ticket.request_id));
  return {OrderPresence::absent, std::nullopt, kNotListed};
}

// ---- order_result ------------------------------------------------------------------

namespace {

// The order's result from what arrived: its closing record, its last position change.
std::optional<OrderSettlement> stored_settlement(OrderKind kind, long long id) {
  if (kind == OrderKind::binary) {
    if (auto frame = stores().find_in(Slot::socket_option_closed, {SlotKey(id)})) {
      try {
        const Json msg = Json(frame->at("msg"));
        if (msg.contains("win")) return OrderSettlement{SettlementState::settled, closing_profit(msg), to_text(msg["win"])};
      } catch (const std::exception&) {
        // Unreadable: the broker's lists.
      }
    }
  }
  if (auto frame = stores().find_in(Slot::order_async, {SlotKey(id), "position-changed"});
      frame && frame->is_object() && frame->contains("msg")) {
    if (auto profit = settled_profit(Json((*frame)["msg"]))) return OrderSettlement{SettlementState::settled, *profit, ""};
  }
  return std::nullopt;
}

}  // namespace

OrderSettlement BrokerClient::order_result(const ResultQuery& query) {
  refuse_on_websocket_thread("order_result");
  InterruptibleReplies interruptible;
  const OrderKind kind = query.kind;
  const long long id = query.id;
  // The question's own deadline, when its caller set one, ends every round
  // and every reply wait.
  const std::optional<double> by = question_deadline();
  const auto late = [&] { return by && mono() >= *by; };
  double deadline = mono() + std::max(0.0, query.seconds);
  if (by) deadline = std::min(deadline, *by);
  {
    // An order whose result is asked for is one the program follows (also
    // one of a run before this one): no lookup takes it for another.
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    remember_placed(r, kind, id);
  }
  OrderTicket any;
  any.kind = kind;
  // The history around the close time: the newest entries alone may no
  // longer hold an order that closed a while ago.
  long long start = 0, end = 0;
  if (query.close_time > 0) {
    start = static_cast<long long>(std::floor(query.close_time)) - 900;
    end = static_cast<long long>(std::floor(query.close_time)) + 900;
  }
  // The user's interrupt (or the question's deadline) ends the wait with
  // what is known; the interrupt stays pending for the caller's next check.
  const auto known = [kind, id](bool open_seen) {
    if (auto stored = stored_settlement(kind, id)) return *stored;
    return open_seen ? OrderSettlement{SettlementState::open, 0, ""} : OrderSettlement{};
  };
  for (int round = 0;; ++round) {
    if (auto stored = stored_settlement(kind, id)) return *stored;
    if (interrupt::interrupted_here() || late()) return known(false);
    // The close may have been pushed while the connection was down: ask.
    // Every list must come; one that failed makes the round incomplete.
    const auto timing = trading_timing();
    bool complete = true;
    bool open_seen = false;
    for (const std::string& type : instrument_types(any)) {
      if (interrupt::interrupted_here() || late()) return known(open_seen);
      try {
        for (int page = 0; page < timing.history_pages; ++page) {
          if (page > 0 && (interrupt::interrupted_here() || late())) return known(open_seen);
          auto [ok, history] =
              get_position_history_v2(type, timing.history_page, page * timing.history_page, start, end);
          const Json* list = ok ? position_list(history) : nullptr;
          if (!list) {
            complete = false;
            break;
          }
          for (const Json& p : *list) {
            auto rec = read_position(p, nullptr, kind);
            if (!rec || rec->id != id) continue;
            if (auto profit = settled_profit(rec->msg)) return {SettlementState::settled, *profit, ""};
          }
          if (static_cast<int>(list->size()) < timing.history_page) break;
        }
        if (interrupt::interrupted_here() || late()) return known(open_seen);
        auto [ok, open] = get_positions(type);
        const Json* list = ok ? position_list(open) : nullptr;
        if (!list) {
          complete = false;
          continue;
        }
        for (const Json& p : *list) {
          auto rec = read_position(p, nullptr, kind);
          if (rec && rec->id == id) open_seen = true;
        }
      } catch (const std::exception& e) {
        // A drop or a transport being replaced: asked again below.
        complete = false;
        log::root().warning(fmt::format("order_result {}: {}", id, e.what()));
      }
    }
    if (auto stored = stored_settlement(kind, id)) return *stored;
    if (open_seen && complete) return {SettlementState::open, 0, ""};
    const double left = deadline - mono();
    if (left <= 0 || interrupt::interrupted_here()) return known(open_seen);
    // A lost connection is restored before the next round (a caller that
    // set a deadline restores it itself, within that deadline).
    if (!by && !check_connect()) {
      try {
        connect();
      } catch (const std::exception& e) {
        log::root().warning(fmt::format("order_result {}: reconnect failed: {}", id, e.what()));
      }
    }
    if (interrupt::wait_unless_interrupted(std::min(left, std::max(1.0, trading_timing().order_status_pause * 2))))
      return known(open_seen);
  }
}

}  // namespace tarvelo::broker
