// The program's end while threads it left to end on their own still run: a
// logout given up at its bound keeps the facade (and its websocket, which
// goes on taking the broker's frames) and the logouts at exit go on in their
// thread. The program returns from main, the static destructors run and the
// process lingers a moment after them, as on a loaded machine: what those
// threads touch then must still be there. The program runs in a process of
// its own against the broker of this one, which keeps pushing frames.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "bot/program_process.hpp"

namespace tarvelo::testing {
namespace {

// Destroyed after every other static object of this program (this file's
// objects are built first): in the program's process, its end lingers once
// every destructor and exit handler ran, and says so with a file.
struct LingerAtExit {
  ~LingerAtExit() {
    const char* dir = std::getenv(kProgramProcessVar);
    if (!dir) return;
    const std::string marker = std::string(dir) + "/lingering";
    ::close(::open(marker.c_str(), O_CREAT | O_WRONLY, 0600));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }
} linger_at_exit;

// The program's process (see program_process.hpp).
class ExitChildEntry : public ::testing::Environment {
 public:
  void SetUp() override { run_program_process_entry(false); }
};
[[maybe_unused]] ::testing::Environment* const exit_child_entry =
    ::testing::AddGlobalTestEnvironment(new ExitChildEntry);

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

  auto cfg = base_config();
  cfg["AJUSTES"]["limite_duracao"] = "1";
  folder.write("config.txt", render_config(cfg));

  // The broker keeps talking to every connection until the process is gone:
  // a frame the facade keeps (a reply of a kind it stores) every few ms.
  const nlohmann::ordered_json frame = {{"name", "financial-information"}, {"msg", {{"id", 1}}}};
  const ProgramProcess p =
      run_program_process(folder, market, "ProgramExit.*", [&](pid_t) { market.broker().push_frame(frame); });
  const int status = p.status;
  const std::string& said = p.said;
  ASSERT_FALSE(p.overran) << "the program did not end:\n" << said;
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
