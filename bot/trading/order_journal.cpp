/*
 * Keeps the run's order entries in a deque. Each entry gets a rising serial and starts in state
 * sent when opened, tagged with whatever Masaniello cycle is set. Callers then find entries by
 * serial, by broker id, or by the exact ticket still awaiting an answer, and close each one once.
 * A deque leaves existing entries in place on push_back, so returned references survive later
 * opens; drop only ever pops the back. Two helpers write a ticket and its close time as JSON text
 * and read it back.
 */
#include "bot/trading/order_journal.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

namespace tarvelo {

std::string OrderEntry::name() const {
  if (order_id) return std::to_string(*order_id);
  // With no broker id, the request id is the only handle the console can show.
  if (!ticket.request_id.empty()) return "sem id (pedido " + ticket.request_id + ")";
  return "sem id";
}

OrderEntry& OrderJournal::open(broker::OrderKind kind, const std::string& ativo, const std::string& direcao,
                               double stake, int nivel, bool martingale, double close_time) {
  OrderEntry e;
  // Serials start at 1, so the default serial 0 never names a real entry.
  e.serial = next_serial_++;
  e.ticket.kind = kind;
  e.ativo = ativo;
  e.direcao = direcao;
  e.stake = stake;
  e.nivel = nivel;
  e.martingale = martingale;
  e.close_time = close_time;
  // Copied at open time, so clearing the cycle later leaves earlier entries tagged.
  e.masaniello_cycle = masaniello_cycle;
  entries_.push_back(std::move(e));
  return entries_.back();
}

OrderEntry* OrderJournal::by_serial(long long serial) {
  for (auto& e : entries_)
    if (e.serial == serial) return &e;
  return nullptr;
}

namespace {

bool same_ticket(const broker::OrderTicket& a, const broker::OrderTicket& b) {
  // Doubles are compared within a tolerance, so an amount of 10.0 matches 10.0000001, and sent
  // times within a millisecond match.
  return a.kind == b.kind && a.request_id == b.request_id && a.asset == b.asset && a.direction == b.direction &&
         std::fabs(a.amount - b.amount) < 1e-6 && std::fabs(a.sent_at - b.sent_at) < 1e-3;
}

}  // namespace

OrderEntry* OrderJournal::awaiting_answer(const broker::OrderTicket& ticket) {
  // A ticket that never went out has no request id and can claim no entry.
  if (ticket.request_id.empty()) return nullptr;
  // Searches newest first, so when request ids repeat the latest waiting entry wins.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    OrderEntry& e = *it;
    // An unknown entry that already has an id follows that id and no longer waits for an answer.
    const bool waiting = e.state == OrderState::sent || (e.state == OrderState::unknown && !e.order_id);
    if (waiting && !e.resumed && same_ticket(e.ticket, ticket)) return &e;
  }
  return nullptr;
}

OrderEntry* OrderJournal::by_order(broker::OrderKind kind, long long order_id) {
  for (auto& e : entries_)
    if (e.kind() == kind && e.order_id == order_id) return &e;
  return nullptr;
}

void OrderJournal::drop(long long serial) {
  // Entries are referred to by address while a road holds them: only the
  // newest (the one just opened) is ever dropped.
  if (!entries_.empty() && entries_.back().serial == serial) entries_.pop_back();
}

std::vector<OrderEntry*> OrderJournal::pending() {
  std::vector<OrderEntry*> out;
  for (auto& e : entries_)
    if (e.pending()) out.push_back(&e);
  return out;
}

std::size_t OrderJournal::count(OrderState state) const {
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [&](const OrderEntry& e) { return e.state == state; }));
}

std::size_t OrderJournal::doubted_not_placed() const {
  return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [](const OrderEntry& e) {
    return e.doubted && e.state == OrderState::not_placed;
  }));
}

void OrderJournal::history_record_removed(std::size_t index) {
  for (auto& e : entries_) {
    if (!e.history_at) continue;
    if (*e.history_at == index) {
      e.history_at.reset();
    } else if (*e.history_at > index) {
      --*e.history_at;
    }
  }
}

bool OrderJournal::close(OrderEntry& entry, double profit) {
  // A second close keeps the first profit and returns false.
  if (entry.state == OrderState::closed) return false;
  entry.state = OrderState::closed;
  entry.profit = profit;
  return true;
}

std::string ticket_text(const broker::OrderTicket& t, double close_time) {
  nlohmann::json j;
  // Any kind other than digital is written as binary, and parsing reads a missing kind back as
  // binary.
  j["kind"] = t.kind == broker::OrderKind::digital ? "digital" : "binary";
  j["request_id"] = t.request_id;
  j["sent_at"] = t.sent_at;
  j["asset"] = t.asset;
  j["active_id"] = t.active_id;
  j["direction"] = t.direction;
  j["amount"] = t.amount;
  j["expiry"] = t.expiry;
  j["instrument_type"] = t.instrument_type;
  j["instrument_id"] = t.instrument_id;
  j["close_time"] = close_time;
  return j.dump();
}

bool ticket_from_text(const std::string& text, broker::OrderTicket& t, double& close_time) {
  try {
    const nlohmann::json j = nlohmann::json::parse(text);
    // Missing keys take defaults. A key of the wrong type throws, which returns false after
    // earlier fields were already set.
    if (!j.is_object()) return false;
    t.kind = j.value("kind", "binary") == "digital" ? broker::OrderKind::digital : broker::OrderKind::binary;
    t.request_id = j.value("request_id", "");
    t.sent_at = j.value("sent_at", 0.0);
    t.asset = j.value("asset", "");
    t.active_id = j.value("active_id", 0LL);
    t.direction = j.value("direction", "");
    t.amount = j.value("amount", 0.0);
    t.expiry = j.value("expiry", 0LL);
    t.instrument_type = j.value("instrument_type", "");
    t.instrument_id = j.value("instrument_id", "");
    close_time = j.value("close_time", 0.0);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace tarvelo
