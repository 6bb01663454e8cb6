#include "broker_client/ws/objects/websocket_objects.hpp"

namespace tarvelo::broker {

WebsocketObjects& websocket_objects() {
  static WebsocketObjects* instance = new WebsocketObjects();  // lives for the whole process
  return *instance;
}

}  // namespace tarvelo::broker

namespace {
// Made when the library is loaded, so the clock starts at load time.
[[maybe_unused]] const bool created_at_load = (tarvelo::broker::websocket_objects(), true);
}  // namespace
