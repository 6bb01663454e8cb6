/*
 * Finds the cloud database settings and talks to the server through the MariaDB C client library.
 * Settings are looked for first in TARVELO_DB_URL, then a .env file beside the program, then DB_*
 * variables, then section CLOUD of config.txt; resolve_db_setting turns a URL or a parameter set
 * into DbConnectionParams. DbConnection::open sets time-outs, utf8mb4 and a socket-wait hook, and
 * runs each statement as a prepared statement with bound parameters, returning query columns as
 * text. DbLink keeps one connection, pings it before use and reopens it when lost. The hook lets a
 * DbWaitCut, installed on the calling thread by DbWaitScope or DbInterruptScope, end a blocked
 * wait early.
 */
#include "records/cloud_db.hpp"

#include <mysql.h>
#include <errmsg.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <chrono>
#include <mutex>
#include <thread>
#include <sstream>

#include <fmt/format.h>

#include "foundation/clock.hpp"
#include "foundation/config_manager.hpp"
#include "foundation/crypto_util.hpp"
#include "foundation/ini.hpp"
#include "foundation/interrupt.hpp"

namespace tarvelo {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBlanks = " \t\r\n\f\v";

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kBlanks);
  return std::string(s.substr(b, e - b + 1));
}

// An unset variable gives none; a set but empty one gives "".
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// A port: a whole number 0..65535 (surrounding blanks allowed, as int() reads it).
std::optional<int> parse_port(std::string_view text) {
  // Only digits after one optional "+" are accepted, and parsing stops as soon as the value passes
  // 65535, so it cannot overflow. Examples: " 3306 " gives 3306; "70000" is refused at its fifth
  // digit; "-1" and "3306.0" are refused.
  std::string t = trim(text);
  if (t.empty()) return std::nullopt;
  std::size_t i = 0;
  if (t[0] == '+') i = 1;
  if (i >= t.size()) return std::nullopt;
  long long value = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    value = value * 10 + (t[i] - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<int>(value);
}

int port_or_throw(std::string_view text) {
  auto port = parse_port(text);
  if (!port) throw DbConfigError("Porta do banco de dados inválida (deve ser um número inteiro)");
  return *port;
}

// Strips one matched pair of double quotes, then one matched pair of single quotes: "'abc'"
// wrapped in double quotes becomes abc, while an unmatched quote stays.
std::string strip_quotes(std::string value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
  return value;
}

// Section CLOUD of the program's own config.txt; nothing on any failure.
DbSetting from_program_config(const fs::path& file) {
  try {
    std::error_code ec;
    // A missing or non-regular file gives the empty setting without an error.
    if (!fs::is_regular_file(file, ec)) return {};
    auto doc = ini::Document::parse(fsutil::read_file(file));
    protect_secret_settings_file(file.string(), doc);
    if (!doc.has_section("CLOUD")) return {};
    auto value = [&](std::string_view key, std::string_view def) {
      const ConfigValue* v = doc.find("CLOUD", key);
      // A missing key takes its default, and every value is trimmed.
      return trim(v ? v->to_text() : std::string(def));
    };
    std::string host = value("db_host", "");
    // db_host wins over db_url when both are given.
    if (!host.empty()) {
      DbConnectionParams p;
      p.host = host;
      // A bad db_port throws DbConfigError, which the catch below turns into no setting at all.
      p.port = port_or_throw(value("db_port", "3306"));
      p.user = value("db_user", "root");
      p.password = value("db_password", "");
      p.database = value("db_name", "tarvelo_cloud");
      return p;
    }
    std::string url = value("db_url", "");
    if (!url.empty()) return url;
  } catch (...) {
  }
  return {};
}

std::string utf8mb4_collation_sql() { return "SET NAMES utf8mb4 COLLATE utf8mb4_unicode_ci"; }

// The cut that the calling thread's socket waits watch; DbWaitScope sets it and restores the
// previous one.
thread_local DbWaitCut* t_wait_cut = nullptr;

// Every wait of the client library for its socket: the socket, and the
// calling thread's cut when it has one. Answers as the library's own wait
// does: 1 ready, 0 time-out, -1 error.
int wait_for_socket(my_socket socket, my_bool is_read, int timeout_ms) {
  DbWaitCut* cut = t_wait_cut;
  // A negative timeout_ms clamps the deadline to now, but the poll then waits with no limit, since
  // wait stays -1.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  for (;;) {
    // Checked before every poll. A cut answers as a time-out; a cut made with park first holds the
    // thread in pause() for as long as parks() is true.
    if (cut && cut->is_cut()) {
      while (cut->parks()) ::pause();
      return 0;
    }
    pollfd fds[2] = {{static_cast<int>(socket), static_cast<short>(is_read ? POLLIN : POLLOUT), 0},
                     {cut ? cut->fd() : -1, POLLIN, 0}};
    int wait = -1;
    if (timeout_ms >= 0) {
      // The remaining time is recomputed on each pass, so EINTR or a cut wake-up never stretches
      // the deadline; it is clamped at 0.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      wait = static_cast<int>(std::max<long long>(left.count(), 0));
    }
    // Without a cut, only the socket is polled, so the -1 entry is never passed.
    const int n = ::poll(fds, cut ? 2 : 1, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // Socket readiness wins when the socket and the cut are ready together.
    if (fds[0].revents != 0) return 1;
    if (n == 0) return 0;
    // Only the cut woke the wait: the loop's first step answers it.
  }
}

void library_init() {
  static std::once_flag once;
  // call_once runs the library setup once per process, even with several threads opening
  // connections at the same time.
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

}  // namespace

// --- connection settings -----------------------------------------------------

DbConnectionParams parse_db_url(std::string_view url) {
  constexpr std::string_view scheme = "mysql://";
  if (url.substr(0, scheme.size()) != scheme) throw DbConfigError("DB URL deve começar com mysql://");
  std::string_view rest = url.substr(scheme.size());
  DbConnectionParams p;
  std::string_view address = rest;
  if (auto at = rest.find('@'); at != std::string_view::npos) {
    std::string_view credentials = rest.substr(0, at);
    address = rest.substr(at + 1);
    if (auto colon = credentials.find(':'); colon != std::string_view::npos) {
      p.user = std::string(credentials.substr(0, colon));
      p.password = std::string(credentials.substr(colon + 1));
    } else {
      p.user = std::string(credentials);
      p.password.clear();
    }
  }
  std::string_view host_part = address;
  if (auto slash = address.rfind('/'); slash != std::string_view::npos) {
    host_part = address.substr(0, slash);
    p.database = std::string(address.substr(slash + 1));
  }
  if (auto colon = host_part.find(':'); colon != std::string_view::npos) {
    p.host = std::string(host_part.substr(0, colon));
    p.port = port_or_throw(host_part.substr(colon + 1));
  } else {
    p.host = std::string(host_part);
  }
  if (p.host.empty()) p.host = "127.0.0.1";
  return p;
}

std::optional<DbConnectionParams> resolve_db_setting(const DbSetting& setting) {
  // A malformed URL throws from parse_db_url; any alternative other than a URL or a parameter set
  // gives none.
  if (auto* url = std::get_if<std::string>(&setting)) return parse_db_url(*url);
  if (auto* params = std::get_if<DbConnectionParams>(&setting)) return *params;
  return std::nullopt;
}

void apply_env_file(const fs::path& file) {
  // The file can point the robot at another database and key: only a regular
  // file that no other user may write is trusted.
  struct stat st{};
  // stat follows symbolic links, so the checks apply to the file finally reached.
  if (::stat(file.c_str(), &st) != 0) return;
  if (!S_ISREG(st.st_mode)) return;
  if (st.st_mode & S_IWOTH) return;
  if (st.st_size > 1024 * 1024) return;
  std::ifstream in(file, std::ios::binary);
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) {
    std::string text = trim(line);
    if (text.empty() || text[0] == '#') continue;
    auto eq = text.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(std::string_view(text).substr(0, eq));
    std::string value = strip_quotes(trim(std::string_view(text).substr(eq + 1)));
    if (key.empty()) continue;
    ::setenv(key.c_str(), value.c_str(), 0);
    crypto::cleanse(value);
  }
}

