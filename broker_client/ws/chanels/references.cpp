#include "broker_client/ws/chanels/references.hpp"

#include "broker_client/ws/chanels/convert.hpp"

namespace tarvelo::broker {

int64_t channel_active_id(std::string_view) { throw ChannelError("asset table not available"); }

std::pair<int64_t, int> channel_expiration_time(int64_t, int64_t) {
  throw ChannelError("expiry computation not available");
}

}  // namespace tarvelo::broker
