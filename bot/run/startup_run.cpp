/*
 * Runs the trading program from start to exit status. It loads the version record (1 on failure),
 * sets up logging, parameters and interrupt handling, then parses the command line (0 for help, 2
 * for a bad option) and chooses cloud mode from the robot id. It may first hand over to the older
 * program, then builds the bot and runs either the credentials menu or a session followed by the
 * bot's end. The exit logouts come last, bounded by what the end has left of its time.
 */
#include "bot/run/startup_run.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "bot/parameters/trading_parameters.hpp"
#include "bot/run/cloud_stores.hpp"
#include "bot/run/startup.hpp"
#include "broker_client/connect.hpp"
#include "foundation/i18n.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/logging.hpp"
#include "foundation/symbols.hpp"
#include "foundation/version_record.hpp"

// The process environment, handed unchanged to the spawned older program.
extern char** environ;

namespace tarvelo {
namespace {

// Output goes to the environment's stream when one is given, else to standard output.
std::ostream& out_of(const BotEnvironment& env) { return env.out ? *env.out : std::cout; }

// Runs the older version with the same options; throws when it cannot run or fails.
void run_original(const std::vector<std::string>& args) {
  // The older program is looked for in the current working folder, not beside this program.
  const std::filesystem::path program = std::filesystem::current_path() / kOriginalProgram;
  if (!std::filesystem::exists(program)) {
    throw std::runtime_error(fmt::format("{} não encontrado", program.string()));
  }
  // The new argv is this program's arguments after argv[0], without the listed spellings of the
  // original option.
  std::vector<std::string> storage{program.string()};
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "-o" || args[i] == "--original" || args[i] == "-original") continue;
    storage.push_back(args[i]);
  }
  std::vector<char*> argv;
  // The char pointers point into storage, which must stay alive and unchanged until posix_spawn
  // has copied them.
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, storage[0].c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) throw std::runtime_error(std::strerror(rc));
  int status = 0;
  // A signal arriving during the wait (EINTR) only restarts it; any other wait error throws.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error(std::strerror(errno));
  }
  // A child ended by a signal reports -1. Any failure throws, so the caller falls back to this
  // program.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(fmt::format("terminou com status {}", WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  }
}

}  // namespace

int run_trading_program(int argc, char** argv, BotEnvironment env, ProgramOptions options) {
  std::vector<std::string> args(argv, argv + argc);
  return run_trading_program(args, std::move(env), options);
}

