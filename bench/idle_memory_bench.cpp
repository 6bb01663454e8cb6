// Idle memory: the resident memory of the trading program while it is
// connected to the simulated broker and has nothing to trade. The program
// runs in automatic mode with a minimum payout no asset reaches, so it stays
// connected and keeps looking for an asset. It runs in a child process (this
// program again, with --child) so that the broker's own memory is not
// counted; the parent reads the child's VmRSS and VmHWM once it has been idle
// a while and has looked for an asset at least once. Prints both in MB
// (MiB) and the resident figure as a ratio to the 20 MB goal (a ratio <= 1
// meets it). The child's code also holds the test support, which brings a
// few hundred kB of resident pages the installed program does not have.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bot/run/startup_run.hpp"
#include "bot/run/tarvelo_bot.hpp"
#include "broker_client/broker_client.hpp"
#include "broker_client/profiles/broker_profile.hpp"
#include "foundation/logging.hpp"
#include "support/sim_market.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace broker = tarvelo::broker;
using tarvelo::testing::SimMarket;
using Seconds = std::chrono::duration<double>;

constexpr double kGoalMb = 20.0;
constexpr double kIdleSeconds = 10.0;
// A whole minute holds an entry window, so one payout search comes within it.
constexpr double kSearchBound = 75.0;
constexpr double kConnectBound = 60.0;
constexpr double kStopBound = 20.0;

// The trading program as its main runs it, with only the broker's hosts and
// trust anchor pointed at the simulated broker.
int run_child(const std::string& host_port, const std::string& ca_file, const std::string& folder) {
  // Cloud mode comes from these; the bench measures a console session.
  ::unsetenv("ROBOT_ID");
  ::unsetenv("TARVELO_SESSION_ID");
  fs::current_path(folder);
  tarvelo::BotEnvironment env;
  env.facade_factory = [host_port, ca_file](const broker::BrokerProfile& profile, const std::string& email,
                                            const std::string& password,
                                            const std::string& account_type) -> std::shared_ptr<broker::BrokerFacade> {
    return std::make_shared<broker::BrokerClient>(broker::testing_override_hosts(profile, host_port, ca_file), email,
                                                  password, account_type);
  };
  return tarvelo::run_trading_program(std::vector<std::string>{"tarvelo"}, std::move(env), tarvelo::ProgramOptions{});
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A "Vm...:  1234 kB" line of /proc/<pid>/status, in kB.
std::optional<long> status_kb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return std::nullopt;
}

std::string describe(int status) {
  return WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                           : "signal " + std::to_string(WTERMSIG(status));
}

bool exited(pid_t pid, int& status) { return ::waitpid(pid, &status, WNOHANG) == pid; }

