#pragma once
// Library initialisation of the broker client: its loggers' starting set-up,
// and the test-only seam that points every broker host at a local test server.
#include <cstdint>
#include <optional>
#include <string>

namespace tarvelo::broker {

// Gives the library's loggers their starting configuration: a discarding
// handler on "broker_client"; "websocket" at warning level with a discarding
// handler; with `quiet_facade_log`, "broker_client.stable_api" likewise.
void _prepare_logging(bool quiet_facade_log);

// Runs _prepare_logging once per process; later calls change nothing.
void init_library(bool quiet_facade_log);

// Test-only seam. While set, every HTTPS request and websocket of the library
// connects to 127.0.0.1:`port` whatever host its address names (the host name
// still goes into SNI, the Host header and the certificate check), and trusts
// only the certificate authorities in `ca_file` (PEM). Verification stays on.
// Nothing in the environment or the configuration reaches this.
struct TestEndpoint {
  uint16_t port = 0;
  std::string ca_file;
  // Websocket keep-alive timing (seconds), shortened so that tests run fast.
  double ping_interval = 25.0;
  double ping_timeout = 10.0;
};
void set_test_endpoint_for_tests(std::optional<TestEndpoint> endpoint);
std::optional<TestEndpoint> test_endpoint();

}  // namespace tarvelo::broker
