#pragma once
// Terminal detection: decides once per process whether symbols are shown as
// emoji or as bracketed ASCII tags, and whether ANSI colours may be written.
#include <map>
#include <string>
#include <string_view>

namespace tarvelo {

// ANSI select-graphic-rendition sequences.
namespace ansi {
inline constexpr std::string_view RED = "\x1b[31m";
inline constexpr std::string_view GREEN = "\x1b[32m";
inline constexpr std::string_view YELLOW = "\x1b[33m";
inline constexpr std::string_view BLUE = "\x1b[34m";
inline constexpr std::string_view MAGENTA = "\x1b[35m";
inline constexpr std::string_view CYAN = "\x1b[36m";
inline constexpr std::string_view WHITE = "\x1b[37m";
inline constexpr std::string_view BG_MAGENTA = "\x1b[45m";
inline constexpr std::string_view BG_DEFAULT = "\x1b[49m";
inline constexpr std::string_view RESET = "\x1b[0m";
}  // namespace ansi

// What the detection looks at. Absent variables are empty texts.
struct TerminalEnvironment {
  std::string term;            // TERM
  std::string term_program;    // TERM_PROGRAM
  std::string comspec;         // COMSPEC
  std::string system;          // operating system name, e.g. "Linux"
  std::string kernel_release;  // e.g. "6.1.0-13-amd64", "5.15.90.1-microsoft-standard-WSL2"

  // The running process's environment variables and uname().
  static TerminalEnvironment from_process();
};

class TerminalDetector {
 public:
  // Detects from the process environment.
  TerminalDetector();
  explicit TerminalDetector(const TerminalEnvironment& env);

  // Lower-case operating system name: "linux", "windows", "darwin", ...
  std::string system;
  // One of "wsl", "powershell", "cmd", "gitbash", "unix", "windows", "unknown".
  std::string terminal_type;
  bool supports_unicode = true;
  bool supports_colors = true;

  // "ascii" or "unicode".
  std::string get_symbol_style() const;
  // Keys: system, terminal_type, supports_unicode, supports_colors, symbol_style
  // (flags as "true"/"false").
  std::map<std::string, std::string> get_info() const;

 private:
  std::string _detect_terminal_type(const TerminalEnvironment& env) const;
};

// The process-wide detector, made from the real environment on first use.
const TerminalDetector& detector();

}  // namespace tarvelo