// Polls `done` every 50 ms for at most `bound` real seconds; false when the
// child ended first or time ran out.
template <class Pred>
bool wait_for(pid_t pid, bool& ended, int& status, double bound, Pred done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                             Seconds(bound));
  for (;;) {
    if (done()) return true;
    if (exited(pid, status)) {
      ended = true;
      return false;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// SIGTERM, as a container stop sends it, then SIGKILL after a bound; reaped.
std::string stop(pid_t pid) {
  int status = 0;
  bool ended = false;
  ::kill(pid, SIGTERM);
  wait_for(pid, ended, status, kStopBound, [] { return false; });
  if (ended) return describe(status);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return "killed after " + std::to_string(static_cast<int>(kStopBound)) + " s";
}

// One per asset whose payout the bot read.
size_t payout_reads(SimMarket& market) {
  size_t n = 0;
  for (const auto& f : market.broker().frames_received()) {
    if (f.find("\"subscribeMessage\"") != std::string::npos && f.find("client-price-generated") != std::string::npos) {
      ++n;
    }
  }
  return n;
}

int run_parent(const char* self) {
  tarvelo::log::basic_config(tarvelo::log::Level::ERROR);
  SimMarket::Options options;
  options.scale = 1.0;  // the child keeps the real clock: the broker's must agree with it
  options.start_epoch = Seconds(std::chrono::system_clock::now().time_since_epoch()).count();
  // Every asset's payout stays below this, so the bot never finds one to trade.
  constexpr int kUnreachablePayout = 100;
  SimMarket market(options);
  // Once a second: the market's test pace (every 50 ms) would keep the child
  // busier than an idle session is.
  market.broker().start_time_sync(1.0, [&market] {
    return static_cast<int64_t>(std::llround(market.clock().now() * 1000));
  });

  std::string root_template = (fs::temp_directory_path() / "tarvelo-idle-memory-XXXXXX").string();
  if (!::mkdtemp(root_template.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = root_template;
  struct Removal {
    fs::path path;
    ~Removal() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } removal{root};
  const fs::path folder = root / "run";
  const fs::path output = root / "output.txt";
  fs::create_directories(folder);
  // The files an installation has beside the program.
  fs::copy_file(fs::path(TARVELO_SOURCE_DIR) / "version.json", folder / "version.json");
  fs::copy(fs::path(TARVELO_SOURCE_DIR) / "locales", folder / "locales", fs::copy_options::recursive);
  std::ofstream(folder / "config.txt")
      << "[LOGIN]\ncorretora = exnova\nemail = bench@example.com\nsenha = bench-secret\n"
         "[AJUSTES]\nconta = 1\nauto = S\ninterface = classica\nvalor_entrada = 10\nstop_win = 1000\n"
         "stop_loss = 1000\npay_minimo = "
      << kUnreachablePayout
      << "\n"
         "[ESTRATEGIA]\nestrategia = 1\ntimeframe = 60\ntipo = DIGITAL\nqnt_velas = 30\nmax_segundo_entrada = 15\n"
         "[MARTINGALE]\nusar_martingale = N\n[SOROS]\nusar_soros = N\n[MASANIELLO]\nusar_masaniello = N\n";

  const std::string host_port = market.broker().host_port();
  const std::string ca_file = market.broker().ca_file();
  const std::string folder_text = folder.string();
  std::vector<std::string> storage{self, "--child", host_port, ca_file, folder_text};
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start the program: %s\n", std::strerror(rc));
    return 1;
  }

  auto fail = [&](const std::string& what, bool had_ended, int end_status) {
    const std::string how = had_ended ? describe(end_status) : stop(pid);
    std::fprintf(stderr, "%s (program ended: %s); its output:\n%s\n", what.c_str(), how.c_str(),
                 read_text(output).c_str());
    return 1;
  };

  bool ended = false;
  int status = 0;
  // Connected: the broker holds the program's websocket open.
  if (!wait_for(pid, ended, status, kConnectBound, [&] { return market.broker().open_websockets() >= 1; })) {
    return fail("the program did not connect to the simulated broker", ended, status);
  }
  const auto connected = std::chrono::steady_clock::now();
  std::printf("connected (%zu websocket(s) accepted); idling at least %.0f s\n", market.broker().websockets_accepted(),
              kIdleSeconds);
  std::fflush(stdout);

  // Idle: a while, and until the loop has looked for an asset at least once.
  wait_for(pid, ended, status, kIdleSeconds, [] { return false; });
  if (ended || !wait_for(pid, ended, status, kSearchBound, [&] { return payout_reads(market) > 0; })) {
    return fail(ended ? "the program ended while idle" : "the program never looked for an asset", ended, status);
  }
  if (market.broker().open_websockets() < 1) return fail("the program lost its connection while idle", false, 0);

  const auto rss = status_kb(pid, "VmRSS");
  const auto hwm = status_kb(pid, "VmHWM");
  const auto anon = status_kb(pid, "RssAnon");
  const auto file = status_kb(pid, "RssFile");
  const double idle_for = Seconds(std::chrono::steady_clock::now() - connected).count();
  const size_t reads = payout_reads(market);
  const std::string how = stop(pid);
  if (!rss || !hwm || !anon || !file) {
    std::fprintf(stderr, "no memory figures in /proc/%d/status\n", static_cast<int>(pid));
    return 1;
  }

  const double rss_mb = static_cast<double>(*rss) / 1024.0;
  const double hwm_mb = static_cast<double>(*hwm) / 1024.0;
  std::printf("connected and idle for %.1f s, %zu payout reads against a minimum of %d%%; program ended: %s\n",
              idle_for, reads, kUnreachablePayout, how.c_str());
  std::printf("idle resident %.1f MB (peak %.1f MB)  ratio to goal %.2f  (goal <= %.0f MB)\n", rss_mb, hwm_mb,
              rss_mb / kGoalMb, kGoalMb);
  std::printf("  of it anonymous %.1f MB, file-backed %.1f MB (program and shared library pages)\n",
              static_cast<double>(*anon) / 1024.0, static_cast<double>(*file) / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--child") == 0) return run_child(argv[2], argv[3], argv[4]);
  return run_parent(argv[0]);
}
