#pragma once
// The received-message handlers in their fixed dispatch order. A frame goes
// to the positions of its message name, in order; a position without a
// message name sees every frame.
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvelo::broker {

class BrokerAPI;

// The frame keeps the server's member order. A handler may move out what it
// stores only when no later position of the same message needs it.
using ReceivedHandler = std::function<void(BrokerAPI& api, nlohmann::ordered_json& frame)>;

struct DispatchEntry {
  DispatchEntry(std::string handler_name, ReceivedHandler fn = {}, std::string message_name = {})
      : handler(std::move(handler_name)), function(std::move(fn)), message(std::move(message_name)) {}

  std::string handler;      // handler name, e.g. "time_sync"
  ReceivedHandler function;  // empty: position not served (frame passes through)
  std::string message;      // the message name it acts on; empty: every frame
};

// The library's table (55 positions).
const std::vector<DispatchEntry>& dispatch_table();

}  // namespace tarvelo::broker
