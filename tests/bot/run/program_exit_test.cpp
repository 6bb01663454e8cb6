// The program's end while threads it left to end on their own still run: a
// logout given up at its bound keeps the facade (and its websocket, which
// goes on taking the broker's frames) and the logouts at exit go on in their
// thread. The program returns from main, the static destructors run and the
// process lingers a moment after them, as on a loaded machine: what those
// threads touch then must still be there. The program runs in a process of
// its own against the broker of this one, which keeps pushing frames.
#include <fmt/format.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "bot/session_harness.hpp"
#include "broker_client/broker_client.hpp"
#include "broker_client/connect.hpp"
#include "broker_client/profiles/broker_profile.hpp"

extern char** environ;

namespace tarvelo::testing {
namespace {

constexpr const char* kChildVar = "TARVELO_EXIT_CHILD";

// Destroyed after every other static object of this program (this file's
// objects are built first): in the program's process, its end lingers once
// every destructor and exit handler ran, and says so with a file.
struct LingerAtExit {
  ~LingerAtExit() {
    const char* dir = std::getenv(kChildVar);
    if (!dir) return;
    const std::string marker = std::string(dir) + "/lingering";
    ::close(::open(marker.c_str(), O_CREAT | O_WRONLY, 0600));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }
} linger_at_exit;

// The program's process: this test program started again with kChildVar.
// Before any test it runs the program in the given folder, on the broker
// and virtual clock of the parent, and ends through exit() as main does.
class ExitChildEntry : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* dir = std::getenv(kChildVar);
    if (!dir) return;
    std::exit(run(dir));
  }

 private:
  static int run(const std::string& dir) {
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
    interrupt::set_main_thread();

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
    t.shutdown_thread_budget = 1;  // the logout is given up after this
    env.timings = t;
    int status = 3;
    try {
      status = run_trading_program({"tarvelo"}, std::move(env), ProgramOptions{false});
    } catch (const std::exception& e) {
      log << "(the run ended by an exception: " << e.what() << ")\n";
    }
    log << "\n(the run ended with status " << status << ")\n";
    return status;
  }
};
[[maybe_unused]] ::testing::Environment* const exit_child_entry =
    ::testing::AddGlobalTestEnvironment(new ExitChildEntry);

std::string read_text(const std::filesystem::path& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(ProgramExit, EndsCleanlyWhileGivenUpCallsAndTheirConnectionStillRun) {
  TempFolder folder;
  SimMarket market;
  // The shutdown's logout is answered only once the program's process is past
  // its destructors: it finishes then, and its facade goes on its thread.
  // Meanwhile the broker takes no connection (the logouts at exit wait in
  // their handshake, which goes on then too); later logouts are not answered.
  std::atomic<int> logouts{0};
  const std::filesystem::path lingering = folder.path() / "lingering";
  market.broker().on_http("/api/v1.0/logout", [&logouts, lingering](const HttpRequestRecord&) {
    if (++logouts > 1) return HttpReply{200, {}, R"({"result":true})", 60};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(lingering) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return HttpReply{200, {}, R"({"result":true})", 0};
  });

  if (const char* src = std::getenv("TARVELO_SOURCE_DIR")) {
    std::filesystem::copy_file(std::filesystem::path(src) / "version.json", folder.path() / "version.json");
    std::filesystem::copy(std::filesystem::path(src) / "locales", folder.path() / "locales");
  }
  auto cfg = base_config();
  cfg["AJUSTES"]["limite_duracao"] = "1";
  folder.write("config.txt", render_config(cfg));

  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    if (v.rfind("GTEST_", 0) == 0) continue;
    vars.emplace_back(*e);
  }
  const auto steady = std::chrono::steady_clock::now().time_since_epoch();
  vars.push_back(std::string(kChildVar) + "=" + folder.path().string());
  vars.push_back(fmt::format("TARVELO_EXIT_CHILD_CLOCK={:.6f} {} {}", market.clock().now(),
                             std::chrono::duration_cast<std::chrono::nanoseconds>(steady).count(),
                             market.clock().scale()));
  vars.push_back(fmt::format("TARVELO_EXIT_CHILD_BROKER={} {}", market.broker().host_port(), market.broker().ca_file()));
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  // A test is named, or no environment is set up; the entry ends the process first.
  std::string filter = "--gtest_filter=ProgramExit.*";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  const std::string err = (folder.path() / "stderr.txt").string();
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &files, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&files);
  ASSERT_EQ(rc, 0) << "the program's process could not start";

  // The broker keeps talking to every connection until the process is gone:
  // a frame the facade keeps (a reply of a kind it stores) every few ms.
  const nlohmann::ordered_json frame = {{"name", "financial-information"}, {"msg", {{"id", 1}}}};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int status = 0;
  bool ended = false, overran = false;
  while (!ended) {
    market.broker().push_frame(frame);
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!ended && !overran && std::chrono::steady_clock::now() > deadline) {
      overran = true;
      ::kill(pid, SIGKILL);
    }
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const std::string said = read_text(folder.path() / "run.txt") + "\n" + read_text(folder.path() / "stderr.txt");
  ASSERT_FALSE(overran) << "the program did not end:\n" << said;
  // The run reached its end with a logout still waiting for its answer.
  EXPECT_EQ(count_in(said, "(the run ended with status 0)"), 1u) << said;
  EXPECT_EQ(count_in(said, "Fazendo logout"), 1u) << said;
  // Every frame taken during the end was handled as any other.
  EXPECT_EQ(count_in(said, "error from callback"), 0u) << said;
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << "\n" << said;
  EXPECT_EQ(WEXITSTATUS(status), 0) << said;
}

}  // namespace
}  // namespace tarvelo::testing
