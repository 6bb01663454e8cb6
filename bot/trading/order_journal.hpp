#pragma once
// The run's orders, one entry each from the moment before its frame goes
// out. Every road that learns something of an order (its answer, a late id,
// a repeat's answer, a lookup, a close message, the chase, the final wait, a
// resumed run) resolves that entry by request id or broker id; the booking
// happens once, when the entry closes. Trading loop thread only.
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "broker_client/broker_facade.hpp"

namespace tarvelo {

enum class OrderState {
  sent,        // its frame went out (or is about to); no answer yet
  accepted,    // the broker's id is known; its result is awaited
  unknown,     // the result was not seen yet: asked for again
  closed,      // booked, once
  not_placed,  // the broker proves it never opened
};

struct OrderEntry {
  long long serial = 0;
  OrderState state = OrderState::sent;
  broker::OrderTicket ticket;  // what was sent; request_id empty until it went out
  std::string ativo;
  std::string direcao;
  double stake = 0;
  int nivel = 0;
  bool martingale = false;  // booked by the martingale cycle when its call sees the result
  double close_time = 0;    // broker clock: when the option closes (its own, never when it was found)
  std::optional<long long> order_id;
  std::optional<double> profit;
  std::optional<long long> cloud_id;        // its cloud row
  std::optional<std::size_t> history_at;    // its unknown record in the local history
  bool resumed = false;                     // an order of an earlier run of the session
  bool doubted = false;                     // sent without answer: its fate was in doubt
  std::optional<long long> masaniello_cycle;  // the Masaniello cycle whose event placed it

  broker::OrderKind kind() const { return ticket.kind; }
  bool pending() const { return state == OrderState::accepted || state == OrderState::unknown; }
  std::string name() const;  // its id, or its request, for the console
};

class OrderJournal {
 public:
  // A new entry, in state sent; stays valid for the run.
  OrderEntry& open(broker::OrderKind kind, const std::string& ativo, const std::string& direcao, double stake,
                   int nivel, bool martingale, double close_time);
  OrderEntry* by_serial(long long serial);
  // The newest entry still waiting for the answer of this very ticket (sent,
  // or unknown without broker id; never a resumed one): request ids repeat
  // within a run, so kind, request id, asset, direction, amount and time sent
  // must all match. A closed entry's id never changes.
  OrderEntry* awaiting_answer(const broker::OrderTicket& ticket);
  OrderEntry* by_order(broker::OrderKind kind, long long order_id);
  // Forgets an entry whose frame never went out.
  void drop(long long serial);

  // Entries still waiting for a result (accepted or unknown), oldest first.
  std::vector<OrderEntry*> pending();
  std::size_t count(OrderState state) const;
  // Entries in doubt that the broker proved it never opened.
  std::size_t doubted_not_placed() const;
  // A local history record was removed: later indices move down.
  void history_record_removed(std::size_t index);

  // Moves to closed with `profit`; false when it was closed already (the
  // caller then books nothing).
  static bool close(OrderEntry& entry, double profit);

  // While set, every entry opened is an order of this Masaniello cycle.
  std::optional<long long> masaniello_cycle;

 private:
  std::deque<OrderEntry> entries_;
  long long next_serial_ = 1;
};

// The ticket as the cloud row keeps it (JSON text), and back.
std::string ticket_text(const broker::OrderTicket& ticket, double close_time);
bool ticket_from_text(const std::string& text, broker::OrderTicket& ticket, double& close_time);

}  // namespace tarvelo
