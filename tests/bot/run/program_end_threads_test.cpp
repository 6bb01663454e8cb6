// Once the run's end begins, no reconnection starts and one already running
// stops: a stop that lands in a reconnection, and a connection that drops
// during the shutdown's logout. The reconnection's connect is answered
// slowly, after the shutdown has given up waiting for its threads and
// released its facade. The program runs in a process of its own (see
// program_process.hpp) and must end by itself with status 0, saying nothing
// of a reconnection after its logout.
#include <signal.h>

#include <atomic>

#include "bot/program_process.hpp"

namespace tarvelo::testing {
namespace {

// The program's process; SIGTERM stops its run as main's handling does.
class EndChildEntry : public ::testing::Environment {
 public:
  void SetUp() override { run_program_process_entry(true); }
};
[[maybe_unused]] ::testing::Environment* const end_child_entry = ::testing::AddGlobalTestEnvironment(new EndChildEntry);

// The lines of a reconnection (the watcher's, the check's, its attempts).
const char* const kReconnectionLines[] = {"tentando reconectar", "Tentando reconectar", "Conexão WebSocket perdida",
                                          "Tentativa ",         "Reconexão",           "reconexão",
                                          "Reiniciando API"};

std::vector<std::string> reconnection_lines(const std::string& text) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    for (const char* needle : kReconnectionLines) {
      if (line.find(needle) != std::string::npos) {
        found.push_back(line);
        break;
      }
    }
  }
  return found;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += "  " + l + "\n";
  return out;
}

enum class Stop { signal_in_reconnection, drop_in_logout };

struct EndCase {
  const char* name;
  Stop stop;
};

class ProgramEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(ProgramEnd, NoReconnectionAfterTheEndBeginsAndTheProgramEndsCleanly) {
  const EndCase& c = GetParam();
  TempFolder folder;
  SimMarket market;
  std::atomic<bool> logout_seen{false};  // the shutdown's logout reached the broker
  std::atomic<bool> dropped{false};      // the broker dropped the program's connection
  std::atomic<bool> reconnecting{false};  // a connect after the drop reached the broker
  market.broker().on_http("/api/v1.0/logout", [&](const HttpRequestRecord&) {
    // The first is the shutdown's: its answer takes a moment, while the
    // connection drops (drop_in_logout).
    const bool first = !logout_seen.exchange(true);
    return HttpReply{200, {}, R"({"result":true})", first ? 0.5 : 0.0};
  });
  SimMarket::FaultHooks hooks;
  hooks.session = [&](const nlohmann::json&, std::vector<WsAction> answer) {
    if (!dropped) return answer;
    // A reconnection: answered after the shutdown's wait for its threads
    // (1 s in the program's process) has given up.
    reconnecting = true;
    std::vector<WsAction> late;
    for (auto& a : answer) late.push_back(WsAction::send(a.text, 3.0));
    return late;
  };
  market.set_fault_hooks(std::move(hooks));

  auto cfg = base_config();
  cfg["AJUSTES"]["limite_duracao"] = c.stop == Stop::drop_in_logout ? "1" : "30";
  folder.write("config.txt", render_config(cfg));

  bool signalled = false;
  const ProgramProcess p = run_program_process(
      folder, market, "Stops/ProgramEnd.*", [&](pid_t pid) {
        if (c.stop == Stop::drop_in_logout) {
          if (logout_seen && !dropped.exchange(true)) market.broker().drop_websockets();
          return;
        }
        // A connection lost after the first order settled; the run stopped
        // while its reconnection waits for the broker.
        if (!dropped && !market.orders().empty() && market.orders().front().settled && !dropped.exchange(true))
          market.broker().drop_websockets();
        if (reconnecting && !signalled) {
          signalled = true;
          ::kill(pid, SIGTERM);
        }
      });
  const std::string& said = p.said;
  ASSERT_FALSE(p.overran) << "the program did not end:\n" << said;
  ASSERT_TRUE(dropped) << "the connection was never dropped:\n" << said;
  if (c.stop == Stop::signal_in_reconnection) {
    ASSERT_TRUE(signalled) << "no reconnection reached the broker:\n" << said;
    EXPECT_GE(reconnection_lines(said.substr(0, said.find("Fechando bot"))).size(), 1u) << said;
  }
  // The shutdown's logout, then nothing of a reconnection.
  const auto logout = said.find("Fazendo logout");
  ASSERT_NE(logout, std::string::npos) << said;
  const auto after = reconnection_lines(said.substr(logout));
  EXPECT_TRUE(after.empty()) << "reconnection after the logout:\n" << joined(after) << "\n" << said;
  EXPECT_EQ(count_in(said, "(the run ended with status 0)"), 1u) << said;
  ASSERT_TRUE(WIFEXITED(p.status)) << exit_text(p) << "\n" << said;
  EXPECT_EQ(WEXITSTATUS(p.status), 0) << said;
}

INSTANTIATE_TEST_SUITE_P(Stops, ProgramEnd,
                         ::testing::Values(EndCase{"signal_in_reconnection", Stop::signal_in_reconnection},
                                           EndCase{"drop_in_logout", Stop::drop_in_logout}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvelo::testing
