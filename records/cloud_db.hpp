#pragma once
// The cloud database: where its connection comes from, and a small wrapper of
// the MariaDB C API (kept out of this header). Every statement is prepared and
// its values bound, so no value ever becomes part of the statement text.
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvelo {

struct DbConnectionParams {
  std::string host = "127.0.0.1";
  int port = 3306;
  std::string user = "root";
  std::string password;  // never log or show
  std::string database = "tarvelo_cloud";

  friend bool operator==(const DbConnectionParams&, const DbConnectionParams&) = default;
};

// A connection setting: nothing, a "mysql://" URL text, or separate values.
using DbSetting = std::variant<std::monostate, std::string, DbConnectionParams>;

// A setting that cannot be used (a bad URL or port). The text never holds the
// URL or a password.
class DbConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A database failure: the server's or the client library's error text.
class DbError : public std::runtime_error {
 public:
  DbError(unsigned code, const std::string& text) : std::runtime_error(text), code_(code) {}
  unsigned code() const { return code_; }

 private:
  unsigned code_;
};

// "mysql://user:password@host:port/database"; throws DbConfigError.
DbConnectionParams parse_db_url(std::string_view url);
// The values of a setting (a URL is parsed); none for no setting. Throws DbConfigError.
std::optional<DbConnectionParams> resolve_db_setting(const DbSetting& setting);

// The connection setting: TARVELO_DB_URL; else ".env" of `program_dir` applied
// to the environment, then TARVELO_DB_URL, the DB_* variables, and section
// CLOUD of "config.txt" in `program_dir`; else nothing. Throws DbConfigError
// for a DB_PORT that is not a whole number.
DbSetting get_db_connection_config(const std::filesystem::path& program_dir);
// The same for the folder of the running program.
DbSetting get_db_connection_config();
// The folder of the running program (the working folder when unknown).
std::filesystem::path program_dir();

// TARVELO_SESSION_ID, trimmed: the session a restarted container re-attaches
// to. None when unset or only blanks (blank means unset everywhere).
std::optional<std::string> session_id_from_env();

// Applies a ".env" file to the environment without replacing variables that
// are set. Only a regular file that others cannot write is read; anything else
// is ignored.
void apply_env_file(const std::filesystem::path& file);

// One bound value.
using DbParam = std::variant<std::nullptr_t, long long, double, std::string>;
// One row: column name -> value as text (null as none).
using DbRow = std::map<std::string, std::optional<std::string>, std::less<>>;

// A column's text; empty when the column is missing or null.
inline std::string column_text(const DbRow& row, std::string_view column) {
  auto it = row.find(column);
  return it == row.end() || !it->second ? std::string() : *it->second;
}

// Cuts the database waits of a thread: a connect, a ping or a statement held
// by a server that does not answer ends at once, as its own time-out would
// end it, and so does every later wait of that thread. A parked cut holds the
// thread inside the wait for good instead: a thread given up at exit never
// runs again.
class DbWaitCut {
 public:
  DbWaitCut();
  ~DbWaitCut();
  DbWaitCut(const DbWaitCut&) = delete;
  DbWaitCut& operator=(const DbWaitCut&) = delete;

  void cut(bool park = false) noexcept;
  bool is_cut() const noexcept;
  bool parks() const noexcept;
  int fd() const noexcept { return fd_; }

 private:
  int fd_ = -1;
  std::atomic<bool> cut_{false};
  std::atomic<bool> park_{false};
};

// While alive, the calling thread's database waits end at `cut`.
class DbWaitScope {
 public:
  explicit DbWaitScope(std::shared_ptr<DbWaitCut> cut);
  ~DbWaitScope();
  DbWaitScope(const DbWaitScope&) = delete;
  DbWaitScope& operator=(const DbWaitScope&) = delete;

 private:
  std::shared_ptr<DbWaitCut> cut_;
  DbWaitCut* outer_;
};

// While alive on the main thread, a user interrupt (pending or arriving)
// ends its database waits as their time-out would: a stop is never held by
// a database that does not answer. Elsewhere it does nothing.
class DbInterruptScope {
 public:
  DbInterruptScope();
  ~DbInterruptScope();
  DbInterruptScope(const DbInterruptScope&) = delete;
  DbInterruptScope& operator=(const DbInterruptScope&) = delete;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// One connection. Not thread-safe: each cloud object holds its own.
class DbConnection {
 public:
  // utf8mb4 / utf8mb4_unicode_ci, CLIENT_FOUND_ROWS, autocommit, connect
  // time-out 5 s, read and write time-outs 10 s; an empty database name
  // selects none. Throws DbError.
  static std::unique_ptr<DbConnection> open(const DbConnectionParams& params);
  ~DbConnection();
  DbConnection(const DbConnection&) = delete;
  DbConnection& operator=(const DbConnection&) = delete;

  // A round trip; false when the server is gone.
  bool ping();
  // A statement without result; answers the rows found (matched, not only changed).
  unsigned long long execute(std::string_view sql, const std::vector<DbParam>& params = {});
  // An INSERT; answers the generated id.
  long long insert(std::string_view sql, const std::vector<DbParam>& params = {});
  // A query; every value read as text.
  std::vector<DbRow> query(std::string_view sql, const std::vector<DbParam>& params = {});
  // The server's id of this connection.
  unsigned long thread_id() const;

 private:
  struct Impl;
  explicit DbConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A connection that is opened again when it was lost: `ensure` pings an open
// connection and reopens a missing or dead one. A statement that failed is
// never repeated by itself (a lost answer to an INSERT must not insert twice).
class DbLink {
 public:
  // An empty URL text counts as no setting.
  explicit DbLink(DbSetting setting) : setting_(std::move(setting)) {
    if (auto* url = std::get_if<std::string>(&setting_); url && url->empty()) setting_ = std::monostate{};
  }

  bool has_setting() const { return !std::holds_alternative<std::monostate>(setting_); }
  // Opens a new connection (closing an old one). Throws DbError or DbConfigError.
  DbConnection& connect();
  // The live connection, reopened when needed; none when that fails or there is
  // no setting.
  DbConnection* ensure() noexcept;
  // The connection as it is, without a check.
  DbConnection* current() noexcept { return connection_.get(); }
  bool is_open() const { return connection_ != nullptr; }
  void close() noexcept { connection_.reset(); }
  // Whether the database answers on the connection the last statement used:
  // a statement that failed there was refused by the server; one whose
  // connection had to be opened again was not answered.
  bool connection_stands() noexcept {
    const auto before = opened_;
    return ensure() != nullptr && opened_ == before;
  }
  // A statement of a lost connection may still be run by the server once it
  // answers again: when set, `ensure` waits (bounded) after a reopen until
  // the lost connection is gone at the server, so that what it sent is
  // committed or not before anything is read back.
  void settle_lost_connections(bool on) { settle_lost_ = on; }

 private:
  void await_gone(DbConnection& conn, unsigned long lost_thread) noexcept;

  DbSetting setting_;
  std::unique_ptr<DbConnection> connection_;
  unsigned long long opened_ = 0;
  bool settle_lost_ = false;
};

// Date-time texts "YYYY-MM-DD HH:MM:SS" of an epoch time, in UTC and in the
// local zone of the process clock.
std::string db_utc_datetime(double epoch);
std::string db_local_datetime(double epoch);
// Epoch of a "YYYY-MM-DD[ T]HH:MM:SS[.ffffff]" text read as UTC; none when malformed.
std::optional<double> parse_db_utc_datetime(std::string_view text);

}  // namespace tarvelo
