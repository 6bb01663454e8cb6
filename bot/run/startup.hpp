#pragma once
// The trading program's command line, run mode and the pieces of its start
// and end that do not need the bot object.
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "bot/core/cloud_ports.hpp"

namespace tarvelo {

struct CommandLine {
  std::string config = "config.txt";
  bool test = false;
  bool original = false;
  bool credentials = false;
  bool modern = false;
  std::optional<long long> robot_id;
};

struct ParsedCommandLine {
  enum class Outcome { run, help, error } outcome = Outcome::run;
  CommandLine options;
  std::string error;  // the error line's text for Outcome::error
};

// Parses with glibc's getopt_long_only: long options take one or two dashes
// and any unambiguous prefix ("-cred" is --credentials, "-c" is --config).
// Not reentrant (getopt's state is process-wide).
ParsedCommandLine parse_command_line(const std::vector<std::string>& args);

// The usage line, and the help screen with its examples.
std::string usage_text(const std::string& program);
std::string help_text(const std::string& program);

// The robot id of the run: the option's value; when that is absent or 0 and
// ROBOT_ID holds a non-empty text, that text read as an integer (a text that
// is no integer leaves the option's value).
std::optional<long long> decide_robot_id(std::optional<long long> option, const std::optional<std::string>& env);
// Cloud mode: a robot id above 0.
inline bool is_cloud_mode(const std::optional<long long>& robot_id) { return robot_id && *robot_id > 0; }

// The expiry label of a timeframe ("M5"; "M1" below 60 s), shared with the parameters.
std::string expiry_label(int timeframe);

// The opening banner (without its pause).
std::string banner_text(const std::string& version, const std::string& program_time);
// The program file's modification time as "%Y-%m-%d %H:%M:%S" local time;
// the current time when it cannot be read.
std::string program_time_text(const std::string& argv0);

// What the cloud session close receives from the bot's state at shutdown.
struct SessionCloseInput {
  std::optional<std::string> motivo_encerramento;
  std::string execution_error_text;  // closure_execution_error in the active language
  std::optional<std::string> gerenciamento_ativo;
  int nivel_martingale_max_sessao = 0;
  int nivel_soros_max_sessao = 0;
  bool has_masaniello_plan = false;
  int masaniello_max_step = -1;
  int niveis_martingale = 0;  // MARTINGALE niveis_martingale
  int num_eventos = 0;        // MASANIELLO num_eventos
  int niveis_soros = 0;       // SOROS niveis_soros
};
SessionCloseArgs session_close_args(const SessionCloseInput& in);
// The status of a process ended as interrupted (by SIGINT), as a shell sees it.
inline constexpr int kInterruptedExitStatus = 130;

// Every login of this run ends at the broker, not only the current one: the
// logouts registered by each fresh login, latest first, within `seconds`
// (none are sent when no time is left).
inline constexpr double kExitLogoutBound = 5.0;
void send_exit_logouts(double seconds = kExitLogoutBound);

}  // namespace tarvelo
