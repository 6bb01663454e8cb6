/*
 * Builds the simulated broker's trading replies and pushed frames, and reads back the frames the
 * client sent. Each responder is a closure that turns a received frame into send actions.
 * reply_frame wraps its msg in an ordered envelope that echoes the request's id, so tests can
 * compare member order. The pushed-frame builders produce {name, msg} envelopes without a request
 * id, and sent_frames filters the broker's received text by envelope name and inner name.
 */
#include "support/sim_facade5.hpp"

#include <memory>
#include <mutex>

namespace tarvelo::testing {

using nlohmann::json;

ojson reply_frame(const json& request, const std::string& name, const ojson& msg, int status) {
  ojson f = ojson::object();
  f["name"] = name;
  // Ordered JSON keeps the members in the order name, request_id, msg, status when dumped.
  f["request_id"] = request_id_of(request);
  f["msg"] = msg;
  f["status"] = status;
  return f;
}

WsResponder option_accepted(int64_t option_id, ResultFrame result, double delay) {
  return [=](const json& f) {
    std::vector<WsAction> out;
    // Both frames carry the same delay; result.success is true only for ResultFrame::success, so
    // failure sends false.
    out.push_back(WsAction::send_frame(reply_frame(f, "option", ojson{{"id", option_id}}), delay));
    if (result != ResultFrame::none)
      out.push_back(WsAction::send_frame(
          reply_frame(f, "result", ojson{{"success", result == ResultFrame::success}}), delay));
    return out;
  };
}

WsResponder option_refused(const std::string& message) {
  return [=](const json& f) {
    return std::vector<WsAction>{WsAction::send_frame(reply_frame(f, "option", ojson{{"message", message}}))};
  };
}

WsResponder silent() {
  return [](const json&) { return std::vector<WsAction>{}; };
}

WsResponder digital_placed(int64_t order_id, double delay) {
  return [=](const json& f) {
    return std::vector<WsAction>{
        WsAction::send_frame(reply_frame(f, "digital-option-placed", ojson{{"id", order_id}}), delay)};
  };
}

WsResponder digital_refused(const std::string& message) {
  return [=](const json& f) {
    return std::vector<WsAction>{
        WsAction::send_frame(reply_frame(f, "digital-option-placed", ojson{{"message", message}}))};
  };
}

WsResponder answer_with(const std::string& name, const ojson& msg, int status, double delay) {
  return [=](const json& f) {
    return std::vector<WsAction>{WsAction::send_frame(reply_frame(f, name, msg, status), delay)};
  };
}

WsResponder answer_in_turn(const std::string& name, std::vector<ojson> msgs, int status) {
  struct State {
    std::mutex mutex;
    size_t next = 0;
  };
  // The counter lives in a shared State, so every copy of the returned responder advances the same
  // position; the mutex keeps concurrent frames from taking the same index.
  auto state = std::make_shared<State>();
  return [=](const json& f) {
    ojson msg;
    {
      std::lock_guard lock(state->mutex);
      // Past the end the last message repeats: with three messages, the fourth and every later
      // request gets msgs[2].
      size_t i = state->next < msgs.size() ? state->next : msgs.size() - 1;
      msg = msgs.at(i);
      ++state->next;
    }
    return std::vector<WsAction>{WsAction::send_frame(reply_frame(f, name, msg, status))};
  };
}

ojson socket_option_closed_frame(int64_t option_id, const std::string& win, const ojson& sum,
                                 const ojson& win_amount) {
  ojson msg = ojson::object();
  msg["id"] = option_id;
  msg["win"] = win;
  msg["sum"] = sum;
  msg["win_amount"] = win_amount;
  return ojson{{"name", "socket-option-closed"}, {"msg", msg}};
}

ojson position_changed_frame(int64_t order_id, const ojson& msg_fields) {
  ojson msg = ojson::object();
  msg["source"] = "digital-options";
  // A raw_event supplied by the caller keeps its members, but its order_ids is always replaced by
  // the one order id.
  ojson raw = msg_fields.contains("raw_event") ? msg_fields["raw_event"] : ojson::object();
  raw["order_ids"] = ojson::array({order_id});
  // Caller fields are copied after "source", so they can override it; raw_event is then
  // overwritten with the merged copy.
  for (auto it = msg_fields.begin(); it != msg_fields.end(); ++it) msg[it.key()] = it.value();
  msg["raw_event"] = raw;
  ojson f = ojson::object();
  f["name"] = "position-changed";
  f["microserviceName"] = "portfolio";
  f["msg"] = msg;
  return f;
}

ojson quotes_frame(int active_id, int period, int64_t timestamp, const ojson& quotes) {
  ojson msg = ojson::object();
  msg["active"] = active_id;
  msg["expiration"] = ojson{{"period", period}, {"timestamp", timestamp}};
  msg["quotes"] = quotes;
  return ojson{{"name", "instrument-quotes-generated"}, {"msg", msg}};
}

ojson strike_list_msg(const ojson& strikes, int64_t expiration) {
  ojson list = ojson::array();
  for (const auto& s : strikes) {
    ojson e = ojson::object();
    // Each strike is an array [value, call id, put id]; at() throws if one is shorter.
    e["value"] = s.at(0);
    e["call"] = ojson{{"id", s.at(1)}};
    e["put"] = ojson{{"id", s.at(2)}};
    list.push_back(e);
  }
  return ojson{{"strike", list}, {"expiration", expiration}};
}

std::vector<ojson> sent_frames(const SimulatedBroker& broker, const std::string& name, const std::string& inner) {
  std::vector<ojson> out;
  for (const auto& text : broker.frames_received()) {
    ojson f = ojson::parse(text, nullptr, false);
    // Unparseable text, non-objects and other envelope names are skipped.
    if (f.is_discarded() || !f.is_object() || f.value("name", "") != name) continue;
    if (!inner.empty()) {
      if (!f.contains("msg") || !f["msg"].is_object() || f["msg"].value("name", "") != inner) continue;
    }
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace tarvelo::testing
