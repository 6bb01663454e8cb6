/*
 * Builds the scripted account answers for the facade tests and reads back what the client sent:
 * replies echo the request's id, the session id is answered with the profile, and received frames
 * are parsed and filtered by name.
 */
#include "support/sim_facade4.hpp"

namespace tarvelo::testing {

using nlohmann::json;

nlohmann::ordered_json reply_to(const json& request, const std::string& name, const json& msg) {
  nlohmann::ordered_json frame;
  frame["name"] = name;
  // A request without request_id gets an empty string, so the reply still carries the field.
  frame["request_id"] = request.contains("request_id") ? request["request_id"] : json("");
  frame["msg"] = msg;
  return frame;
}

json balance(long long id, int type, double amount, const std::string& currency) {
  return json{{"id", id}, {"type", type}, {"amount", amount}, {"currency", currency}};
}

void install_account(SimulatedBroker& broker, const SimAccount& account) {
  // The profile carries a zero balance next to the account's list of balances.
  json profile = {{"name", "profile"}, {"msg", {{"balance", 0}, {"balances", account.balances}}}};
  broker.on_frame("ssid", [profile](const json&) { return std::vector<WsAction>{WsAction::send(profile.dump())}; });
  broker.start_time_sync(0.05);
}

void answer_balances(SimulatedBroker& broker, const SimAccount& account, double delay) {
  broker.on_frame("sendMessage", "get-balances", [account, delay](const json& f) {
    return std::vector<WsAction>{WsAction::send_frame(reply_to(f, "balances", account.balances), delay)};
  });
}

std::vector<json> frames_named(const SimulatedBroker& broker, const std::string& name) {
  std::vector<json> out;
  for (const auto& text : broker.frames_received()) {
    json f = json::parse(text, nullptr, false);
    if (f.is_discarded()) continue;
    const json& msg = f["msg"];
    // The inner msg name wins; frames whose msg has no name are matched by the envelope name.
    std::string n = msg.is_object() && msg.contains("name") ? msg["name"].get<std::string>() : f["name"].get<std::string>();
    if (n == name) out.push_back(f);
  }
  return out;
}

}  // namespace tarvelo::testing
