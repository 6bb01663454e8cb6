/*
 * Connects channels to the asset table and the binary expiry helper, and turns a missing asset
 * into a ChannelError.
 */
#include "broker_client/ws/chanels/references.hpp"

#include <string>

#include "broker_client/expiration.hpp"
#include "broker_client/profiles/actives.hpp"
#include "broker_client/ws/chanels/convert.hpp"

namespace tarvelo::broker {

int64_t channel_active_id(std::string_view asset_name) {
  auto id = ACTIVES().id_of(asset_name);
  if (!id) throw ChannelError("asset " + std::string(asset_name) + " is not in the asset table");
  return *id;
}

std::pair<int64_t, int> channel_expiration_time(int64_t timestamp, int64_t minutes) {
  // Converts timestamp to double and minutes to int to match get_expiration_time's parameters.
  return get_expiration_time(static_cast<double>(timestamp), static_cast<int>(minutes));
}

}  // namespace tarvelo::broker
