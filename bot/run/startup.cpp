/*
 * Turns the process's arguments into a ParsedCommandLine whose outcome is ok, help or error, with
 * the error message built here rather than by getopt. It also renders the usage and help screens
 * from the kOptions table and resolves the robot id from the option or an environment value. The
 * remaining helpers print the startup banner, stamp the executable's modification time, map a
 * session's end state to its close arguments and run broker logouts at exit. Only
 * parse_command_line touches shared state, getopt's globals, and it resets them on every call.
 */
#include "bot/run/startup.hpp"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "broker_client/connect.hpp"
#include "foundation/clock.hpp"
#include "foundation/config_source.hpp"
#include "foundation/i18n.hpp"
#include "foundation/logging.hpp"
#include "foundation/terminal.hpp"

namespace tarvelo {
namespace {

// One row of the help screen; short_form is display text only, so "-cred" is not a getopt letter
// and works because getopt_long_only matches it as a prefix of "credentials".
struct OptionRow {
  const char* long_name;
  const char* short_form;
  const char* metavar;  // null for flags
  const char* help;
};

// In the order of the help screen.
constexpr OptionRow kOptions[] = {
    {"config", "-c", "CONFIG", "Arquivo de configuração a ser usado (padrão: config.txt)"},
    {"test", "-t", nullptr, "Executar em modo teste"},
    {"original", "-o", nullptr, "Executar bot original"},
    {"credentials", "-cred", nullptr, "Gerenciar credenciais"},
    {"modern", "-m", nullptr, "Usar interface moderna adaptativa"},
    {"robot-id", "-r", "ROBOT_ID", "ID do robô no banco de dados (modo cloud/container)"},
};

// The single-letter ids equal their short option characters, so getopt's return value selects the
// case directly; kCred sits at 1000, outside any character, because it has no letter.
enum OptionId : int { kConfig = 'c', kTest = 't', kOriginal = 'o', kModern = 'm', kRobot = 'r', kHelp = 'h', kCred = 1000 };

// Base-10 parse that yields nullopt on empty text, overflow (errno set), no digits, or trailing
// junk; " 12 " gives 12, "12x" gives nullopt.
std::optional<long long> parse_integer(const std::string& text) {
  if (text.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str()) return std::nullopt;
  // Surrounding blanks are accepted, nothing else.
  while (*end == ' ' || *end == '\t' || *end == '\n') ++end;
  if (*end != '\0') return std::nullopt;
  return v;
}

}  // namespace

ParsedCommandLine parse_command_line(const std::vector<std::string>& args) {
  ParsedCommandLine out;
  // getopt needs mutable char* words, so the arguments are copied into owned strings; an empty
  // list gets a program name because getopt starts reading at index 1.
  std::vector<std::string> storage(args);
  if (storage.empty()) storage.emplace_back("tarvelo");
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  static const option long_options[] = {
      {"config", required_argument, nullptr, kConfig},   {"test", no_argument, nullptr, kTest},
      {"original", no_argument, nullptr, kOriginal},     {"credentials", no_argument, nullptr, kCred},
      {"modern", no_argument, nullptr, kModern},         {"robot-id", required_argument, nullptr, kRobot},
      {"help", no_argument, nullptr, kHelp},             {nullptr, 0, nullptr, 0},
  };
  // "+": stop at the first operand, which is then refused; ":": a missing
  // value answers ':'.
  const char* short_options = "+:c:tomr:h";

  // opterr = 0 silences getopt's own stderr messages, since every error text is composed below.
  optind = 0;  // full re-initialisation of getopt's state
  opterr = 0;
  const int argc = static_cast<int>(storage.size());
  for (;;) {
    int index = -1;
    // The _only variant lets single-dash words such as "-config" match long names, falling back to
    // short letters when no long name fits.
    int c = getopt_long_only(argc, argv.data(), short_options, long_options, &index);
    if (c == -1) break;
    // The word just consumed, used only in error messages; a trailing "--robot-id" with no value
    // yields "argument --robot-id: expected one argument".
    const std::string current = (optind - 1 >= 0 && optind - 1 < argc) ? storage[optind - 1] : std::string();
    switch (c) {
      case kConfig:
        out.options.config = optarg ? optarg : "";
        break;
      case kTest:
        out.options.test = true;
        break;
      case kOriginal:
        out.options.original = true;
        break;
      case kCred:
        out.options.credentials = true;
        break;
      case kModern:
        out.options.modern = true;
        break;
      case kRobot: {
        std::string value = optarg ? optarg : "";
        // The whole value must be an integer; "-r abc" ends parsing with an error and leaves
        // robot_id unset.
        auto v = parse_integer(value);
        if (!v) {
          out.outcome = ParsedCommandLine::Outcome::error;
          out.error = fmt::format("argument --robot-id/-r: invalid int value: '{}'", value);
          return out;
        }
        out.options.robot_id = *v;
        break;
      }
      case kHelp:
        out.outcome = ParsedCommandLine::Outcome::help;
        return out;
      case ':':
        out.outcome = ParsedCommandLine::Outcome::error;
        out.error = fmt::format("argument {}: expected one argument", current);
        return out;
      default:
        out.outcome = ParsedCommandLine::Outcome::error;
        // Dashed words longer than two characters are reported as options, so "--foo" gives
        // "unrecognized or ambiguous option: --foo" while "-x" gives "unrecognized arguments: -x".
        if (current.rfind("--", 0) == 0 || current.size() > 2) {
          out.error = fmt::format("unrecognized or ambiguous option: {}", current);
        } else {
          out.error = fmt::format("unrecognized arguments: {}", current);
        }
        return out;
    }
  }
  // Because of "+", the first operand stops option parsing; it and every later word are joined
  // with spaces, so "a b" gives "unrecognized arguments: a b".
  if (optind < argc) {
    std::string rest;
    for (int i = optind; i < argc; ++i) rest += (rest.empty() ? "" : " ") + storage[i];
    out.outcome = ParsedCommandLine::Outcome::error;
    out.error = "unrecognized arguments: " + rest;
  }
  return out;
}

std::string usage_text(const std::string& program) {
  return fmt::format(
      "usage: {} [-h] [--config CONFIG] [--test] [--original] [--credentials] [--modern] [--robot-id ROBOT_ID]",
      program);
}

std::string help_text(const std::string& program) {
  std::string s = usage_text(program) + "\n\n";
  s += "Tarvelo Trading Bot - Sistema modular para trading automatizado\n\n";
  s += "options:\n";
  s += fmt::format("  {:<32}{}\n", "-h, --help", "show this help message and exit");
  for (const auto& o : kOptions) {
    std::string forms = o.metavar ? fmt::format("{} {}, --{} {}", o.short_form, o.metavar, o.long_name, o.metavar)
                                  : fmt::format("{}, --{}", o.short_form, o.long_name);
    // Forms of 32 characters or more move the help to its own indented line; "-r ROBOT_ID,
    // --robot-id ROBOT_ID" is exactly 32, so it wraps, while the config row (26) stays inline.
    if (forms.size() >= 32) {
      s += fmt::format("  {}\n  {:<32}{}\n", forms, "", o.help);
    } else {
      s += fmt::format("  {:<32}{}\n", forms, o.help);
    }
  }
  s += "\nExemplos de uso:\n";
  const std::pair<std::string, const char*> examples[] = {
      {"", "Usar config.txt padrão"},
      {" --config config_demo.txt", "Usar arquivo de configuração específico"},
      {" --test", "Modo teste"},
      {" --credentials", "Gerenciar credenciais"},
      {" --original", "Executar bot original"},
      {" --modern", "Usar interface moderna adaptativa"},
      {" --robot-id 123", "Modo cloud: buscar config do banco de dados"},
  };
  // The widest program-plus-arguments text sets the column so every "#" comment lines up.
  std::size_t width = 0;
  for (const auto& [args, comment] : examples) width = std::max(width, program.size() + args.size());
  for (const auto& [args, comment] : examples) {
    s += fmt::format("  {:<{}}  # {}\n", program + args, width, comment);
  }
  return s;
}

// A present, nonzero option wins; otherwise a non-empty env value is used only if it parses, so
// option 0 with env "42" gives 42, and an absent option with env "x" gives nullopt.
std::optional<long long> decide_robot_id(std::optional<long long> option, const std::optional<std::string>& env) {
  std::optional<long long> robot = option;
  if ((!robot || *robot == 0) && env && !env->empty()) {
    if (auto v = parse_integer(*env)) robot = *v;
  }
  return robot;
}

std::string banner_text(const std::string& version, const std::string& program_time) {
  const std::string blue = "\x1b[94m";
  const std::string white(ansi::WHITE);
  const std::string yellow(ansi::YELLOW);
  const std::string reset(ansi::RESET);
  const char* art[] = {
      R"( _____                   _         )",
      R"(|_   _|_ _ _ ____   _____| | ___    )",
      R"(  | |/ _` | '__\ \ / / _ \ |/ _ \   )",
      R"(  | | (_| | |   \ V /  __/ | (_) |  )",
      R"(  |_|\__,_|_|    \_/ \___|_|\___/   )",
      R"(         T R A D I N G   B O T      )",
  };
  std::string s;
  for (const char* line : art) s += blue + line + reset + "\n";
  s += blue + "   Suporte: suporte@tarvelo.app" + reset + "\n";
  const std::string rule = blue + std::string(60, '-') + reset + "\n";
  s += rule;
  s += "     " + white + "Tarvelo " + yellow + "v" + version + white + " " + tarvelo::t("updated_on") + ": " +
       yellow + program_time + reset + "\n";
  s += rule;
  return s;
}

std::string program_time_text(const std::string& argv0) {
  std::string path = argv0;
  // An empty argv0 or one containing ".exe" is replaced by the /proc/self/exe link target when
  // that link can be read.
  if (path.find(".exe") != std::string::npos || path.empty()) {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) path = self.string();
  }
  std::time_t when = static_cast<std::time_t>(clock().now());
  struct stat st {};
  // The current clock time stays as the fallback when the path cannot be stat'ed.
  if (!path.empty() && ::stat(path.c_str(), &st) == 0) when = st.st_mtime;
  std::tm local = clock().local_time(when);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

SessionCloseArgs session_close_args(const SessionCloseInput& in) {
  SessionCloseArgs a;
  // Exit code 1 only when the closing reason equals the execution error text exactly; any other
  // reason, or none, gives 0 and status "stopped".
  a.exit_code = (in.motivo_encerramento && *in.motivo_encerramento == in.execution_error_text) ? 1 : 0;
  a.status = a.exit_code == 1 ? "error" : "stopped";
  a.error_message = in.motivo_encerramento;
  std::optional<std::string> kind = in.gerenciamento_ativo;
  // The protected soros variant is reported as plain soros; any kind outside the four listed is
  // dropped, and then no levels are filled.
  if (kind && *kind == "soros_protecao") kind = "soros";
  if (kind && *kind != "martingale" && *kind != "masaniello" && *kind != "soros" && *kind != "mao_fixa") {
    kind.reset();
  }
  a.management_type = kind;
  // A zero level is sent as absent rather than as 0.
  auto nonzero = [](int v) -> std::optional<int> { return v == 0 ? std::nullopt : std::optional<int>(v); };
  if (kind == "martingale") {
    a.management_max_level = nonzero(in.nivel_martingale_max_sessao);
    a.management_configured_level = nonzero(in.niveis_martingale);
  } else if (kind == "masaniello") {
    if (in.has_masaniello_plan) {
      // The max step counts from zero, so step 2 reports level 3; a negative step leaves the level
      // absent.
      if (in.masaniello_max_step >= 0) a.management_max_level = nonzero(in.masaniello_max_step + 1);
      a.management_configured_level = nonzero(in.num_eventos);
    }
  } else if (kind == "soros") {
    a.management_max_level = nonzero(in.nivel_soros_max_sessao);
    a.management_configured_level = nonzero(in.niveis_soros);
  }
  return a;
}

// Non-positive seconds skip the logouts; an exception is logged and swallowed so the exit path
// goes on.
void send_exit_logouts(double seconds) {
  if (seconds <= 0) return;
  try {
    broker::run_exit_logouts(seconds);
  } catch (const std::exception& e) {
    log::root().error(std::string("logout at exit failed: ") + e.what());
  }
}

}  // namespace tarvelo
