#pragma once
// Scripted broker account for the facade tests: the profile answer, the
// clock, and replies that echo the request id of the frame they answer.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/simulated_broker.hpp"

namespace tarvelo::testing {

// A reply frame {"name", "request_id" (echoed), "msg"}.
nlohmann::ordered_json reply_to(const nlohmann::json& request, const std::string& name, const nlohmann::json& msg);

// One balance record of the profile answer and of the balances reply.
nlohmann::json balance(long long id, int type, double amount = 100.0, const std::string& currency = "USD");

struct SimAccount {
  std::vector<nlohmann::json> balances{balance(10, 1, 50.0, "BRL"), balance(40, 4, 10000.0, "USD")};
};

// Answers the session id with the account's profile and sends the clock.
void install_account(SimulatedBroker& broker, const SimAccount& account);
// Answers "get-balances" with the account's balances after `delay` seconds.
void answer_balances(SimulatedBroker& broker, const SimAccount& account, double delay = 0);

// The frames the client sent whose msg "name" (or envelope name when msg has
// none) is `name`, parsed.
std::vector<nlohmann::json> frames_named(const SimulatedBroker& broker, const std::string& name);

}  // namespace tarvelo::testing
