#pragma once
// The bot's console presentation: forwarding of log records into the
// dashboard's log, and the configuration table printed when trading starts.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/logging.hpp"

namespace tarvelo {

class ConfigSource;

// "❌" error and above, "⚠️" warning, "ℹ️" information, "🔍" below.
std::string_view level_icon(log::Level level);

// Receives forwarded lines ("{icon} {message}"); the dashboard's add_log.
using DashboardLog = std::function<void(const std::string& line)>;

// Forwards log records into the dashboard's log. Several handlers of one
// forwarder may sit on loggers of one propagation chain; a record still
// reaches the dashboard once.
class DashboardForwarder : public std::enable_shared_from_this<DashboardForwarder> {
 public:
  explicit DashboardForwarder(DashboardLog sink);

  // A handler of this forwarder with the given level.
  std::shared_ptr<log::Handler> make_handler(log::Level level);

  // Texts whose records are dropped.
  static const std::vector<std::string>& suppressed_texts();

 private:
  class ModernInterfaceHandler;
  void forward(const log::Record& record) noexcept;
  bool first_delivery(const log::Record& record) noexcept;
  int deliveries_for(const log::Record& record) const;

  DashboardLog sink_;
  std::vector<std::weak_ptr<log::Handler>> handlers_;
};

// Attaches the dashboard forwarding: a warning-level handler on the root
// logger and the broker client's loggers (set to warning; the websocket
// client's records stop there), an information-level handler on
// "telegram_manager". Returns the handlers attached.
std::vector<std::shared_ptr<log::Handler>> setup_dashboard_logging(const std::shared_ptr<DashboardForwarder>& forwarder);

// The logger names the forwarding and the connection watcher attach to.
inline constexpr const char* kBrokerClientLogger = "broker_client";
inline constexpr const char* kWebsocketClientLogger = "broker_client.ws.client";
inline constexpr const char* kWebsocketLibraryLogger = "websocket";
inline constexpr const char* kTelegramLogger = "telegram_manager";

// One row of the configuration table: label and value.
using TableRow = std::pair<std::string, std::string>;

struct ConfigurationTableInput {
  std::string conta;                 // the run's account type
  double balance = 1000.0;           // the balance the amounts refer to
  bool hide_amounts = false;
  std::function<std::string(double)> format_currency;
  std::function<std::string(int)> strategy_name;
  std::string management_summary;
};

// The rows, in order, with their translated labels.
std::vector<TableRow> configuration_rows(const ConfigSource& config, const ConfigurationTableInput& input);
// Title, header and rows drawn with box characters, without a trailing blank line.
std::string render_table(const std::string& title, const std::string& label_header, const std::string& value_header,
                         const std::vector<TableRow>& rows);

}  // namespace tarvelo
