#pragma once
// The websocket objects: the state that received-message handlers write on the
// websocket thread and that the transport, the channels and the facade read
// from other threads. One of each per process, never replaced. Every field is
// read and written whole under the object's own lock; readers get copies.
#include <nlohmann/json.hpp>

namespace tarvelo::broker {

using Json = nlohmann::ordered_json;

namespace objects {
// The common base of the websocket objects (holds nothing that is read).
class Base {
 public:
  virtual ~Base() = default;
};
}  // namespace objects

}  // namespace tarvelo::broker
