/*
 * Decides, from text alone, how a broker link failure should be handled: each function tests
 * substrings of an ASCII-lowercased copy and keeps no state. is_invalid_credentials_error reads a
 * JSON object reason through its "code" field and takes the display text from
 * credentials_error_message. Only a reason that is not JSON at all falls back to keyword tests.
 * reconnect_pause gives the capped doubling delay.
 */
#include "bot/connection/connection.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "foundation/number_format.hpp"

namespace tarvelo {
namespace {
bool has(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }
}  // namespace

std::pair<bool, std::optional<std::string>> is_invalid_credentials_error(std::string_view reason) {
  try {
    if (reason.empty()) return {false, std::nullopt};
    // With exceptions off, text that is not JSON becomes a discarded value and goes to the keyword
    // tests below.
    nlohmann::json j = nlohmann::json::parse(reason, nullptr, /*allow_exceptions=*/false);
    if (!j.is_discarded()) {
      // Valid JSON that is not an object, such as a bare string, is never a bad login, whatever it
      // says.
      if (!j.is_object()) return {false, std::nullopt};
      std::string code;
      if (auto it = j.find("code"); it != j.end() && !it->is_null()) {
        code = lower_ascii(it->is_string() ? it->get<std::string>() : it->dump());
      }
      if (has(code, "invalid_credentials") || (has(code, "invalid") && has(code, "credential"))) {
        return {true, credentials_error_message(reason)};
      }
      return {false, std::nullopt};
    }
    const std::string l = lower_ascii(reason);
    if (has(l, "invalid") && (has(l, "credential") || has(l, "password") || has(l, "email"))) {
      return {true, std::string(reason)};
    }
    return {false, std::nullopt};
  } catch (...) {
    return {false, std::nullopt};
  }
}

std::string credentials_error_message(std::string_view reason) {
  try {
    nlohmann::json j = nlohmann::json::parse(reason, nullptr, false);
    if (!j.is_discarded() && j.is_object()) {
      if (auto it = j.find("message"); it != j.end() && !it->is_null()) {
        return it->is_string() ? it->get<std::string>() : it->dump();
      }
    }
  } catch (...) {
  }
  return std::string(reason);
}

double reconnect_pause(int attempt, double base, double cap) {
  if (attempt < 1) attempt = 1;
  // Base 5, cap 30: attempt 1 gives 5, attempt 3 gives 20, and attempt 4 would give 40 and is
  // capped at 30.
  return std::min(base * std::pow(2.0, attempt - 1), cap);
}

bool reason_needs_recreation(std::string_view reason) {
  const std::string l = lower_ascii(reason);
  return has(l, "socket is already closed") || has(l, "already closed") || has(l, "timeout");
}

bool balance_error_means_lost(std::string_view error) {
  const std::string l = lower_ascii(error);
  for (const char* w : {"connection", "websocket", "socket", "timeout", "network", "closed"}) {
    if (has(l, w)) return true;
  }
  return false;
}

bool watcher_text_means_lost(std::string_view text) {
  if (has(text, "Connection to remote host was lost") || has(text, "ping/pong timed out")) return true;
  const std::string l = lower_ascii(text);
  return (has(l, "connection") && has(l, "lost")) || (has(l, "remote host") && has(l, "lost"));
}

}  // namespace tarvelo
