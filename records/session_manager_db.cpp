/*
 * Keeps a robot's run as a row of the sessions table, along with the session clock: its start and
 * its elapsed duration. iniciar_sessao either re-attaches to a running row named by the
 * environment or inserts a new one. Later calls update the heartbeat, the balances and the expiry,
 * and finalizar_sessao or write_pending_close write the close through update_close. The clock's
 * start is looked for in the clock file, then the database row, then the panel's web API, and once
 * known it is written back to the clock file. started_at_, duration_base_secs_ and
 * duration_fetched_at_ are shared under clock_m_, and file writes hold file_m_. Database failures
 * are caught and turned into false or none, with a message printed.
 */
#include "records/session_manager_db.hpp"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/clock.hpp"
#include "foundation/config_source.hpp"
#include "foundation/crypto_util.hpp"
#include "foundation/symbols.hpp"

namespace tarvelo {
namespace fs = std::filesystem;

namespace {

// Strips ASCII whitespace from both ends; an all-blank input gives an empty string.
std::string trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  auto b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(blanks);
  return std::string(s.substr(b, e - b + 1));
}

// None becomes SQL NULL, so an empty optional clears the column it is written to.
DbParam text_or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

// A missing column and a NULL both give none. The text is parsed as a decimal, so counts from SUM
// also come back as doubles.
std::optional<double> number(const DbRow& row, const char* column) {
  auto it = row.find(column);
  if (it == row.end() || !it->second) return std::nullopt;
  return parse_decimal_number(*it->second);
}

// The start of a session row: robot_started_at (the panel's) wins over started_at.
std::optional<double> row_start(const DbRow& row) {
  // A robot_started_at that is empty, whether NULL or blank, falls back to started_at; when both
  // are empty, the start is unknown.
  std::string value = column_text(row, "robot_started_at");
  if (value.empty()) value = column_text(row, "started_at");
  if (value.empty()) return std::nullopt;
  return parse_db_utc_datetime(value);
}

// The empty string is not hex, so an empty prefix is refused.
bool is_hex(std::string_view s) {
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return !s.empty();
}

}  // namespace

// --- ISO date-times --------------------------------------------------------------

