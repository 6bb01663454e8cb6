#include "broker_client/global_value.hpp"

namespace tarvelo::broker {

GlobalValue& global_value() {
  static GlobalValue* instance = new GlobalValue();  // lives for the whole process
  return *instance;
}

}  // namespace tarvelo::broker
