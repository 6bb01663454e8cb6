// Order placement: the entry window, up to three attempts while the broker has
// given no order id, the cloud record, the result wait and the history write.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cctype>
#include <ctime>
#include <limits>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "bot/connection/broker_clock.hpp"
#include "bot/core/bounded_call.hpp"
#include "bot/money/money_management.hpp"
#include "bot/trading/order_placement.hpp"
#include "bot/trading/trading_loop_lines.hpp"
#include "broker_client/broker_client.hpp"
#include "broker_client/question_deadline.hpp"
#include "foundation/clock.hpp"
#include "foundation/dashboard.hpp"
#include "foundation/i18n.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/logging.hpp"
#include "foundation/symbols.hpp"
#include "records/operation_history.hpp"
#include "records/telegram_manager.hpp"
#include "strategies/strategy_manager.hpp"

namespace tarvelo {

using interrupt::UserInterrupt;
namespace L = engine_lines;

struct OrderPlacement::BackgroundCheck {
  struct State {
    std::optional<bool> status;
    std::optional<double> resultado;
    std::optional<std::string> error;
    std::atomic<bool> done{false};  // set last
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  std::thread worker;
  bool done() const { return state->done.load(std::memory_order_acquire); }
  ~BackgroundCheck() {
    if (worker.joinable()) worker.join();
  }
};

void OrderPlacement::BackgroundCheckDeleter::operator()(BackgroundCheck* check) const { delete check; }

namespace {

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The error line of an attempt; the error itself is kept even where the
// translated text has no place for it.
std::string attempt_error(int attempt, const std::string& error) {
  std::string line = t("operation_error", {{"tentativa", attempt}, {"error", error}});
  if (line.find(error) == std::string::npos) line += ": " + error;
  return line;
}

std::string result_text(double profit) { return profit > 0 ? "WIN" : (profit < 0 ? "LOSS" : "DRAW"); }

bool is_connection_error(const std::string& error) {
  const std::string e = lower(error);
  for (const char* word : {"connection", "websocket", "connect", "timeout"})
    if (e.find(word) != std::string::npos) return true;
  return false;
}

void trace(OrderPlacement& bot, const std::exception& e) {
  log::get_logger("bot.order_placement").error(std::string("trace: ") + typeid(e).name() + ": " + e.what());
  (void)bot;
}

// How one order is reported: the fixed-stake form or a martingale leg.
enum class Style { plain, martingale };

CloudOrderRecords* cloud_records(OrderPlacement& bot) {
  if (!bot.modo_cloud || !bot.operations_manager_db) return nullptr;
  return dynamic_cast<CloudOrderRecords*>(bot.operations_manager_db.get());
}

CloudSessionClock* cloud_clock(OrderPlacement& bot) {
  if (!bot.modo_cloud || !bot.session_manager_db) return nullptr;
  return dynamic_cast<CloudSessionClock*>(bot.session_manager_db.get());
}

void heartbeat(OrderPlacement& bot) {
  try {
    if (auto* c = cloud_clock(bot)) c->atualizar_heartbeat();
  } catch (...) {
  }
}

OperationHistory* history(OrderPlacement& bot) {
  if (bot.modo_cloud && bot.operations_manager_db) return bot.operations_manager_db.get();
  return bot.operations_manager.get();
}


// The order's label, strategy and confluences as its cloud row keeps them.
struct RowParams {
  std::string label;
  std::optional<std::string> name;
  std::optional<std::string> confluences;
};

RowParams row_params(OrderPlacement& bot, int exp_seconds) {
  auto [label, name, confluences] = bot._parametros_operacao_cloud(exp_seconds);
  return {label, name, confluences};
}

double broker_time_or_local() {
  try {
    return get_broker_time_precise();
  } catch (...) {
    return clock().now();
  }
}

std::optional<std::string> id_text(const OrderEntry& e) {
  return e.order_id ? std::optional<std::string>(std::to_string(*e.order_id)) : std::nullopt;
}

// ---- one entry's records -----------------------------------------------------
//
// The cloud row is the entry: written before the frame goes out (the ticket
// witness), updated in place, removed when the broker proves the order never
// opened. The store writes them in this order on its own thread and waits
// for the database only a small bound before the frame; what it has not
// written yet is written as soon as the database answers. Local mode keeps
// an unknown entry in the run's history.

void row_failed(const char* what, const OrderEntry& e, const std::exception* ex) {
  log::get_logger("bot.order_placement")
      .error(fmt::format("{} da ordem {} ({} {}) não entregue ao banco: {}", what, e.name(), e.ativo, e.direcao,
                         ex ? ex->what() : "erro desconhecido"));
}

template <typename Fn>
void row_step(const char* what, const OrderEntry& e, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& ex) {
    row_failed(what, e, &ex);
  } catch (...) {
    row_failed(what, e, nullptr);
  }
}

void write_row(OrderPlacement& bot, OrderEntry& e) {
  CloudOrderRecords* records = cloud_records(bot);
  if (!records || e.cloud_id) return;
  row_step("Registro", e, [&] {
    RowParams p = row_params(bot, engine_params().exp);
    e.cloud_id = records->abrir_operacao(e.ativo, e.direcao, e.stake, e.nivel, id_text(e), p.label, p.name,
                                         p.confluences, ticket_text(e.ticket, e.close_time));
  });
}

void update_row(OrderPlacement& bot, OrderEntry& e) {
  CloudOrderRecords* records = cloud_records(bot);
  if (!records) return;
  if (!e.cloud_id) return write_row(bot, e);
  row_step("Id", e, [&] { records->anotar_ordem(*e.cloud_id, id_text(e), ticket_text(e.ticket, e.close_time)); });
}

void close_row(OrderPlacement& bot, OrderEntry& e, std::string_view text, std::optional<double> profit) {
  CloudOrderRecords* records = cloud_records(bot);
  if (!records) return;
  if (!e.cloud_id) write_row(bot, e);
  if (!e.cloud_id) return;
  const std::optional<double> percent =
      profit && e.stake > 0 ? std::optional<double>(*profit / e.stake * 100) : std::nullopt;
  row_step("Resultado", e, [&] { records->fechar_operacao(*e.cloud_id, text, profit, percent); });
}

// What went out: the ticket, and the option's own close time.
void take_ticket(OrderEntry& e, const broker::OrderTicket& t) {
  const broker::OrderKind kind = e.ticket.kind;
  e.ticket = t;
  e.ticket.kind = kind == t.kind ? t.kind : kind;
  if (t.expiry > 0) e.close_time = static_cast<double>(t.expiry);
}

void accept(OrderPlacement& bot, OrderEntry& e, long long order_id) {
  const bool changed = e.order_id != order_id;
  e.order_id = order_id;
  if (e.state == OrderState::sent || e.state == OrderState::not_placed) e.state = OrderState::accepted;
  // The id reaches the row at once: a stop from here on leaves a row that a
  // resumed run settles.
  if (changed) update_row(bot, e);
}

// The result was not seen (yet): the entry stays in the bookings as unknown
// and is asked for again during the run.
void mark_unknown(OrderPlacement& bot, OrderEntry& e) {
  if (e.state == OrderState::unknown || e.state == OrderState::closed) return;
  e.state = OrderState::unknown;
  if (cloud_records(bot)) {
    close_row(bot, e, kUnknownResult, std::nullopt);
  } else if (!e.history_at) {
    if (OperationHistory* h = history(bot)) {
      h->registrar_operacao(e.ativo, e.direcao, kUnknownResult, e.nivel, local_now());
      e.history_at = h->operacoes_registradas().size() - 1;
    }
  }
  bot.emit_line(fmt::format("❓ Ordem {} ({} {}) sem resultado visto: registrada como desconhecida e consultada de novo "
                            "na corretora durante a sessão",
                            e.name(), e.ativo, upper(e.direcao)));
}

// The broker proves the order never opened: no row, no history record.
void mark_not_placed(OrderPlacement& bot, OrderEntry& e) {
  if (e.state == OrderState::closed) return;
  e.state = OrderState::not_placed;
  if (CloudOrderRecords* records = cloud_records(bot); records && e.cloud_id) {
    row_step("Remoção", e, [&] { records->remover_operacao(*e.cloud_id); });
    e.cloud_id.reset();
  }
  if (e.history_at) {
    const std::size_t at = *e.history_at;
    if (OperationHistory* h = history(bot); h && h->remover_operacao(at)) bot.journal.history_record_removed(at);
    e.history_at.reset();
  }
}

// An entry closed off the order's own call (a late id, the chase, the final
// wait, a resumed run): recorded and booked once, whatever money management runs.
void book_apart(OrderPlacement& bot, OrderEntry& e, double profit, const std::string& how) {
  if (!OrderJournal::close(e, profit)) return;
  const std::string text = result_text(profit);
  if (cloud_records(bot)) {
    close_row(bot, e, text, profit);
  } else if (e.history_at && bot.operations_manager) {
    bot.operations_manager->resolver_operacao(*e.history_at, text, profit);
  } else if (OperationHistory* h = history(bot)) {
    h->registrar_operacao(e.ativo, e.direcao, text, text == "LOSS" ? 0 : e.nivel, local_now(), profit);
  }
  bot.emit_line(fmt::format("🔁 Resultado da ordem {} ({} {}) {}: {} {}", e.name(), e.ativo, upper(e.direcao), how, text,
                            bot._format_currency(profit)));
  bot._contabilizar_entrada_avulsa(e, profit);
}

// What one question to the broker settles of an entry in doubt or of
// unknown result. `seconds` bounds the result question.
void ask_broker(OrderPlacement& bot, broker::BrokerFacade& api, OrderEntry& e, double seconds) {
  if (!e.pending()) return;
  if (!e.order_id) {
    // Never a lookup without what was sent: nothing could prove it absent.
    if (e.ticket.request_id.empty()) return;
    const broker::OrderLookup found = api.find_order(e.ticket);
    if (found.presence == broker::OrderPresence::absent) {
      bot.emit_line(fmt::format("ℹ️ A corretora confirma que a ordem do pedido {} ({} {}) não foi aberta",
                                e.ticket.request_id, e.ativo, upper(e.direcao)));
      mark_not_placed(bot, e);
      return;
    }
    if (found.presence != broker::OrderPresence::exists || !found.id) return;
    bot.emit_line(fmt::format("⚠️ Ordem {} ({} {}) encontrada na corretora - acompanhando resultado", *found.id, e.ativo,
                              upper(e.direcao)));
    accept(bot, e, *found.id);
    e.state = OrderState::unknown;
    if (found.settlement && found.settlement->state == broker::SettlementState::settled)
      return book_apart(bot, e, found.settlement->profit, "obtido da corretora");
  }
  // What arrived of it (its close message or last position change) first.
  if (auto [known, resultado, readable] = bot._verificar_resultado_nao_bloqueante(*e.order_id, e.kind());
      readable && known && resultado) {
    return book_apart(bot, e, *resultado, "obtido da corretora");
  }
  // Not expired yet by its own ticket: nothing to ask.
  if (e.ticket.expiry > 0 && broker_time_or_local() < static_cast<double>(e.ticket.expiry)) return;
  broker::ResultQuery q;
  q.kind = e.kind();
  q.id = *e.order_id;
  q.close_time = e.close_time;
  q.seconds = seconds;
  const broker::OrderSettlement r = api.order_result(q);
  if (r.state == broker::SettlementState::settled) book_apart(bot, e, r.profit, "obtido da corretora");
}

// What was sent for a row: its ticket, else the kind the robot trades.
struct RowOrder {
  broker::OrderTicket ticket;
  double close_time = 0;
  std::optional<long long> order_id;
};

RowOrder row_order(const UnknownOperation& op, broker::OrderKind configured) {
  RowOrder r;
  r.close_time = op.close_time;
  const bool has_ticket = !op.order_ticket.empty() && ticket_from_text(op.order_ticket, r.ticket, r.close_time);
  if (!has_ticket) r.ticket.kind = configured;  // a row of an older run: the kind it traded
  if (r.close_time <= 0) r.close_time = op.close_time;
  if (!op.broker_order_id.empty()) {
    try {
      r.order_id = std::stoll(op.broker_order_id);
    } catch (...) {
    }
  }
  return r;
}

// The orders rows already hold are known: a lookup by what was sent never
// takes one of them (an order of the minute before, of the same asset,
// direction and amount) for a row without id.
void note_followed(broker::BrokerFacade& api, const std::vector<SessionOrderId>& ids, broker::OrderKind configured) {
  for (const SessionOrderId& known : ids) {
    broker::OrderTicket ticket;
    double close_time = 0;
    if (known.order_ticket.empty() || !ticket_from_text(known.order_ticket, ticket, close_time)) ticket.kind = configured;
    try {
      api.note_followed(ticket.kind, std::stoll(known.broker_order_id));
    } catch (const std::exception&) {
    }
  }
}

// ---- rows of the robot's earlier sessions --------------------------------------
//
// A stopped session is never re-attached: the robot's next run, resumed or
// new, asks for the rows such a session left without a result and settles
// each in place. The result belongs to that session (its row is its score);
// it never reaches this run's journal, score, stops or money management.

constexpr std::size_t kEarlierRowsPerRun = 20;
constexpr double kNoDeadline = std::numeric_limits<double>::infinity();
constexpr double kEarlierRowsBudget = 120;  // seconds of lookups at a start

struct EarlierRow {
  UnknownOperation op;
  RowOrder order;
};

std::string session_name(const UnknownOperation& op) {
  return op.session_id ? fmt::format("da sessão #{}", *op.session_id) : std::string("sem sessão");
}

enum class EarlierFate { settled, absent, running, unknown };

EarlierFate book_earlier(OrderPlacement& bot, CloudOperationsPort& store, const EarlierRow& row, double profit) {
  const std::string text = result_text(profit);
  const double stake = row.op.valor_entrada;
  const std::optional<double> percent = stake > 0 ? std::optional<double>(profit / stake * 100) : std::nullopt;
  // Settled once: only a row still without a result takes it.
  if (!store.settle_earlier_operation(row.op.id, text, profit, percent)) return EarlierFate::unknown;
  bot.emit_line(fmt::format("🔁 Operação {} {} (ordem {}, {} {}) conciliada com a corretora: {} {}, lançada na "
                            "sua sessão (fora do placar desta)",
                            row.op.id, session_name(row.op), *row.order.order_id, row.op.ativo, upper(row.op.direcao),
                            text, bot._format_currency(profit)));
  return EarlierFate::settled;
}

// One question to the broker for one row (none while its option still runs).
EarlierFate ask_for_earlier(OrderPlacement& bot, broker::BrokerFacade& api, CloudOperationsPort& store,
                            EarlierRow& row) {
  const bool running = row.order.close_time > 0 && broker_time_or_local() < row.order.close_time;
  if (!row.order.order_id) {
    const broker::OrderLookup found = api.find_order(row.order.ticket);
    if (found.presence == broker::OrderPresence::absent) {
      if (!store.remove_earlier_operation(row.op.id)) return EarlierFate::unknown;
      bot.emit_line(fmt::format("ℹ️ A corretora confirma que a ordem do pedido {} ({} {}) {} não foi aberta: "
                                "operação {} removida",
                                row.order.ticket.request_id, row.op.ativo, upper(row.op.direcao),
                                session_name(row.op), row.op.id));
      return EarlierFate::absent;
    }
    if (found.presence != broker::OrderPresence::exists || !found.id) return EarlierFate::unknown;
    row.order.order_id = *found.id;
    api.note_followed(row.order.ticket.kind, *found.id);
    if (CloudOrderRecords* records = cloud_records(bot)) {
      try {
        records->anotar_ordem(row.op.id, std::to_string(*found.id), std::nullopt);
      } catch (...) {
      }
    }
    if (found.settlement && found.settlement->state == broker::SettlementState::settled)
      return book_earlier(bot, store, row, found.settlement->profit);
    return running ? EarlierFate::running : EarlierFate::unknown;
  }
  // What arrived of it (its close message or last position change) first.
  if (auto [known, resultado, readable] = bot._verificar_resultado_nao_bloqueante(*row.order.order_id,
                                                                                 row.order.ticket.kind);
      readable && known && resultado) {
    return book_earlier(bot, store, row, *resultado);
  }
  if (running) return EarlierFate::running;
  broker::ResultQuery q;
  q.kind = row.order.ticket.kind;
  q.id = *row.order.order_id;
  q.close_time = row.order.close_time;
  const broker::OrderSettlement r = api.order_result(q);
  if (r.state == broker::SettlementState::settled) return book_earlier(bot, store, row, r.profit);
  return EarlierFate::unknown;
}

// Asks once for each row, each question over by the start's budget (or the
// earlier `until`); a Ctrl+C ends it between rows. The rows whose option
// still runs are handed back.
std::vector<EarlierRow> ask_for_earlier_rows(OrderPlacement& bot, broker::BrokerFacade& api,
                                             CloudOperationsPort& store, std::vector<EarlierRow> rows,
                                             std::optional<double> by = std::nullopt) {
  std::vector<EarlierRow> running;
  const double until = std::min(clock().monotonic() + kEarlierRowsBudget, by.value_or(kNoDeadline));
  const broker::QuestionDeadline question(until);
  std::size_t left = rows.size();
  for (EarlierRow& row : rows) {
    interrupt::check();
    if (clock().monotonic() >= until) {
      bot.emit_line(fmt::format("⏱️ {} operação(ões) de sessões anteriores sem resultado ficam para a próxima "
                                "execução (tempo de consulta esgotado)",
                                left));
      break;
    }
    --left;
    EarlierFate fate = EarlierFate::unknown;
    try {
      fate = ask_for_earlier(bot, api, store, row);
    } catch (const UserInterrupt&) {
      throw;
    } catch (const std::exception&) {
    }
    if (fate == EarlierFate::running) running.push_back(std::move(row));
  }
  return running;
}

std::vector<EarlierRow> earlier_rows(CloudOperationsPort& store, broker::BrokerFacade& api,
                                     broker::OrderKind configured) {
  std::vector<EarlierRow> rows;
  std::vector<long long> sessions_without_id;
  for (UnknownOperation& op : store.earlier_unknown_operations(kEarlierRowsPerRun)) {
    RowOrder order = row_order(op, configured);
    if (!order.order_id && order.ticket.request_id.empty()) continue;  // nothing to ask the broker for
    if (!order.order_id && op.session_id &&
        std::find(sessions_without_id.begin(), sessions_without_id.end(), *op.session_id) == sessions_without_id.end())
      sessions_without_id.push_back(*op.session_id);
    rows.push_back(EarlierRow{std::move(op), order});
  }
  // A row without id is looked for by what was sent: the orders its
  // session's other rows hold are never taken for it.
  note_followed(api, store.order_ids_of_sessions(sessions_without_id), configured);
  return rows;
}

// ---- the order's own call ----------------------------------------------------

// Everything after the broker gave the entry its id: the result wait and the
// booking at the close. Never places anything.
std::optional<double> follow_entry(OrderPlacement& bot, Style style, OrderEntry& e, int attempt) {
  const std::string dir_up = upper(e.direcao);
  try {
    L::set_operation(bot, t("waiting_for_result", {{"asset", e.ativo}, {"direction", dir_up}}));
    if (style == Style::martingale && L::dashboard(bot)) {
      BotDataUpdate u;
      u.management_current_level = e.nivel;
      int total = 4;
      try {
        const int configured = bot.config_manager ? bot.config_manager->get_int("MARTINGALE", "niveis_martingale", 0) : 0;
        total = configured > 0 ? configured : 4;
      } catch (...) {
        total = 4;
      }
      u.management_total_levels = total;
      u.management_max_level = bot.nivel_martingale_max_sessao;
      bot.interface_moderna->update_bot_data(u);
    }
    L::show(bot, "📈 " + t("operation_executed", {{"direcao", dir_up}, {"ativo", e.ativo}, {"id", *e.order_id}}));
    if (L::dashboard(bot)) bot.interface_moderna->draw_interface();
    // The session's label follows the order (the row itself went out with it).
    if (cloud_clock(bot)) (void)bot._get_cloud_operation_params(engine_params().exp);

    std::optional<double> resultado;
    try {
      resultado = bot._aguardar_resultado_operacao(e);
    } catch (const UserInterrupt&) {
      // Stopped while waiting: the order stands, its result is still to come.
      mark_unknown(bot, e);
      throw;
    }
    if (!resultado) {
      if (style == Style::plain) {
        L::printed_and_logged(
            bot, format_error("Ordem enviada mas resultado não recebido (timeout ou erro ao consultar corretora)."),
            "❌ Ordem enviada mas resultado não recebido (timeout ou erro ao consultar corretora).");
      }
      // Unknown, never a draw: kept in the bookings and asked for again.
      mark_unknown(bot, e);
      return std::nullopt;
    }
    const double profit = *resultado;
    if (!OrderJournal::close(e, profit)) return std::nullopt;
    const std::string text = result_text(profit);
    const int nivel_registro = text == "LOSS" ? 0 : e.nivel;
    if (cloud_records(bot)) {
      close_row(bot, e, text, profit);
    } else if (style == Style::plain) {
      if (OperationHistory* h = history(bot)) h->registrar_operacao(e.ativo, e.direcao, text, nivel_registro, local_now(), profit);
    }
    if (style == Style::martingale && bot.money_hooks._processar_resultado_operacao_com_martingale) {
      bot.money_hooks._processar_resultado_operacao_com_martingale(e.ativo, e.direcao, profit, e.nivel);
    }
    bot._limpar_status_operacao();
    return profit;
  } catch (const UserInterrupt&) {
    throw;
  } catch (const std::exception& ex) {
    // The order stands at the broker: report, never place it again.
    const std::string line = attempt_error(attempt, ex.what());
    if (style == Style::plain) {
      L::printed_and_logged(bot, format_error(line), "❌ " + line);
    } else {
      bot.print(format_error(line));
    }
    mark_unknown(bot, e);
    bot._limpar_status_operacao();
    return std::nullopt;
  }
}

// What the broker says of an entry whose answer was lost.
struct UnknownFate {
  std::optional<long long> id;  // it exists: follow it
  std::optional<broker::OrderSettlement> settlement;  // found closed already
  bool absent = false;          // proven absent: it may be placed again
  std::string reason;
};

// A few looks, each after making sure the connection is up (a lost one is
// restored first) and a pause between them; every look is bounded by the
// facade. A stop ends them: the entry is there already, and the final wait
// or a resumed run asks for it.
UnknownFate settle_unknown_order(OrderPlacement& bot, const OrderEntry& e) {
  UnknownFate fate;
  fate.reason = "sem resposta";
  if (e.ticket.request_id.empty()) return fate;
  L::show(bot, "⚠️ Corretora não respondeu à ordem - verificando se ela foi aberta...");
  // Lists read before the reply bound has passed may still lack the order:
  // such a look can find it but never counts as one of the three (bounded on
  // this clock too, should the broker's stand still).
  const double bound = broker::facade_timing().reply_bound;
  const double began = clock().monotonic();
  for (int look = 1; look <= 3;) {
    if (broker_time_or_local() - e.ticket.sent_at >= bound || clock().monotonic() - began >= bound) ++look;
    try {
      interrupt::check();
      if (!bot.engine_liveness_check()) {
        fate.reason = "sem conexão com a corretora";
      } else if (auto api = broker::current_facade()) {
        const broker::OrderLookup found = api->find_order(e.ticket);
        fate.reason = found.reason.empty() ? fate.reason : found.reason;
        if (found.presence == broker::OrderPresence::exists && found.id) {
          fate.id = found.id;
          fate.settlement = found.settlement;
          return fate;
        }
        if (found.presence == broker::OrderPresence::absent) {
          fate.absent = true;
          return fate;
        }
      }
    } catch (const UserInterrupt&) {
      throw;
    } catch (const std::exception& ex) {
      fate.reason = ex.what();
    }
    if (look <= 3) interrupt::sleep(2.0);
  }
  return fate;
}

// Whether an order sent again now still enters on the candle it was decided
// for, by the entry window's rule (its latest entry second); `why` says
// otherwise.
bool inside_entry_window(OrderPlacement& bot, double decided_at, std::string& why) {
  int max_s = 3;
  try {
    max_s = bot.config_manager ? bot.config_manager->get_int("ESTRATEGIA", "max_segundo_entrada", 3) : 3;
  } catch (...) {
  }
  max_s = std::clamp(max_s, 0, 59);
  const int timeframe = engine_params().timeframe;
  const int n = timeframe >= 60 ? timeframe / 60 : 1;
  // The candle's start and the seconds into it, as the rules read the broker's clock.
  auto candle = [&](double t) {
    const auto whole = static_cast<std::time_t>(std::floor(t));
    const std::tm tm = clock().local_time(whole);
    const int into = (tm.tm_min % n) * 60 + tm.tm_sec;
    return std::make_pair(static_cast<long long>(whole) - into, into);
  };
  const auto [start, into] = candle(broker_time_or_local());
  if (start != candle(decided_at).first) {
    why = "a vela da entrada já passou";
    return false;
  }
  if (into > max_s) {
    why = fmt::format("{}s após a abertura da vela, limite {}s", into, max_s);
    return false;
  }
  return true;
}

std::optional<double> place_order(OrderPlacement& bot, Style style, const std::string& ativo, const std::string& direcao,
                                  double stake, int nivel) {
  const EngineParams p = engine_params();
  const bool digital = is_digital(p.tipo);
  const broker::OrderKind kind = digital ? broker::OrderKind::digital : broker::OrderKind::binary;
  const int minutes = order_minutes(p.exp, digital);
  const std::string dir = lower(direcao);
  const std::string dir_up = upper(direcao);
  const bool plain = style == Style::plain;
  // Legs that go on a decision already under way (a martingale level, a
  // Soros protection) follow its rule: the stops are asked once it is over.
  if (nivel <= 0 && bot._parada_antes_da_entrada()) return std::nullopt;
  try {
    if (plain) {
      if (L::dashboard(bot)) bot.interface_moderna->current_operation = "Executando: " + ativo + " " + dir_up;
      L::show(bot, ASCII_SYMBOLS::TRADE + " " +
                       t("executing_operation_simple",
                         {{"asset", ativo}, {"direction", dir_up}, {"value", stake}, {"exp", p.exp}}));
      if (L::dashboard(bot)) bot.interface_moderna->draw_interface();
    } else {
      L::show(bot, "💰 " + t("executing_operation", {{"asset", ativo},
                                                    {"direction", dir_up},
                                                    {"value", stake},
                                                    {"exp", order_minutes(p.exp, digital)},
                                                    {"gale", nivel}}));
    }
    auto report_error = [&](const std::string& line) {
      if (plain) {
        L::printed_and_logged(bot, format_error(line), "❌ " + line);
      } else {
        bot.print(format_error(line));
      }
    };

    // A stake the broker cannot take (zero, negative, not a number) never goes out.
    if (!is_placeable_stake(stake)) {
      report_error(fmt::format("Valor de entrada inválido ({}): ordem não enviada", stake));
      bot._limpar_status_operacao();
      return std::nullopt;
    }

    // The candle the order was decided for: an order the broker proved absent
    // is sent again only while it still enters there.
    const double decided_at = broker_time_or_local();
    bool proven_absent = false;
    for (int attempt = 1; attempt <= 3; ++attempt) {
      if (std::string why; proven_absent && !inside_entry_window(bot, decided_at, why)) {
        report_error("Ordem não enviada de novo: fora da janela de entrada (" + why + ")");
        bot._limpar_status_operacao();
        return std::nullopt;
      }
      proven_absent = false;
      // A stop that came before the frame leaves (during the signal's
      // notice, say, which it ends at once) places nothing.
      interrupt::check();
      if (attempt > 1) L::show(bot, "🔄 " + t("operation_attempt_retry", {{"tentativa", attempt}}));
      // The entry exists before its frame can go out; the witness gives it
      // what is sent (and its cloud row) just before.
      OrderEntry& e = bot.journal.open(kind, ativo, direcao, stake, nivel, !plain,
                                       broker_time_or_local() + std::max(60, minutes * 60));
      const long long serial = e.serial;
      broker::OrderAnswer answer;
      bool refused = false;  // the database answered the row with a refusal
      bool stopped = false;  // a stop came before the frame (during the row's wait, say)
      try {
        auto api = broker::current_facade();
        if (!api) throw std::runtime_error("sem conexão com a corretora");
        broker::TicketWitness witness([&bot, &e, &refused, &stopped](const broker::OrderTicket& t) {
          take_ticket(e, t);
          write_row(bot, e);
          // Nothing goes out after a stop: the frame is held back (the stop
          // stays pending and is raised below).
          if (interrupt::interrupted_here()) {
            stopped = true;
            throw broker::OrderWithheld("parada antes do envio");
          }
          // A cloud order goes out only once its row stands: a kill right
          // after the frame must leave a row that a later run settles.
          if (CloudOrderRecords* records = cloud_records(bot); records && e.cloud_id &&
                                                               !records->operacao_gravada(*e.cloud_id)) {
            refused = records->operacao_recusada(*e.cloud_id);
            throw broker::OrderWithheld(refused ? "erro do banco de dados ao gravar o registro da operação"
                                                : "registro da operação não gravado a tempo");
          }
        });
        answer = digital ? api->buy_digital_spot_v2(ativo, stake, dir, minutes) : api->buy(stake, ativo, dir, minutes);
      } catch (const UserInterrupt&) {
        if (e.ticket.request_id.empty()) {
          bot.journal.drop(serial);
        } else {
          e.doubted = true;
          mark_unknown(bot, e);
        }
        throw;
      } catch (const broker::OrderWithheld& withheld) {
        // Nothing went out; its row, once the database takes it, goes again.
        if (CloudOrderRecords* records = cloud_records(bot); records && e.cloud_id) {
          try {
            records->remover_operacao(*e.cloud_id);
          } catch (...) {
          }
        }
        bot.journal.drop(serial);
        if (stopped) {
          interrupt::check();
          throw UserInterrupt();
        }
        // A database that answered with a refusal is not a silent one.
        report_error(fmt::format("{}: ordem não enviada ({})",
                                 refused ? "Banco de dados recusou o registro da operação" : "Banco de dados sem resposta",
                                 withheld.what()));
        bot._limpar_status_operacao();
        return std::nullopt;
      } catch (const std::exception& ex) {
        report_error(attempt_error(attempt, ex.what()));
        if (!e.ticket.request_id.empty()) {
          // It went out: it may stand at the broker, so it is never sent again.
          e.doubted = true;
          mark_unknown(bot, e);
          bot._limpar_status_operacao();
          return std::nullopt;
        }
        bot.journal.drop(serial);
        if (attempt < 3) interrupt::sleep(1.0);
        continue;
      }

      // The answer of an earlier order of the same asset, direction and
      // amount whose fate was in doubt: nothing of this call went out, and
      // the earlier entry is the one resolved (never a second one). An entry
      // that follows the id already keeps it; else only the entry still
      // waiting for that very ticket takes it.
      if (!answer.ticket.request_id.empty() && answer.ticket.request_id != e.ticket.request_id) {
        const bool has_id = answer.id && *answer.id > 0;
        OrderEntry* earlier = has_id ? bot.journal.by_order(answer.ticket.kind, *answer.id) : nullptr;
        const bool waiting = !earlier;
        if (!earlier) earlier = bot.journal.awaiting_answer(answer.ticket);
        if (earlier && earlier != &e) {
          if (e.ticket.request_id.empty()) {
            bot.journal.drop(serial);
          } else {
            e.doubted = true;
            mark_unknown(bot, e);
          }
          if (has_id) {
            if (waiting) accept(bot, *earlier, *answer.id);
            if (earlier->state == OrderState::accepted) earlier->state = OrderState::unknown;
            L::show(bot, fmt::format("⚠️ Ordem anterior {} ({} {}) está na corretora: esta não foi enviada de novo",
                                     *answer.id, earlier->ativo, upper(earlier->direcao)));
            bot._buscar_resultados_pendentes(true);
          } else {
            report_error("Ordem anterior igual sem confirmação da corretora: esta não foi enviada (pedido " +
                         earlier->ticket.request_id + ")");
          }
          bot._limpar_status_operacao();
          return std::nullopt;
        }
      }
      if (!answer.ticket.request_id.empty() || (answer.id && *answer.id > 0)) {
        // A facade that tells nothing before sending: the answer's ticket.
        if (e.ticket.request_id.empty() || e.ticket.request_id == answer.ticket.request_id) {
          take_ticket(e, answer.ticket);
          e.ticket.kind = kind;
        }
        write_row(bot, e);
      }

      if (answer.id && *answer.id > 0) {
        if (!answer.ok) {
          // The id came with a refusal or after the deadline: the order exists, follow it.
          L::show(bot, fmt::format("⚠️ Ordem {} confirmada pela corretora com atraso - acompanhando resultado",
                                   *answer.id));
        }
        accept(bot, e, *answer.id);
        return follow_entry(bot, style, e, attempt);
      }

      if (answer.fate == broker::OrderFate::no_answer) {
        // Sent, no answer: the order may stand at the broker. It is never
        // placed again unless the broker proves it absent.
        e.doubted = true;
        UnknownFate fate;
        try {
          fate = settle_unknown_order(bot, e);
        } catch (const UserInterrupt&) {
          mark_unknown(bot, e);
          throw;
        }
        if (fate.id) {
          L::show(bot, fmt::format("⚠️ Ordem {} encontrada na corretora - acompanhando resultado", *fate.id));
          accept(bot, e, *fate.id);
          if (fate.settlement && fate.settlement->state == broker::SettlementState::settled) {
            // Found closed already: its own settlement, booked as any other.
            e.state = OrderState::unknown;
            book_apart(bot, e, fate.settlement->profit, "obtido da corretora");
            bot._limpar_status_operacao();
            return std::nullopt;
          }
          return follow_entry(bot, style, e, attempt);
        }
        if (!fate.absent) {
          report_error("Ordem sem resposta e não confirmada pela corretora: não será enviada de novo (" +
                       fate.reason + ")");
          mark_unknown(bot, e);
          bot._limpar_status_operacao();
          return std::nullopt;
        }
        L::show(bot, "ℹ️ A corretora confirma que a ordem não foi aberta");
        mark_not_placed(bot, e);
        proven_absent = true;
        if (attempt < 3) interrupt::sleep(1.0);
        continue;
      }

      // Refused or never sent: the broker holds no such order.
      if (e.ticket.request_id.empty()) {
        bot.journal.drop(serial);
      } else {
        mark_not_placed(bot, e);
      }

      if (is_invalid_instrument(answer.refusal)) {
        report_error(t("asset_unavailable", {{"ativo", ativo}}));
        try {
          if (bot.telegram_manager && bot.telegram_manager->signal_enabled() &&
              bot.telegram_manager->signal_message_id) {
            bot.telegram_manager->send_asset_unavailable(ativo, p.exp, direcao);
          }
        } catch (...) {
        }
        bot._limpar_status_operacao();
        return std::nullopt;
      }

      const bool not_sent = answer.fate == broker::OrderFate::not_sent;
      const std::string reason = not_sent ? "-1" : refusal_reason(answer.refusal, answer.ok);
      const std::string id_text_ = answer.refusal.is_null() ? "None" : reason;
      const std::string tentativa =
          t("operation_attempt", {{"tentativa", attempt}, {"check", answer.ok}, {"id", id_text_}});
      // An order that got no answer was not refused: say so.
      const std::string verdict = answer.refusal.is_null() && !not_sent ? "Corretora não respondeu à ordem"
                                                                         : "Corretora recusou: " + reason;
      if (plain) {
        L::printed_and_logged(bot, format_warning(tentativa), "⚠️ " + tentativa);
        L::printed_and_logged(bot, format_warning(verdict), "❌ " + verdict);
      } else {
        bot.print(format_warning(tentativa));
      }
      if (attempt < 3) interrupt::sleep(1.0);
    }
    report_error(t("operation_failed", {{"direcao", dir_up}, {"ativo", ativo}}));
    bot._limpar_status_operacao();
    return std::nullopt;
  } catch (const UserInterrupt&) {
    throw;
  } catch (const std::exception& ex) {
    const std::string line = plain ? t("operation_execution_error") + ": " + ex.what()
                                   : t("operation_execution_error", {{"error", ex.what()}});
    L::printed_and_logged(bot, format_error(line), "❌ " + line);
    trace(bot, ex);
    bot._limpar_status_operacao();
    return std::nullopt;
  }
}

}  // namespace

// ---------------------------------------------------------------------------

namespace {

// The result of an accepted order from the broker's own records: asked every
// 2 s while the order is still open or the broker could not be asked, for at
// most the order's length; a lost connection is restored in between.
std::optional<double> result_from_broker(OrderPlacement& bot, const OrderEntry& e, int timeframe, int exp_seconds) {
  broker::ResultQuery q;
  q.kind = e.kind();
  q.id = *e.order_id;
  q.close_time = e.close_time;
  const double bound = std::max(timeframe > 0 ? timeframe : 60, exp_seconds);
  const double start = clock().monotonic();
  while (true) {
    const double left = bound - (clock().monotonic() - start);
    try {
      if (auto api = broker::current_facade()) {
        q.seconds = std::max(0.0, left);
        const broker::OrderSettlement r = api->order_result(q);
        if (r.state == broker::SettlementState::settled) {
          bot.emit_line(fmt::format("✅ Resultado da operação {} obtido da corretora", q.id));
          return r.profit;
        }
      }
    } catch (const UserInterrupt&) {
      throw;
    } catch (const std::exception& ex) {
      bot.emit_line(fmt::format("⚠️ Consulta do resultado da ordem {} falhou: {} - tentando de novo", q.id, ex.what()));
    }
    if (clock().monotonic() - start >= bound) return std::nullopt;
    try {
      const auto api = broker::current_facade();
      if (!api || !api->check_connect()) (void)bot.engine_liveness_check();
    } catch (const UserInterrupt&) {
      throw;
    } catch (...) {
    }
    interrupt::sleep(2.0);
  }
}

}  // namespace

bool OrderPlacement::_aguardar_momento_ideal_entrada() {
  try {
    int max_s = config_manager ? config_manager->get_int("ESTRATEGIA", "max_segundo_entrada", 3) : 3;
    max_s = std::clamp(max_s, 0, 59);
    const EngineParams p = engine_params();
    const bool same_candle = StrategyManager().entry_on_same_candle(p.estrategia_num);
    const int n = p.timeframe >= 60 ? p.timeframe / 60 : 1;
    // The rules read the broker's whole minute and second; the wait itself
    // ends at the exact instant on the monotonic clock, from the broker time
    // kept with its fraction, so the order leaves at second 0, not up to a
    // second later.
    const double now_b = get_broker_time_precise();
    const double whole = std::floor(now_b);
    const double fraction = now_b - whole;
    const std::tm tm = clock().local_time(static_cast<std::time_t>(whole));
    const int m = tm.tm_min;
    const int s = tm.tm_sec;
    auto late = [&]() {
      emit_line("⚠️ " + t("entry_skipped_late", {{"seconds", s}, {"max", max_s}}));
      return false;
    };
    double left = 0;
    if (n > 1) {
      if (m % n == 0) {
        if (s <= max_s) return true;
        if (same_candle) return late();
        left = n * 60 - s - fraction;
      } else {
        left = (n - m % n) * 60 - s - fraction;
      }
    } else {
      if (s <= max_s) return true;
      if (same_candle) return late();
      left = 60 - s - fraction;
    }
    const double deadline = clock().monotonic() + left;
    double last_beat = clock().monotonic();
    for (;;) {
      const double now = clock().monotonic();
      const double remaining = deadline - now;
      if (remaining <= 0) return true;
      if (now - last_beat >= 55) {
        heartbeat(*this);
        last_beat = now;
      }
      interrupt::sleep(std::min(remaining, 1.0));
    }
  } catch (const UserInterrupt&) {
    throw;
  } catch (const std::exception& e) {
    print(std::string("⚠️  Erro ao sincronizar entrada: ") + e.what());
    return true;
  }
}

bool OrderPlacement::_parada_antes_da_entrada() {
  if (parada_antes_da_entrada) return true;
  // Nothing booked since one run's last check: nothing new to ask.
  if (marca_parada == marca_atual() || !money_hooks._verificar_condicoes_parada) return false;
  const bool stop = money_hooks._verificar_condicoes_parada();
  marca_parada = marca_atual();
  parada_antes_da_entrada = stop;
  return stop;
}

std::optional<double> OrderPlacement::_executar_operacao(const std::string& ativo, const std::string& direcao) {
  gerenciamento_ativo = "mao_fixa";
  emit_line(ASCII_SYMBOLS::WAIT + " " + t("waiting_for_candle"));
  if (!_aguardar_momento_ideal_entrada()) return std::nullopt;
  return _executar_operacao_com_valor(ativo, direcao, engine_params().valor_entrada, 0);
}

std::optional<double> OrderPlacement::_executar_operacao_com_valor(const std::string& ativo, const std::string& direcao,
                                                               double valor_entrada_customizado,
                                                               int nivel_martingale) {
  return place_order(*this, Style::plain, ativo, direcao, valor_entrada_customizado, nivel_martingale);
}

std::optional<double> OrderPlacement::_executar_operacao_com_martingale(const std::string& ativo,
                                                                    const std::string& direcao, int nivel_martingale,
                                                                    std::optional<double> valor_entrada_customizado) {
  if (nivel_martingale == 0) {
    emit_line(ASCII_SYMBOLS::WAIT + " " + t("waiting_for_candle"));
    if (!_aguardar_momento_ideal_entrada()) return std::nullopt;
  }
  double stake = 0;
  if (valor_entrada_customizado) {
    stake = *valor_entrada_customizado;
  } else {
    const EngineParams p = engine_params();
    stake = p.valor_entrada * std::pow(p.fator_mg, nivel_martingale);
  }
  return place_order(*this, Style::martingale, ativo, direcao, stake, nivel_martingale);
}

std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>
OrderPlacement::_parametros_operacao_cloud(int exp_seconds) {
  const std::string label = exp_seconds >= 60 ? "M" + std::to_string(exp_seconds / 60) : "M1";
  std::optional<std::string> name;
  std::optional<std::string> confluences;
  try {
    const int number = config_manager ? config_manager->get_int("ESTRATEGIA", "estrategia", 0) : 0;
    if (number != 0) name = strategy_display_name(number);
  } catch (...) {
    name.reset();
  }
  try {
    std::vector<std::string> list = config_manager ? config_manager->get_strategy_config().confluencias
                                                   : std::vector<std::string>{};
    if (!list.empty()) {
      std::sort(list.begin(), list.end());
      std::string joined;
      for (const auto& c : list) joined += (joined.empty() ? "" : ",") + c;
      confluences = joined;
    }
  } catch (...) {
    confluences.reset();
  }
  return {label, name, confluences};
}

std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>
OrderPlacement::_get_cloud_operation_params(int exp_seconds) {
  auto params = _parametros_operacao_cloud(exp_seconds);
  try {
    if (auto* c = cloud_clock(*this)) c->atualizar_expiration_time(std::get<0>(params));
  } catch (...) {
  }
  return params;
}

std::tuple<bool, std::optional<double>, bool> OrderPlacement::_verificar_resultado_nao_bloqueante(
    long long operacao_id, broker::OrderKind kind) {
  try {
    auto api = broker::current_facade();
    if (!api) return {false, std::nullopt, false};
    const ResultLook look = kind == broker::OrderKind::digital
                                ? look_digital_record(api->get_async_order(operacao_id))
                                : look_binary_record(api->socket_option_closed(operacao_id));
    return {look.known, look.result, look.readable};
  } catch (...) {
    return {false, std::nullopt, false};
  }
}

OrderPlacement::BackgroundCheckHandle OrderPlacement::_iniciar_check_win_background(long long operacao_id,
                                                                                    broker::OrderKind kind,
                                                                                    double seconds) {
  BackgroundCheckHandle check(new BackgroundCheck());
  auto api = broker::current_facade();
  // The check waits as long as the result wait has left, never only the
  // reply bound: a result comes when the option closes.
  const double bound = seconds > 0 ? seconds : broker::facade_timing().reply_bound;
  check->worker = std::thread([state = check->state, api, kind, operacao_id, bound]() noexcept {
    try {
      if (!api) throw std::runtime_error("sem conexão com a corretora");
      const broker::ResultAnswer r = api->result_within(kind, operacao_id, bound);
      state->status = r.closed && r.profit.has_value();
      state->resultado = r.profit;
    } catch (const std::exception& e) {
      state->error = e.what();
    } catch (...) {
      state->error = "unknown error";
    }
    state->done.store(true, std::memory_order_release);
  });
  return check;
}

std::pair<std::optional<bool>, bool> OrderPlacement::_verificar_conexao_com_timeout(std::optional<double> timeout_seconds) {
  const double bound = timeout_seconds.value_or(timings().connection_check_timeout);
  // Only the verdict runs bounded (on a worker the bot waits for before it
  // goes); a reconnection, when needed, runs here, so the order path never
  // goes on beside one that a slow answer started.
  auto r = run_bounded<bool>(
      [this, token = worker_token()] {
        return engine_hooks.liveness_check ? engine_hooks.liveness_check() : !_avaliar_conexao().lost;
      },
      bound);
  if (r.state == BoundedState::timeout) return {std::nullopt, true};
  if (r.state == BoundedState::error) throw std::runtime_error(r.error);
  if (r.value.value_or(false)) return {true, false};
  return {engine_liveness_check(), false};
}

void OrderPlacement::_limpar_status_operacao() { L::set_operation(*this, std::nullopt); }

bool OrderPlacement::_acompanhar_ordens_atrasadas() {
  auto api = broker::current_facade();
  if (!api) return false;
  std::vector<broker::LateOrder> late;
  try {
    late = api->take_late_orders();
  } catch (...) {
    return false;
  }
  const int booked_before = total_operacoes;
  for (const auto& o : late) {
    // An id already followed stays with its entry; else the late id resolves
    // the entry still waiting for that very ticket (request ids repeat within
    // a run): never a booked one.
    OrderEntry* e = journal.by_order(o.ticket.kind, o.id);
    if (!e) e = journal.awaiting_answer(o.ticket);
    if (!e) {
      // Sent by no call of this run's journal: kept all the same, once.
      e = &journal.open(o.ticket.kind, o.ticket.asset, o.ticket.direction, o.ticket.amount, 0, false, 0);
      take_ticket(*e, o.ticket);
      e->state = OrderState::unknown;
    }
    if (e->state == OrderState::closed) continue;
    emit_line(fmt::format("⚠️ Ordem {} ({} {} {}) confirmada pela corretora com atraso - acompanhando resultado", o.id,
                          e->ativo, upper(e->direcao), _format_currency(e->stake)));
    accept(*this, *e, o.id);
    mark_unknown(*this, *e);
  }
  _buscar_resultados_pendentes(!late.empty());
  return total_operacoes != booked_before;
}

void OrderPlacement::_buscar_resultados_pendentes(bool force, double seconds, std::optional<double> until) {
  std::vector<OrderEntry*> pending = journal.pending();
  if (pending.empty()) return;
  const double now = clock().monotonic();
  const auto left = [&] { return until ? *until - clock().monotonic() : std::numeric_limits<double>::infinity(); };
  if (left() <= 0) return;
  const bool after_reconnect = reconexao_recente_.exchange(false);
  if (!force && !after_reconnect && now < proxima_busca_pendentes_) return;
  proxima_busca_pendentes_ = now + engine_timings.unknown_chase_interval;
  // A lost connection is restored first (bounded); the broker is not asked
  // over a connection that is down.
  try {
    auto current = broker::current_facade();
    if (!current || !current->check_connect()) {
      if (!engine_liveness_check(until)) return;
    }
  } catch (const UserInterrupt&) {
    throw;
  } catch (const std::exception&) {
    return;
  }
  auto api = broker::current_facade();
  if (!api) return;
  // Each question is over by the deadline, its reply waits included.
  std::optional<broker::QuestionDeadline> by;
  if (until) by.emplace(*until);
  for (OrderEntry* e : pending) {
    // Each question may wait a few reply bounds: the user and the deadline
    // are heard between them.
    interrupt::check();
    if (left() <= 0) return;
    try {
      ask_broker(*this, *api, *e, std::min(seconds, std::max(0.0, left())));
    } catch (const UserInterrupt&) {
      throw;
    } catch (const std::exception&) {
      // Asked again at the next round.
    }
  }
}

void OrderPlacement::_aguardar_pendentes_em_aberto() {
  if (journal.pending().empty()) return;
  if (modo_cloud && parado_pelo_usuario) {
    // A container stop must end within its stop time: the rows hold what
    // was sent and the broker's ids; the robot's next run, resumed or new,
    // asks for them and settles each in its own session.
    emit_line(fmt::format("⏸️ {} ordem(ns) sem resultado visto ficam registradas como desconhecidas; a próxima "
                          "execução deste robô (retomada ou nova sessão) as consulta na corretora e lança o "
                          "resultado na sessão de cada uma",
                          journal.pending().size()));
    return;
  }
  // The latest close time bounds the wait, never more than one order's
  // length; an order not found yet is looked for again meanwhile. Each
  // deadline bounds everything before it, reconnections included: only a
  // question already asked may run past it.
  auto open_ones = [this] { return journal.pending().size(); };
  const double longest = std::max(60, engine_params().exp);
  // Seconds until the latest close; nothing when no entry knows its close.
  auto until_close = [&]() -> std::optional<double> {
    double last_close = 0;
    for (const OrderEntry* e : journal.pending()) last_close = std::max(last_close, e->close_time);
    if (last_close <= 0) return std::nullopt;
    return std::clamp(last_close - broker_time_or_local(), 0.0, longest);
  };
  // Looks until nothing is open or the deadline passes, pausing between rounds.
  auto ask_until = [&](double until, double pause) {
    for (;;) {
      _buscar_resultados_pendentes(true, 0, until);
      const double left = until - clock().monotonic();
      if (open_ones() == 0 || left <= 0) return;
      interrupt::sleep(std::min(left, pause));
    }
  };
  try {
    const double closed_at = clock().monotonic() + until_close().value_or(0);
    const double deadline = closed_at + engine_timings.result_margin;
    _buscar_resultados_pendentes(true, 0, deadline);
    const std::optional<double> to_close = until_close();
    if (open_ones() == 0 || !to_close) return;
    emit_line(fmt::format("⏳ Aguardando o resultado de {} ordem(ns) em aberto na corretora antes do relatório final...",
                          open_ones()));
    if (const double wait = std::min(*to_close, closed_at - clock().monotonic()); wait > 0) interrupt::sleep(wait);
    ask_until(deadline, 2.0);
    if (open_ones() == 0) return;
    // The broker has not told yet (its lists silent, or the connection
    // down): a result booked now is worth a few more minutes, bounded.
    emit_line(fmt::format("⏳ A corretora ainda não informou o resultado de {} ordem(ns): consultando por até {} min "
                          "(Ctrl+C encerra a espera)",
                          open_ones(), static_cast<int>(std::ceil(engine_timings.final_doubt_wait / 60))));
    ask_until(clock().monotonic() + engine_timings.final_doubt_wait, engine_timings.final_doubt_interval);
  } catch (const UserInterrupt&) {
    // The user stops waiting: what is still open stays listed as unknown.
  }
}

void OrderPlacement::_reconciliar_operacoes_desconhecidas() {
  if (!modo_cloud || !operations_manager_db) return;
  auto api = broker::current_facade();
  if (!cloud_records(*this) || !api) return;
  std::vector<UnknownOperation> rows;
  try {
    rows = operations_manager_db->unknown_operations();
  } catch (...) {
    return;
  }
  const auto configured = is_digital(engine_params().tipo) ? broker::OrderKind::digital : broker::OrderKind::binary;
  try {
    note_followed(*api, operations_manager_db->session_order_ids(), configured);
  } catch (const std::exception&) {
  }
  for (const auto& op : rows) {
    const RowOrder row = row_order(op, configured);
    const broker::OrderTicket& ticket = row.ticket;
    const double close_time = row.close_time;
    const std::optional<long long> order_id = row.order_id;
    if (!order_id && ticket.request_id.empty()) continue;  // nothing to ask the broker for
    if (journal.by_order(ticket.kind, order_id.value_or(-1))) continue;
    OrderEntry& e = journal.open(ticket.kind, op.ativo, op.direcao, op.valor_entrada, op.nivel_martingale,
                                 _ordem_retomada_de_martingale(op.nivel_martingale), close_time);
    e.ticket = ticket;
    e.close_time = close_time;
    e.order_id = order_id;
    e.cloud_id = op.id;
    e.resumed = true;
    e.doubted = !order_id;
    e.state = OrderState::unknown;
    // Its result is one the plan's replay could not count: the plan takes
    // it when it is learned, and the next event waits for it meanwhile.
    e.masaniello_cycle = _ciclo_de_ordem_retomada();
    _ordem_retomada_aberta(e);
    try {
      ask_broker(*this, *api, e, 0);
    } catch (const UserInterrupt&) {
      throw;
    } catch (...) {
    }
    if (e.state == OrderState::closed) {
      emit_line(fmt::format("🔁 Operação {} (ordem {}) conciliada com a corretora: {}", op.id, e.name(),
                            result_text(e.profit.value_or(0))));
    } else if (e.state == OrderState::unknown) {
      // A row a killed run left open says what it is: unknown, asked for.
      close_row(*this, e, kUnknownResult, std::nullopt);
    }
  }
  // The rows the robot's earlier sessions left without a result: settled
  // into their own session, apart from this run's journal.
  std::vector<EarlierRow> earlier_running;
  try {
    earlier_running = ask_for_earlier_rows(*this, *api, *operations_manager_db,
                                           earlier_rows(*operations_manager_db, *api, configured));
  } catch (const UserInterrupt&) {
    throw;
  } catch (const std::exception&) {
  }
  // An order of the stopped run still runs: no new entry on the candle it
  // holds (the restart may fall within its minute). Waited for as one run
  // waits for an order's result: up to its close and the result margin,
  // asked for meanwhile, then left to the chase.
  double open_until = 0;
  for (const OrderEntry* e : journal.pending())
    if (e->resumed && e->order_id) open_until = std::max(open_until, e->close_time);
  for (const EarlierRow& row : earlier_running) open_until = std::max(open_until, row.order.close_time);
  const double left = open_until - broker_time_or_local();
  if (left > 0) {
    emit_line(fmt::format("⏳ Ordem da execução anterior ainda aberta: aguardando {:.0f}s pelo seu fechamento", left));
    const double to_close = std::min(left, static_cast<double>(std::max(60, engine_params().exp)));
    // Every question of the wait is over by its end: none runs past it.
    const double until = clock().monotonic() + to_close + engine_timings.result_margin;
    interrupt::sleep(std::min(to_close + 2, until - clock().monotonic()));
    auto still_open = [this] {
      for (const OrderEntry* e : journal.pending())
        if (e->resumed && e->order_id) return true;
      return false;
    };
    for (;;) {
      _buscar_resultados_pendentes(true, 0, until);
      const double rest = until - clock().monotonic();
      if (!still_open() || rest <= 0) break;
      interrupt::sleep(std::min(rest, 2.0));
    }
    (void)ask_for_earlier_rows(*this, *api, *operations_manager_db, std::move(earlier_running), until);
  }
}

std::optional<double> OrderPlacement::_aguardar_resultado_operacao(const OrderEntry& entry) {
  const long long operacao_id = *entry.order_id;
  const broker::OrderKind kind = entry.kind();
  const EngineParams p = engine_params();
  const auto& tm = engine_timings;
  const ResultBound bound = result_wait_bound(p.timeframe, p.exp, tm.result_margin, tm.poll_interval);
  const int margin = static_cast<int>(tm.result_margin);
  emit_line("⏳ " + t("waiting_for_operation_result", {{"id", operacao_id}}));
  emit_line(fmt::format("⏱️ Timeout configurado: {}s (timeframe: {}s + margem: {}s)", bound.total, bound.base, margin));
  const double check_bound = timings().connection_check_timeout;

  auto connection_lost = [&](const std::string& dashboard_line) {
    if (L::dashboard(*this)) {
      interface_moderna->add_log(dashboard_line);
    } else {
      print("❌ " + t("connection_lost_aborting_operation"));
    }
    _limpar_status_operacao();
  };

  try {
    auto [status, timed_out] = _verificar_conexao_com_timeout(check_bound);
    if (timed_out) {
      emit_line("⚠️ " + t("connection_check_timeout", {{"seconds", check_bound}}));
    } else if (!status.value_or(false)) {
      connection_lost("❌ Conexão perdida - não foi possível aguardar resultado");
      return std::nullopt;
    }

    BackgroundCheckHandle background;
    std::optional<double> last_start;
    for (int poll = 1; poll <= bound.polls; ++poll) {
      interrupt::sleep(tm.poll_interval);
      if (poll % 50 == 0) {
        heartbeat(*this);
        auto [alive, late] = _verificar_conexao_com_timeout(check_bound);
        if (late) {
          emit_line("⚠️ " + t("connection_check_timeout", {{"seconds", check_bound}}));
        } else if (!alive.value_or(false)) {
          connection_lost("❌ Conexão perdida - abortando operação");
          return std::nullopt;
        }
      }
      auto [known, resultado, readable] = _verificar_resultado_nao_bloqueante(operacao_id, kind);
      if (readable) {
        if (known) return resultado;
        continue;
      }
      const double now = clock().monotonic();
      if (!background && (!last_start || now - *last_start >= tm.background_check_interval)) {
        const double left = std::max(tm.poll_interval, (bound.polls - poll) * tm.poll_interval);
        background = _iniciar_check_win_background(operacao_id, kind, left);
        last_start = now;
      }
      if (background && background->done()) {
        const BackgroundCheckHandle finished = std::move(background);
        const auto& state = *finished->state;
        if (state.error) {
          const std::string& error = *state.error;
          if (is_connection_error(error)) {
            emit_line("⚠️ Erro de conexão detectado: " + error);
            if (!engine_liveness_check()) {
              emit_line("❌ Não foi possível reconectar - Abortando operação");
              _limpar_status_operacao();
              return std::nullopt;
            }
          } else {
            emit_line(fmt::format("❌ Erro ao verificar resultado da ordem {} - Ignorando: {}", operacao_id, error));
          }
          continue;
        }
        if (state.status.value_or(false)) return state.resultado;
      }
    }
    emit_line(fmt::format("⏱️ Timeout ao aguardar resultado da operação {}", operacao_id));
    // The close may have been pushed while the connection was down: the
    // broker's own records settle it, within one more bound of the order.
    background.reset();  // joined: it waited at most what the wait had left
    if (auto settled = result_from_broker(*this, entry, p.timeframe, p.exp)) {
      _limpar_status_operacao();
      return settled;
    }
    emit_line(fmt::format("❓ Resultado da operação {} desconhecido", operacao_id));
    _limpar_status_operacao();
    return std::nullopt;
  } catch (const UserInterrupt&) {
    throw;
  } catch (const std::exception& e) {
    print(std::string("❌ Erro ao aguardar resultado: ") + e.what());
    trace(*this, e);
    _limpar_status_operacao();
    return std::nullopt;
  }
}

}  // namespace tarvelo
