#include "broker_client/broker_facade.hpp"

#include <mutex>

namespace tarvelo::broker {
namespace {
std::mutex g_mutex;
std::shared_ptr<BrokerFacade> g_current;
thread_local TicketWitness* t_witness = nullptr;
}  // namespace

TicketWitness::TicketWitness(std::function<void(const OrderTicket&)> on_send)
    : on_send_(std::move(on_send)), outer_(t_witness) {
  t_witness = this;
}

TicketWitness::~TicketWitness() { t_witness = outer_; }

void witness_ticket(const OrderTicket& ticket) noexcept {
  TicketWitness* w = t_witness;
  if (!w) return;
  // The witness is the innermost one; an outer one learns nothing twice.
  t_witness = nullptr;
  try {
    if (w->on_send_) w->on_send_(ticket);
  } catch (...) {
  }
  t_witness = w;
}

std::shared_ptr<BrokerFacade> current_facade() {
  std::lock_guard lock(g_mutex);
  return g_current;
}

void set_current_facade(std::shared_ptr<BrokerFacade> facade) {
  std::lock_guard lock(g_mutex);
  g_current = std::move(facade);
}

}  // namespace tarvelo::broker
