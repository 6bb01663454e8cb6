#pragma once
// What the analysis reads of the running bot: the broker (server clock and
// candles), the run's timeframe and candle count, and the bot object with its
// dashboard and configuration source. One record for the process, filled by
// the bot side; strategies read it at the moment of use and keep no copy.
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "strategies/candle_record.hpp"

namespace tarvelo {

class ConfigSource;

// The part of the broker facade the strategies call. The facade implements it;
// tests fake it.
class StrategyBroker {
 public:
  virtual ~StrategyBroker() = default;
  // Broker clock in epoch seconds with a fraction.
  virtual double get_server_timestamp() = 0;
  // Candles of the asset, oldest first, ending at `end_time`; nothing when the
  // asset is unknown to the broker.
  virtual std::optional<Candles> get_candles(const std::string& asset, int interval, int count,
                                             double end_time) = 0;
};

// The dashboard's log, as the strategies use it. Callable from any thread.
class StrategyDashboard {
 public:
  virtual ~StrategyDashboard() = default;
  virtual void add_log(std::string_view message) = 0;
};

// The bot object as the analysis sees it. The registered bot and the one a
// request carries as `bot_instance` are the same object.
class StrategyBot {
 public:
  virtual ~StrategyBot() = default;
  // True while the dashboard mode is selected.
  virtual bool modo_moderno() const = 0;
  // The dashboard, or null until it is activated.
  virtual std::shared_ptr<StrategyDashboard> interface_moderna() const = 0;
  // The run's configuration source (may be null).
  virtual std::shared_ptr<ConfigSource> config_manager() const = 0;
};

class StrategyContext {
 public:
  // Written by the bot side, from any thread.
  void set_api(std::shared_ptr<StrategyBroker> api);
  void set_timeframe(std::optional<int> seconds);
  void set_qnt_velas(std::optional<int> count);
  // Registered when the dashboard is activated; never cleared by the bot.
  void set_bot_instance(std::shared_ptr<StrategyBot> bot);

  // The facade, or null before the first connection.
  std::shared_ptr<StrategyBroker> _bot_api() const;
  // (timeframe, qnt_velas) when both are set; (60, 200) when either is not.
  std::pair<int, int> _bot_timeframe_qnt_velas() const;
  // The broker clock as local time; the local clock when there is no facade
  // or its clock cannot be read.
  std::tm _broker_datetime() const;
  // To the registered bot's dashboard log when there is one, else (and when
  // that write fails) one line on standard output.
  void _log_to_interface(std::string_view message) const;

  std::shared_ptr<StrategyBot> bot_instance() const;

  // Back to the state before start-up (tests).
  void reset();

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<StrategyBroker> api_;
  std::optional<int> timeframe_;
  std::optional<int> qnt_velas_;
  std::shared_ptr<StrategyBot> bot_;
};

// The process-wide context.
StrategyContext& strategy_context();

}  // namespace tarvelo