std::optional<std::string> session_id_from_env() {
  std::string value = trim(env("TARVELO_SESSION_ID").value_or(""));
  if (value.empty()) return std::nullopt;
  return value;
}

DbSetting get_db_connection_config(const fs::path& dir) {
  // The second lookup below sees a TARVELO_DB_URL that the .env file has just set.
  if (auto url = env("TARVELO_DB_URL")) return *url;
  apply_env_file(dir / ".env");
  if (auto url = env("TARVELO_DB_URL")) return *url;
  if (auto host = env("DB_HOST")) {
    DbConnectionParams p;
    p.host = *host;
    // Unlike config.txt, a bad DB_PORT escapes this function as DbConfigError.
    p.port = port_or_throw(env("DB_PORT").value_or("3306"));
    p.user = env("DB_USERNAME").value_or("root");
    p.password = env("DB_PASSWORD").value_or("");
    p.database = env("DB_DATABASE").value_or("tarvelo_cloud");
    return p;
  }
  return from_program_config(dir / "config.txt");
}

fs::path program_dir() {
  std::error_code ec;
  // When the link cannot be read, the current folder is used instead; if that also fails, the path
  // is empty and the files are looked up relative to the process.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return fs::current_path(ec);
  return exe.parent_path();
}

DbSetting get_db_connection_config() { return get_db_connection_config(program_dir()); }

