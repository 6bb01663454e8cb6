#pragma once
// Frames that the transport writes itself, without a request channel. Their
// request id is always a JSON text: the text of the given value, or "".
#include "broker_client/ws/chanels/convert.hpp"
#include "broker_client/ws/request_sender.hpp"

namespace tarvelo::broker {

// "reset-training-balance" 2.0; answered by "training-balance-reset".
void reset_training_balance(RequestSender& api);
// Position and order subscriptions ("portfolio.position-changed" 2.0,
// "portfolio.order-changed" 1.0) and "portfolio.get-positions" 3.0; any other
// name fails before anything is written.
void portfolio(RequestSender& api, const std::string& Main_Name, const std::string& name,
               const Json& instrument_type, const Json& user_balance_id = "", const Json& limit = 1,
               const Json& offset = 0, const Json& request_id = "");
// "set-user-settings" 1.0 with the trade-room config of a balance.
void set_user_settings(RequestSender& api, const Json& balanceId, const Json& request_id = "");
void subscribe_position_changed(RequestSender& api, const Json& name, const Json& instrument_type,
                                const Json& request_id);
// "setOptions" with {"sendResults": ...}.
void setOptions(RequestSender& api, const Json& request_id, const Json& sendResults);
// "api_option_init_all" with msg "".
void get_api_option_init_all(RequestSender& api);
// "get-initialization-data" 3.0.
void get_api_option_init_all_v2(RequestSender& api);
// "digital-option-instruments.get-underlying-list" 3.0.
void get_digital_underlying(RequestSender& api);

}  // namespace tarvelo::broker
