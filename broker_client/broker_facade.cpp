#include "broker_client/broker_facade.hpp"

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
}  // namespace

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
