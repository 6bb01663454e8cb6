#pragma once
// Rules of the broker connection that need no bot object: bad-login
// detection, the reconnection schedule and the texts that mean a lost link.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "bot/core/text.hpp"

namespace tarvelo {

// (bad login, message to show). A JSON object reason is a bad login when its
// "code" holds "invalid_credentials" or both "invalid" and "credential"; a
// plain text when it holds "invalid" and one of "credential", "password",
// "email" (any case).
std::pair<bool, std::optional<std::string>> is_invalid_credentials_error(std::string_view reason);
// The "message" of a JSON object reason when it has one, else the reason.
std::string credentials_error_message(std::string_view reason);

// Pause after failed attempt n (1-based): min(base * 2^(n-1), cap).
double reconnect_pause(int attempt, double base = 5, double cap = 30);

// A failed reconnect whose reason asks for a new facade ("already closed", "timeout").
bool reason_needs_recreation(std::string_view reason);
// A balance-probe error that means the link is gone.
bool balance_error_means_lost(std::string_view error);
// A websocket log text that means the link is gone.
bool watcher_text_means_lost(std::string_view text);

}  // namespace tarvelo
