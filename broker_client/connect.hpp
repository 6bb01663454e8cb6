#pragma once
// Taking one transport from nothing to ready: the websocket on its own
// thread, its authentication with the session id, the HTTPS login when no
// session id is held or the held one is refused, the wait for the server
// clock, the two-factor completion, and closing again.
#include <optional>
#include <string>
#include <utility>

#include "broker_client/http/session.hpp"

namespace tarvelo::broker {

class BrokerAPI;

// (success, reason); the reason texts are compared by callers.
using ConnectResult = std::pair<bool, std::optional<std::string>>;

// The bounds of the connecting steps, in seconds (settable by tests).
struct ConnectLimits {
  double open = 15.0;       // websocket opened, closed or failed
  double ssid = 10.0;       // answer to the session id
  double time_sync = 15.0;  // first server clock after authentication
  double join = 5.0;        // end of the websocket thread after a close
  double poll = 0.1;        // pause between looks
  double busy = 120.0;      // wait for another connect of the process to end
};
ConnectLimits connect_limits();
void set_connect_limits_for_tests(const ConnectLimits& limits);

// Merges the headers into the session's defaults, drops the cookies without
// an expiry time and adds the given cookies.
void set_session(BrokerAPI& api, const Headers& headers, const NameValues& cookies = {});
ConnectResult start_websocket(BrokerAPI& api);
// Take "token" of the JSON body of an SMS or verification answer.
void setTokenSMS(BrokerAPI& api, const HttpAnswer& answer);
void setToken2FA(BrokerAPI& api, const HttpAnswer& answer);

struct LoginOutcome {
  std::optional<HttpAnswer> answer;  // set when the request went through
  std::string error;                 // the request's failure otherwise
};
// The HTTPS login (with the two-factor token when one is held).
LoginOutcome get_ssid(BrokerAPI& api);
// Authenticates the websocket with SSID of the connection state; true when
// the profile answer accepted it within the limit.
bool send_ssid(BrokerAPI& api, std::optional<double> timeout_seconds = std::nullopt);
// One connect at a time in the process. A fresh session id that the server
// refuses fails the connect ("Session id refused" / "Session id timeout").
ConnectResult connect(BrokerAPI& api);
// Where the last connect of the calling thread failed: the connection itself
// (websocket, session id, server clock), a websocket error that its client
// has already logged, the HTTPS login request (already logged by get_ssid),
// or the login's answer, whose body is the reason.
enum class ConnectFailure { none, connection, connection_logged, login_request, login_answer };
ConnectFailure last_connect_failure();
ConnectResult connect2fa(BrokerAPI& api, const std::string& sms_code);
// Closes the websocket (errors ignored) and waits, bounded, for its thread;
// on a websocket thread it does not wait.
void close(BrokerAPI& api, std::optional<double> join_timeout_seconds = std::nullopt);
bool websocket_alive(const BrokerAPI& api);
// Whether the calling thread runs a websocket of this library.
bool on_any_websocket_thread();

// Logouts of the fresh logins of this process, sent by the orderly shutdown:
// latest first, each once, failures skipped; returns how many were sent
// before the time-out.
size_t pending_exit_logouts();
size_t run_exit_logouts(double timeout_seconds);

}  // namespace tarvelo::broker
