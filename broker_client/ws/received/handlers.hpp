#pragma once
// The received-message handlers by name. Each acts only on frames of its own
// message name; the dispatch table puts them in their fixed order.
#include <string_view>

#include "broker_client/ws/received/dispatch_table.hpp"

namespace tarvelo::broker::received {

// The handler of that name; an empty function for an unknown name.
ReceivedHandler handler_named(std::string_view handler);
// The message name that handler acts on; empty for an unknown name.
std::string_view message_of(std::string_view handler);

}  // namespace tarvelo::broker::received
