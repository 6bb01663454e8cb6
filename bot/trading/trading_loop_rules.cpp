// The engine's pure rules: windows, expiries, the "-op" equivalence, result
// looks and refusal texts.
#include <algorithm>
#include <cctype>

#include "bot/trading/trading_engine.hpp"

namespace tarvelo {

namespace {

// True when tail is empty; false whenever s is shorter than tail.
bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Gives 0 for a non-object, a missing key or a value that is not a number, so a numeric string
// such as "5" also reads as 0.
double number_or_zero(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return 0.0;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0.0;
  return it->get<double>();
}

}  // namespace

// A bool answer counts as it is and a double counts when nonzero; any other alternative of the
// answer never counts.
bool counts_as_success(const ManagementAnswer& a) {
  if (const bool* b = std::get_if<bool>(&a)) return *b;
  if (const double* d = std::get_if<double>(&a)) return *d != 0.0;
  return false;
}

// Timeframes above a minute open only on their own minute boundaries: 300 gives n_tf 5, so minutes
// 0, 5, 10… up to max_segundo_entrada. A timeframe of 60 or less (and 90, since 90/60 is 1) opens
// in a minute's last ten seconds or its first seconds up to the maximum; strategy 26 also opens
// from second 10 to 50 of every fifth minute.
bool analysis_window_open(int timeframe, int m, int s, int max_segundo_entrada, int estrategia_num) {
  const int n_tf = timeframe >= 60 ? timeframe / 60 : 1;
  if (n_tf > 1) return m % n_tf == 0 && s <= max_segundo_entrada;
  if (s >= 50 || s <= max_segundo_entrada) return true;
  return estrategia_num == 26 && m % 5 == 0 && s >= 10 && s <= 50;
}

// Whole minutes are truncated: 150 seconds gives 2.
int order_minutes(int exp_seconds, bool /*digital*/) {
  // Both kinds take whole minutes: an expiry under a minute becomes the
  // shortest one (1), never that many minutes while the result wait counts
  // seconds.
  return exp_seconds >= 60 ? exp_seconds / 60 : 1;
}

// Case-insensitive exact match: "digital" and "Digital" pass, "digital2" fails on length before
// any copy is made.
bool is_digital(std::string_view tipo) {
  if (tipo.size() != 7) return false;
  std::string up;
  for (char c : tipo) up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return up == "DIGITAL";
}

// Each name is kept and, unless it already ends in "-op" or "-OTC", gains its "-op" twin:
// {"EURUSD", "GBPUSD-OTC"} gives {"EURUSD", "EURUSD-op", "GBPUSD-OTC"}; repeated names collapse in
// the set.
std::set<std::string> open_set_with_twins(const std::vector<std::string>& names) {
  std::set<std::string> out;
  for (const auto& n : names) {
    out.insert(n);
    if (!ends_with(n, "-op") && !ends_with(n, "-OTC")) out.insert(n + "-op");
  }
  return out;
}

// The "-op" equivalence works both ways: "EURUSD-op" matches an open "EURUSD" and "EURUSD" matches
// an open "EURUSD-op"; an "-OTC" name only matches itself or its "-op" form.
bool ativo_em_set_abertos(const std::string& ativo, const std::set<std::string>& open_set) {
  if (open_set.count(ativo)) return true;
  if (ends_with(ativo, "-op")) return open_set.count(ativo.substr(0, ativo.size() - 3)) > 0;
  return open_set.count(ativo + "-op") > 0;
}

// timeframe 60, exp 300, margin 5.5, poll 0.5 gives base 300, total 305 (the margin's fraction
// dropped) and 610 polls; a poll interval of zero or less counts 10 polls a second.
ResultBound result_wait_bound(int timeframe, int exp_seconds, double margin, double poll_interval) {
  int base = timeframe > 0 ? timeframe : 60;
  // An order may expire later than one candle (signal lists): wait for its own expiry.
  if (exp_seconds > base) base = exp_seconds;
  const int total = base + static_cast<int>(margin);
  const double per_second = poll_interval > 0 ? 1.0 / poll_interval : 10.0;
  return {base, total, static_cast<int>(total * per_second + 0.5)};
}

// The record is known only when its msg carries "win": "equal" gives 0, "loose" the negated stake,
// any other value win_amount minus sum, e.g. 18.5 − 10 = 8.5. Amounts may be numbers or numeric
// strings; anything unparseable reads as 0.
ResultLook look_binary_record(const broker::ClosedOptionLook& closed) {
  ResultLook look;
  look.readable = closed.readable;
  if (!closed.readable || !closed.frame || !closed.frame->is_object()) return look;
  const nlohmann::json& frame = *closed.frame;
  if (!frame.contains("msg") || !frame["msg"].is_object() || frame["msg"].empty()) return look;
  const nlohmann::json& msg = frame["msg"];
  if (!msg.contains("win")) return look;
  auto num = [&](const char* key) {
    if (!msg.contains(key)) return 0.0;
    const auto& v = msg[key];
    try {
      if (v.is_number()) return v.get<double>();
      if (v.is_string()) return std::stod(v.get<std::string>());
    } catch (const std::exception&) {
    }
    return 0.0;
  };
  look.known = true;
  const auto& win = msg["win"];
  if (win == "equal") {
    look.result = 0.0;
  } else if (win == "loose") {
    look.result = -num("sum");
  } else {
    look.result = num("win_amount") - num("sum");
  }
  return look;
}

// Always readable, but known only once status is "closed"; an expired position gives close_profit
// minus invest, otherwise a numeric pnl_realized is taken, and with neither the result keeps its
// default.
ResultLook look_digital_record(const std::map<std::string, nlohmann::json>& record) {
  ResultLook look;
  look.readable = true;
  auto it = record.find("position-changed");
  if (it == record.end() || it->second.is_null() || it->second.empty()) return look;
  const nlohmann::json& frame = it->second;
  if (!frame.is_object() || !frame.contains("msg")) return look;
  const nlohmann::json& msg = frame["msg"];
  if (!msg.is_object() || !msg.contains("status") || msg["status"] != "closed") return look;
  look.known = true;
  if (msg.contains("close_reason") && msg["close_reason"] == "expired") {
    look.result = number_or_zero(msg, "close_profit") - number_or_zero(msg, "invest");
  } else if (msg.contains("pnl_realized") && msg["pnl_realized"].is_number()) {
    look.result = msg["pnl_realized"].get<double>();
  }
  return look;
}

// The first of message, msg, code that is neither null nor an empty string wins, kept as text or
// dumped as JSON; an object with none is dumped whole. A null refusal gives "True" or "False" from
// check.
std::string refusal_reason(const nlohmann::json& refusal, bool check) {
  if (refusal.is_object()) {
    for (const char* key : {"message", "msg", "code"}) {
      auto it = refusal.find(key);
      if (it != refusal.end() && !it->is_null() && !(it->is_string() && it->get<std::string>().empty())) {
        return it->is_string() ? it->get<std::string>() : it->dump();
      }
    }
    return refusal.dump();
  }
  if (refusal.is_string()) return refusal.get<std::string>();
  if (!refusal.is_null()) return refusal.dump();
  return check ? "True" : "False";
}

// Both must hold: the exact code error_place_digital_order and a message containing "invalid
// instrument" in any letter case.
bool is_invalid_instrument(const nlohmann::json& refusal) {
  if (!refusal.is_object()) return false;
  auto code = refusal.find("code");
  auto message = refusal.find("message");
  if (code == refusal.end() || !code->is_string() || *code != "error_place_digital_order") return false;
  if (message == refusal.end() || !message->is_string()) return false;
  std::string lower;
  for (char c : message->get<std::string>()) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("invalid instrument") != std::string::npos;
}

// Only "call" turns into "put"; "put" and any other text give "call".
std::string swap_direction(std::string_view direction) { return direction == "call" ? "put" : "call"; }

}  // namespace tarvelo
