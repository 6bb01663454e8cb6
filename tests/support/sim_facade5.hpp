#pragma once
// Trading answers of the simulated broker: responders for the order, result,
// strike-list and margin requests, and the frames the server pushes when an
// option or position changes.
//
//   broker.on_frame("sendMessage", "binary-options.open-option", option_accepted(777));
//   broker.push_frame(socket_option_closed_frame(777, "win", 10, 18.5));
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/simulated_broker.hpp"

namespace tarvelo::testing {

using ojson = nlohmann::ordered_json;

// The request id of a received frame, as it came.
inline nlohmann::json request_id_of(const nlohmann::json& frame) {
  return frame.contains("request_id") ? frame["request_id"] : nlohmann::json("");
}

// A reply envelope {"name", "request_id", "msg", "status"} echoing the request's id.
ojson reply_frame(const nlohmann::json& request, const std::string& name, const ojson& msg, int status = 2000);

// "binary-options.open-option" answers.
enum class ResultFrame { success, failure, none };
// "option" with {"id": option_id} and then, unless `result` is none, "result"
// with {"success": ...}; both after `delay` seconds.
WsResponder option_accepted(int64_t option_id, ResultFrame result = ResultFrame::success, double delay = 0);
// "option" with {"message": text}; no "result" frame.
WsResponder option_refused(const std::string& message);
// Nothing at all.
WsResponder silent();

// "digital-options.place-digital-option" answers: "digital-option-placed"
// with {"id": order_id} or {"message": text}.
WsResponder digital_placed(int64_t order_id, double delay = 0);
WsResponder digital_refused(const std::string& message);

// A reply frame of `name` with `msg` and `status` to any request.
WsResponder answer_with(const std::string& name, const ojson& msg, int status = 2000, double delay = 0);
// Answers one reply after another from the list (the last one repeats).
WsResponder answer_in_turn(const std::string& name, std::vector<ojson> msgs, int status = 2000);

// Pushed frames.
ojson socket_option_closed_frame(int64_t option_id, const std::string& win, const ojson& sum,
                                 const ojson& win_amount);
// A digital "position-changed" frame of an order (stored under order_id).
ojson position_changed_frame(int64_t order_id, const ojson& msg_fields);
// "instrument-quotes-generated" for an active id and period (seconds); quotes
// are {"symbols": [...], "price": {"ask", "bid"}}.
ojson quotes_frame(int active_id, int period, int64_t timestamp, const ojson& quotes);
// A "strike-list" reply msg: strikes as {value, call id, put id}, and the expiration.
ojson strike_list_msg(const ojson& strikes, int64_t expiration);

// The frames the client sent whose envelope is `name` and inner name `inner`
// ("" = any), parsed with their member order.
std::vector<ojson> sent_frames(const SimulatedBroker& broker, const std::string& name,
                               const std::string& inner = "");

}  // namespace tarvelo::testing
