#include "foundation/console_input.hpp"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iostream>
#include <istream>
#include <ostream>

#include "foundation/interrupt.hpp"

namespace tarvelo {

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void on_interrupt(int) { g_interrupted = 1; }

// SIGINT sets a flag instead of ending the process while a read waits.
class InterruptCatcher {
 public:
  InterruptCatcher() {
    g_interrupted = 0;
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the wait must wake up
    installed_ = ::sigaction(SIGINT, &action, &previous_) == 0;
  }
  ~InterruptCatcher() {
    if (installed_) ::sigaction(SIGINT, &previous_, nullptr);
  }
  InterruptCatcher(const InterruptCatcher&) = delete;
  InterruptCatcher& operator=(const InterruptCatcher&) = delete;

  bool interrupted() const { return g_interrupted != 0; }

 private:
  struct sigaction previous_ {};
  bool installed_ = false;
};

// Echo off for the lifetime of the object; restored on every way out.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHOE | ECHOK));
    active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

// The poll wakes up now and then, so that an interrupt delivered to another
// thread (which does not break our wait) is still seen.
constexpr int kPollMillis = 200;

}  // namespace

std::optional<std::string> StreamConsole::read_line(std::string_view prompt) {
  out_ << prompt << std::flush;
  std::string line;
  if (!std::getline(in_, line)) {
    if (line.empty()) return std::nullopt;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

TerminalConsole::TerminalConsole() : TerminalConsole(STDIN_FILENO, std::cout) {}

bool TerminalConsole::is_terminal() const { return ::isatty(fd_) == 1; }

std::optional<std::string> TerminalConsole::read_fd_line() {
  InterruptCatcher catcher;
  std::string line;
  for (;;) {
    if (catcher.interrupted()) throw ConsoleInterrupted{};
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, kPollMillis);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;  // the descriptor cannot be waited on: treat as end of input
    }
    if (ready == 0) continue;
    char c = 0;
    ssize_t n = ::read(fd_, &c, 1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (n == 0) break;
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    line.push_back(c);
  }
  if (catcher.interrupted()) throw ConsoleInterrupted{};
  if (line.empty()) return std::nullopt;
  return line;
}

std::optional<std::string> TerminalConsole::read_line(std::string_view prompt) {
  out_ << prompt << std::flush;
  return read_fd_line();
}

std::optional<std::string> TerminalConsole::read_password(std::string_view prompt) {
  out_ << prompt << std::flush;
  if (!is_terminal()) return read_fd_line();
  std::optional<std::string> line;
  try {
    EchoOff quiet(fd_);
    line = read_fd_line();
  } catch (const ConsoleInterrupted&) {
    out_ << '\n' << std::flush;
    throw;
  }
  // The line end typed by the user was not echoed either.
  out_ << '\n' << std::flush;
  return line;
}

void TerminalConsole::discard_pending_input() {
  if (is_terminal()) ::tcflush(fd_, TCIFLUSH);
}

bool FdLines::is_terminal() const { return ::isatty(fd_) == 1; }

std::optional<std::string> FdLines::read_line() {
  for (;;) {
    const auto end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (ended_) {
      if (buffer_.empty()) return std::nullopt;
      std::string line = std::move(buffer_);
      buffer_.clear();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // Only now, with no whole line at hand, is the descriptor waited on.
    if (!interrupt::wait_readable(fd_)) throw ConsoleInterrupted{};
    char chunk[4096];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      ended_ = true;  // a descriptor that cannot be read ends the input
      continue;
    }
    if (n == 0) {
      ended_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> FdLines::read_hidden_line(std::ostream& out) {
  if (!is_terminal()) {
    // Nothing was echoed: the next line starts on its own line all the same.
    auto line = read_line();
    out << '\n' << std::flush;
    return line;
  }
  std::optional<std::string> line;
  try {
    EchoOff quiet(fd_);
    line = read_line();
  } catch (const ConsoleInterrupted&) {
    out << '\n' << std::flush;
    throw;
  }
  out << '\n' << std::flush;
  return line;
}

void FdLines::discard_typed_ahead() {
  if (!is_terminal()) return;
  ::tcflush(fd_, TCIFLUSH);
  buffer_.clear();
}

FdLines& standard_input_lines() {
  static FdLines* lines = new FdLines(STDIN_FILENO);  // lives as long as the process
  return *lines;
}

Console& standard_console() {
  static TerminalConsole console;
  return console;
}

}  // namespace tarvelo
