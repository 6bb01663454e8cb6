/*
 * Builds request accessors that bind a fresh channel to a transport, with `buy` first clearing the
 * buy_successful slot.
 */
#include "broker_client/accessors.hpp"

#include "broker_client/api.hpp"
#include "broker_client/ws/message_settings.hpp"

namespace tarvelo::broker {

// The slot is cleared before the channel exists.
Channel request_channel(BrokerAPI& api, std::string_view accessor) {
  if (accessor == "buy") api.slots.set(Slot::buy_successful, nullptr);
  return make_channel(api, accessor, message_layer_settings().channels);
}

namespace accessors {

// Defines one function per catalogue entry, passing its own name as text.
#define TARVELO_DEFINE_ACCESSOR(channel_class, accessor) \
  Channel accessor(BrokerAPI& api) { return request_channel(api, #accessor); }
TARVELO_REQUEST_CHANNELS(TARVELO_DEFINE_ACCESSOR)
#undef TARVELO_DEFINE_ACCESSOR

}  // namespace accessors
}  // namespace tarvelo::broker
