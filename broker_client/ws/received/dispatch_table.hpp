#pragma once
// The received-message handlers in their fixed dispatch order. Every frame is
// offered to every position in order; each handler acts only on its own
// message name.
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvelo::broker {

class BrokerAPI;

using ReceivedHandler = std::function<void(BrokerAPI& api, const nlohmann::json& frame)>;

struct DispatchEntry {
  std::string handler;      // handler name, e.g. "time_sync"
  ReceivedHandler function;  // empty: position not served (frame passes through)
};

// The library's table (55 positions).
const std::vector<DispatchEntry>& dispatch_table();

}  // namespace tarvelo::broker
