#pragma once
// Library initialisation of the broker client: its loggers' starting set-up.
#include <optional>
#include <string>

namespace tarvelo::broker {

// Gives the library's loggers their starting configuration: a discarding
// handler on "broker_client"; "websocket" at warning level with a discarding
// handler; with `quiet_facade_log`, "broker_client.stable_api" likewise.
void _prepare_logging(bool quiet_facade_log);

// Runs _prepare_logging once per process; later calls change nothing.
void init_library(bool quiet_facade_log);

// Test-only seam: websocket keep-alive timing (seconds) for clients started
// without explicit options, shortened so that tests run fast. Hosts and trust
// come from the profile (`testing_override_hosts`); nothing in the
// environment or the configuration reaches either.
struct WebsocketTiming {
  double ping_interval = 25.0;
  double ping_timeout = 10.0;
};
void set_websocket_timing_for_tests(std::optional<WebsocketTiming> timing);
WebsocketTiming websocket_timing();

}  // namespace tarvelo::broker
