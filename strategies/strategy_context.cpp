/*
 * Process-wide record of the broker, the timeframe and candle count, and the bot, all guarded by
 * one mutex. The getters copy the value under the lock and return it. _broker_datetime and
 * _log_to_interface call those getters, and then call the broker or the dashboard with the lock
 * already released, so a callback into the context cannot block on the non-recursive mutex.
 */
#include "strategies/strategy_context.hpp"

#include <cmath>
#include <exception>

#include "foundation/clock.hpp"
#include "strategies/indicator_output.hpp"

namespace tarvelo {

void StrategyContext::set_api(std::shared_ptr<StrategyBroker> api) {
  std::lock_guard lock(mutex_);
  api_ = std::move(api);
}

void StrategyContext::set_timeframe(std::optional<int> seconds) {
  std::lock_guard lock(mutex_);
  timeframe_ = seconds;
}

void StrategyContext::set_qnt_velas(std::optional<int> count) {
  std::lock_guard lock(mutex_);
  qnt_velas_ = count;
}

void StrategyContext::set_bot_instance(std::shared_ptr<StrategyBot> bot) {
  std::lock_guard lock(mutex_);
  bot_ = std::move(bot);
}

std::shared_ptr<StrategyBroker> StrategyContext::_bot_api() const {
  std::lock_guard lock(mutex_);
  return api_;
}

// Both values must be set; with the timeframe set to 300 and no count, the result is still (60,
// 200), not (300, 200).
std::pair<int, int> StrategyContext::_bot_timeframe_qnt_velas() const {
  std::lock_guard lock(mutex_);
  if (timeframe_ && qnt_velas_) return {*timeframe_, *qnt_velas_};
  return {60, 200};
}

std::tm StrategyContext::_broker_datetime() const {
  double epoch = clock().now();
  // The broker is called with no lock held; a non-finite timestamp is ignored and the local clock
  // reading kept.
  if (auto api = _bot_api()) {
    try {
      const double server = api->get_server_timestamp();
      if (std::isfinite(server)) epoch = server;
    } catch (const std::exception&) {
      // The local clock stands in for a broker clock that cannot be read.
    }
  }
  // Fractional seconds are dropped: 1.7 floors to 1.
  return clock().local_time(static_cast<std::time_t>(std::floor(epoch)));
}

void StrategyContext::_log_to_interface(std::string_view message) const {
  // The failure path covers a throw from either interface_moderna or add_log.
  auto bot = bot_instance();
  if (bot) {
    try {
      if (auto dashboard = bot->interface_moderna()) {
        dashboard->add_log(message);
        return;
      }
    } catch (const std::exception&) {
      // Falls back to the console below.
    }
  }
  indicator_output::print_line(message);
}

std::shared_ptr<StrategyBot> StrategyContext::bot_instance() const {
  std::lock_guard lock(mutex_);
  return bot_;
}

void StrategyContext::reset() {
  std::lock_guard lock(mutex_);
  api_.reset();
  timeframe_.reset();
  qnt_velas_.reset();
  bot_.reset();
}

StrategyContext& strategy_context() {
  // A function-local static is built once, on first use, even under concurrent first calls.
  static StrategyContext instance;
  return instance;
}

}  // namespace tarvelo