int run_trading_program(const std::vector<std::string>& args, BotEnvironment env, ProgramOptions options) {
  std::ostream& out = out_of(env);
  // The name shown in usage and help is argv[0]'s file name, or "tarvelo" when there are no
  // arguments.
  const std::string program = args.empty() ? "tarvelo" : std::filesystem::path(args[0]).filename().string();

  // Program start: the version record first; nothing else has run yet.
  try {
    (void)get_version();
  } catch (const std::exception& e) {
    out << t("error_critical_version_load", {{"e", e.what()}}) << "\n"
        << t("error_version_system_mandatory") << "\n"
        << t("error_check_version_file") << std::endl;
    return 1;
  }
  log::basic_config(log::Level::INFO);
  trading_parameters().reset();
  // Cloud mode reads its stores from the cloud database unless the caller
  // brings its own.
  if (!env.cloud.config && !env.cloud.session && !env.cloud.operations) env.cloud = database_cloud_factories();

  if (options.install_signals) {
    interrupt::install_signal_handling([&out] {
      out << "\n" << ASCII_SYMBOLS::STOP << " Interrupção detectada - encerrando..." << std::endl;
    });
  }

  ParsedCommandLine parsed = parse_command_line(args);
  if (parsed.outcome == ParsedCommandLine::Outcome::help) {
    out << help_text(program) << std::flush;
    return 0;
  }
  if (parsed.outcome == ParsedCommandLine::Outcome::error) {
    std::cerr << usage_text(program) << "\n" << program << ": error: " << parsed.error << std::endl;
    return 2;
  }
  const CommandLine& cl = parsed.options;

  // A getenv from the caller replaces the process environment; the default reads std::getenv.
  auto getenv_fn = env.getenv ? env.getenv : [](const std::string& n) -> std::optional<std::string> {
    const char* v = std::getenv(n.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  // Example: with no robot option and ROBOT_ID="12", the robot is 12 and cloud mode is on. With
  // ROBOT_ID="abc" it stays absent, and the run is local.
  const std::optional<long long> robot = decide_robot_id(cl.robot_id, getenv_fn("ROBOT_ID"));
  const bool cloud = is_cloud_mode(robot);

  bool original_failed = false;
  // When the original fails, this program runs instead, and below the interface is forced to
  // classic unless --modern was given.
  if (cl.original) {
    out << "=== EXECUTANDO BOT ORIGINAL ===" << std::endl;
    try {
      run_original(args);
      return 0;
    } catch (const std::exception& e) {
      out << "Erro ao executar bot original: " << e.what() << "\n"
          << "Executando em modo refatorado..." << std::endl;
      original_failed = true;
    }
  }

  std::unique_ptr<TarveloBot> bot;
  try {
    if (cloud) {
      out << ASCII_SYMBOLS::INFO << " Modo CLOUD ativado - Robot ID: " << *robot << std::endl;
      // env is moved into the bot, so env must not be used after construction; getenv_fn is its
      // own copy.
      bot = std::make_unique<TarveloBot>(cl.config, robot, std::move(env));
    } else {
      if (cl.config != "config.txt") out << "📁 Usando arquivo de configuração: " << cl.config << std::endl;
      bot = std::make_unique<TarveloBot>(cl.config, std::nullopt, std::move(env));
    }
    // A stop still pending after construction is raised here, so the built bot's session row is
    // closed as stopped.
    interrupt::check();
  } catch (const interrupt::UserInterrupt&) {
    // A stop right after the bot was built: its session row is closed first.
    if (bot) bot->close_session_of_interrupted_start();
    interrupt::end_as_interrupted();
  } catch (const CloudReattachError&) {
    return 1;  // its line is already on the console
  } catch (const CloudStartError&) {
    return 1;  // its line is already in the output
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  bot->set_program_path(args.empty() ? std::string() : args[0]);

  // --modern forces the modern interface; otherwise the interface setting the bot read from its
  // configuration stays.
  if (cl.modern) {
    bot->modo_moderno = true;
  } else if (original_failed) {
    bot->modo_moderno = false;
  }

  // The credentials menu replaces the session: it returns 0 without the bot's end or the exit
  // logouts.
  if (cl.credentials) {
    try {
      bot->gerenciar_credenciais();
      interrupt::check();
    } catch (const interrupt::UserInterrupt&) {
      interrupt::end_as_interrupted();
    } catch (const std::exception& e) {
      std::cerr << e.what() << std::endl;
      return 1;
    }
    return 0;
  }

  try {
    // Stops and errors of the session become the closure reason rather than the exit status, so
    // the end below still runs.
    bot->executar_bot(cl.test);
    interrupt::check();
  } catch (const interrupt::UserInterrupt&) {
    bot->print("");
    bot->print(ASCII_SYMBOLS::STOP + " " + t("bot_interrupted"));
    bot->motivo_encerramento = t("closure_user_interrupt");
    bot->parado_pelo_usuario = true;
  } catch (const std::exception& e) {
    bot->print(format_error(t("general_error", {{"error", e.what()}})));
    bot->motivo_encerramento = t("closure_execution_error");
  }

  // The status is 1 only for an error thrown by the end itself; a session that failed inside
  // executar_bot still returns 0.
  int status = 0;
  try {
    bot->encerrar_bot();
  } catch (const interrupt::UserInterrupt&) {
    // A stop during the end still sends the logouts, bounded by what remains of the end's time, at
    // most kExitLogoutBound seconds.
    send_exit_logouts(bot->end_time_left(kExitLogoutBound));
    interrupt::end_as_interrupted();
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    status = 1;
  }
  // A cloud run's logouts were in its end; what is left of the end bounds these.
  send_exit_logouts(bot->end_time_left(kExitLogoutBound));
  // A stop during them is one during the end (the wait for Enter is over).
  if (interrupt::requested()) interrupt::end_as_interrupted();
  return status;
}

}  // namespace tarvelo
