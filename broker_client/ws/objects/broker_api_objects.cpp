// The transport's names for the process's websocket objects.
#include "broker_client/api.hpp"
#include "broker_client/ws/objects/websocket_objects.hpp"

namespace tarvelo::broker {

// Each accessor returns a reference into the single WebsocketObjects of the process, so every
// BrokerAPI instance reads and writes the same objects.
Profile& BrokerAPI::profile() { return websocket_objects().profile; }
TimeSync& BrokerAPI::timesync() { return websocket_objects().timesync; }
Candles& BrokerAPI::candles() { return websocket_objects().candles; }
ListInfoData& BrokerAPI::listinfodata() { return websocket_objects().listinfodata; }
Game_betinfo_data& BrokerAPI::game_betinfo() { return websocket_objects().game_betinfo; }

}  // namespace tarvelo::broker