// --- the connection ----------------------------------------------------------

struct DbConnection::Impl {
  MYSQL* mysql = nullptr;
  ~Impl() {
    if (mysql) mysql_close(mysql);
  }

  // The message carries the client error code in parentheses before the library's text.
  [[noreturn]] void fail() const {
    throw DbError(mysql_errno(mysql), fmt::format("({}) {}", mysql_errno(mysql), mysql_error(mysql)));
  }
};

namespace {

struct Statement {
  MYSQL_STMT* stmt = nullptr;
  // mysql_stmt_init may return null; prepare_and_run checks for this before using stmt.
  explicit Statement(MYSQL* mysql) : stmt(mysql_stmt_init(mysql)) {}
  ~Statement() {
    if (stmt) mysql_stmt_close(stmt);
  }
  [[noreturn]] void fail() const {
    throw DbError(mysql_stmt_errno(stmt), fmt::format("({}) {}", mysql_stmt_errno(stmt), mysql_stmt_error(stmt)));
  }
};

// Binds the parameters; `storage` keeps the bound numbers alive.
struct BoundParams {
  // Each vector has one slot per parameter and is sized once in the initializer list, so pointers
  // into ints, doubles and lengths stay valid while the binds are used. A string's buffer points
  // into the caller's std::string, which must outlive the execute.
  std::vector<MYSQL_BIND> binds;
  std::vector<long long> ints;
  std::vector<double> doubles;
  std::vector<unsigned long> lengths;

  explicit BoundParams(const std::vector<DbParam>& params)
      : binds(params.size()), ints(params.size()), doubles(params.size()), lengths(params.size()) {
    for (std::size_t i = 0; i < params.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof b);
      const DbParam& p = params[i];
      if (std::holds_alternative<std::nullptr_t>(p)) {
        b.buffer_type = MYSQL_TYPE_NULL;
      } else if (auto* n = std::get_if<long long>(&p)) {
        ints[i] = *n;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
      } else if (auto* d = std::get_if<double>(&p)) {
        doubles[i] = *d;
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &doubles[i];
      } else {
        const std::string& s = std::get<std::string>(p);
        lengths[i] = static_cast<unsigned long>(s.size());
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(s.data());
        b.buffer_length = lengths[i];
        b.length = &lengths[i];
      }
    }
  }
};

