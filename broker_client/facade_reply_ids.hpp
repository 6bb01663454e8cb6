#pragma once
// The request id of the last reply that a handler stored in a single-reply
// slot, kept beside the slot so that a waiting operation takes only the reply
// to its own request: a late reply to a request that was given up must never
// pass as the answer to the next one.
//
// Store and read run under one lock, so that a reply and its id are always
// seen together.
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarvelo::broker {

class BrokerAPI;

// Runs `store` and notes `request_id` (null when the frame had none) under
// `key` of this transport, in one step. `store` must not wait.
void record_reply(const BrokerAPI& api, std::string_view key, const nlohmann::json& request_id,
                  const std::function<void()>& store);
// Runs `read` and answers the noted id in one step: nothing when no reply was
// noted since the last clear, else the id (null when the reply carried none).
std::optional<nlohmann::json> read_reply(const BrokerAPI& api, std::string_view key,
                                         const std::function<void()>& read);
// Runs `clear` and forgets the noted id in one step.
void clear_reply(const BrokerAPI& api, std::string_view key, const std::function<void()>& clear);
// Drops everything noted for a transport that goes away.
void forget_replies(const BrokerAPI& api);

// Whether a reply's request id answers the request that carried `sent`: a
// reply without an id cannot be told apart and counts; the forms of a number
// and of its text are the same id.
bool same_request_id(const nlohmann::json& reply, const nlohmann::json& sent);

}  // namespace tarvelo::broker
