#include "support/sim_faults.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "support/sim_facade5.hpp"

namespace tarvelo::testing {

using nlohmann::json;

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

namespace {

// What the book keeps of a request beyond the market's record.
struct Taken {
  std::string instrument_type;  // "digital-option", "turbo-option", "binary-option"
  std::string instrument_id;    // digital
  long long active_id = 0;
  std::vector<std::string> faults;
};

}  // namespace

struct SimFaults::State {
  explicit State(uint64_t seed, FaultRates r) : rng(seed), rates(r) {}

  mutable std::mutex mutex;
  std::mt19937_64 rng;
  FaultRates rates;
  std::map<long long, Taken> taken;
  std::map<std::string, size_t> injected;

  // Close messages pushed later: (real deadline, frame).
  std::condition_variable cv;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> later;
  bool stopping = false;
  std::thread pusher;

  double roll() {
    return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  }
  double between(const double (&range)[2]) {
    return std::uniform_real_distribution<double>(range[0], range[1])(rng);
  }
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
};

SimFaults::SimFaults(SimMarket& market, uint64_t seed, FaultRates rates)
    : market_(market), state_(std::make_shared<State>(seed, rates)) {
  auto state = state_;
  SimulatedBroker& broker = market.broker();
  ScaledClock& clock = market.clock();

  state->pusher = std::thread([state, &broker] {
    std::unique_lock lock(state->mutex);
    while (!state->stopping) {
      const auto now = std::chrono::steady_clock::now();
      std::vector<std::string> due;
      auto next = now + std::chrono::milliseconds(50);
      std::erase_if(state->later, [&](const auto& item) {
        if (item.first <= now) {
          due.push_back(item.second);
          return true;
        }
        next = std::min(next, item.first);
        return false;
      });
      if (!due.empty()) {
        lock.unlock();
        for (const auto& f : due) broker.push(f);
        lock.lock();
        continue;
      }
      state->cv.wait_until(lock, next);
    }
  });

  SimMarket::FaultHooks hooks;
  hooks.before_order = [state](const json&) -> std::optional<std::vector<WsAction>> {
    std::lock_guard lock(state->mutex);
    const FaultRates& r = state->rates;
    const std::string f = state->pick({{"drop_before", r.drop_before}, {"withhold", r.withhold}});
    if (f.empty()) return std::nullopt;
    state->count(f);
    if (f == "drop_before") return std::vector<WsAction>{WsAction::drop()};
    return std::vector<WsAction>{};
  };
  hooks.answer = [state, &clock](const json& request, const SimOrder& order, std::vector<WsAction> answer) {
    std::lock_guard lock(state->mutex);
    const json& body = request["msg"]["body"];
    Taken t;
    if (order.digital) {
      t.instrument_type = "digital-option";
      t.instrument_id = body.value("instrument_id", "");
      t.active_id = body.value("asset_id", 0LL);
    } else {
      t.instrument_type = body.value("option_type_id", 3) == 1 ? "binary-option" : "turbo-option";
      t.active_id = body.value("active_id", 0LL);
    }
    const FaultRates& r = state->rates;
    // The order faults exclude each other; the two of before_order already passed.
    const double rest = 1.0 - r.drop_before - r.withhold;
    const double scale = rest > 0 ? 1.0 / rest : 1.0;
    const std::string f = state->pick({{"drop_after", r.drop_after * scale},
                                       {"lose_answer", r.lose_answer * scale},
                                       {"late_answer", r.late_answer * scale},
                                       {"double_answer", r.double_answer * scale}});
    std::vector<WsAction> out;
    if (f.empty()) {
      out = std::move(answer);
    } else if (f == "drop_after") {
      out.push_back(WsAction::drop());
    } else if (f == "late_answer") {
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
    state->taken[order.id] = std::move(t);
    return out;
  };
  hooks.result = [state, &broker, &clock](const SimOrder& order, const std::string& frame) {
    std::string f;
    {
      std::lock_guard lock(state->mutex);
      const FaultRates& r = state->rates;
      f = state->pick({{"lose_result", r.lose_result}, {"double_result", r.double_result}, {"late_result", r.late_result}});
      if (!f.empty()) {
        state->count(f);
        state->taken[order.id].faults.push_back(f);
      }
      if (f == "late_result") {
        const double delay = clock.real_seconds(state->between(r.late_result_delay));
        state->later.emplace_back(
            std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(delay)),
            frame);
        state->cv.notify_all();
        return;
      }
    }
    if (f == "lose_result") return;
    broker.push(frame);
    if (f == "double_result") broker.push(frame);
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
  auto unanswered = [state] {
    std::lock_guard lock(state->mutex);
    if (state->roll() >= state->rates.unanswered_list) return false;
    state->count("unanswered_list");
    return true;
  };
  auto open_list = [&market, state, position_of, unanswered](const json& f, const std::string& type) {
    if (unanswered()) return std::vector<WsAction>{};
    const auto orders = market.orders();
    ojson list = ojson::array();
    {
      std::lock_guard lock(state->mutex);
      for (const auto& o : orders) {
        if (o.settled) continue;
        auto p = position_of(o);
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
                      for (auto it = orders.rbegin(); it != orders.rend(); ++it) {  // newest first
                        if (!it->settled) continue;
                        if (start > 0 && it->placed_at < static_cast<double>(start)) continue;
                        if (end > 0 && it->placed_at > static_cast<double>(end)) continue;
                        auto p = position_of(*it);
                        if (p && (*p)["instrument_type"] == type) closed.push_back(*p);
                      }
                    }
                    ojson list = ojson::array();
                    for (long long i = offset; i < static_cast<long long>(closed.size()) && i < offset + limit; ++i)
                      list.push_back(closed[static_cast<size_t>(i)]);
                    return std::vector<WsAction>{
                        WsAction::send_frame(reply_frame(f, "history-positions", ojson{{"positions", list}}))};
                  });
}

SimFaults::~SimFaults() {
  market_.set_fault_hooks({});
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  state_->pusher.join();
}

std::vector<BookEntry> SimFaults::book() const {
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
    if (auto it = state_->taken.find(o.id); it != state_->taken.end()) e.faults = it->second.faults;
    out.push_back(std::move(e));
  }
  return out;
}

std::map<std::string, size_t> SimFaults::injected() const {
  std::lock_guard lock(state_->mutex);
  return state_->injected;
}

// ---- the two books ----------------------------------------------------------------

namespace {

long long cents_of(double amount) { return std::llround(amount * 100.0); }

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The bot names a digital asset with "-op" at times; the broker's book never does.
std::string plain_asset(std::string s) {
  if (s.size() > 3 && s.compare(s.size() - 3, 3, "-op") == 0) s.resize(s.size() - 3);
  return s;
}

bool known(const Booking& b) { return (b.result == "WIN" || b.result == "LOSS" || b.result == "DRAW") && b.pnl; }

std::string describe(const BookEntry& e) {
  std::string faults;
  for (const auto& f : e.faults) faults += (faults.empty() ? "" : ",") + f;
  return fmt::format("{} order {} {} {} stake {:.2f} profit {:+.2f} [{}]", e.digital ? "digital" : "binary", e.id,
                     e.asset, e.direction, e.stake, e.profit, faults.empty() ? "no fault" : faults);
}

}  // namespace

LedgerFigures& LedgerFigures::operator+=(const LedgerFigures& o) {
  broker_orders += o.broker_orders;
  settled += o.settled;
  bookings += o.bookings;
  placed_twice += o.placed_twice;
  lost += o.lost;
  unknown += o.unknown;
  invented += o.invented;
  cents += o.cents;
  crashes += o.crashes;
  lines.insert(lines.end(), o.lines.begin(), o.lines.end());
  return *this;
}

std::string LedgerFigures::summary() const {
  return fmt::format(
      "broker orders {}, settled {}, bookings {}: placed twice {}, lost {} (shown as unknown {}), invented {}, "
      "{} cents of difference, crashes {}",
      broker_orders, settled, bookings, placed_twice, lost, unknown, invented, cents, crashes);
}

LedgerFigures compare_ledgers(const std::vector<BookEntry>& book, const std::vector<Booking>& bookings) {
  LedgerFigures f;
  f.broker_orders = book.size();
  f.bookings = bookings.size();

  // One entry moment, one order: a second order of the same kind, asset,
  // direction, expiry and stake is the first placed again. (A session resumed
  // within the minute of an order still open may enter anew at another stake:
  // that is a new order, not a repeat.)
  for (size_t i = 0; i < book.size(); ++i) {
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
    if (!known(b)) continue;
    if (!b.order_id) {
      unmatched.push_back(&b);
      continue;
    }
    auto it = std::find_if(book.begin(), book.end(), [&](const BookEntry& e) { return e.id == *b.order_id; });
    const size_t i = static_cast<size_t>(it - book.begin());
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
    if (said_unknown[i]) ++f.unknown;
    else ++lost_unnamed;
    f.lines.push_back(std::string(said_unknown[i] ? "lost (booked as unknown): " : "lost: ") + describe(book[i]));
  }
  // Unknown rows that name no order stand for one of the lost ones each.
  f.unknown += std::min(lost_unnamed, unknown_rows - std::min(unknown_rows, f.unknown));
  return f;
}

std::vector<Booking> history_bookings(const std::string& plain_output) {
  // The last detailed history of the output.
  std::vector<Booking> out;
  std::istringstream in(plain_output);
  std::string line;
  while (std::getline(in, line)) {
    // ">>  NN. HH:MM | ASSET | DIR | RESULT[ (G1)] | PnL: +x.xx"
    std::vector<std::string> parts;
    size_t from = 0;
    for (size_t at; (at = line.find(" | ", from)) != std::string::npos; from = at + 3) parts.push_back(line.substr(from, at - from));
    parts.push_back(line.substr(from));
    if (parts.size() < 4 || parts[0].rfind(">>", 0) != 0 || parts[0].find(". ") == std::string::npos) continue;
    Booking b;
    b.asset = parts[1];
    b.direction = parts[2];
    b.result = parts[3].substr(0, parts[3].find(' '));
    b.source = "history: " + line;
    if (parts.size() >= 5 && parts[4].rfind("PnL: ", 0) == 0) {
      try {
        b.pnl = std::stod(parts[4].substr(5));
      } catch (const std::exception&) {
      }
    }
    // A new history starts again from 1.
    const std::string head = parts[0].substr(2);
    if (std::stoi(head.substr(head.find_first_not_of(' '))) == 1) out.clear();
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace tarvelo::testing
