/*
 * Sets up the library's loggers once per process and keeps a test-only websocket timing override
 * behind a mutex. The mutex and the optional value are heap objects that are never freed, so both
 * stay valid while static destructors run.
 */
#include "broker_client/library.hpp"

#include <memory>
#include <mutex>

#include "foundation/logging.hpp"

namespace tarvelo::broker {
namespace {

std::mutex& timing_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

std::optional<WebsocketTiming>& timing_value() {
  static auto* v = new std::optional<WebsocketTiming>();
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

void set_websocket_timing_for_tests(std::optional<WebsocketTiming> timing) {
  std::lock_guard lock(timing_mutex());
  timing_value() = timing;
}

WebsocketTiming websocket_timing() {
  std::lock_guard lock(timing_mutex());
  // Without an override, returns the struct's defaults of a 25 s ping interval and a 10 s timeout.
  return timing_value().value_or(WebsocketTiming{});
}

}  // namespace tarvelo::broker