std::optional<double> parse_iso_datetime(std::string_view input) {
  std::string t = trim(input);
  std::optional<int> offset_secs;
  // A trailing Z or z means UTC: the offset is 0 and the letter is removed before parsing.
  if (!t.empty() && (t.back() == 'Z' || t.back() == 'z')) {
    offset_secs = 0;
    t.pop_back();
  } else if (t.size() > 19) {
    // A zone after the seconds (and the fraction): +HH:MM, +HHMM or +HH.
    auto pos = t.find_last_of("+-");
    // pos >= 19 keeps the date's own hyphens, which sit before the seconds end, from being taken
    // for a zone sign; a zone is looked for only after a full date-time.
    if (pos != std::string::npos && pos >= 19) {
      std::string zone = t.substr(pos + 1);
      zone.erase(std::remove(zone.begin(), zone.end(), ':'), zone.end());
      // Once colons are removed, the zone needs exactly 2 or 4 digits: "+05:30" becomes "0530" and
      // is accepted, while "+5:30" becomes "530" and is refused.
      if ((zone.size() != 2 && zone.size() != 4) || !std::all_of(zone.begin(), zone.end(), ::isdigit))
        return std::nullopt;
      int hours = std::stoi(zone.substr(0, 2));
      int minutes = zone.size() == 4 ? std::stoi(zone.substr(2, 2)) : 0;
      // "+03:00" gives 10800 and "-0130" gives -5400.
      offset_secs = (t[pos] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
      t.erase(pos);
    }
  }
  auto as_utc = parse_db_utc_datetime(t);
  if (!as_utc) return std::nullopt;
  // Subtracting the offset gives UTC: a time written at +03:00 is 10800 s ahead of UTC.
  if (offset_secs) return *as_utc - *offset_secs;
  // No zone: the fields are local time.
  double whole = std::floor(*as_utc);
  // The fields were parsed as if UTC. gmtime_r splits them back into calendar fields, which
  // make_local rebuilds as local time, with tm_isdst -1 leaving summer time to the conversion. The
  // fraction of a second is added back afterwards.
  std::time_t wt = static_cast<std::time_t>(whole);
  std::tm fields{};
  gmtime_r(&wt, &fields);
  fields.tm_isdst = -1;
  return static_cast<double>(clock().make_local(fields)) + (*as_utc - whole);
}

std::string format_iso_local(double epoch) {
  double whole = std::floor(epoch);
  std::tm tm = clock().local_time(static_cast<std::time_t>(whole));
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The fraction is rounded to microseconds and appended only when it is not zero.
  long micros = std::lround((epoch - whole) * 1e6);
  // 0.9999996 s would round to 1000000 and print seven digits, so it is held at 999999 rather than
  // moving the seconds field.
  if (micros >= 1000000) micros = 999999;
  if (micros > 0) out += fmt::format(".{:06d}", micros);
  return out;
}

// --- the store -------------------------------------------------------------------

SessionManagerDB::SessionManagerDB(long long robot_id, DbSetting db_config, SessionStoreOptions options)
    : robot_id_(robot_id), link_(DbSetting{}), options_(std::move(options)) {
  if (!options_.panel) options_.panel = std::make_shared<CurlPanelClient>();
  if (options_.program_folder.empty()) options_.program_folder = program_dir();
  try {
    if (std::holds_alternative<std::monostate>(db_config))
      db_config = get_db_connection_config(options_.program_folder);
    link_ = DbLink(std::move(db_config));
    // The connection is opened only when a setting exists.
    if (link_.has_setting()) link_.connect();
  } catch (const std::exception& e) {
    options_.print(format_error(fmt::format("Erro ao conectar ao banco (session): {}", e.what())));
  }
}

std::optional<std::string> SessionManagerDB::container_id() const {
  if (const char* host = std::getenv("HOSTNAME")) {
    std::string_view h(host);
    // A HOSTNAME whose first 12 characters are hex is taken as the container id, cut to those 12.
    if (h.size() >= 12 && is_hex(h.substr(0, 12))) return std::string(h.substr(0, 12));
  }
  std::ifstream in(options_.cgroup_file);
  std::string line;
  while (in && std::getline(in, line)) {
    // Only the first cgroup line that mentions docker counts. Its last path segment, cut to 12
    // characters, is the id, and a shorter segment gives none without reading further lines.
    if (line.find("docker") == std::string::npos) continue;
    std::string t = trim(line);
    auto slash = t.rfind('/');
    std::string last = slash == std::string::npos ? t : t.substr(slash + 1);
    if (last.size() >= 12) return last.substr(0, 12);
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<long long> SessionManagerDB::iniciar_sessao(std::optional<long long> strategy_id,
                                                          std::optional<std::string> expiration_time) {
  const std::optional<std::string> env_session = session_id_from_env();
  // An id in the environment means re-attaching. An id that does not parse is reported and
  // session_id_ cleared, but reattach stays true, so no new row is inserted and the call ends with
  // none once connected.
  const bool reattach = env_session.has_value();
  const std::string env_session_id = env_session.value_or("");
  if (reattach) {
    auto id = parse_whole_number(env_session_id);
    if (id) {
      session_id_ = *id;
      options_.print(format_info(fmt::format("[SESSION] Reconectando à sessão #{} (TARVELO_SESSION_ID) para robô #{}",
                                             *id, robot_id_)));
    } else {
      options_.print(format_warning(fmt::format("[SESSION] TARVELO_SESSION_ID inválido: '{}'", env_session_id)));
      session_id_.reset();
    }
  }

  DbConnection* conn = link_.ensure();
  if (!conn) {
    if (reattach)
      options_.print(format_warning(
          fmt::format("[SESSION] Falha ao conectar ao banco (reconexão à sessão #{})", env_session_id)));
    return std::nullopt;
  }

  if (reattach) {
    if (!session_id_) return std::nullopt;
    const long long id = *session_id_;
    try {
      // Only this robot's row that is still running can be resumed; a closed row or another
      // robot's row is refused.
      auto rows = conn->query(
          "SELECT id, started_at, robot_started_at FROM sessions WHERE id = ? AND robot_id = ? AND status = ?",
          {id, robot_id_, std::string("running")});
      if (rows.empty()) {
        // Said once: the caller's attempts each say that they try again.
        if (!refusal_said_) {
          options_.print(format_info(fmt::format(
              "[SESSION] Sessão #{} encerrada (não running) ou de outro robô: não pode ser retomada pelo robô #{}",
              env_session_id, robot_id_)));
          refusal_said_ = true;
        }
        return std::nullopt;
      }
      const double now = clock().now();
      // The container id is written only when one is found.
      if (auto cid = container_id()) {
        conn->execute("UPDATE sessions SET container_id = ?, updated_at = ? WHERE id = ? AND robot_id = ?",
                      {*cid, db_utc_datetime(now), id, robot_id_});
      }
      // The row's start becomes the clock's start and goes to the clock file.
      if (auto start = row_start(rows.front())) {
        set_start(*start);
        write_clock_file();
      }
      // A failed expiry update is ignored; the re-attach still succeeds.
      if (expiration_time && !trim(*expiration_time).empty()) {
        try {
          conn->execute("UPDATE sessions SET expiration_time = ?, updated_at = ? WHERE id = ? AND robot_id = ?",
                        {trim(*expiration_time), db_utc_datetime(now), id, robot_id_});
        } catch (const std::exception&) {
        }
      }
      options_.print(format_success(fmt::format(
          "[SESSION] Sessão #{} reconectada (container_id atualizado no banco) para robô #{}", id, robot_id_)));
      resumed_ = true;
      return id;
    } catch (const std::exception&) {
      // Any failed statement here, the row check included, still counts as a resume under the
      // environment's id. The start is then sought from the row through start_from_db's retries,
      // if it is not yet known.
      if (!known_started_at()) (void)start_from_db({});
      resumed_ = true;
      return id;
    }
  }

  try {
    const double now = clock().now();
    const std::string now_text = db_utc_datetime(now);
    std::optional<std::string> expiry;
    if (expiration_time && !trim(*expiration_time).empty()) expiry = trim(*expiration_time);
    DbParam strategy = nullptr;
    // A strategy id of zero or below is stored as NULL.
    if (strategy_id && *strategy_id > 0) strategy = *strategy_id;
    long long id = conn->insert(
        "INSERT INTO sessions (robot_id, strategy_id, expiration_time, started_at, status, container_id, "
        "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {robot_id_, strategy, text_or_null(expiry), now_text, std::string("running"), text_or_null(container_id()),
         now_text, now_text});
    session_id_ = id;
    // Flooring makes the clock count from the same second the row holds.
    set_start(std::floor(now));  // as stored: whole seconds
    options_.print(format_success(fmt::format("Sessão #{} iniciada para robô #{}", id, robot_id_)));
    return id;
  } catch (const std::exception& e) {
    options_.print(format_error(fmt::format("Erro ao iniciar sessão no banco: {}", e.what())));
    return std::nullopt;
  }
}

bool SessionManagerDB::finalizar_sessao(std::string_view status, std::optional<int> exit_code,
                                        std::optional<std::string> error_message,
                                        std::optional<std::string> management_type,
                                        std::optional<int> management_max_level,
                                        std::optional<int> management_configured_level) {
  SessionClose close;
  close.status = std::string(status);
  close.exit_code = exit_code;
  close.error_message = std::move(error_message);
  close.management_type = std::move(management_type);
  close.management_max_level = management_max_level;
  close.management_configured_level = management_configured_level;
  close.finished_at = clock().now();
  // No answer from the database (none) is reported as false here; close_session keeps the two
  // apart.
  return close_session(close).value_or(false);
}

// Exit code and error message are always written, as NULL when absent, while the management fields
// are written only when given, so absent ones keep the row's values. The affected row count is
// returned.
unsigned long long SessionManagerDB::update_close(DbConnection& conn, long long session_id, const SessionClose& close,
                                                  bool only_running) {
  const std::string finished = db_utc_datetime(close.finished_at);
  std::string sql = "UPDATE sessions SET finished_at = ?, updated_at = ?, status = ?, exit_code = ?, error_message = ?";
  std::vector<DbParam> params{finished, db_utc_datetime(clock().now()), close.status,
                              close.exit_code ? DbParam(static_cast<long long>(*close.exit_code)) : DbParam(nullptr),
                              text_or_null(close.error_message)};
  if (close.management_type) {
    sql += ", management_type = ?";
    params.emplace_back(*close.management_type);
  }
  if (close.management_max_level) {
    sql += ", management_max_level = ?";
    params.emplace_back(static_cast<long long>(*close.management_max_level));
  }
  if (close.management_configured_level) {
    sql += ", management_configured_level = ?";
    params.emplace_back(static_cast<long long>(*close.management_configured_level));
  }
  sql += " WHERE id = ? AND robot_id = ?";
  params.emplace_back(session_id);
  params.emplace_back(robot_id_);
  if (only_running) {
    // A kept close goes only to the row it was made for: still running, and
    // started before the close's end.
    sql += " AND status = ? AND started_at <= ?";
    params.emplace_back(std::string("running"));
    params.emplace_back(finished);
  }
  return conn.execute(sql, params);
}

// Three outcomes: true when the row was updated; false when there is no session or no row of this
// robot matched; none when there was no connection or the statement failed.
std::optional<bool> SessionManagerDB::close_session(const SessionClose& close) {
  if (!session_id_) {
    options_.print(format_warning("Nenhuma sessão ativa para finalizar."));
    return false;
  }
  DbConnection* conn = link_.ensure();
  if (!conn) return std::nullopt;
  try {
    // The match ignores status, so an already closed row of this robot is written over.
    if (update_close(*conn, *session_id_, close, false) > 0) {
      options_.print(format_info(fmt::format("Sessão #{} finalizada: {}", *session_id_, close.status)));
      return true;
    }
    options_.print(format_warning(fmt::format("Sessão #{} não encontrada para finalizar.", *session_id_)));
    return false;
  } catch (const std::exception& e) {
    options_.print(format_error(fmt::format("Erro ao finalizar sessão no banco: {}", e.what())));
    return std::nullopt;
  }
}

// Writes a close kept from an earlier run with only_running set. It answers true when written,
// false when no row could take it, and none when the database did not answer.
std::optional<bool> SessionManagerDB::write_pending_close(long long session_id, const SessionClose& close) {
  DbConnection* conn = link_.ensure();
  if (!conn) return std::nullopt;
  try {
    if (update_close(*conn, session_id, close, true) > 0) {
      options_.print(format_info(fmt::format(
          "[SESSION] Sessão #{} finalizada agora: {} (encerramento que a execução anterior não gravou)", session_id,
          close.status)));
      return true;
    }
    // A row that is still running but started after the close's end is
    // another run's: the close is not its own, and it is dropped. (A row
    // already closed took it earlier, or another end closed it.)
    auto rows = conn->query("SELECT started_at FROM sessions WHERE id = ? AND robot_id = ? AND status = ?",
                            {session_id, robot_id_, std::string("running")});
    if (!rows.empty()) {
      options_.print(format_warning(fmt::format(
          "[SESSION] Encerramento guardado da sessão #{0} descartado: a sessão #{0} em andamento começou em {1} UTC, "
          "depois desse encerramento ({2} UTC)",
          session_id, column_text(rows.front(), "started_at"), db_utc_datetime(close.finished_at))));
    }
    return false;
  } catch (const std::exception& e) {
    options_.print(format_error(fmt::format("Erro ao finalizar sessão no banco: {}", e.what())));
    return std::nullopt;
  }
}

bool SessionManagerDB::atualizar_heartbeat() {
  // Only updated_at changes, matched by session id alone; true only when a row changed.
  if (!session_id_) return false;
  DbConnection* conn = link_.ensure();
  if (!conn) return false;
  try {
    return conn->execute("UPDATE sessions SET updated_at = ? WHERE id = ?",
                         {db_utc_datetime(clock().now()), *session_id_}) > 0;
  } catch (const std::exception& e) {
    options_.print(format_warning(fmt::format("Erro ao atualizar heartbeat: {}", e.what())));
    return false;
  }
}

bool SessionManagerDB::atualizar_saldos(std::optional<double> saldo_inicial, std::optional<double> saldo_atual) {
  if (!session_id_) {
    options_.print(format_warning("Tentativa de atualizar saldos sem session_id"));
    return false;
  }
  DbConnection* conn = link_.ensure();
  if (!conn) return false;
  // Only positive balances are written: zero, negative or absent ones are skipped, and with
  // neither there is no statement and the answer is false.
  const bool set_initial = saldo_inicial && *saldo_inicial > 0;
  const bool set_current = saldo_atual && *saldo_atual > 0;
  if (!set_initial && !set_current) return false;
  try {
    std::string sql = "UPDATE sessions SET ";
    std::vector<DbParam> params;
    if (set_initial) {
      // Each assignment ends in ", ", and the updated_at assignment appended below closes the
      // list.
      sql += "initial_balance = ?, ";
      params.emplace_back(*saldo_inicial);
    }
    if (set_current) {
      sql += "current_balance = ?, ";
      params.emplace_back(*saldo_atual);
    }
    sql += "updated_at = ? WHERE id = ?";
    params.emplace_back(db_utc_datetime(clock().now()));
    params.emplace_back(*session_id_);
    return conn->execute(sql, params) > 0;
  } catch (const std::exception& e) {
    options_.print(format_warning(fmt::format("Erro ao atualizar saldos: {}", e.what())));
    return false;
  }
}

bool SessionManagerDB::atualizar_expiration_time(std::string_view expiration_time) {
  std::string label = trim(expiration_time);
  // A blank label is refused, like a missing session.
  if (!session_id_ || label.empty()) return false;
  DbConnection* conn = link_.ensure();
  if (!conn) return false;
  try {
    return conn->execute("UPDATE sessions SET expiration_time = ?, updated_at = ? WHERE id = ? AND robot_id = ?",
                         {label, db_utc_datetime(clock().now()), *session_id_, robot_id_}) > 0;
  } catch (const std::exception& e) {
    options_.print(format_warning(fmt::format("Erro ao atualizar expiration_time na sessão: {}", e.what())));
    return false;
  }
}

std::optional<std::string> SessionManagerDB::get_session_expiration_time() {
  if (!session_id_) return std::nullopt;
  DbConnection* conn = link_.ensure();
  if (!conn) return std::nullopt;
  try {
    auto rows = conn->query("SELECT expiration_time FROM sessions WHERE id = ? AND robot_id = ?",
                            {*session_id_, robot_id_});
    if (rows.empty()) return std::nullopt;
    // A stored label that is blank reads as none.
    std::string label = trim(column_text(rows.front(), "expiration_time"));
    if (label.empty()) return std::nullopt;
    return label;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<SessionResumeStats> SessionManagerDB::get_session_resume_stats() {
  if (!session_id_) return std::nullopt;
  DbConnection* conn = link_.ensure();
  if (!conn) return std::nullopt;
  const long long sid = *session_id_;
  const std::string win = "WIN", loss = "LOSS", closed = "closed";
  try {
    SessionResumeStats stats;
    // Each SUM counts the rows whose comparison holds, over every status. COALESCE turns an empty
    // session's NULL into 0.
    auto totals = conn->query(
        "SELECT COALESCE(SUM(resultado = ?), 0) AS wins, COALESCE(SUM(resultado = ?), 0) AS losses, "
        "COALESCE(SUM(pnl), 0) AS pnl FROM operations WHERE session_id = ?",
        {win, loss, sid});
    if (!totals.empty()) {
      stats.total_operacoes_win = static_cast<int>(number(totals.front(), "wins").value_or(0));
      stats.total_operacoes_loss = static_cast<int>(number(totals.front(), "losses").value_or(0));
      stats.pnl = number(totals.front(), "pnl").value_or(0.0);
    }
    // Without martingale, wins and losses are these row totals.
    stats.wins = stats.total_operacoes_win;
    stats.losses = stats.total_operacoes_loss;

    // Straight from the table: "S" only, without the source's fallbacks.
    bool martingale_on = false;
    long long levels = 0;
    try {
      auto rows = conn->query("SELECT k, v FROM robot_config WHERE robot_id = ? AND section = ? AND k IN (?, ?)",
                              {robot_id_, std::string("MARTINGALE"), std::string("usar_martingale"),
                               std::string("niveis_martingale")});
      std::string usar;
      for (const auto& row : rows) {
        if (column_text(row, "k") == "usar_martingale") usar = column_text(row, "v");
        // A level that does not parse counts as 0, which keeps martingale off.
        if (column_text(row, "k") == "niveis_martingale") levels = parse_whole_number(column_text(row, "v")).value_or(0);
      }
      std::string usar_upper = usar;
      // Upper-casing makes "s" count as "S".
      for (auto& c : usar_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      martingale_on = usar_upper == "S" && levels > 0;
    } catch (const std::exception&) {
      // A failed config read leaves martingale off and keeps the row totals.
      martingale_on = false;
    }
    if (martingale_on) {
      // With martingale on, wins are counted per closed WIN row, and a loss counts only at the
      // last level, which ends a cycle. With 2 levels, losses at levels 0, 1 and 2 count as one
      // loss.
      auto cycles = conn->query(
          "SELECT COALESCE(SUM(resultado = ?), 0) AS wins, "
          "COALESCE(SUM(resultado = ? AND nivel_martingale = ?), 0) AS losses "
          "FROM operations WHERE session_id = ? AND status = ?",
          {win, loss, levels, sid, closed});
      if (!cycles.empty()) {
        stats.wins = static_cast<int>(number(cycles.front(), "wins").value_or(0));
        stats.losses = static_cast<int>(number(cycles.front(), "losses").value_or(0));
      }
    }

    auto balances = conn->query("SELECT initial_balance, current_balance FROM sessions WHERE id = ? AND robot_id = ?",
                                {sid, robot_id_});
    if (!balances.empty()) {
      // A NULL balance stays none.
      stats.initial_balance = number(balances.front(), "initial_balance");
      stats.current_balance = number(balances.front(), "current_balance");
    }

    // In the order the orders went out (a row is written before its order):
    // the order one run took their results in. A close time is the local
    // clock at booking, which may step back (a clock set, a summer-time change).
    auto oldest = conn->query(
        "SELECT id, resultado, pnl, nivel_martingale, valor_entrada FROM operations WHERE session_id = ? AND "
        "status = ? ORDER BY id ASC",
        {sid, closed});
    for (const auto& row : oldest) {
      SessionRow r;
      // A row without an id gets 0.
      r.id = static_cast<long long>(number(row, "id").value_or(0));
      r.resultado = column_text(row, "resultado");
      r.pnl = number(row, "pnl").value_or(0.0);
      r.nivel = static_cast<int>(number(row, "nivel_martingale").value_or(0));
      r.stake = number(row, "valor_entrada").value_or(0.0);
      // A row closed as of unknown result holds no result yet.
      if (r.has_result()) stats.results_ordered.push_back(r.resultado);
      stats.rows.push_back(std::move(r));
    }
    // Only the open cycle's trailing losses: a loss at the last level closed its cycle.
    const MartingaleProgress open =
        open_martingale_cycle(stats.rows, martingale_on ? std::optional<int>(static_cast<int>(levels)) : std::nullopt);
    stats.martingale_initial_nivel = open.nivel;
    stats.martingale_resultado_acumulado = open.acumulado;
    return stats;
  } catch (const std::exception& e) {
    // A session this run opened has nothing to resume: its empty rows are
    // read all the same, but a failed read of them (a stop during the
    // start-up cuts it) is no failed resume.
    if (resumed_)
      options_.print(
          format_warning(fmt::format("Erro ao obter estatísticas da sessão para retomada: {}", e.what())));
    return std::nullopt;
  }
}

// --- session clock ---------------------------------------------------------------

void SessionManagerDB::set_start(double start) {
  // Taken under clock_m_ because other threads read the start through known_started_at.
  std::lock_guard lock(clock_m_);
  started_at_ = start;
}

void SessionManagerDB::write_clock_file() {
  // file_m_ is held for the whole write, so two writers never interleave. The clock values are
  // copied under clock_m_ and that lock is released before disk work, so readers are never held up
  // by the file.
  std::lock_guard file(file_m_);
  std::optional<double> start, base, fetched_at;
  {
    std::lock_guard lock(clock_m_);
    start = started_at_;
    base = duration_base_secs_;
    fetched_at = duration_fetched_at_;
  }
  if (!session_id_ || !start) return;
  const std::string path = options_.clock_file.string();
  try {
    // The first line holds the id and the local ISO start; the second, written only when both
    // duration values are known, holds the base seconds and the fetch time. start_from_file reads
    // this same layout.
    std::string content = fmt::format("{}|{}\n", *session_id_, format_iso_local(*start));
    if (base && fetched_at) content += fmt::format("{}|{}\n", *base, format_iso_local(*fetched_at));
    fsutil::write_file_atomic(options_.clock_file, content);
    options_.print(
        format_success(fmt::format("Cronômetro: started_at gravado em {} (sessão {})", path, *session_id_)));
  } catch (const std::exception& e) {
    options_.print(format_warning(
        fmt::format("Cronômetro: não foi possível gravar started_at em {}: {}", path, e.what())));
  }
}

std::optional<double> SessionManagerDB::start_from_file() {
  std::error_code ec;
  if (!fs::is_regular_file(options_.clock_file, ec)) return std::nullopt;
  try {
    std::string content = trim(fsutil::read_file(options_.clock_file));
    std::istringstream lines(content);
    std::string line1, line2;
    std::getline(lines, line1);
    std::getline(lines, line2);
    auto bar = line1.find('|');
    if (bar == std::string::npos) return std::nullopt;
    std::string id_text = trim(line1.substr(0, bar)), start_text = trim(line1.substr(bar + 1));
    if (id_text.empty() || start_text.empty()) return std::nullopt;
    auto id = parse_whole_number(id_text);
    // complete_clock, the caller, returns early without a session id. A file written for another
    // session is ignored.
    if (!id || *id != *session_id_) return std::nullopt;
    auto start = parse_iso_datetime(start_text);
    if (!start) return std::nullopt;
    // The second line is optional; a malformed one leaves the duration unset without refusing the
    // start.
    if (!trim(line2).empty()) {
      auto bar2 = line2.find('|');
      if (bar2 != std::string::npos) {
        auto base = parse_decimal_number(trim(line2.substr(0, bar2)));
        auto at = parse_iso_datetime(trim(line2.substr(bar2 + 1)));
        if (base && at) {
          std::lock_guard lock(clock_m_);
          duration_base_secs_ = *base;
          duration_fetched_at_ = *at;
        }
      }
    }
    options_.print(
        format_success(fmt::format("Cronômetro: started_at carregado do arquivo (sessão {})", *session_id_)));
    return start;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<double> SessionManagerDB::start_from_db(const ConnectionGate& gate) {
  // Up to five tries, the first at once and each later one after a short pause.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) clock().sleep_for(0.5);
    std::unique_lock<std::mutex> held;
    if (gate) {
      held = gate();
      // When the gate's lock is not obtained, this try is skipped without touching the database.
      if (!held.owns_lock()) continue;
    }
    DbConnection* conn = link_.ensure();
    if (!conn) continue;
    try {
      auto rows = conn->query("SELECT started_at, robot_started_at FROM sessions WHERE id = ? AND robot_id = ?",
                              {*session_id_, robot_id_});
      // A missing row or a row without a start ends at once, with no retry.
      if (rows.empty()) return std::nullopt;
      auto start = row_start(rows.front());
      if (!start) return std::nullopt;
      // The gate's lock is released before the start is stored and the file written, so it is not
      // held during disk work.
      if (held) held.unlock();
      set_start(*start);
      write_clock_file();
      return start;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

std::optional<double> SessionManagerDB::start_from_panel() {
  if (!session_id_) return std::nullopt;
  crypto::SecretString key(panel_app_key());
  // No key means no request.
  if (key.str().empty()) return std::nullopt;
  try {
    std::string url = fmt::format("{}/api/bot/session-started-at?robot_id={}&session_id={}", panel_base_url(),
                                  robot_id_, *session_id_);
    auto reply = options_.panel->get(url, key.str());
    // Any status other than 200 gives none.
    if (!reply || reply->status != 200) return std::nullopt;
    auto doc = nlohmann::json::parse(reply->body);
    if (!doc.is_object()) return std::nullopt;
    auto it = doc.find("started_at");
    if (it == doc.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
    auto start = parse_iso_datetime(it->get<std::string>());
    if (!start) return std::nullopt;
    std::optional<double> duration;
    if (auto d = doc.find("duration_seconds"); d != doc.end() && d->is_number()) duration = d->get<double>();
    std::optional<double> server_now;
    if (auto s = doc.find("server_now"); s != doc.end() && s->is_string())
      server_now = parse_iso_datetime(s->get<std::string>());
    {
      std::lock_guard lock(clock_m_);
      // The start and the duration change under one lock, so readers never see one without the
      // other.
      started_at_ = start;
      const double now = clock().now();
      // The panel's duration wins, with negatives raised to 0. The fetch time is the local now, so
      // known_duration_seconds adds locally measured time to it.
      if (duration) {
        duration_base_secs_ = std::max(0.0, *duration);
        duration_fetched_at_ = now;
      }
      // With no duration, or a zero one, it is derived as server_now minus the start: a start at
      // 10:00:00 and a server_now of 10:05:00 give 300 s. A negative difference is ignored.
      if ((!duration_base_secs_ || *duration_base_secs_ == 0.0) && server_now) {
        double base = *server_now - *start;
        if (base >= 0) {
          duration_base_secs_ = base;
          duration_fetched_at_ = now;
        }
      }
    }
    write_clock_file();
    options_.print(format_success(
        fmt::format("Cronômetro: started_at e duração obtidos via API (sessão {})", *session_id_)));
    return start;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The panel is asked only while no duration is known, and its answer also replaces started_at_.
void SessionManagerDB::complete_duration() {
  bool known = false;
  {
    std::lock_guard lock(clock_m_);
    known = duration_base_secs_.has_value();
  }
  if (session_id_ && !known) start_from_panel();
}

void SessionManagerDB::complete_clock(const ConnectionGate& gate) {
  if (!session_id_) return;
  // A known start goes straight to the duration.
  if (!known_started_at()) {
    if (auto start = start_from_file()) {
      set_start(*start);
    } else if (!start_from_db(gate)) {
      (void)start_from_panel();
      return;
    }
  }
  complete_duration();
}

std::optional<double> SessionManagerDB::known_started_at() const {
  std::lock_guard lock(clock_m_);
  return started_at_;
}

// With a panel duration, the answer is base plus the time since the fetch: a base of 300 fetched
// 20 s ago gives 320. Otherwise it counts from the start.
std::optional<double> SessionManagerDB::known_duration_seconds() const {
  std::lock_guard lock(clock_m_);
  if (duration_base_secs_ && duration_fetched_at_)
    return std::max(0.0, *duration_base_secs_ + (clock().now() - *duration_fetched_at_));
  if (started_at_) return clock().now() - *started_at_;
  return std::nullopt;
}

// The clock is incomplete while the start is unknown, or while the duration is unknown and a panel
// key exists to fetch it. Without a key, known_duration_seconds falls back to the start.
bool SessionManagerDB::clock_incomplete() const {
  if (!session_id_) return false;
  {
    std::lock_guard lock(clock_m_);
    if (!started_at_) return true;
    if (duration_base_secs_) return false;
  }
  return !panel_app_key().empty();
}

std::optional<double> SessionManagerDB::get_session_started_at() {
  // Without a gate, start_from_db queries without taking any lock.
  complete_clock({});
  return known_started_at();
}

std::optional<double> SessionManagerDB::get_session_duration_seconds() {
  complete_duration();
  return known_duration_seconds();
}

bool SessionManagerDB::report_session_ready() {
  if (!session_id_) return false;
  crypto::SecretString key(panel_app_key());
  if (key.str().empty()) return false;
  try {
    nlohmann::json body = {{"robot_id", robot_id_}, {"session_id", *session_id_}};
    auto reply = options_.panel->post_json(panel_base_url() + "/api/bot/session-ready", body.dump(), key.str());
    // Both 200 and 201 mean accepted.
    if (!reply || (reply->status != 200 && reply->status != 201)) return false;
    // Accepted; the answer may carry the start the panel keeps.
    auto doc = nlohmann::json::parse(reply->body, nullptr, false);
    if (doc.is_object()) {
      auto it = doc.find("robot_started_at");
      if (it != doc.end() && it->is_string() && !it->get<std::string>().empty()) {
        // The panel's start replaces the clock's start and is written to the clock file.
        if (auto start = parse_iso_datetime(it->get<std::string>())) {
          set_start(*start);
          write_clock_file();
        }
      }
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace tarvelo