void prepare_and_run(Statement& st, std::string_view sql, const std::vector<DbParam>& params) {
  if (!st.stmt) throw DbError(CR_OUT_OF_MEMORY, "(2008) out of memory");
  if (mysql_stmt_prepare(st.stmt, sql.data(), static_cast<unsigned long>(sql.size())) != 0) st.fail();
  // Checked before binding, because mysql_stmt_bind_param reads as many binds as the statement has
  // markers.
  if (mysql_stmt_param_count(st.stmt) != params.size())
    throw DbError(0, fmt::format("statement expects {} values, {} given", mysql_stmt_param_count(st.stmt),
                                 params.size()));
  BoundParams bound(params);
  // A statement without markers needs no bind call.
  if (!params.empty() && mysql_stmt_bind_param(st.stmt, bound.binds.data()) != 0) st.fail();
  if (mysql_stmt_execute(st.stmt) != 0) st.fail();
}

}  // namespace

// A non-blocking eventfd. If creation fails, fd_ is -1 and a cut is only seen through the flag, at
// the waiter's next pass.
DbWaitCut::DbWaitCut() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

DbWaitCut::~DbWaitCut() {
  if (fd_ >= 0) ::close(fd_);
}

void DbWaitCut::cut(bool park) noexcept {
  // park is stored before cut, so a waiter that sees the cut also sees the park request.
  if (park) park_.store(true);
  cut_.store(true);
  // Stays readable: every later wait sees it at once.
  if (fd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(fd_, &one, sizeof one);
  }
}

bool DbWaitCut::is_cut() const noexcept { return cut_.load(); }
bool DbWaitCut::parks() const noexcept { return park_.load(); }

DbWaitScope::DbWaitScope(std::shared_ptr<DbWaitCut> cut) : cut_(std::move(cut)), outer_(t_wait_cut) {
  // The previous cut is saved and put back by the destructor, so scopes nest last-in first-out on
  // one thread.
  t_wait_cut = cut_.get();
}

DbWaitScope::~DbWaitScope() { t_wait_cut = outer_; }

struct DbInterruptScope::Parts {
  // Member order matters: the cut is built first, the scope then installs it, and finally the wake
  // callback is registered. Destruction runs in reverse, so the callback is gone before the scope
  // restores the thread's previous cut. The lambda's copy of the shared_ptr keeps the cut alive.
  std::shared_ptr<DbWaitCut> cut = std::make_shared<DbWaitCut>();
  DbWaitScope scope{cut};
  interrupt::WakeScope wake{[c = cut] { c->cut(); }};
};

DbInterruptScope::DbInterruptScope() {
  // Other threads get no parts, and their waits are untouched.
  if (!interrupt::is_main_thread()) return;
  parts_ = std::make_unique<Parts>();
  // An interrupt asked for before the scope existed cuts at once, so the first wait returns a
  // time-out.
  if (interrupt::requested()) parts_->cut->cut();
}

DbInterruptScope::~DbInterruptScope() = default;

DbConnection::DbConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DbConnection::~DbConnection() = default;

