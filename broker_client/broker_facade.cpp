#include "broker_client/broker_facade.hpp"

#include <mutex>

namespace tarvelo::broker {
namespace {
std::mutex g_mutex;
std::shared_ptr<BrokerFacade> g_current;
}  // namespace

std::shared_ptr<BrokerFacade> current_facade() {
  std::lock_guard lock(g_mutex);
  return g_current;
}

void set_current_facade(std::shared_ptr<BrokerFacade> facade) {
  std::lock_guard lock(g_mutex);
  g_current = std::move(facade);
}

}  // namespace tarvelo::broker
