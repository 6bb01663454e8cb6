#pragma once
// Helpers for tests that run a real BrokerAPI websocket against the simulated
// broker: start the client on its own thread, wait for flags, capture logs.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "broker_client/api.hpp"
#include "foundation/logging.hpp"

namespace tarvelo::testing {

// global_value back to its start state.
void reset_global_value();

// Starts a websocket client of `api` on a new thread (kept in the api's
// fields); the table must outlive the client.
void start_websocket_thread(broker::BrokerAPI& api,
                            const std::vector<broker::DispatchEntry>& table = broker::dispatch_table());
// Waits until check_websocket_if_connect holds `value` (bounded).
bool wait_connect_flag(int value, double timeout_seconds = 5.0);
// Closes the api's websocket and joins its thread.
void stop_websocket(broker::BrokerAPI& api);

// Collects every record of every logger as "LEVEL:logger:text" while alive,
// with the root logger at `level`.
class LogCapture {
 public:
  explicit LogCapture(log::Level level = log::Level::DEBUG);
  ~LogCapture();
  std::vector<std::string> lines() const;
  std::string text() const;  // all lines joined by '\n'
  std::vector<std::string> lines_of(const std::string& logger) const;

 private:
  struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  // Shared with the handler: a record emitted on another thread as the
  // capture goes (the logger calls its handlers outside its lock) still has
  // somewhere to go.
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  std::shared_ptr<log::CallbackHandler> handler_;
  log::Level previous_;
};

}  // namespace tarvelo::testing
