/*
 * Keeps the cloud run's operations as rows of the operations table, scoped to the robot and, when
 * there is one, the session. abrir_operacao inserts an open row and keeps its record in open_,
 * with open_order_ holding the opening order. fechar_operacao updates the row and moves the record
 * into operacoes_, the closed history; fechar_operacoes_abertas closes whatever is still open as
 * kUnknownResult. Other methods find rows still without a result, in this or earlier sessions, so
 * they can be settled or deleted later. Database methods get a connection through link_.ensure()
 * and turn exceptions into a printed error and an empty or false result.
 */
#include "records/operations_manager_db.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "foundation/clock.hpp"
#include "foundation/config_source.hpp"
#include "foundation/symbols.hpp"

namespace tarvelo {

namespace {

std::string trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  // Text made only of blanks gives empty; "  M5\n" gives "M5".
  auto b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(blanks);
  return std::string(s.substr(b, e - b + 1));
}

// Trimmed; empty (or none) as null.
DbParam trimmed_or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  std::string t = trim(*text);
  if (t.empty()) return nullptr;
  return t;
}

DbParam number_or_null(std::optional<double> value) {
  // A missing number binds SQL NULL instead of 0, so the row keeps the value unknown.
  if (!value) return nullptr;
  return *value;
}

}  // namespace

OperationsManagerDB::OperationsManagerDB(long long robot_id, std::optional<long long> session_id,
                                         DbSetting db_config, OperationStoreOptions options)
    : robot_id_(robot_id), session_id_(session_id), link_(DbSetting{}), options_(std::move(options)) {
  if (options_.program_folder.empty()) options_.program_folder = program_dir();
  try {
    // A monostate setting means none was passed, so it is read from the program folder resolved
    // just above.
    if (std::holds_alternative<std::monostate>(db_config))
      db_config = get_db_connection_config(options_.program_folder);
    link_ = DbLink(std::move(db_config));
    link_.settle_lost_connections(true);
    // Without a setting there is no connection attempt; later link_.ensure() calls then decide.
    if (link_.has_setting()) link_.connect();
  } catch (const std::exception& e) {
    options_.print(format_error(fmt::format("Erro ao conectar ao banco (operations): {}", e.what())));
  }
}

// Checked on every call. It silences only the informational lines; errors are always printed.
bool OperationsManagerDB::quiet() const { return session_id_from_env().has_value(); }

