// Stand-ins for the facade's trading operations while they are built
// elsewhere: weak, so that the real ones win wherever they are linked.
#include "broker_client/broker_client.hpp"

namespace tarvelo::broker {

#define TARVELO_WEAK __attribute__((weak))

TARVELO_WEAK OrderAnswer BrokerClient::buy(double, const std::string&, const std::string&, int) {
  throw FacadeError("trading is not available in this build");
}
TARVELO_WEAK ResultAnswer BrokerClient::check_win_v4(long long) {
  throw FacadeError("trading is not available in this build");
}
TARVELO_WEAK ResultAnswer BrokerClient::check_win_digital_v2(long long) {
  throw FacadeError("trading is not available in this build");
}
TARVELO_WEAK std::map<std::string, nlohmann::json> BrokerClient::get_async_order(long long) {
  throw FacadeError("trading is not available in this build");
}
TARVELO_WEAK OrderAnswer BrokerClient::buy_digital_spot_v2(const std::string&, double, const std::string&, int) {
  throw FacadeError("trading is not available in this build");
}

}  // namespace tarvelo::broker
