#pragma once
// The one instance of each websocket object for the whole process, shared by
// every transport and kept across reconnections.
#include "broker_client/ws/objects/candles.hpp"
#include "broker_client/ws/objects/game_betinfo_data.hpp"
#include "broker_client/ws/objects/list_info_data.hpp"
#include "broker_client/ws/objects/profile.hpp"
#include "broker_client/ws/objects/time_sync.hpp"

namespace tarvelo::broker {

struct WebsocketObjects {
  Profile profile;
  TimeSync timesync;
  Candles candles;
  ListInfoData listinfodata;
  Game_betinfo_data game_betinfo;
};

WebsocketObjects& websocket_objects();

}  // namespace tarvelo::broker