std::optional<long long> OperationsManagerDB::abrir_operacao(std::string_view ativo, std::string_view direcao,
                                                             double valor_entrada, int nivel_martingale,
                                                             std::optional<std::string> broker_order_id,
                                                             std::optional<std::string> expiration_time,
                                                             std::optional<std::string> strategy_name,
                                                             std::optional<std::string> confluences,
                                                             std::optional<std::string> order_ticket,
                                                             std::optional<double> opened_at) {
  DbConnection* conn = link_.ensure();
  // Without a connection nothing is inserted and open_ is left unchanged.
  if (!conn) return std::nullopt;
  // A caller-given opened_at stamps both the row and the local date and hour of the record, so the
  // two agree.
  const double now = opened_at.value_or(clock().now());
  const std::tm local = clock().local_time(static_cast<std::time_t>(now));
  const std::string now_text = db_local_datetime(now);
  try {
    std::vector<DbParam> params;
    params.reserve(15);
    // The parameters follow the column list of the INSERT one for one; a missing session binds
    // NULL.
    if (session_id_) params.emplace_back(*session_id_); else params.emplace_back(nullptr);
    params.emplace_back(robot_id_);
    params.emplace_back(std::string(ativo));
    params.emplace_back(ascii_upper(direcao));
    params.emplace_back(valor_entrada);
    params.emplace_back(static_cast<long long>(nivel_martingale));
    params.emplace_back(now_text);
    params.emplace_back(std::string("open"));
    if (broker_order_id) params.emplace_back(*broker_order_id); else params.emplace_back(nullptr);
    // These three are trimmed and a blank one stored as NULL, while broker_order_id and
    // order_ticket are bound exactly as given.
    params.push_back(trimmed_or_null(expiration_time));
    params.push_back(trimmed_or_null(strategy_name));
    params.push_back(trimmed_or_null(confluences));
    // opened_at, created_at and updated_at all get the same text.
    params.emplace_back(now_text);
    params.emplace_back(now_text);
    if (order_ticket) params.emplace_back(*order_ticket); else params.emplace_back(nullptr);
    long long id = conn->insert(
        "INSERT INTO operations (session_id, robot_id, ativo, direcao, valor_entrada, nivel_martingale, opened_at, "
        "status, broker_order_id, expiration_time, strategy_name, confluences, created_at, updated_at, order_ticket) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        params);
    OperationRecord record;
    record.id = id;
    record.data = format_record_date(local);
    record.hora = format_record_minute(local);
    record.ativo = std::string(ativo);
    record.direcao = ascii_upper(direcao);
    record.nivel_martingale = nivel_martingale;
    record.valor_entrada = valor_entrada;
    // insert_or_assign reports true only for a new id, so each id enters open_order_ once; a
    // repeated id replaces the record but keeps its place.
    if (open_.insert_or_assign(id, std::move(record)).second) open_order_.push_back(id);
    if (!quiet()) options_.print(format_info(fmt::format("Operação #{} aberta: {} {}", id, ativo, direcao)));
    return id;
  } catch (const std::exception& e) {
    options_.print(format_error(fmt::format("Erro ao abrir operação no banco: {}", e.what())));
    return std::nullopt;
  }
}

std::optional<long long> OperationsManagerDB::operacao_do_ticket(std::string_view ativo, std::string_view direcao,
                                                                 double valor_entrada, int nivel_martingale,
                                                                 const std::string& order_ticket, double opened_at,
                                                                 bool& answered) {
  // answered is true whenever the query ran, even with no match, and false with no connection or a
  // failed query. This lets the caller tell "no such row" from "could not ask".
  answered = false;
  DbConnection* conn = link_.ensure();
  if (!conn) return std::nullopt;
  try {
    // <=> is null-safe equality, so a run without a session matches rows whose session_id is NULL.
    // ORDER BY id LIMIT 1 takes the earliest row with that ticket.
    const auto rows = conn->query(
        "SELECT id, opened_at FROM operations WHERE robot_id = ? AND session_id <=> ? AND order_ticket = ? "
        "ORDER BY id LIMIT 1",
        {robot_id_, session_id_ ? DbParam(*session_id_) : DbParam(nullptr), order_ticket});
    answered = true;
    if (rows.empty()) return std::nullopt;
    const long long id = std::stoll(column_text(rows[0], "id"));
    // The record's date and hour come from the caller's opened_at, not from the row.
    const std::tm local = clock().local_time(static_cast<std::time_t>(opened_at));
    OperationRecord record;
    record.id = id;
    record.data = format_record_date(local);
    record.hora = format_record_minute(local);
    record.ativo = std::string(ativo);
    record.direcao = ascii_upper(direcao);
    record.nivel_martingale = nivel_martingale;
    record.valor_entrada = valor_entrada;
    // The row is adopted as open exactly as abrir_operacao does; an id already held keeps its
    // place.
    if (open_.insert_or_assign(id, std::move(record)).second) open_order_.push_back(id);
    return id;
  } catch (const std::exception& e) {
    answered = false;
    options_.print(format_error(fmt::format("Erro ao ler operação no banco: {}", e.what())));
    return std::nullopt;
  }
}

bool OperationsManagerDB::anotar_ordem(long long operation_id, std::optional<std::string> broker_order_id,
                                       std::optional<std::string> order_ticket) {
  DbConnection* conn = link_.ensure();
  if (!conn) return false;
  try {
    // COALESCE keeps the stored column when its argument is NULL, so either field can be written
    // alone.
    const unsigned long long rows = conn->execute(
        "UPDATE operations SET broker_order_id = COALESCE(?, broker_order_id), "
        "order_ticket = COALESCE(?, order_ticket), updated_at = ? WHERE id = ? AND robot_id = ?",
        {broker_order_id ? DbParam(*broker_order_id) : DbParam(nullptr),
         order_ticket ? DbParam(*order_ticket) : DbParam(nullptr), db_local_datetime(clock().now()), operation_id,
         robot_id_});
    // True only when a row with this id belonging to this robot was matched and changed.
    return rows > 0;
  } catch (const std::exception& e) {
    options_.print(format_error(fmt::format("Erro ao atualizar operação no banco: {}", e.what())));
    return false;
  }
}

bool OperationsManagerDB::remover_operacao(long long operation_id) {
  DbConnection* conn = link_.ensure();
  if (!conn) return false;
  try {
    const unsigned long long rows =
        conn->execute("DELETE FROM operations WHERE id = ? AND robot_id = ?", {operation_id, robot_id_});
    // Local state is cleared even when the DELETE matched nothing: the id leaves open_,
    // open_order_ and the closed history.
    if (open_.erase(operation_id) > 0)
      open_order_.erase(std::remove(open_order_.begin(), open_order_.end(), operation_id), open_order_.end());
    std::erase_if(operacoes_, [&](const OperationRecord& r) { return r.id == operation_id; });
    return rows > 0;
  } catch (const std::exception& e) {
    options_.print(format_error(fmt::format("Erro ao remover operação do banco: {}", e.what())));
    return false;
  }
}

bool OperationsManagerDB::fechar_operacao(long long operation_id, std::string_view resultado,
                                          std::optional<double> pnl, std::optional<double> pnl_percent) {
  DbConnection* conn = link_.ensure();
  if (!conn) return false;
  const std::string now_text = db_local_datetime(clock().now());
  try {
    // The row is closed whatever its status, and resultado is stored upper-cased.
    unsigned long long rows = conn->execute(
        "UPDATE operations SET resultado = ?, pnl = ?, pnl_percent = ?, closed_at = ?, status = ?, updated_at = ? "
        "WHERE id = ? AND robot_id = ?",
        {ascii_upper(resultado), number_or_null(pnl), number_or_null(pnl_percent), now_text, std::string("closed"),
         now_text, operation_id, robot_id_});
    // No row of this robot has the id, so the local records are left as they were.
    if (rows == 0) {
      if (!quiet()) options_.print(format_warning(fmt::format("Operação #{} não encontrada para fechar.", operation_id)));
      return false;
    }
    // An open record moves into the history with result and pnl; pnl_percent goes only to the row.
    if (auto it = open_.find(operation_id); it != open_.end()) {
      OperationRecord record = std::move(it->second);
      open_.erase(it);
      open_order_.erase(std::remove(open_order_.begin(), open_order_.end(), operation_id), open_order_.end());
      record.resultado = ascii_upper(resultado);
      record.pnl = pnl;
      operacoes_.push_back(std::move(record));
    } else {
      // Closed before as of unknown result: the history shows what the broker gave.
      for (auto& r : operacoes_)
        if (r.id == operation_id && r.resultado == kUnknownResult) {
          r.resultado = ascii_upper(resultado);
          r.pnl = pnl;
        }
    }
    if (!quiet()) options_.print(format_info(fmt::format("Operação #{} fechada: {}", operation_id, resultado)));
    return true;
  } catch (const std::exception& e) {
    options_.print(format_error(fmt::format("Erro ao fechar operação no banco: {}", e.what())));
    return false;
  }
}

int OperationsManagerDB::fechar_operacoes_abertas() {
  // The loop walks a copy because each successful close erases from open_order_. Ids that fail
  // stay open: with three open and one row gone, it returns 2 and that one remains in open_.
  const std::vector<long long> snapshot = open_order_;
  int closed = 0;
  for (long long id : snapshot)
    if (fechar_operacao(id, kUnknownResult, std::nullopt, std::nullopt)) ++closed;
  return closed;
}

namespace {

// About when an operation closed: its local opening time plus its expiry label
// ("M5"); 0 when either cannot be read.
double close_time_of(const std::string& opened_at, const std::string& label) {
  std::tm tm{};
  // All six fields of "YYYY-MM-DD HH:MM:SS" must parse, otherwise the close time is unknown (0).
  if (std::sscanf(opened_at.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec) != 6)
    return 0;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // -1 lets the local conversion decide whether daylight saving time applies.
  tm.tm_isdst = -1;
  int minutes = 1;
  // "M5" gives 5 minutes. "M0", "Mx", an empty label or any other label fall back to 1 minute. A
  // row opened at 10:00:00 with "M5" closes at about 10:05:00.
  if (label.size() > 1 && label[0] == 'M') minutes = std::max(1, std::atoi(label.c_str() + 1));
  return static_cast<double>(clock().make_local(tm)) + minutes * 60.0;
}

// A row without result as the broker is asked for it; none when unreadable.
std::optional<UnknownOperation> unknown_of(const DbRow& row) {
  auto text = [&](const char* name) { return column_text(row, name); };
  UnknownOperation op;
  // A row whose id cannot be read is skipped; an empty stake or level reads as 0.
  try {
    op.id = std::stoll(text("id"));
    op.valor_entrada = text("valor_entrada").empty() ? 0.0 : std::stod(text("valor_entrada"));
    op.nivel_martingale = text("nivel_martingale").empty() ? 0 : std::stoi(text("nivel_martingale"));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  op.close_time = close_time_of(text("opened_at"), text("expiration_time"));
  op.broker_order_id = text("broker_order_id");
  op.order_ticket = text("order_ticket");
  op.ativo = text("ativo");
  op.direcao = text("direcao");
  // Only the earlier-sessions query selects session_id, so rows of the current session leave it
  // empty.
  if (row.count("session_id")) op.session_id = parse_whole_number(text("session_id"));
  return op;
}

// A row still without a result: unknown, or left open by a killed run.
constexpr const char* kWithoutResult = "(resultado = ? OR (resultado IS NULL AND status = ?))";

}  // namespace

std::vector<UnknownOperation> OperationsManagerDB::unknown_operations() {
  std::vector<UnknownOperation> out;
  // Without a session the run has no rows of its own, so there is nothing to query.
  if (!session_id_) return out;
  DbConnection* conn = link_.ensure();
  if (!conn) return out;
  try {
    const auto rows = conn->query(
        "SELECT id, broker_order_id, ativo, direcao, valor_entrada, nivel_martingale, opened_at, expiration_time, "
        "order_ticket FROM operations "
        "WHERE robot_id = ? AND session_id = ? AND (resultado = ? OR (resultado IS NULL AND status = ?)) ORDER BY id",
        {robot_id_, *session_id_, std::string(kUnknownResult), std::string("open")});
    for (const auto& row : rows)
      if (auto op = unknown_of(row)) out.push_back(std::move(*op));
  } catch (const std::exception& e) {
    options_.print(format_error(fmt::format("Erro ao ler operações sem resultado: {}", e.what())));
  }
  return out;
}

std::vector<SessionOrderId> OperationsManagerDB::session_order_ids() {
  std::vector<SessionOrderId> out;
  // Only rows with a broker id are listed; order_ticket may be empty for them.
  if (!session_id_) return out;
  DbConnection* conn = link_.ensure();
  if (!conn) return out;
  try {
    const auto rows = conn->query(
        "SELECT broker_order_id, order_ticket FROM operations "
        "WHERE robot_id = ? AND session_id = ? AND broker_order_id IS NOT NULL ORDER BY id",
        {robot_id_, *session_id_});
    for (const auto& row : rows) {
      auto text = [&](const char* name) { return column_text(row, name); };
      out.push_back(SessionOrderId{text("broker_order_id"), text("order_ticket")});
    }
  } catch (const std::exception& e) {
    options_.print(format_error(fmt::format("Erro ao ler operações sem resultado: {}", e.what())));
  }
  return out;
}

std::vector<UnknownOperation> OperationsManagerDB::earlier_unknown_operations(std::size_t limit) {
  std::vector<UnknownOperation> out;
  // A limit of 0 returns at once without a query. Otherwise rows come newest first by id, at most
  // `limit` of them.
  if (limit == 0) return out;
  DbConnection* conn = link_.ensure();
  if (!conn) return out;
  try {
    // Without a session of its own the run has written no row yet: every
    // row of the robot is an earlier one.
    std::vector<DbParam> params{robot_id_};
    std::string other;
    if (session_id_) {
      // session_id <> ? alone would skip NULL sessions, since a comparison with NULL is never
      // true; hence the IS NULL branch.
      other = "(session_id IS NULL OR session_id <> ?) AND ";
      params.emplace_back(*session_id_);
    }
    // The parameters must follow the placeholders: robot, optional session, kUnknownResult,
    // "open", limit.
    params.emplace_back(std::string(kUnknownResult));
    params.emplace_back(std::string("open"));
    params.emplace_back(static_cast<long long>(limit));
    const auto rows = conn->query(
        fmt::format("SELECT id, session_id, broker_order_id, ativo, direcao, valor_entrada, nivel_martingale, "
                    "opened_at, expiration_time, order_ticket FROM operations WHERE robot_id = ? AND {}{} "
                    "ORDER BY id DESC LIMIT ?",
                    other, kWithoutResult),
        params);
    for (const auto& row : rows)
      if (auto op = unknown_of(row)) out.push_back(std::move(*op));
  } catch (const std::exception& e) {
    options_.print(format_error(fmt::format("Erro ao ler operações sem resultado de sessões anteriores: {}", e.what())));
  }
  return out;
}

std::vector<SessionOrderId> OperationsManagerDB::order_ids_of_sessions(const std::vector<long long>& session_ids) {
  std::vector<SessionOrderId> out;
  // Returning early keeps the IN list from ever being empty.
  if (session_ids.empty()) return out;
  DbConnection* conn = link_.ensure();
  if (!conn) return out;
  try {
    std::vector<DbParam> params{robot_id_};
    std::string marks;
    for (long long id : session_ids) {
      // One placeholder per session id, so three ids give "?, ?, ?".
      marks += marks.empty() ? "?" : ", ?";
      params.emplace_back(id);
    }
    const auto rows = conn->query(
        fmt::format("SELECT broker_order_id, order_ticket FROM operations "
                    "WHERE robot_id = ? AND session_id IN ({}) AND broker_order_id IS NOT NULL ORDER BY id",
                    marks),
        params);
    for (const auto& row : rows)
      out.push_back(SessionOrderId{column_text(row, "broker_order_id"), column_text(row, "order_ticket")});
  } catch (const std::exception& e) {
    options_.print(format_error(fmt::format("Erro ao ler operações sem resultado de sessões anteriores: {}", e.what())));
  }
  return out;
}

bool OperationsManagerDB::settle_earlier_operation(long long operation_id, std::string_view resultado, double pnl,
                                                   std::optional<double> pnl_percent) {
  DbConnection* conn = link_.ensure();
  if (!conn) return false;
  const std::string now_text = db_local_datetime(clock().now());
  try {
    // The kWithoutResult guard leaves a row with a known result untouched and gives false.
    // COALESCE keeps a closed_at already set, as on a row closed earlier as unknown.
    return conn->execute(fmt::format("UPDATE operations SET resultado = ?, pnl = ?, pnl_percent = ?, "
                                     "closed_at = COALESCE(closed_at, ?), status = ?, updated_at = ? "
                                     "WHERE id = ? AND robot_id = ? AND {}",
                                     kWithoutResult),
                         {ascii_upper(resultado), pnl, number_or_null(pnl_percent), now_text, std::string("closed"),
                          now_text, operation_id, robot_id_, std::string(kUnknownResult), std::string("open")}) > 0;
  } catch (const std::exception& e) {
    options_.print(format_error(fmt::format("Erro ao fechar operação no banco: {}", e.what())));
    return false;
  }
}

bool OperationsManagerDB::remove_earlier_operation(long long operation_id) {
  DbConnection* conn = link_.ensure();
  if (!conn) return false;
  try {
    // Deletes the row only while it is still without a result, so a settled row is never removed
    // here.
    return conn->execute(fmt::format("DELETE FROM operations WHERE id = ? AND robot_id = ? AND {}", kWithoutResult),
                         {operation_id, robot_id_, std::string(kUnknownResult), std::string("open")}) > 0;
  } catch (const std::exception& e) {
    options_.print(format_error(fmt::format("Erro ao remover operação do banco: {}", e.what())));
    return false;
  }
}

std::vector<OperationRecord> OperationsManagerDB::open_operations() const {
  std::vector<OperationRecord> out;
  // at() finds every id, because each method that adds or removes an id in open_ does the same in
  // open_order_.
  for (long long id : open_order_) out.push_back(open_.at(id));
  return out;
}

OperationRecord OperationsManagerDB::registrar_operacao(std::string_view ativo, std::string_view direcao,
                                                        std::string_view resultado, int nivel_martingale,
                                                        std::optional<std::tm> hora_atual, std::optional<double> pnl,
                                                        double valor_entrada) {
  // The time is taken before the insert, yet the row's opened_at is the clock's now, so the two
  // can differ.
  const std::tm when = hora_atual ? *hora_atual : local_now();
  auto id = abrir_operacao(ativo, direcao, valor_entrada, nivel_martingale);
  if (id) {
    std::optional<double> pct;
    // pnl 8.5 on a stake of 10 gives 85 (percent). A stake of 0 or no pnl leaves the percentage
    // empty.
    if (pnl && valor_entrada > 0) pct = *pnl * 100.0 / valor_entrada;
    fechar_operacao(*id, resultado, pnl, pct);
  }
  // The returned record is built even when the insert failed, with an empty id; fechar_operacao
  // has already put its own copy into the history.
  OperationRecord record;
  record.id = id;
  record.data = format_record_date(when);
  record.hora = format_record_minute(when);
  record.ativo = std::string(ativo);
  record.direcao = ascii_upper(direcao);
  record.resultado = std::string(resultado);
  record.nivel_martingale = nivel_martingale;
  record.pnl = pnl;
  return record;
}

OperationRecord OperationsManagerDB::record_operation(std::string_view ativo, std::string_view direcao,
                                                      std::string_view resultado, int nivel_martingale,
                                                      std::optional<std::tm> hora_atual, std::optional<double> pnl) {
  // The base interface has no stake, so it passes 0, and the row's pnl_percent stays NULL.
  return registrar_operacao(ativo, direcao, resultado, nivel_martingale, hora_atual, pnl, 0.0);
}

}  // namespace tarvelo
