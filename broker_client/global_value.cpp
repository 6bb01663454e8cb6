#include "broker_client/global_value.hpp"

namespace tarvelo::broker {

GlobalValue& global_value() {
  static GlobalValue* instance = new GlobalValue();  // lives for the whole process
  return *instance;
}

void set_dispatch_flag(bool on) { global_value().ssl_Mutual_exclusion.store(on); }

}  // namespace tarvelo::broker
