#pragma once
// What the request channels write through: `BrokerAPI` implements it, tests
// use a capturing fake to check the exact frames.
#include <string>

#include <nlohmann/json.hpp>

namespace tarvelo::broker {

class RequestSender {
 public:
  virtual ~RequestSender() = default;
  // Writes one frame {"name": name, "msg": msg, "request_id": request_id}.
  // no_force_send=false skips the wait for the dispatch and send flags (the
  // heartbeat answer, written from within the dispatch).
  virtual void send_websocket_request(const std::string& name, const nlohmann::ordered_json& msg,
                                      const nlohmann::ordered_json& request_id = "",
                                      bool no_force_send = true) = 0;
};

}  // namespace tarvelo::broker
