#include "broker_client/broker_facade.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

namespace tarvelo::broker {
namespace {
std::mutex g_mutex;
// Never destroyed: a facade left here at exit must not go (with its threads)
// among the static destructors; the run releases it in its shutdown.
std::shared_ptr<BrokerFacade>& current() {
  static auto* facade = new std::shared_ptr<BrokerFacade>();
  return *facade;
}
thread_local TicketWitness* t_witness = nullptr;
}  // namespace

TicketWitness::TicketWitness(std::function<void(const OrderTicket&)> on_send)
    : on_send_(std::move(on_send)), outer_(t_witness) {
  t_witness = this;
}

TicketWitness::~TicketWitness() { t_witness = outer_; }

void witness_ticket(const OrderTicket& ticket) {
  TicketWitness* w = t_witness;
  if (!w) return;
  // The witness is the innermost one; an outer one learns nothing twice.
  t_witness = nullptr;
  try {
    if (w->on_send_) w->on_send_(ticket);
  } catch (const OrderWithheld&) {
    t_witness = w;
    throw;
  } catch (...) {
  }
  t_witness = w;
}

std::shared_ptr<BrokerFacade> current_facade() {
  std::lock_guard lock(g_mutex);
  return current();
}

void set_current_facade(std::shared_ptr<BrokerFacade> facade) {
  // The facade replaced may go here and end its threads: not under the lock.
  std::shared_ptr<BrokerFacade> old;
  std::lock_guard lock(g_mutex);
  old = std::exchange(current(), std::move(facade));
}

}  // namespace tarvelo::broker
