#pragma once
// The request channels by class and accessor name, in catalogue order, for
// code that declares one accessor per kind:
//   #define X(channel_class, accessor) Channel accessor() const;
//   TARVELO_REQUEST_CHANNELS(X)
#define TARVELO_REQUEST_CHANNELS(X)                                                   \
  X(Ssid, ssid)                                                                       \
  X(Heartbeat, heartbeat)                                                             \
  X(SetActives, setactives)                                                           \
  X(Get_Balances, get_balances)                                                       \
  X(GetCandles, getcandles)                                                           \
  X(Subscribe, subscribe)                                                             \
  X(Subscribe_candles, subscribe_all_size)                                            \
  X(Unsubscribe, unsubscribe)                                                         \
  X(Unsubscribe_candles, unsubscribe_all_size)                                        \
  X(Get_instruments, get_instruments)                                                 \
  X(GetFinancialInformation, get_financial_information)                               \
  X(Strike_list, get_strike_list)                                                     \
  X(Subscribe_Instrument_Quites_Generated, subscribe_instrument_quites_generated)     \
  X(Unsubscribe_Instrument_Quites_Generated, unsubscribe_instrument_quites_generated) \
  X(SubscribeDigitalPriceSplitter, subscribe_digital_price_splitter)                  \
  X(UnsubscribeDigitalPriceSplitter, unsubscribe_digital_price_splitter)              \
  X(Buyv2, buy)                                                                       \
  X(Buyv3, buyv3)                                                                     \
  X(Buyv3_by_raw_expired, buyv3_by_raw_expired)                                       \
  X(BuyBlitzOption, buy_blitz_option)                                                 \
  X(Sell_Option, sell_option)                                                         \
  X(Get_options, get_options)                                                         \
  X(Get_options_v2, get_options_v2)                                                   \
  X(Game_betinfo, get_betinfo)                                                        \
  X(Digital_options_place_digital_option, place_digital_option)                       \
  X(DigitalOptionsPlaceDigitalOptionV2, place_digital_option_v2)                      \
  X(Digital_options_close_position, close_digital_option)                             \
  X(Sell_Digital_Option, sell_digital_option)                                         \
  X(Get_positions, get_positions)                                                     \
  X(Get_position, get_position)                                                       \
  X(Get_digital_position, get_digital_position)                                       \
  X(Get_position_history, get_position_history)                                       \
  X(Get_position_history_v2, get_position_history_v2)                                 \
  X(Buy_place_order_temp, buy_order)                                                  \
  X(Cancel_order, cancel_order)                                                       \
  X(ChangeAutoMarginCall, change_auto_margin_call)                                    \
  X(Change_Tpsl, change_order)                                                        \
  X(Close_position, close_position)                                                   \
  X(Get_available_leverages, get_available_leverages)                                 \
  X(GetDeferredOrders, get_pending)                                                   \
  X(Get_order, get_order)                                                             \
  X(Get_overnight_fee, get_overnight_fee)                                             \
  X(Subscribe_commission_changed, Subscribe_Commission_Changed)                       \
  X(Unsubscribe_commission_changed, Unsubscribe_Commission_Changed)                   \
  X(Subscribe_top_assets_updated, Subscribe_Top_Assets_Updated)                       \
  X(Unsubscribe_top_assets_updated, Unsubscribe_Top_Assets_Updated)                   \
  X(Traders_mood_subscribe, subscribe_Traders_mood)                                   \
  X(Traders_mood_unsubscribe, unsubscribe_Traders_mood)                               \
  X(Technical_indicators, get_Technical_indicators)                                   \
  X(Leader_Board, Get_Leader_Board)                                                   \
  X(Get_user_profile_client, Get_User_Profile_Client)                                 \
  X(Request_leaderboard_userinfo_deals_client, Request_Leaderboard_Userinfo_Deals_Client) \
  X(Get_users_availability, Get_Users_Availability)                                   \
  X(Subscribe_live_deal, Subscribe_Live_Deal)                                         \
  X(Unscribe_live_deal, Unscribe_Live_Deal)
