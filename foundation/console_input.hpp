#pragma once
// Line input for the console dialogues. A dialogue talks to a `Console`, so
// tests can drive it with scripted answers (StreamConsole) while the program
// uses the real terminal (TerminalConsole).
//
//   end of input   read_line/read_password give nullopt: the dialogue cancels
//   Ctrl+C         read_line/read_password throw ConsoleInterrupted
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace tarvelo {

// Ctrl+C at a prompt. Deliberately not a std::exception, so that it passes
// through handlers of ordinary errors on its way to whoever handles interrupts.
struct ConsoleInterrupted {};

class Console {
 public:
  virtual ~Console() = default;

  // Where dialogue lines go.
  virtual std::ostream& out() = 0;
  // Writes the prompt and reads one line without its line end; nullopt at end
  // of input.
  virtual std::optional<std::string> read_line(std::string_view prompt) = 0;
  // As read_line, but the typed text is not echoed when the input is a terminal.
  virtual std::optional<std::string> read_password(std::string_view prompt) = 0;
  // Drops keystrokes typed before the next prompt (a terminal only).
  virtual void discard_pending_input() = 0;
};

// Lines from a stream, output to a stream: piped input and tests. Nothing is
// hidden, since nothing is echoed.
class StreamConsole : public Console {
 public:
  StreamConsole(std::istream& in, std::ostream& out) : in_(in), out_(out) {}

  std::ostream& out() override { return out_; }
  std::optional<std::string> read_line(std::string_view prompt) override;
  std::optional<std::string> read_password(std::string_view prompt) override { return read_line(prompt); }
  void discard_pending_input() override {}

 private:
  std::istream& in_;
  std::ostream& out_;
};

// A file descriptor (standard input by default) read byte by byte, so nothing
// beyond the line is consumed. Ctrl+C is caught only while a read waits; the
// previous SIGINT handling is restored afterwards. Password echo is turned off
// only when the descriptor is a terminal, and always turned back on.
class TerminalConsole : public Console {
 public:
  TerminalConsole();  // standard input, std::cout
  TerminalConsole(int fd, std::ostream& out) : fd_(fd), out_(out) {}

  std::ostream& out() override { return out_; }
  std::optional<std::string> read_line(std::string_view prompt) override;
  std::optional<std::string> read_password(std::string_view prompt) override;
  void discard_pending_input() override;

  bool is_terminal() const;

 private:
  std::optional<std::string> read_fd_line();

  int fd_;
  std::ostream& out_;
};

// The lines of a file descriptor through one buffer of its own. Every prompt
// of a program that reads a descriptor this way must read through the same
// object: answers typed or piped ahead then wait in its buffer, where the next
// prompt finds them, instead of in a stream buffer that a readiness wait on
// the descriptor cannot see. A wait gives way to the user interrupt
// (interrupt::request): it then throws ConsoleInterrupted, the interrupt consumed.
class FdLines {
 public:
  explicit FdLines(int fd) : fd_(fd) {}
  FdLines(const FdLines&) = delete;
  FdLines& operator=(const FdLines&) = delete;

  // One line without its line end ("\r\n" or "\n"); a last line without an
  // end is a line too; nullopt at the end of input.
  std::optional<std::string> read_line();
  // As read_line, with echo off while the descriptor is a terminal; a line
  // end is then written to `out`, since the one typed was not echoed.
  std::optional<std::string> read_hidden_line(std::ostream& out);
  // Drops keystrokes typed ahead on a terminal (and what this buffer holds of
  // them). Piped input is left alone: it holds answers, not stray keys.
  void discard_typed_ahead();

  int fd() const { return fd_; }
  bool is_terminal() const;

 private:
  int fd_;
  std::string buffer_;
  bool ended_ = false;
};

// Standard input as the trading program reads it: one object for the process.
FdLines& standard_input_lines();

// The process console (standard input and output).
Console& standard_console();

}  // namespace tarvelo
