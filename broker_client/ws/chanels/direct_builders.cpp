/*
 * Builds a few fixed-shape frames and writes them directly through the request sender, passing
 * envelope name, msg and request id. Every id goes through to_text, so a number 7 is sent as "7"
 * and the default "" stays "". Conversions run while msg is being built, so a bad argument throws
 * before anything is sent.
 */
#include "broker_client/ws/chanels/direct_builders.hpp"

namespace tarvelo::broker {
namespace {

Json id_text(const Json& request_id) { return to_text(request_id); }

// Wraps the filter object under routingFilters, the params shape that subscriptions expect.
Json routing(const Json& filters) { return Json{{"routingFilters", filters}}; }

}  // namespace

void reset_training_balance(RequestSender& api) {
  Json msg = Json::object();
  msg["name"] = "reset-training-balance";
  msg["version"] = "2.0";
  api.send_websocket_request("sendMessage", msg, "");
}

void portfolio(RequestSender& api, const std::string& Main_Name, const std::string& name,
               const Json& instrument_type, const Json& user_balance_id, const Json& limit, const Json& offset,
               const Json& request_id) {
  Json msg = Json::object();
  // The name picks one of three msg layouts, each with its own version; any other name throws
  // before a send.
  if (name == "portfolio.order-changed") {
    msg["name"] = name;
    msg["version"] = "1.0";
    msg["params"] = routing(Json{{"instrument_type", to_text(instrument_type)}});
  } else if (name == "portfolio.get-positions") {
    Json body = Json::object();
    body["instrument_type"] = to_text(instrument_type);
    // Limit and offset must be whole numbers, so "5" becomes 5 while "abc" throws.
    body["limit"] = to_integer(limit);
    body["offset"] = to_integer(offset);
    msg["name"] = name;
    msg["version"] = "3.0";
    msg["body"] = std::move(body);
  } else if (name == "portfolio.position-changed") {
    Json filters = Json::object();
    filters["instrument_type"] = to_text(instrument_type);
    // The balance id is passed on unconverted, so its JSON type reaches the wire as given.
    filters["user_balance_id"] = user_balance_id;
    msg["name"] = name;
    msg["version"] = "2.0";
    msg["params"] = routing(filters);
  } else {
    throw ChannelError("unknown portfolio message " + name);
  }
  api.send_websocket_request(Main_Name, msg, id_text(request_id));
}

void set_user_settings(RequestSender& api, const Json& balanceId, const Json& request_id) {
  Json body = Json::object();
  body["name"] = "traderoom_gl_common";
  // The body's version is the number 3, while msg's own version is the text "1.0".
  body["version"] = 3;
  body["config"] = Json{{"balanceId", balanceId}};
  Json msg = Json::object();
  msg["name"] = "set-user-settings";
  msg["version"] = "1.0";
  msg["body"] = std::move(body);
  api.send_websocket_request("sendMessage", msg, id_text(request_id));
}

void subscribe_position_changed(RequestSender& api, const Json& name, const Json& instrument_type,
                                const Json& request_id) {
  Json msg = Json::object();
  msg["name"] = name;
  msg["version"] = "1.0";
  msg["params"] = routing(Json{{"instrument_type", to_text(instrument_type)}});
  api.send_websocket_request("subscribeMessage", msg, id_text(request_id));
}

void setOptions(RequestSender& api, const Json& request_id, const Json& sendResults) {
  api.send_websocket_request("setOptions", Json{{"sendResults", sendResults}}, id_text(request_id));
}

// Here msg is the JSON text "" rather than an object.
void get_api_option_init_all(RequestSender& api) { api.send_websocket_request("api_option_init_all", "", ""); }

void get_api_option_init_all_v2(RequestSender& api) {
  Json msg = Json::object();
  msg["name"] = "get-initialization-data";
  msg["version"] = "3.0";
  msg["body"] = Json::object();
  api.send_websocket_request("sendMessage", msg, "");
}

void get_digital_underlying(RequestSender& api) {
  Json msg = Json::object();
  msg["name"] = "digital-option-instruments.get-underlying-list";
  msg["version"] = "3.0";
  msg["body"] = Json{{"filter_suspended", true}};
  api.send_websocket_request("sendMessage", msg, "");
}

}  // namespace tarvelo::broker
