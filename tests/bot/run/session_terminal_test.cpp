// The modern dashboard as a user sees it: the program's standard output is a
// pseudo-terminal during a whole session.
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <thread>

#include "bot/session_harness.hpp"
#include "foundation/i18n.hpp"

namespace tarvelo::testing {
namespace {

// Standard output on a pseudo-terminal of 120 x 40 while alive; what the
// terminal received is collected from its other side.
class TerminalCapture {
 public:
  TerminalCapture() {
    winsize size{};
    size.ws_col = 120;
    size.ws_row = 40;
    if (::openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) return;
    std::cout.flush();
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(slave_, STDOUT_FILENO);
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        text_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~TerminalCapture() { restore(); }
  bool ok() const { return master_ >= 0; }

  // Standard output back; the terminal's text complete.
  std::string finish() {
    restore();
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::cout.flush();
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
    ::close(slave_);  // the reader sees the end once nothing holds the terminal
    reader_.join();
    ::close(master_);
  }

  int master_ = -1, slave_ = -1, saved_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::string text_;
};

TEST_F(SessionTest, ModernDashboardIsDrawnInTheTerminalDuringTheSession) {
  auto cfg = base_config();
  cfg["AJUSTES"]["interface"] = "moderna";
  cfg["AJUSTES"]["stop_win"] = "15";
  write_config(cfg);
  BotEnvironment env = environment();
  env.out = nullptr;  // the process's standard output, as in a user's terminal

  TerminalCapture terminal;
  ASSERT_TRUE(terminal.ok());
  const int status = run({"--modern"}, std::move(env));
  const std::string screen = terminal.finish();

  EXPECT_EQ(status, 0);
  EXPECT_EQ(market_.orders().size(), 2u);
  // Cursor addressing and the frame, drawn more than once.
  EXPECT_NE(screen.find("\x1b["), std::string::npos);
  EXPECT_GT(count_in(screen, "│ "), 10u);
  // The header and the scoreboard with the session's results.
  EXPECT_NE(screen.find(t("interface_broker")), std::string::npos);
  EXPECT_NE(screen.find("EXNOVA"), std::string::npos);
  EXPECT_NE(screen.find(t("interface_win")), std::string::npos);
  EXPECT_NE(screen.find("2x0"), std::string::npos);
  // Log lines of the session, with their time.
  EXPECT_NE(screen.find("Interface moderna ativada"), std::string::npos);
  EXPECT_NE(screen.find("EURUSD"), std::string::npos);
  EXPECT_EQ(screen.find("sim-secret-pw"), std::string::npos);
}

}  // namespace
}  // namespace tarvelo::testing
