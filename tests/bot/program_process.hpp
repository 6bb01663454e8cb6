#pragma once
// The program in a process of its own, as main runs it: this test program
// started again with kProgramProcessVar naming the working folder. Before any
// test, its entry (run_program_process_entry, from a gtest Environment) runs
// the program there on the broker and virtual clock of the test that started
// it and ends through exit(), static destructors and all.
#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bot/run/cloud_stores.hpp"
#include "bot/session_harness.hpp"
#include "broker_client/broker_client.hpp"
#include "broker_client/connect.hpp"
#include "broker_client/profiles/broker_profile.hpp"
#include "records/telegram_manager.hpp"

extern char** environ;

namespace tarvelo::testing {

inline constexpr const char* kProgramProcessVar = "TARVELO_EXIT_CHILD";

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The process's side: runs the program when this process is such a process
// (else returns). `signals`: SIGINT and SIGTERM stop the run as main's own
// handling does (installed before any thread of the process). A cloud run
// names its options in TARVELO_EXIT_CHILD_ARGS, its end's times in
// TARVELO_EXIT_CHILD_CLOUD_END ("seconds after_interrupt") and its Telegram
// server in TARVELO_EXIT_CHILD_TELEGRAM ("base_url ca_file"); the database
// comes from the environment as the program's own setting does.
inline void run_program_process_entry(bool signals) {
  const char* dir_var = std::getenv(kProgramProcessVar);
  if (!dir_var) return;
  const std::string dir = dir_var;
  if (signals) {
    interrupt::install_signal_handling([] {});
  } else {
    interrupt::set_main_thread();
  }
  std::istringstream clock_spec(std::getenv("TARVELO_EXIT_CHILD_CLOCK"));
  double now = 0, scale = 0;
  long long steady_ns = 0;
  clock_spec >> now >> steady_ns >> scale;
  std::istringstream broker_spec(std::getenv("TARVELO_EXIT_CHILD_BROKER"));
  std::string host_port, ca;
  broker_spec >> host_port >> ca;

  const long long elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count() -
      steady_ns;
  set_clock(std::make_shared<ScaledClock>(now + static_cast<double>(elapsed) / 1e9 * scale, scale));
  // The bounds of a session's market (see SimMarket): counted on the scaled clock.
  broker::ConnectLimits limits;
  limits.open = 10 * scale;
  limits.ssid = 10 * scale;
  limits.poll = 0.01;
  broker::set_connect_limits_for_tests(limits);

  std::filesystem::current_path(dir);
  std::ofstream log(std::filesystem::path(dir) / "run.txt");
  log << std::unitbuf;
  std::istringstream in;
  BotEnvironment env;
  env.out = &log;
  env.in = &in;
  env.credentials_folder = dir;
  env.getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  env.facade_factory = [host_port, ca](const broker::BrokerProfile& profile, const std::string& email,
                                       const std::string& password, const std::string& account_type)
      -> std::shared_ptr<broker::BrokerFacade> {
    return std::make_shared<broker::BrokerClient>(broker::testing_override_hosts(profile, host_port, ca), email,
                                                  password, account_type.empty() ? "PRACTICE" : account_type);
  };
  BotTimings t = session_test_timings();
  t.shutdown_thread_budget = 1;  // the logout and the thread wait are given up after this
  env.timings = t;
  std::vector<std::string> args{"tarvelo"};
  if (const char* extra = std::getenv("TARVELO_EXIT_CHILD_ARGS")) {
    std::istringstream words(extra);
    for (std::string w; words >> w;) args.push_back(w);
  }
  if (const char* end = std::getenv("TARVELO_EXIT_CHILD_CLOUD_END")) {
    std::istringstream times(end);
    CloudEndTimes cloud_end;
    times >> cloud_end.seconds >> cloud_end.after_interrupt;
    env.cloud = database_cloud_factories(cloud_end);
  }
  if (const char* telegram = std::getenv("TARVELO_EXIT_CHILD_TELEGRAM")) {
    std::istringstream spec(telegram);
    auto endpoint = std::make_shared<TelegramEndpointForTesting>();
    std::string ca_file;
    spec >> endpoint->api_base >> ca_file;
    endpoint->ca_pem = read_text(ca_file);
    env.telegram_endpoint = std::move(endpoint);
  }
  int status = 3;
  try {
    status = run_trading_program(args, std::move(env), ProgramOptions{false});
  } catch (const std::exception& e) {
    log << "(the run ended by an exception: " << e.what() << ")\n";
  }
  log << "\n(the run ended with status " << status << ")\n";
  log.close();
  std::exit(status);
}

struct ProgramProcess {
  std::string said;  // the program's output, then its standard error
  int status = 0;    // as waitpid gives it
  bool overran = false;
};

// Starts the program's process in `folder` (its config.txt written) against
// `market`, naming one test of this program in `filter` (the entry ends the
// process before it runs). `tick` runs every few ms until the process ended;
// after `limit` real seconds it is killed. `vars` ("NAME=value") are added to
// its environment.
inline ProgramProcess run_program_process(const TempFolder& folder, SimMarket& market, const std::string& filter,
                                          const std::function<void(pid_t)>& tick, double limit = 120,
                                          const std::vector<std::string>& vars_added = {}) {
  if (const char* src = std::getenv("TARVELO_SOURCE_DIR")) {
    std::filesystem::copy_file(std::filesystem::path(src) / "version.json", folder.path() / "version.json");
    std::filesystem::copy(std::filesystem::path(src) / "locales", folder.path() / "locales");
  }
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    if (v.rfind("GTEST_", 0) == 0) continue;
    vars.emplace_back(*e);
  }
  const auto steady = std::chrono::steady_clock::now().time_since_epoch();
  vars.push_back(std::string(kProgramProcessVar) + "=" + folder.path().string());
  vars.push_back(fmt::format("TARVELO_EXIT_CHILD_CLOCK={:.6f} {} {}", market.clock().now(),
                             std::chrono::duration_cast<std::chrono::nanoseconds>(steady).count(),
                             market.clock().scale()));
  vars.push_back(fmt::format("TARVELO_EXIT_CHILD_BROKER={} {}", market.broker().host_port(), market.broker().ca_file()));
  for (const auto& v : vars_added) vars.push_back(v);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter_arg = "--gtest_filter=" + filter;
  char* argv[] = {exe.data(), filter_arg.data(), nullptr};
  const std::string err = (folder.path() / "stderr.txt").string();
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &files, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&files);
  ProgramProcess p;
  if (rc != 0) {
    p.said = "the program's process could not start";
    p.overran = true;
    return p;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
  bool ended = false;
  while (!ended) {
    if (tick) tick(pid);
    ended = ::waitpid(pid, &p.status, WNOHANG) == pid;
    if (!ended && !p.overran && std::chrono::steady_clock::now() > deadline) {
      p.overran = true;
      ::kill(pid, SIGKILL);
    }
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  p.said = read_text(folder.path() / "run.txt") + "\n" + read_text(folder.path() / "stderr.txt");
  return p;
}

inline std::string exit_text(const ProgramProcess& p) {
  if (WIFSIGNALED(p.status)) return fmt::format("ended by signal {}", WTERMSIG(p.status));
  return fmt::format("exited with status {}", WEXITSTATUS(p.status));
}

}  // namespace tarvelo::testing
