#pragma once
// The full-screen console dashboard of a trading session: a status box, a log
// panel fed from any thread and a footer, redrawn whole on every change.
//
// Drawing writes raw ANSI sequences to an output stream (standard output by
// default); tests hand in their own streams and terminal size.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelo {

// A point in time; shown and compared in the local time zone.
using LocalDateTime = std::chrono::system_clock::time_point;

// Columns and lines of a terminal.
struct TerminalSize {
  int columns = 80;
  int lines = 24;
};

// The size the platform reports for standard output: COLUMNS and LINES when set
// to positive numbers, else the terminal's own size, else 80 x 24.
TerminalSize measure_terminal_size();
// The same rule over given inputs: the two environment texts (null when unset)
// and what the terminal answered (none when standard output is no terminal).
TerminalSize resolve_terminal_size(const char* columns_env, const char* lines_env,
                                   std::optional<TerminalSize> terminal);

// Dashboard geometry from a terminal size (none: the size could not be obtained).
// Width: columns - 1 within 60..120, made even; 79 without a size.
int dashboard_width(std::optional<int> columns);
// Height: the line count; 25 without a size.
int dashboard_height(std::optional<int> lines);
// Log rows: height - 13 within 3..15.
int dashboard_log_rows(int height);

// True for "1", "true" or "yes" (trimmed, any case): the value of
// TARVELO_EMOJI_DOUBLE_WIDTH that selects ASCII profit markers and a fixed box.
bool emoji_double_width_setting(std::string_view value);
// ASCII-marker mode, read from the environment once per process.
bool USE_ASCII_IN_CLOUD();

// Where a dashboard draws and what it assumes of the terminal; every member
// left empty takes the process's own (standard output and error, the measured
// terminal size, USE_ASCII_IN_CLOUD()).
struct DashboardSetup {
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  std::optional<TerminalSize> terminal_size;
  std::optional<bool> ascii_markers;
};

// Fields that update_bot_data replaces; an absent member leaves its field alone.
struct BotDataUpdate {
  std::optional<std::string> broker;
  std::optional<std::string> account_type;
  std::optional<double> balance;
  std::optional<std::string> currency;
  std::optional<std::string> strategy;
  std::optional<std::vector<std::string>> confluences;
  std::optional<std::string> management;
  std::optional<int> masaniello_current_step;
  std::optional<int> masaniello_num_events;
  std::optional<int> masaniello_max_step;
  std::optional<int> management_current_level;
  std::optional<int> management_total_levels;
  std::optional<int> management_max_level;
  std::optional<int> win_count;
  std::optional<int> loss_count;
  std::optional<double> pnl;
  std::optional<std::string> current_operation;
  std::optional<int> total_operacoes_win;
  std::optional<int> total_operacoes_loss;
  std::optional<int> tournament_position;
  std::optional<std::string> expiration_time;
};

class ModernTradingInterface {
 public:
  // Both getters may throw or answer none; either counts as no answer.
  using StartGetter = std::function<std::optional<LocalDateTime>()>;
  using DurationGetter = std::function<std::optional<double>()>;

  // `max_logs` is accepted for callers that pass it; the panel height follows
  // the terminal. The terminal is measured here, once.
  explicit ModernTradingInterface(int max_logs = 15,
                                  std::optional<LocalDateTime> session_start_time = std::nullopt,
                                  StartGetter session_start_getter = {},
                                  DurationGetter duration_secs_getter = {},
                                  DashboardSetup setup = {});

  ModernTradingInterface(const ModernTradingInterface&) = delete;
  ModernTradingInterface& operator=(const ModernTradingInterface&) = delete;

  // Sanitises one text and appends it to the log with the local time. Any thread.
  void add_log(std::string_view message);
  // A copy of the accepted log lines, oldest first (the most recent ones only
  // once the list has reached its bound).
  std::vector<std::string> logs() const;

  void update_bot_data(const BotDataUpdate& data);

  // Clears the screen and prints the whole dashboard. Never throws: a failure is
  // written to the error stream and the draw ends where it is. Main thread only.
  void draw_interface();
  // ESC[2J ESC[H, flushed; errors ignored.
  void clear_screen();

  // Percentage of orders won, two decimals; 0.0 without orders.
  double get_win_rate() const;
  std::string get_friendly_account_name(std::string_view account_type) const;
  std::string get_account_display() const;

  int _get_terminal_width() const;
  int _get_terminal_height() const;
  int _calculate_max_logs() const;
  // "v" major "." minor (2 digits) "." patch (3 digits) from version.json, or
  // "v2.04.022" when it cannot be read.
  std::string _get_version() const;
  LocalDateTime _get_effective_start_time();
  static std::string _shorten_strategy_name(const std::string& name);
  // Greedy word wrap into lines of at most max_width - 2 characters.
  static std::vector<std::string> _break_text_into_lines(std::string_view text, int max_width);

  // Session clock text "HHH:MM" (three hour digits at least).
  std::string session_clock_text();
  // The money-management text of the strategy line ("MARTINGALE 1/3 (max 2)").
  std::string management_text() const;

  void show_initialization(const std::string& broker, const std::string& account_type,
                           double balance, const std::string& currency);
  void show_operation_start(const std::string& asset, const std::string& direction, double value);
  void show_operation_result(bool is_win, double profit_or_loss, double value);
  void show_finalization();

  // Most recent lines kept in the log; only the last max_logs are ever shown.
  static constexpr std::size_t kLogCapacity = 500;

  // Session data, written and drawn on the main thread only.
  std::optional<std::string> current_operation;
  // Measured at construction; read-only afterwards.
  int terminal_width = 0;
  int terminal_height = 0;
  int max_logs = 0;
  std::string broker;
  std::string account_type;
  std::string expiration_time;
  std::optional<int> tournament_position;
  double balance = 0.0;
  std::string currency = "R$";
  std::string strategy;
  std::vector<std::string> confluences;
  std::string management;
  int masaniello_current_step = 0;
  int masaniello_num_events = 0;
  int masaniello_max_step = 0;
  std::optional<int> management_current_level;
  std::optional<int> management_total_levels;
  std::optional<int> management_max_level;
  int win_count = 0;
  int loss_count = 0;
  double pnl = 0.0;
  int total_operacoes_win = 0;
  int total_operacoes_loss = 0;
  LocalDateTime start_time;
  double initial_balance = 0.0;

 private:
  void draw_frame(std::ostream& out);
  std::string line_account(int content) const;
  std::string line_score(int box) const;
  std::string line_strategy(int box) const;
  std::string line_operation(int box);
  int box_width() const;

  StartGetter _session_start_getter;
  DurationGetter _duration_secs_getter;
  bool _use_fallback_start = false;
  std::optional<long long> _last_duration_secs;

  std::ostream* out_;
  std::ostream* err_;
  bool ascii_;
  std::optional<TerminalSize> size_;
  int log_width_;  // terminal_width as measured, for add_log on other threads

  mutable std::mutex logs_mutex_;
  std::deque<std::string> logs_;
};

}  // namespace tarvelo
