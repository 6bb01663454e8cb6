/*
 * Draws a boxed terminal dashboard of trading-session state and keeps a rolling log shown beneath
 * it. ModernTradingInterface holds account, score, strategy and operation fields: update_bot_data
 * merges them in, add_log appends sanitised, timestamped lines to a mutex-guarded deque, and
 * draw_interface redraws the whole screen from both. The constructor resolves the terminal
 * geometry once, from COLUMNS/LINES, the stdout terminal or defaults, and this fixes the box width
 * and the number of log rows. All width arithmetic counts UTF-8 code points through local
 * decode/encode helpers, and ANSI colour codes are added only after counting. draw_interface
 * catches every exception from drawing, so a failing stream does not reach its callers.
 */
#include "foundation/dashboard.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/clock.hpp"
#include "foundation/i18n.hpp"
#include "foundation/version_record.hpp"

namespace tarvelo {
namespace {

// ANSI foreground colours. paint wraps text in one of these plus a reset, so printed strings hold
// more bytes than their counted width.
constexpr std::string_view kWhite = "\x1b[37m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kGrey = "\x1b[90m";
constexpr std::string_view kReset = "\x1b[0m";

// Returned by _get_version whenever the version record cannot be read or parsed.
constexpr std::string_view kDefaultVersion = "v2.04.022";

std::string paint(std::string_view colour, std::string_view text) {
  std::string s;
  s.reserve(colour.size() + text.size() + kReset.size());
  s.append(colour).append(text).append(kReset);
  return s;
}

// --- UTF-8: lengths are counted in characters (code points) ---

std::u32string decode(std::string_view s) {
  // Decodes UTF-8 into code points. A byte that cannot start a complete, well-formed sequence
  // becomes U+FFFD, and decoding resumes at the following byte.
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte's pattern gives the number of continuation bytes: 110xxxxx gives 1, 1110xxxx
    // gives 2, 11110xxx gives 3. A continuation byte (10xxxxxx) or a byte from 0xF8 up gives -1
    // and is rejected.
    const int extra = b < 0x80 ? 0 : (b >> 5) == 0x6 ? 1 : (b >> 4) == 0xE ? 2 : (b >> 3) == 0x1E ? 3 : -1;
    // The mask keeps only the lead byte's payload bits (0x1F, 0x0F or 0x07). For example, "é" is
    // C3 A9: extra is 1, cp starts as 0x03, and after the loop it is (0x03<<6)|0x29 = 0xE9.
    char32_t cp = extra <= 0 ? b : (b & (0x3F >> extra));
    // The whole sequence must fit inside the input. A truncated sequence at the end yields U+FFFD
    // for its lead byte, and the remaining bytes are read again as separate characters.
    bool ok = extra >= 0 && i + static_cast<std::size_t>(extra) < s.size();
    for (int k = 1; ok && k <= extra; ++k) {
      const auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      ok = (c & 0xC0) == 0x80;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!ok) {
      out.push_back(0xFFFD);  // a stray byte: dropped later like any unprintable character
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

// Encodes each code point in one to four bytes according to its range. The reserve assumes one
// byte per code point, which is a lower bound.
std::string encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : s) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// Counts code points, not terminal columns, so an emoji counts as one even where it takes two
// columns.
int length(std::string_view s) { return static_cast<int>(decode(s).size()); }

// The first n characters of s.
std::string first_chars(std::string_view s, int n) {
  std::u32string d = decode(s);
  if (n < 0) n = 0;
  // Only shortens the text: a text already within n characters comes back unchanged, and a
  // negative n gives an empty string.
  if (static_cast<std::size_t>(n) < d.size()) d.resize(static_cast<std::size_t>(n));
  return encode(d);
}

std::string blanks(int n) { return std::string(static_cast<std::size_t>(std::max(0, n)), ' '); }

// A non-positive n gives an empty string. With the three-byte "─", the result has 3·n bytes but n
// characters.
std::string repeat(std::string_view piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.append(piece);
  return s;
}

// Colour sequences of the operation text: ESC "[" digits and ";" "m".
std::string strip_colours(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Removes only complete ESC "[" digits/";" "m" sequences. Any other escape, or one that ends
    // before its "m", is copied through as ordinary text.
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == ';')) ++j;
      if (j < s.size() && s[j] == 'm') {
        i = j;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string trim(std::string_view s) {
  const auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Upper case for ASCII and the Latin-1 letters that management names use.
std::string text_upper(std::string_view s) {
  // Works on code points so that multibyte Latin-1 letters can be upper-cased in place.
  std::u32string d = decode(s);
  for (char32_t& c : d) {
    if (c >= U'a' && c <= U'z') {
      c -= 0x20;
    } else if (c >= 0xE0 && c <= 0xFE && c != 0xF7) {
      c -= 0x20;
    } else if (c == 0xFF) {
      c = 0x178;
    }
  }
  return encode(d);
}

// Centres text in a field of `width` characters; an odd surplus puts its extra
// blank on the left only when the width is odd.
std::string centre(std::string_view text, int width) {
  const int surplus = width - length(text);
  if (surplus <= 0) return std::string(text);
  // The term surplus & width & 1 is 1 only when both surplus and width are odd. Width 11 with a
  // 4-character text: surplus 7, 4 blanks left and 3 right. Width 10 with a 3-character text:
  // surplus 7, 3 blanks left and 4 right.
  const int left = surplus / 2 + (surplus & width & 1);
  return blanks(left) + std::string(text) + blanks(surplus - left);
}

std::string two_decimals(double v) { return fmt::format("{:.2f}", v); }

// The clock-seam time as a time point.
LocalDateTime now_point() {
  // Time comes from the clock() seam, not the system clock. Fractional seconds are converted to
  // the LocalDateTime duration.
  const double secs = clock().now();
  return LocalDateTime(std::chrono::duration_cast<LocalDateTime::duration>(
      std::chrono::duration<double>(secs)));
}

// Accepts surrounding white space and one leading '+', so " +120 " gives 120. Empty text, trailing
// characters, zero, negatives and values outside int (from_chars reports these) all give false,
// and out is left untouched.
bool positive_int(const char* text, int& out) {
  if (text == nullptr) return false;
  std::string s = trim(text);
  if (!s.empty() && s.front() == '+') s.erase(0, 1);
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty() || v <= 0) return false;
  out = v;
  return true;
}

std::optional<TerminalSize> query_stdout_terminal() {
  winsize ws{};
  // Fails when stdout is not a terminal, for example when it is redirected, and then no size is
  // known.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return std::nullopt;
  return TerminalSize{ws.ws_col, ws.ws_row};
}

// Sanitises one log text; empty when nothing printable is left.
std::string sanitise_log_text(std::string_view message) {
  // Escapes are removed on decoded code points before the filter pass. ESC must still be present
  // to recognise a sequence, and the filter pass would otherwise drop ESC alone and keep the
  // sequence's printable tail.
  const std::u32string in = decode(message);
  std::u32string s;
  s.reserve(in.size());
  // Escape sequences: ESC + one of 0x40-0x5A / 0x5C-0x5F, or a CSI sequence.
  for (std::size_t i = 0; i < in.size(); ++i) {
    // A two-character escape consumes ESC and its follower; '[' (0x5B) is left out of that range
    // because it starts a CSI. A CSI consumes parameter bytes 0x30–0x3F, then intermediates
    // 0x20–0x2F, then one final byte 0x40–0x7E. An incomplete CSI keeps its characters, and the
    // filter pass below drops only the ESC.
    if (in[i] == 0x1B && i + 1 < in.size()) {
      const char32_t n = in[i + 1];
      if ((n >= 0x40 && n <= 0x5A) || (n >= 0x5C && n <= 0x5F)) {
        ++i;
        continue;
      }
      if (n == U'[') {
        std::size_t j = i + 2;
        while (j < in.size() && in[j] >= 0x30 && in[j] <= 0x3F) ++j;
        while (j < in.size() && in[j] >= 0x20 && in[j] <= 0x2F) ++j;
        if (j < in.size() && in[j] >= 0x40 && in[j] <= 0x7E) {
          i = j;
          continue;
        }
      }
    }
    s.push_back(in[i]);
  }
  // Line breaks and tabs become blanks; other control characters, emoji and
  // everything past Latin-1 are dropped; white-space runs become one blank.
  std::u32string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    if (c == U'\n' || c == U'\r' || c == U'\t') c = U' ';
    // The upper bound drops 0xFF and every code point above it, including the U+FFFD from
    // undecodable bytes, emoji and non-Latin scripts.
    if (c < 32 || c > 254) continue;
    // NEL (0x85) and no-break space (0xA0) count as blanks. A blank is added only after a
    // non-blank, so leading blanks vanish and runs collapse: "\n a\t\tb " gives "a b" once the
    // trailing blank is removed below.
    const bool space = c == U' ' || c == 0x85 || c == 0xA0;
    if (space) {
      if (!out.empty() && out.back() != U' ') out.push_back(U' ');
    } else {
      out.push_back(c);
    }
  }
  while (!out.empty() && out.back() == U' ') out.pop_back();
  return encode(out);
}

}  // namespace

// ---------------------------------------------------------------- geometry

TerminalSize resolve_terminal_size(const char* columns_env, const char* lines_env,
                                   std::optional<TerminalSize> terminal) {
  // Each dimension is resolved separately. A valid environment value wins; otherwise the queried
  // terminal is used, and 80x24 applies when no size is reported or the reported size is zero.
  // Example: COLUMNS="100", no LINES and a 120x40 terminal give 100x40.
  int columns = 0;
  int lines = 0;
  positive_int(columns_env, columns);
  positive_int(lines_env, lines);
  if (columns <= 0 || lines <= 0) {
    const TerminalSize fallback{80, 24};
    const TerminalSize size = terminal.value_or(fallback);
    if (columns <= 0) columns = size.columns > 0 ? size.columns : fallback.columns;
    if (lines <= 0) lines = size.lines > 0 ? size.lines : fallback.lines;
  }
  return TerminalSize{columns, lines};
}

TerminalSize measure_terminal_size() {
  return resolve_terminal_size(std::getenv("COLUMNS"), std::getenv("LINES"), query_stdout_terminal());
}

int dashboard_width(std::optional<int> columns) {
  if (!columns) return 79;
  // Leaves one column free, clamps to 60–120 and rounds down to an even width. For example, 100
  // columns give 99, then 98; 200 give 120; 40 give 60. An unknown terminal gives 79 without
  // clamping.
  int w = std::clamp(*columns - 1, 60, 120);
  if (w % 2 != 0) --w;
  return w;
}

int dashboard_height(std::optional<int> lines) { return lines ? *lines : 25; }

// Thirteen rows are set aside and the rest is clamped to 3–15 log rows. For example, 24 lines give
// 11, 40 give 15 and 10 give 3.
int dashboard_log_rows(int height) { return std::clamp(height - 13, 3, 15); }

bool emoji_double_width_setting(std::string_view value) {
  // The check ignores case and surrounding blanks; only "1", "TRUE" and "YES" count as set.
  const std::string v = ascii_upper(trim(value));
  return v == "1" || v == "TRUE" || v == "YES";
}

bool USE_ASCII_IN_CLOUD() {
  // The environment is read once, on the first call; later changes to the variable are not seen.
  // Static initialisation makes that first read thread-safe.
  static const bool flag = [] {
    const char* v = std::getenv("TARVELO_EMOJI_DOUBLE_WIDTH");
    return v != nullptr && emoji_double_width_setting(v);
  }();
  return flag;
}

// ---------------------------------------------------------------- construction

ModernTradingInterface::ModernTradingInterface(int /*max_logs*/,
                                               std::optional<LocalDateTime> session_start_time,
                                               StartGetter session_start_getter,
                                               DurationGetter duration_secs_getter,
                                               DashboardSetup setup)
    : _session_start_getter(std::move(session_start_getter)),
      _duration_secs_getter(std::move(duration_secs_getter)),
      out_(setup.out ? setup.out : &std::cout),
      err_(setup.err ? setup.err : &std::cerr),
      ascii_(setup.ascii_markers ? *setup.ascii_markers : USE_ASCII_IN_CLOUD()) {
  // An injected size skips the getenv and ioctl query. If the query throws, the size stays
  // unknown, and width and height fall back to 79 and 25.
  if (setup.terminal_size) {
    size_ = setup.terminal_size;
  } else {
    try {
      size_ = measure_terminal_size();
    } catch (...) {
      size_.reset();
    }
  }
  // These values derive from size_, so they must be computed after it is set. log_width_ is a copy
  // taken here, so add_log keeps cutting lines to the width measured at construction.
  terminal_width = _get_terminal_width();
  terminal_height = _get_terminal_height();
  max_logs = _calculate_max_logs();
  // Without a given start time, the session clock counts from the moment the interface is built.
  start_time = session_start_time ? *session_start_time : now_point();
  log_width_ = terminal_width;
}

int ModernTradingInterface::_get_terminal_width() const {
  return dashboard_width(size_ ? std::optional<int>(size_->columns) : std::nullopt);
}

int ModernTradingInterface::_get_terminal_height() const {
  return dashboard_height(size_ ? std::optional<int>(size_->lines) : std::nullopt);
}

int ModernTradingInterface::_calculate_max_logs() const {
  return dashboard_log_rows(_get_terminal_height());
}

// In ASCII-marker mode the box is always 78 wide, whatever the terminal width.
int ModernTradingInterface::box_width() const { return ascii_ ? 78 : terminal_width - 2; }

// ---------------------------------------------------------------- log

void ModernTradingInterface::add_log(std::string_view message) {
  // The timestamp uses the clock seam's local time, truncated to the whole second.
  const std::time_t secs = static_cast<std::time_t>(std::floor(clock().now()));
  const std::tm local = clock().local_time(secs);
  std::string text = sanitise_log_text(message);
  if (text.empty()) return;
  std::string line = fmt::format("[{:02}:{:02}:{:02}] {}", local.tm_hour, local.tm_min, local.tm_sec, text);
  // A line longer than width−6 characters is cut to width−9 characters plus "...", which is
  // exactly width−6. With width 98, anything over 92 characters becomes 89 characters plus "...".
  if (length(line) > log_width_ - 6) line = first_chars(line, log_width_ - 9) + "...";
  // The lock covers only the deque changes; sanitising and formatting happen before it. The deque
  // holds at most kLogCapacity lines, and the oldest is dropped first.
  std::lock_guard lock(logs_mutex_);
  logs_.push_back(std::move(line));
  if (logs_.size() > kLogCapacity) logs_.pop_front();
}

// Returns a copy taken under the lock, so callers can iterate it without holding the mutex.
std::vector<std::string> ModernTradingInterface::logs() const {
  std::lock_guard lock(logs_mutex_);
  return {logs_.begin(), logs_.end()};
}

// ---------------------------------------------------------------- data

void ModernTradingInterface::update_bot_data(const BotDataUpdate& d) {
  // Text fields change only on a present, non-empty value, so an update cannot blank an existing
  // broker or currency. expiration_time, in contrast, accepts an empty value after trimming.
  const auto text = [](const std::optional<std::string>& v, std::string& field) {
    if (v && !v->empty()) field = *v;
  };
  text(d.broker, broker);
  text(d.account_type, account_type);
  text(d.currency, currency);
  text(d.strategy, strategy);
  text(d.management, management);
  if (d.expiration_time) expiration_time = trim(*d.expiration_time);
  if (d.balance) balance = *d.balance;
  if (d.confluences) confluences = *d.confluences;
  if (d.masaniello_current_step) masaniello_current_step = *d.masaniello_current_step;
  if (d.masaniello_num_events) masaniello_num_events = *d.masaniello_num_events;
  if (d.masaniello_max_step) masaniello_max_step = *d.masaniello_max_step;
  // These fields copy the optional only when it is engaged, so an update can set them but never
  // clear them.
  if (d.management_current_level) management_current_level = d.management_current_level;
  if (d.management_total_levels) management_total_levels = d.management_total_levels;
  if (d.management_max_level) management_max_level = d.management_max_level;
  if (d.win_count) win_count = *d.win_count;
  if (d.loss_count) loss_count = *d.loss_count;
  if (d.pnl) pnl = *d.pnl;
  if (d.current_operation) current_operation = d.current_operation;
  if (d.total_operacoes_win) total_operacoes_win = *d.total_operacoes_win;
  if (d.total_operacoes_loss) total_operacoes_loss = *d.total_operacoes_loss;
  if (d.tournament_position) tournament_position = d.tournament_position;
}

double ModernTradingInterface::get_win_rate() const {
  // The counts are widened to long long before adding. The rate is a percentage rounded to two
  // decimals: 2 wins and 1 loss give 66.666…, shown as 66.67.
  const long long total = static_cast<long long>(total_operacoes_win) + total_operacoes_loss;
  if (total == 0) return 0.0;
  const double rate = static_cast<double>(total_operacoes_win) / static_cast<double>(total) * 100.0;
  return std::round(rate * 100.0) / 100.0;
}

std::string ModernTradingInterface::get_friendly_account_name(std::string_view type) const {
  const std::string upper = ascii_upper(type);
  std::string name;
  // Matching ignores case, and unknown types are shown as given. Only TOURNAMENT gets a position
  // suffix, such as " (3)".
  if (upper == "PRACTICE" || upper == "DEMO") {
    name = t("account_demo");
  } else if (upper == "REAL") {
    name = t("account_real");
  } else if (upper == "TOURNAMENT") {
    name = t("account_tournament");
  } else {
    name = std::string(type);
  }
  if (upper == "TOURNAMENT" && tournament_position) name += fmt::format(" ({})", *tournament_position);
  return name;
}

std::string ModernTradingInterface::get_account_display() const {
  std::string shown = get_friendly_account_name(account_type);
  const std::string expiry = trim(expiration_time);
  if (!expiry.empty()) shown += "/" + expiry;
  return shown;
}

std::string ModernTradingInterface::_get_version() const {
  try {
    // Any failure gives the default: a missing file, invalid JSON, a non-object document or a
    // non-integer field. Missing fields take 2, 4 and 0. Minor is padded to two digits and patch
    // to three, so {2, 4, 22} gives "v2.04.022".
    std::ifstream in(default_version_read_path(), std::ios::binary);
    if (!in) return std::string(kDefaultVersion);
    const nlohmann::json doc = nlohmann::json::parse(in);
    if (!doc.is_object()) return std::string(kDefaultVersion);
    const auto number = [&](const char* key, long long missing) -> long long {
      if (!doc.contains(key)) return missing;
      const auto& v = doc.at(key);
      if (!v.is_number_integer()) throw std::runtime_error("not a whole number");
      return v.get<long long>();
    };
    const long long major = number("major", 2);
    const long long minor = number("minor", 4);
    const long long patch = number("patch", 0);
    return fmt::format("v{}.{:02}.{:03}", major, minor, patch);
  } catch (...) {
    return std::string(kDefaultVersion);
  }
}

LocalDateTime ModernTradingInterface::_get_effective_start_time() {
  // Once a far-future start has been seen, the getter is no longer consulted.
  if (_use_fallback_start) return start_time;
  if (_session_start_getter) {
    std::optional<LocalDateTime> answer;
    try {
      answer = _session_start_getter();
    } catch (...) {
      answer.reset();
    }
    if (answer) {
      const LocalDateTime now = now_point();
      // A start at most 60 s ahead of now is returned as given; session_clock_text then shows zero
      // until it is reached.
      if (*answer - now <= std::chrono::seconds(60)) return *answer;
      // A start far in the future is implausible: count from now, for good.
      _use_fallback_start = true;
      start_time = now;
      return start_time;
    }
  }
  return start_time;
}

std::string ModernTradingInterface::session_clock_text() {
  std::optional<long long> secs;
  // The seconds come from the first source that works: a valid duration from the getter, then the
  // last valid duration seen, then wall time since the effective start. NaN, infinite or negative
  // durations are ignored, and getter exceptions are swallowed.
  if (_duration_secs_getter) {
    try {
      const std::optional<double> d = _duration_secs_getter();
      if (d && std::isfinite(*d) && *d >= 0) {
        secs = static_cast<long long>(*d);
        _last_duration_secs = secs;
      }
    } catch (...) {
    }
    if (!secs && _last_duration_secs) secs = _last_duration_secs;
  }
  if (!secs) {
    const LocalDateTime start = _get_effective_start_time();
    const LocalDateTime now = now_point();
    long long elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
    // A negative elapsed time shows as zero. When there is no start getter, start_time moves to
    // now, so later frames count from this point.
    if (elapsed < 0) {
      elapsed = 0;
      if (!_session_start_getter) start_time = now;
    }
    secs = elapsed;
  }
  // Hours are padded to three digits and minutes to two; seconds are not shown. For example, 3725
  // s gives "001:02".
  return fmt::format("{:03}:{:02}", *secs / 3600, (*secs % 3600) / 60);
}

std::string ModernTradingInterface::_shorten_strategy_name(const std::string& name) {
  if (name.empty()) return name;
  try {
    std::string s = trim(name);
    // A bracketed suffix such as " (v2)" goes with the blanks around it.
    if (!s.empty() && s.back() == ')') {
      // Only a final bracket group is removed: "Alpha (v2)" becomes "Alpha". The search starts
      // before the closing ')', and nothing is cut if the nearest bracket found is another ')'.
      const std::size_t open = s.find_last_of("()", s.size() - 2);
      if (open != std::string::npos && s[open] == '(') s = trim(std::string_view(s).substr(0, open));
    }
    const std::string upper = ascii_upper(s);
    const auto names_multi = [&upper](std::size_t at) {
      const std::string_view rest = std::string_view(upper).substr(std::min(at, upper.size()));
      return rest.rfind("INDICADORES", 0) == 0 || rest.rfind("INDICATOR", 0) == 0;
    };
    if (upper.rfind("MULTI", 0) == 0) {
      // "INDICADORES" or "INDICATOR" must follow "MULTI", either directly or after one '-' or
      // blank, in any case. "Multi-Indicator" and "MULTIINDICADORES" both become
      // "Multi-indicadores".
      const bool separator =
          upper.size() > 5 && (upper[5] == '-' || std::isspace(static_cast<unsigned char>(upper[5])));
      if (names_multi(5) || (separator && names_multi(6))) return "Multi-indicadores";
    }
    return s;
  } catch (...) {
    // If trimming or upper-casing throws, the name is returned unchanged.
    return name;
  }
}

std::string ModernTradingInterface::management_text() const {
  if (management.empty()) return {};
  // Only the text before the first comma names the management. For "Soros, Proteção" the name is
  // "Soros", while the protection check below still scans the whole string.
  const std::string name = trim(std::string_view(management).substr(0, management.find(',')));
  const std::string suffix =
      management_max_level && *management_max_level > 0 ? fmt::format(" (max {})", *management_max_level) : "";
  const auto contains = [](std::string_view hay, std::string_view needle) {
    return hay.find(needle) != std::string_view::npos;
  };
  const auto levels = [&] {
    if (management_current_level && management_total_levels && *management_total_levels > 0)
      return fmt::format(" {}/{}", *management_current_level, *management_total_levels);
    return std::string();
  };
  // Martingale and Soros show current/total levels only when both are known and the total is
  // positive, then " (max n)" when a positive maximum level is set.
  if (contains(name, "Martingale")) return "MARTINGALE" + levels() + suffix;
  if (contains(name, "Masaniello")) {
    // The Masaniello step is shown one-based. The maximum prefers management_max_level and
    // otherwise uses masaniello_max_step + 1 when that step is not negative. Step 0 of 5 with max
    // step 3 gives "MASANIELLO 1/5 (max 4)".
    if (masaniello_num_events <= 0) return "MASANIELLO" + suffix;
    std::string text = fmt::format("MASANIELLO {}/{}", masaniello_current_step + 1, masaniello_num_events);
    std::optional<int> v;
    if (management_max_level) {
      v = management_max_level;
    } else if (masaniello_max_step >= 0) {
      v = masaniello_max_step + 1;
    }
    if (v && *v > 0) text += fmt::format(" (max {})", *v);
    return text;
  }
  if (contains(name, "Soros")) {
    const bool protection = contains(management, "Proteção") || contains(management, "Protecao");
    return std::string(protection ? "SOROS + PROTEÇÃO" : "SOROS") + levels() + suffix;
  }
  // Mão fixa gets neither levels nor suffix. Any other name is upper-cased by text_upper, accented
  // Latin-1 letters included.
  if (contains(name, "Mão fixa") || contains(name, "Mao fixa")) return "MÃO FIXA";
  return text_upper(name);
}

// Lines hold at most max_width−2 characters. A word longer than that gets a line of its own, cut
// to max_width−5 characters plus "...". With max_width 10, "abcdefghijk" becomes "abcde...". Text
// is split on single spaces, so runs of spaces make empty words that stay inside the current line
// as extra blanks.
std::vector<std::string> ModernTradingInterface::_break_text_into_lines(std::string_view text, int max_width) {
  std::vector<std::string> lines;
  std::string current;
  const int room = max_width - 2;
  std::size_t pos = 0;
  // The <= bound lets the text after the last space be processed as a word. pos = end + 1 then
  // passes the end, which stops the loop. Empty text produces no lines.
  while (pos <= text.size()) {
    std::size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string word(text.substr(pos, end - pos));
    pos = end + 1;
    const std::string candidate = current.empty() ? word : current + " " + word;
    if (length(candidate) <= room) {
      current = candidate;
      continue;
    }
    if (!current.empty()) lines.push_back(current);
    current.clear();
    if (length(word) > room) {
      lines.push_back(first_chars(word, max_width - 5) + "...");
    } else {
      current = word;
    }
  }
  if (!current.empty()) lines.push_back(current);
  return lines;
}

// ---------------------------------------------------------------- drawing

void ModernTradingInterface::clear_screen() {
  // Clears the screen and homes the cursor. Failures and the stream's error flags are discarded,
  // so the frame that follows starts with a clear stream.
  try {
    *out_ << "\x1b[2J\x1b[H" << std::flush;
  } catch (...) {
  }
  out_->clear();
}

std::string ModernTradingInterface::line_account(int content) const {
  // x adds one blank before the balance in ASCII-marker mode, in both layouts.
  const int x = ascii_ ? 1 : 0;
  const bool up = pnl >= 0;
  const std::string marker = ascii_ ? (up ? "+" : "-") : (up ? "🟢" : "🔴");
  const std::string broker_label = t("interface_broker");
  const std::string account_label = t("interface_account");
  const std::string balance_label = t("interface_balance");
  const std::string display = get_account_display();
  const std::string amount = currency + " " + two_decimals(balance);

  const int a = length(broker_label + " " + broker);
  const int b = length(account_label + " " + display);
  const int c = length(balance_label + " " + marker + " " + amount);
  const std::string balance_printed = paint(kWhite, balance_label) + " " + marker + paint(kGreen, amount);

  std::string body;
  int shown = 0;  // characters of body, the marker counted as the columns it takes
  const int marker_columns = ascii_ ? 1 : 2;
  // The wide layout is used when broker, account and balance fit with four spare characters; the
  // account is then centred in the room between the other two. Otherwise broker and account are
  // joined by " | ", with the account shortened if needed.
  if (a + b + c + 4 <= content) {
    const int room = content - a - c - 2;
    const int p = (room - b) / 2;
    const int q = room - b - p;
    body = paint(kWhite, broker_label) + " " + paint(kYellow, broker) + " " + blanks(p) +
           paint(kWhite, account_label) + " " + paint(kYellow, display) + blanks(q) + blanks(1 + x) +
           balance_printed;
    // shown adds up the printed widths segment by segment. c counts a blank after the marker that
    // the printed form lacks, and counts the marker as one character, so both are subtracted and
    // marker_columns is added back.
    shown = a + 1 + p + b + q + 1 + x + (c - 1) - 1 + marker_columns;
  } else {
    std::string shown_account = display;
    auto header = [&] { return broker_label + " " + broker + " | " + account_label + " " + shown_account; };
    std::string head = header();
    if (length(head) > content - c - 3) {
      // A tournament account with a non-zero position becomes "TRN (n)"; any other account text is
      // cut to 8 characters plus "...".
      if (ascii_upper(account_type) == "TOURNAMENT" && tournament_position && *tournament_position != 0) {
        shown_account = fmt::format("TRN ({})", *tournament_position);
      } else {
        shown_account = first_chars(display, 8) + "...";
      }
      head = header();
    }
    // r is the gap before the balance and is never negative.
    const int r = std::max(0, content - length(head) - c - 1 + x);
    body = paint(kWhite, broker_label) + " " + paint(kYellow, broker) + " | " + paint(kWhite, account_label) +
           " " + paint(kYellow, shown_account) + blanks(r) + balance_printed;
    shown = length(head) + r + (c - 1) - 1 + marker_columns;
  }
  // Keep the right border in line with the box.
  if (shown < content) body += blanks(content - shown);
  return "│ " + body + " │";
}

std::string ModernTradingInterface::line_score(int box) const {
  // Boxes 90 or more wide show the win rate with the WxL tally and a profit label. Narrower boxes
  // show only the tally, and the profit has no label.
  const bool wide = box >= 90;
  const bool up = pnl >= 0;
  const std::string marker = ascii_ ? (up ? "+" : "-") : (up ? "🟢" : "🔴");
  const std::string win_label = t("interface_win");
  const std::string loss_label = t("interface_loss");
  const std::string win_text = win_label + " " + std::to_string(win_count);
  const std::string loss_text = loss_label + " " + std::to_string(loss_count);

  std::string score_label;
  std::string score_value;
  const std::string tally = fmt::format("{}x{}", total_operacoes_win, total_operacoes_loss);
  if (wide) {
    score_label = t("interface_win_rate");
    score_value = fmt::format("{:.1f}% ({})", get_win_rate(), tally);
  } else {
    score_label = t("interface_score");
    score_value = tally;
  }
  const int score_len = length(score_label + " " + score_value);

  const double initial = balance - pnl;
  // The percentage is taken against the balance before profit, and is zero when that base is not
  // positive. Balance 110 with pnl 10 gives base 100 and "+10.0%". The amount shows |pnl|; the
  // sign is carried by the percentage, the marker and the colour.
  double pct = initial > 0 ? pnl / initial * 100.0 : 0.0;
  pct = std::round(pct * 10.0) / 10.0;
  const std::string coloured =
      currency + " " + two_decimals(std::fabs(pnl)) + " (" + fmt::format("{:+.1f}", pct) + "%)";
  std::string profit_counted;
  std::string profit_printed;
  const std::string_view colour = up ? kGreen : kRed;
  if (wide) {
    const std::string label = t("interface_pnl");
    profit_counted = label + " " + marker + " " + coloured;
    profit_printed = paint(kWhite, label) + " " + marker + paint(colour, coloured);
  } else {
    profit_counted = " " + marker + " " + coloured;
    profit_printed = " " + marker + paint(colour, coloured);
  }
  const int w = length(win_text);
  const int l = length(loss_text);
  const int p = length(profit_counted);
  // The printed profit is one character shorter than the counted one; a
  // one-column ASCII marker needs that character back to reach the border.
  const int spacing = std::max(0, box - w - l - p - 4 + (ascii_ ? 1 : 0));
  // gap places the score about three columns right of the centre of spacing, capped so the score
  // still fits. With spacing 40 and score_len 10: (30/2)+3 = 18, under the cap of 30, leaving 12
  // blanks after the score.
  const int gap = std::min(std::max(0, (spacing - score_len) / 2 + 3), std::max(0, spacing - score_len));

  return "│ " + paint(kWhite, win_label) + " " + paint(kYellow, std::to_string(win_count)) + " " +
         paint(kWhite, loss_label) + " " + paint(kYellow, std::to_string(loss_count)) + " " + blanks(gap) +
         paint(kWhite, score_label) + " " + paint(kYellow, score_value) +
         blanks(spacing - gap - score_len) + profit_printed + " │";
}

std::string ModernTradingInterface::line_strategy(int box) const {
  const std::string shown = _shorten_strategy_name(strategy);
  const std::string m = management_text();
  std::string joined;
  for (std::size_t i = 0; i < confluences.size(); ++i) {
    if (i) joined += ", ";
    joined += confluences[i];
  }
  const std::string label = t("interface_strategy");
  const std::string l_text = label + " " + shown;
  // room is the box width left for the strategy text after the management text and four padding
  // characters.
  const int room = box - length(m) - 4;
  bool cut = false;
  if (!joined.empty() && length(l_text + " (" + joined + ")") > room) {
    // The confluences are cut so that the label, " (", the list and "..." fit in room. If less
    // than one character would be left, the list is dropped. A cut list keeps its "(" but loses
    // the ")".
    const int n = room - length(l_text) - 5;
    if (n < 1) {
      joined.clear();
    } else {
      joined = first_chars(joined, n) + "...";
      cut = true;
    }
  }
  std::string display = l_text;
  std::string printed = paint(kWhite, label) + " " + paint(kYellow, shown);
  if (!joined.empty()) {
    const std::string bracketed = cut ? "(" + joined : "(" + joined + ")";
    display += " " + bracketed;
    printed += " " + paint(kYellow, bracketed);
  }
  if (!m.empty()) {
    // At least one blank separates strategy and management. Without management, blanks pad to the
    // border; blanks turns a negative count into none.
    printed += blanks(std::max(1, box - length(display) - length(m) - 2)) + paint(kYellow, m);
  } else {
    printed += blanks(box - length(display) - 2);
  }
  return "│ " + printed + " │";
}

std::string ModernTradingInterface::line_operation(int box) {
  std::string op = current_operation && !current_operation->empty() ? "=> " + *current_operation
                                                                    : t("interface_operation_status");
  // Width is measured without colour codes. A text too long for box−14 is stripped of colour and
  // cut to box−17 characters plus "...". box−8 leaves room for the six-character clock and the
  // padding.
  int op_len = length(strip_colours(op));
  if (op_len > box - 14) {
    op = first_chars(strip_colours(op), box - 17) + "...";
    op_len = length(op);
  }
  return "│ " + op + blanks(box - 8 - op_len) + paint(kGrey, session_clock_text()) + " │";
}

void ModernTradingInterface::draw_frame(std::ostream& out) {
  // Every write checks the stream, so that a failing output ends the draw.
  const auto put = [&out](const std::string& line) {
    out << line << '\n';
    if (!out) throw std::runtime_error("output stream failed");
  };
  const auto flush = [&out] {
    out.flush();
    if (!out) throw std::runtime_error("output stream failed");
  };
  const int box = box_width();
  const int content = box - 2;
  const std::string rule = repeat("─", box);

  // Rows are written in order, and flushes follow the account and score rows. The first failed
  // write or flush throws and ends the frame.
  clear_screen();
  put("┌" + rule + "┐");
  // The account row appears only when both broker and account type are known; the strategy row
  // appears only when a strategy is set.
  if (!broker.empty() && !account_type.empty()) {
    put(line_account(content));
    flush();
  }
  put(line_score(box));
  flush();
  if (!strategy.empty()) put(line_strategy(box));
  put(line_operation(box));
  put("└" + rule + "┘");

  std::vector<std::string> visible;
  {
    std::lock_guard lock(logs_mutex_);
    // Only the newest max_logs entries are copied under the lock, so the rows are drawn without
    // holding it. With 20 logs and 11 rows, entries 9 to 19 are shown.
    const std::size_t rows = static_cast<std::size_t>(std::max(0, max_logs));
    const std::size_t from = logs_.size() > rows ? logs_.size() - rows : 0;
    visible.assign(logs_.begin() + static_cast<std::ptrdiff_t>(from), logs_.end());
  }
  put("┌" + rule + "┐");
  put("│" + centre(" " + t("interface_logs_title"), box) + "│");
  put("├" + rule + "┤");
  for (int row = 0; row < max_logs; ++row) {
    if (static_cast<std::size_t>(row) < visible.size()) {
      std::string entry = visible[static_cast<std::size_t>(row)];
      // Entries wider than the content are cut to content−3 characters plus "...", then padded to
      // the right border.
      if (length(entry) > content) entry = first_chars(entry, content - 3) + "...";
      put("│ " + entry + blanks(box - length(entry) - 1) + "│");
    } else {
      put("│" + blanks(box) + "│");
    }
  }
  put("└" + rule + "┘");
  // The footer is centred across the box plus its two border columns.
  put(centre(t("interface_tarvelo_bot") + " " + _get_version(), box + 2));
  flush();
}

void ModernTradingInterface::draw_interface() {
  // After any failure, the error flags of out_ are cleared so the next frame can write again, and
  // the error is reported on err_. Failures while writing to err_ are ignored, and its flags are
  // cleared as well.
  try {
    draw_frame(*out_);
  } catch (const std::exception& e) {
    out_->clear();
    try {
      *err_ << "\n[modern_interface] draw_interface error: " << e.what() << '\n' << std::flush;
    } catch (...) {
    }
    err_->clear();
  } catch (...) {
    out_->clear();
    try {
      *err_ << "\n[modern_interface] draw_interface error: unknown error\n" << std::flush;
    } catch (...) {
    }
    err_->clear();
  }
}

// ---------------------------------------------------------------- unused by the bot

void ModernTradingInterface::show_initialization(const std::string& broker_name, const std::string& type,
                                                 double start_balance, const std::string& currency_symbol) {
  // These fields are set directly, not through update_bot_data, so empty values are accepted here
  // too.
  broker = broker_name;
  account_type = type;
  balance = start_balance;
  currency = currency_symbol;
  initial_balance = start_balance;
  add_log(t("interface_bot_started"));
  add_log(t("interface_connected_broker", {{"broker", broker}}));
  add_log(t("interface_initial_balance", {{"currency", currency}, {"balance", balance}}));
  add_log(t("interface_waiting_signals"));
  draw_interface();
}

void ModernTradingInterface::show_operation_start(const std::string& asset, const std::string& direction,
                                                  double value) {
  // Two frames are drawn in this call: the first shows the signal text, the second the executing
  // text.
  current_operation = "Sinal: " + asset + " " + direction;
  add_log(t("interface_signal_found", {{"asset", asset}, {"direction", direction}}));
  draw_interface();
  current_operation = t("interface_operation_executing", {{"asset", asset}, {"direction", direction}});
  add_log(t("interface_operation_value", {{"currency", currency}, {"value", value}}));
  draw_interface();
}

void ModernTradingInterface::show_operation_result(bool is_win, double profit_or_loss, double value) {
  // A win adds profit_or_loss; a loss subtracts the stake value and ignores profit_or_loss. Only
  // win_count and loss_count change, so the score tally from total_operacoes_win/loss stays as
  // update_bot_data left it.
  if (is_win) {
    ++win_count;
    pnl += profit_or_loss;
    balance += profit_or_loss;
    add_log(t("interface_win_result", {{"currency", currency}, {"profit", profit_or_loss}}));
  } else {
    ++loss_count;
    pnl -= value;
    balance -= value;
    add_log(t("interface_loss_result", {{"currency", currency}, {"loss", value}}));
  }
  current_operation.reset();
  draw_interface();
}

void ModernTradingInterface::show_finalization() {
  current_operation = "Finalizando...";
  add_log("🛑 Encerrando operações...");
  draw_interface();
  current_operation.reset();
  // The emoji in these lines are dropped by sanitise_log_text before the text is stored, since
  // they lie above Latin-1.
  add_log("📊 Resultado final: " + currency + " " + fmt::format("{:+.2f}", pnl));
  add_log("📈 Taxa de acerto: " + TValue(get_win_rate()).text() + "%");
  add_log("✅ Bot encerrado com sucesso!");
  draw_interface();
}

}  // namespace tarvelo
