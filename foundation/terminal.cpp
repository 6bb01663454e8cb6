/*
 * Reads TERM, TERM_PROGRAM, COMSPEC and uname() into a TerminalEnvironment. Ordered substring
 * rules turn it into a terminal type, and the Unicode and colour flags and the symbol style follow
 * from that type. detector() keeps one instance built from the real process environment.
 */
#include "foundation/terminal.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace tarvelo {
namespace {

// The cast to unsigned char keeps tolower defined for bytes above 127. All matching below is done
// on lower-cased copies.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

// An unset variable becomes an empty text, and every contains() check on it then fails.
std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

TerminalEnvironment TerminalEnvironment::from_process() {
  TerminalEnvironment env;
  env.term = env_or_empty("TERM");
  env.term_program = env_or_empty("TERM_PROGRAM");
  env.comspec = env_or_empty("COMSPEC");
  // The struct is zero-initialised. If uname fails, system and kernel_release stay empty, and
  // detection falls back to the variables, then "unknown".
  struct utsname u {};
  if (uname(&u) == 0) {
    env.system = u.sysname;
    env.kernel_release = u.release;
  }
  return env;
}

TerminalDetector::TerminalDetector() : TerminalDetector(TerminalEnvironment::from_process()) {}

TerminalDetector::TerminalDetector(const TerminalEnvironment& env)
    : system(lower(env.system)), terminal_type(_detect_terminal_type(env)) {
  // The Windows command prompt shows neither emoji nor colours; PowerShell
  // takes colours but not emoji; everything else takes both.
  supports_unicode = terminal_type != "powershell" && terminal_type != "cmd";
  supports_colors = terminal_type != "cmd";
}

std::string TerminalDetector::_detect_terminal_type(const TerminalEnvironment& env) const {
  const std::string term = lower(env.term);
  const std::string term_program = lower(env.term_program);
  const std::string comspec = lower(env.comspec);
  const std::string release = lower(env.kernel_release);
  const std::string sys = lower(env.system);

  // The order of these checks decides the type. A WSL kernel release wins even when TERM contains
  // "bash", and PowerShell is tested before the "cmd" substring.
  if (contains(release, "microsoft")) return "wsl";
  if (contains(term_program, "powershell") || contains(comspec, "powershell")) return "powershell";
  if (contains(comspec, "cmd") || contains(comspec, "command")) return "cmd";
  if (contains(term_program, "git") || contains(term, "bash")) return "gitbash";
  if (sys == "linux" || sys == "darwin") return "unix";
  if (sys == "windows") return "windows";
  return "unknown";
}

// Gives "ascii" for exactly the two types whose supports_unicode is false.
std::string TerminalDetector::get_symbol_style() const {
  return (terminal_type == "powershell" || terminal_type == "cmd") ? "ascii" : "unicode";
}

std::map<std::string, std::string> TerminalDetector::get_info() const {
  return {{"system", system},
          {"terminal_type", terminal_type},
          {"supports_unicode", supports_unicode ? "true" : "false"},
          {"supports_colors", supports_colors ? "true" : "false"},
          {"symbol_style", get_symbol_style()}};
}

const TerminalDetector& detector() {
  static const TerminalDetector instance;
  return instance;
}

}  // namespace tarvelo
