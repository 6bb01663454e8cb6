/*
 * Drives a real BrokerAPI websocket client against the simulated broker through the process-wide
 * global_value flags. reset_global_value clears the flags, start_websocket_thread retires any
 * current client and runs a new one on api.websocket_thread, wait_connect_flag polls the connect
 * flag, and stop_websocket closes the client and joins its thread. LogCapture adds a callback
 * handler to the root logger while it lives.
 */
#include "support/transport_harness.hpp"

#include <chrono>
#include <thread>

namespace tarvelo::testing {

void reset_global_value() {
  auto& gv = broker::global_value();
  gv.check_websocket_if_connect.reset();
  gv.ssl_Mutual_exclusion.store(false);
  gv.ssl_Mutual_exclusion_write.store(false);
  gv.SSID.reset();
  gv.check_websocket_if_error.store(false);
  gv.websocket_error_reason.reset();
  gv.balance_id.reset();
}

void start_websocket_thread(broker::BrokerAPI& api, const std::vector<broker::DispatchEntry>& table) {
  auto& gv = broker::global_value();
  gv.check_websocket_if_connect.reset();
  gv.check_websocket_if_error.store(false);
  gv.websocket_error_reason.reset();
  if (auto current = api.websocket_client()) current->retire();
  api.set_websocket_client(std::make_shared<broker::WebsocketClient>(api, table));
  // Assigning to a std::thread that is still joinable calls std::terminate, so the old thread is
  // joined first.
  if (api.websocket_thread.joinable()) api.websocket_thread.join();
  // The lambda holds its own shared_ptr, so the client outlives any later replacement in api until
  // run_forever returns.
  api.websocket_thread = std::thread([client = api.websocket_client()] { client->run_forever(); });
}

// Polls every 5 ms until the deadline and returns false when the flag is unset or holds another
// value.
bool wait_connect_flag(int value, double timeout_seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    auto v = broker::global_value().check_websocket_if_connect.get();
    if (v && *v == value) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

void stop_websocket(broker::BrokerAPI& api) {
  if (auto current = api.websocket_client()) current->close();
  if (api.websocket_thread.joinable()) api.websocket_thread.join();
}

LogCapture::LogCapture(log::Level level) {
  // The handler captures lines_ by copy, so the buffer stays alive for records that arrive while
  // the capture is being destroyed.
  handler_ = std::make_shared<log::CallbackHandler>([lines = lines_](const log::Record& r) {
    std::lock_guard lock(lines->mutex);
    lines->lines.push_back(log::format_record(r));
  });
  // The previous level is saved before the override so the destructor can restore it.
  previous_ = log::root().level();
  log::root().set_level(level);
  log::root().add_handler(handler_);
}

LogCapture::~LogCapture() {
  log::root().remove_handler(handler_);
  log::root().set_level(previous_);
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(lines_->mutex);
  return lines_->lines;
}

std::string LogCapture::text() const {
  std::string out;
  for (const auto& l : lines()) out += l + "\n";
  return out;
}

std::vector<std::string> LogCapture::lines_of(const std::string& logger) const {
  std::vector<std::string> out;
  // A line matches when the text from its first colon starts with ":logger:"; for example
  // "INFO:ws:opened" matches "ws", but "INFO:wsx:opened" does not.
  std::string mark = ":" + logger + ":";
  for (const auto& l : lines()) {
    auto first = l.find(':');
    if (first != std::string::npos && l.compare(first, mark.size(), mark) == 0) out.push_back(l);
  }
  return out;
}

}  // namespace tarvelo::testing