std::unique_ptr<DbConnection> DbConnection::open(const DbConnectionParams& params) {
  library_init();
  auto impl = std::make_unique<Impl>();
  impl->mysql = mysql_init(nullptr);
  if (!impl->mysql) throw DbError(CR_OUT_OF_MEMORY, "(2008) out of memory");
  // Connecting gives up after 5 seconds, and each read or write after 10.
  unsigned int connect_timeout = 5, rw_timeout = 10;
  // The library does not reconnect by itself; DbLink::ensure pings and reopens instead.
  my_bool reconnect = 0;
  mysql_optionsv(impl->mysql, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  mysql_optionsv(impl->mysql, MYSQL_OPT_READ_TIMEOUT, &rw_timeout);
  mysql_optionsv(impl->mysql, MYSQL_OPT_WRITE_TIMEOUT, &rw_timeout);
  mysql_optionsv(impl->mysql, MYSQL_OPT_RECONNECT, &reconnect);
  mysql_optionsv(impl->mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_optionsv(impl->mysql, MARIADB_OPT_IO_WAIT, &wait_for_socket);
  // No option files: nothing outside the setting changes where we connect.
  if (!mysql_real_connect(impl->mysql, params.host.c_str(), params.user.c_str(), params.password.c_str(),
                          params.database.empty() ? nullptr : params.database.c_str(),
                          static_cast<unsigned int>(params.port), nullptr,
                          CLIENT_FOUND_ROWS)) {
    impl->fail();
  }
  // Autocommit on: each statement commits on its own.
  if (mysql_autocommit(impl->mysql, 1) != 0) impl->fail();
  std::unique_ptr<DbConnection> conn(new DbConnection(std::move(impl)));
  conn->execute(utf8mb4_collation_sql());
  return conn;
}

// False on any ping error, which makes DbLink::ensure reconnect.
bool DbConnection::ping() { return mysql_ping(impl_->mysql) == 0; }

// The server's id for this connection, kept by DbLink::ensure so it can wait for a lost connection
// to leave the process list.
unsigned long DbConnection::thread_id() const { return mysql_thread_id(impl_->mysql); }

unsigned long long DbConnection::execute(std::string_view sql, const std::vector<DbParam>& params) {
  Statement st(impl_->mysql);
  prepare_and_run(st, sql, params);
  my_ulonglong rows = mysql_stmt_affected_rows(st.stmt);
  // The library's all-ones count means no count is available, and it is reported as 0.
  return rows == static_cast<my_ulonglong>(-1) ? 0 : rows;
}

long long DbConnection::insert(std::string_view sql, const std::vector<DbParam>& params) {
  Statement st(impl_->mysql);
  prepare_and_run(st, sql, params);
  // The AUTO_INCREMENT value the statement produced; the library gives 0 when there was none.
  return static_cast<long long>(mysql_stmt_insert_id(st.stmt));
}

std::vector<DbRow> DbConnection::query(std::string_view sql, const std::vector<DbParam>& params) {
  Statement st(impl_->mysql);
  my_bool update_max = 1;
  // Makes mysql_stmt_store_result fill each field's max_length, which sizes the buffers below. A
  // null stmt is left for prepare_and_run to report.
  if (st.stmt) mysql_stmt_attr_set(st.stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
  prepare_and_run(st, sql, params);
  std::vector<DbRow> rows;
  MYSQL_RES* meta = mysql_stmt_result_metadata(st.stmt);
  // Without metadata the statement returns no result set, so the answer is empty.
  if (!meta) return rows;
  // Frees the metadata on every exit, including exceptions.
  struct MetaGuard {
    MYSQL_RES* r;
    ~MetaGuard() { mysql_free_result(r); }
  } guard{meta};
  // Buffers the whole result on the client, which is also when max_length is filled.
  if (mysql_stmt_store_result(st.stmt) != 0) st.fail();
  const unsigned columns = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  std::vector<MYSQL_BIND> binds(columns);
  std::vector<std::vector<char>> buffers(columns);
  std::vector<unsigned long> lengths(columns);
  std::vector<my_bool> nulls(columns);
  std::vector<my_bool> errors(columns);
  for (unsigned i = 0; i < columns; ++i) {
    // Numbers and dates arrive converted to text; 64 bytes hold any of them.
    std::size_t size = std::max<std::size_t>(fields[i].max_length, 64) + 1;
    buffers[i].assign(size, 0);
    std::memset(&binds[i], 0, sizeof binds[i]);
    binds[i].buffer_type = MYSQL_TYPE_STRING;
    binds[i].buffer = buffers[i].data();
    binds[i].buffer_length = static_cast<unsigned long>(size);
    binds[i].length = &lengths[i];
    binds[i].is_null = &nulls[i];
    binds[i].error = &errors[i];
  }
  if (columns > 0 && mysql_stmt_bind_result(st.stmt, binds.data()) != 0) st.fail();
  while (true) {
    int rc = mysql_stmt_fetch(st.stmt);
    if (rc == MYSQL_NO_DATA) break;
    // A return of 1 is an error. MYSQL_DATA_TRUNCATED falls through to the length test below.
    if (rc == 1) st.fail();
    DbRow row;
    for (unsigned i = 0; i < columns; ++i) {
      // Rows are keyed by column name, so a later column with the same name overwrites an earlier
      // one.
      std::string name(fields[i].name, fields[i].name_length);
      if (nulls[i]) {
        row[name] = std::nullopt;
        continue;
      }
      if (lengths[i] <= buffers[i].size()) {
        row[name] = std::string(buffers[i].data(), lengths[i]);
      } else {
        // Longer than its column's maximum (should not happen): fetch it whole.
        std::string whole(lengths[i], '\0');
        MYSQL_BIND b{};
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = whole.data();
        b.buffer_length = lengths[i];
        if (mysql_stmt_fetch_column(st.stmt, &b, i, 0) != 0) st.fail();
        row[name] = std::move(whole);
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// --- link ----------------------------------------------------------------------

DbConnection& DbLink::connect() {
  // The old connection is dropped first, so after a failed open connection_ is empty.
  connection_.reset();
  auto params = resolve_db_setting(setting_);
  if (!params) throw DbConfigError("Configuração do banco de dados não encontrada.");
  // Counted before opening, so failed attempts are counted too.
  ++opened_;
  connection_ = DbConnection::open(*params);
  // Wipes only the resolved copy; setting_ keeps its own.
  crypto::cleanse(params->password);
  return *connection_;
}

// Returns null when there is no setting or when anything fails, and in that case leaves no
// connection behind.
DbConnection* DbLink::ensure() noexcept {
  if (!has_setting()) return nullptr;
  try {
    if (connection_ && connection_->ping()) return connection_.get();
    // Read before connect() replaces the old connection; 0 means there was nothing to wait for.
    const unsigned long lost = connection_ ? connection_->thread_id() : 0;
    DbConnection& conn = connect();
    if (settle_lost_ && lost != 0) await_gone(conn, lost);
    return &conn;
  } catch (...) {
    connection_.reset();
    return nullptr;
  }
}

void DbLink::await_gone(DbConnection& conn, unsigned long lost_thread) noexcept {
  // A server that was stalled runs what the lost connection left in its
  // socket and then drops it: normally at once; bounded for a peer that
  // never closed.
  constexpr auto kBound = std::chrono::seconds(3);
  // The query repeats every 20 ms for at most 3 seconds; any error ends the wait quietly.
  const auto until = std::chrono::steady_clock::now() + kBound;
  try {
    while (std::chrono::steady_clock::now() < until) {
      const auto rows = conn.query("SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE ID = ?",
                                   {static_cast<long long>(lost_thread)});
      if (rows.empty() || column_text(rows[0], "n") == "0") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  } catch (...) {
  }
}

// --- date-times ---------------------------------------------------------------

namespace {
std::string format_tm(const std::tm& tm) {
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}
}  // namespace

std::string db_utc_datetime(double epoch) {
  // The cast drops the fraction toward zero: 0.7 gives "1970-01-01 00:00:00".
  std::time_t t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return format_tm(tm);
}

std::string db_local_datetime(double epoch) {
  // Same layout, in local time as the project clock converts it.
  return format_tm(clock().local_time(static_cast<std::time_t>(epoch)));
}

// Accepts "YYYY-MM-DD hh:mm:ss" with a space or "T" between date and time, and an optional "."
// followed by at least one digit; anything after that is refused. Example:
// "1970-01-01T00:00:01.25" gives 1.25.
std::optional<double> parse_db_utc_datetime(std::string_view text) {
  int y, mo, d, h, mi, s;
  char sep;
  std::string t(text);
  int consumed = 0;
  // %n stores how many characters the seven fields used, so the fraction can be read from there.
  if (std::sscanf(t.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &y, &mo, &d, &sep, &h, &mi, &s, &consumed) != 7)
    return std::nullopt;
  if (sep != ' ' && sep != 'T') return std::nullopt;
  double fraction = 0.0;
  std::string_view tail = std::string_view(t).substr(static_cast<std::size_t>(consumed));
  if (!tail.empty()) {
    if (tail[0] != '.' || tail.size() < 2) return std::nullopt;
    double scale = 0.1;
    for (char c : tail.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      fraction += (c - '0') * scale;
      scale /= 10;
    }
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // Each day up to 31 passes whatever the month, and timegm rolls it over: "1970-02-31 00:00:00"
  // lands on March 3. A second of 60 rolls into the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  return static_cast<double>(timegm(&tm)) + fraction;
}

}  // namespace tarvelo
