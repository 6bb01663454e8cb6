#include "broker_client/library.hpp"

#include <memory>
#include <mutex>

#include "foundation/logging.hpp"

namespace tarvelo::broker {
namespace {

std::mutex& endpoint_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

std::optional<TestEndpoint>& endpoint_value() {
  static auto* v = new std::optional<TestEndpoint>();
  return *v;
}

}  // namespace

void _prepare_logging(bool quiet_facade_log) {
  log::get_logger("broker_client").add_handler(std::make_shared<log::NullHandler>());
  auto& ws = log::get_logger("websocket");
  ws.set_level(log::Level::WARNING);
  ws.add_handler(std::make_shared<log::NullHandler>());
  if (quiet_facade_log) {
    auto& facade = log::get_logger("broker_client.stable_api");
    facade.set_level(log::Level::WARNING);
    facade.add_handler(std::make_shared<log::NullHandler>());
  }
}

void init_library(bool quiet_facade_log) {
  static std::once_flag once;
  std::call_once(once, [&] { _prepare_logging(quiet_facade_log); });
}

void set_test_endpoint_for_tests(std::optional<TestEndpoint> endpoint) {
  std::lock_guard lock(endpoint_mutex());
  endpoint_value() = std::move(endpoint);
}

std::optional<TestEndpoint> test_endpoint() {
  std::lock_guard lock(endpoint_mutex());
  return endpoint_value();
}

}  // namespace tarvelo::broker
