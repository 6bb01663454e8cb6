// Order placement: the entry window, up to three attempts while the broker has
// given no order id, the cloud record, the result wait and the history write.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <ctime>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "bot/connection/broker_clock.hpp"
#include "bot/core/bounded_call.hpp"
#include "bot/money/money_management.hpp"
#include "bot/trading/order_placement.hpp"
#include "bot/trading/trading_loop_lines.hpp"
#include "broker_client/broker_client.hpp"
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

// An order whose result was not seen enters the run's history as unknown; the
// pending record remembers where, so that the result found later replaces it.
void note_unknown_in_history(OrderPlacement& bot, OperationHistory& h, OrderPlacement::PendingResult& pending,
                             const std::string& ativo, const std::string& direcao, int nivel) {
  const OperationRecord rec = h.registrar_operacao(ativo, direcao, kUnknownResult, nivel, local_now());
  if (bot.modo_cloud) {
    pending.cloud_id = rec.id;
  } else {
    pending.history_at = h.operacoes_registradas().size() - 1;
  }
}

void close_cloud_record(CloudOrderRecords* records, std::optional<long long> id, std::string_view text,
                        std::optional<double> profit, std::optional<double> percent) {
  if (!records || !id) return;
  try {
    records->fechar_operacao(*id, text, profit, percent);
  } catch (...) {
  }
}

double broker_time_or_local() {
  try {
    return get_broker_time_precise();
  } catch (...) {
    return clock().now();
  }
}

// Everything after the broker gave an order id: the cloud record, the result
// wait and the write. Never places anything.
std::optional<double> follow_accepted_order(OrderPlacement& bot, Style style, const std::string& ativo,
                                            const std::string& direcao, double stake, int nivel, long long order_id,
                                            int attempt) {
  const std::string dir_up = upper(direcao);
  std::optional<long long> record_id;
  CloudOrderRecords* records = nullptr;
  try {
    L::set_operation(bot, t("waiting_for_result", {{"asset", ativo}, {"direction", dir_up}}));
    if (style == Style::martingale && L::dashboard(bot)) {
      BotDataUpdate u;
      u.management_current_level = nivel;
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
    L::show(bot, "📈 " + t("operation_executed", {{"direcao", dir_up}, {"ativo", ativo}, {"id", order_id}}));
    if (L::dashboard(bot)) bot.interface_moderna->draw_interface();

    records = cloud_records(bot);
    if (records) {
      try {
        auto [label, name, confluences] = bot._get_cloud_operation_params(engine_params().exp);
        record_id = records->abrir_operacao(ativo, direcao, stake, nivel, std::to_string(order_id), label, name,
                                            confluences);
      } catch (...) {
        record_id.reset();
      }
    }

    const double accepted_at = broker_time_or_local();
    const std::optional<double> resultado = bot._aguardar_resultado_operacao(ativo, order_id);
    if (!resultado) {
      if (style == Style::plain) {
        L::printed_and_logged(
            bot, format_error("Ordem enviada mas resultado não recebido (timeout ou erro ao consultar corretora)."),
            "❌ Ordem enviada mas resultado não recebido (timeout ou erro ao consultar corretora).");
      }
      // The order stands at the broker and its result was not seen: unknown,
      // never a draw. It stays in the bookings as unknown and is asked for
      // again during the run.
      OrderPlacement::PendingResult pending;
      pending.order_id = order_id;
      pending.kind = is_digital(engine_params().tipo) ? broker::OrderKind::digital : broker::OrderKind::binary;
      pending.ativo = ativo;
      pending.direcao = direcao;
      pending.stake = stake;
      pending.nivel = nivel;
      pending.close_time = accepted_at + std::max(60, engine_params().exp);
      if (record_id) {
        close_cloud_record(records, record_id, kUnknownResult, std::nullopt, std::nullopt);
        pending.cloud_id = record_id;
      } else if (OperationHistory* h = history(bot)) {
        note_unknown_in_history(bot, *h, pending, ativo, direcao, nivel);
      }
      bot._registrar_resultado_desconhecido(std::move(pending));
      return std::nullopt;
    }
    const double profit = *resultado;
    const std::string text = result_text(profit);
    const int nivel_registro = text == "LOSS" ? 0 : nivel;
    const std::optional<double> percent = stake > 0 ? std::optional<double>(profit / stake * 100) : std::nullopt;
    if (record_id) {
      close_cloud_record(records, record_id, text, profit, percent);
    } else if (style == Style::plain) {
      if (OperationHistory* h = history(bot)) h->registrar_operacao(ativo, direcao, text, nivel_registro, local_now(), profit);
    }
    if (style == Style::martingale && bot.money_hooks._processar_resultado_operacao_com_martingale) {
      bot.money_hooks._processar_resultado_operacao_com_martingale(ativo, direcao, profit, nivel);
    }
    bot._limpar_status_operacao();
    return profit;
  } catch (const UserInterrupt&) {
    throw;
  } catch (const std::exception& e) {
    // The order stands at the broker: report, never place it again.
    const std::string line = attempt_error(attempt, e.what());
    if (style == Style::plain) {
      L::printed_and_logged(bot, format_error(line), "❌ " + line);
    } else {
      bot.print(format_error(line));
    }
    bot._limpar_status_operacao();
    return std::nullopt;
  }
}

// What the broker says of an order whose answer was lost.
struct UnknownFate {
  std::optional<long long> id;  // it exists: follow it
  bool absent = false;          // proven absent: it may be placed again
  std::string reason;
};

UnknownFate settle_unknown_order(OrderPlacement& bot, const broker::OrderTicket& ticket) {
  UnknownFate fate;
  fate.reason = "sem resposta";
  if (ticket.request_id.empty()) return fate;
  L::show(bot, "⚠️ Corretora não respondeu à ordem - verificando se ela foi aberta...");
  // A few looks, each after making sure the connection is up (a lost one is
  // restored first); every look is bounded by the facade.
  for (int look = 1; look <= 3; ++look) {
    try {
      // A run being stopped reports no connection: its broker is asked all
      // the same, for what it answers now is all a resumed run will know.
      const bool alive = bot.engine_liveness_check();
      if (!alive) fate.reason = "sem conexão com a corretora";
      if (!alive && !interrupt::requested()) {
      } else if (auto api = broker::current_facade()) {
        const broker::OrderLookup found = api->find_order(ticket);
        fate.reason = found.reason.empty() ? fate.reason : found.reason;
        if (found.presence == broker::OrderPresence::exists && found.id) {
          fate.id = found.id;
          return fate;
        }
        if (found.presence == broker::OrderPresence::absent) {
          fate.absent = true;
          return fate;
        }
      }
    } catch (const UserInterrupt&) {
      throw;
    } catch (const std::exception& e) {
      fate.reason = e.what();
    }
    if (look < 3) interrupt::sleep(2.0);
  }
  return fate;
}

// An order that may exist at the broker and was never confirmed: in cloud
// mode its row says so (result unknown), so that nothing counts it as a draw.
// With the broker's id, a resumed session asks the broker for its result.
std::optional<long long> record_unknown_order(OrderPlacement& bot, const std::string& ativo, const std::string& direcao,
                                              double stake, int nivel, std::optional<long long> order_id = std::nullopt) {
  CloudOrderRecords* records = cloud_records(bot);
  if (!records) return std::nullopt;
  try {
    auto [label, name, confluences] = bot._get_cloud_operation_params(engine_params().exp);
    const std::optional<std::string> broker_id =
        order_id ? std::optional<std::string>(std::to_string(*order_id)) : std::nullopt;
    auto id = records->abrir_operacao(ativo, direcao, stake, nivel, broker_id, label, name, confluences);
    close_cloud_record(records, id, kUnknownResult, std::nullopt, std::nullopt);
    return id;
  } catch (...) {
    return std::nullopt;
  }
}

// An order sent without answer that the broker neither showed nor denied: it
// may have been taken and settled, so it stays in the run's bookings as
// unknown and is looked for again during the run, booked once when found.
void keep_unconfirmed_order(OrderPlacement& bot, const broker::OrderTicket& ticket, const std::string& ativo,
                            const std::string& direcao, double stake, int nivel) {
  OrderPlacement::PendingResult pending;
  pending.kind = ticket.kind;
  pending.ativo = ativo;
  pending.direcao = direcao;
  pending.stake = stake;
  pending.nivel = nivel;
  const double sent_at = ticket.sent_at > 0 ? ticket.sent_at : broker_time_or_local();
  pending.close_time = ticket.expiry > 0 ? static_cast<double>(ticket.expiry)
                                         : sent_at + std::max(60, engine_params().exp);
  pending.ticket = ticket;
  pending.cloud_id = record_unknown_order(bot, ativo, direcao, stake, nivel);
  if (!pending.cloud_id && !cloud_records(bot)) {
    if (OperationHistory* h = history(bot)) note_unknown_in_history(bot, *h, pending, ativo, direcao, nivel);
  }
  bot._registrar_resultado_desconhecido(std::move(pending));
}

// The run is stopped while an order sent without answer is being looked for:
// one more look (bounded by the facade, deaf to the stop), and what it finds
// stays in the records, so that a resumed session follows the order instead
// of forgetting it.
void leave_interrupted_order(OrderPlacement& bot, const broker::OrderTicket& ticket, const std::string& ativo,
                             const std::string& direcao, double stake, int nivel) {
  if (ticket.request_id.empty()) return;
  // A reconnection still running on a worker would replace the connection
  // under these looks and lose their answers: it ends first (its attempt in
  // flight and the pause before the next are bounded), and none starts until
  // the looks are done.
  const BotTimings& tm = bot.environment().timings;
  const auto hold = bot.hold_reconnections(2 * tm.connect_timeout + tm.recreate_timeout + tm.balance_probe_timeout +
                                           tm.reconnect_pause_cap);
  std::optional<long long> id;
  // As many looks as a running order gets: one unanswered list must not
  // leave the order without its id.
  for (int look = 1; look <= 3 && !id; ++look) {
    try {
      auto api = broker::current_facade();
      if (!api) break;
      // The order may have taken the connection with it (the bot's own
      // reconnection answers the stop instead).
      if (!api->check_connect()) (void)api->connect();
      const broker::OrderLookup found = api->find_order(ticket);
      if (found.presence == broker::OrderPresence::absent) return;
      if (found.presence == broker::OrderPresence::exists) id = found.id;
    } catch (...) {
      // Unknown: recorded as such below.
    }
  }
  record_unknown_order(bot, ativo, direcao, stake, nivel, id);
}

std::optional<double> place_order(OrderPlacement& bot, Style style, const std::string& ativo, const std::string& direcao,
                                  double stake, int nivel) {
  const EngineParams p = engine_params();
  const bool digital = is_digital(p.tipo);
  const int minutes = order_minutes(p.exp, digital);
  const std::string dir = lower(direcao);
  const std::string dir_up = upper(direcao);
  const bool plain = style == Style::plain;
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

    for (int attempt = 1; attempt <= 3; ++attempt) {
      if (attempt > 1) L::show(bot, "🔄 " + t("operation_attempt_retry", {{"tentativa", attempt}}));
      broker::OrderAnswer answer;
      try {
        auto api = broker::current_facade();
        if (!api) throw std::runtime_error("sem conexão com a corretora");
        answer = digital ? api->buy_digital_spot_v2(ativo, stake, dir, minutes) : api->buy(stake, ativo, dir, minutes);
      } catch (const UserInterrupt&) {
        throw;
      } catch (const std::exception& e) {
        report_error(attempt_error(attempt, e.what()));
        if (attempt < 3) interrupt::sleep(1.0);
        continue;
      }

      if (answer.id && *answer.id > 0) {
        if (!answer.ok) {
          // The id came with a refusal or after the deadline: the order exists, follow it.
          L::show(bot, fmt::format("⚠️ Ordem {} confirmada pela corretora com atraso - acompanhando resultado",
                                   *answer.id));
        }
        return follow_accepted_order(bot, style, ativo, direcao, stake, nivel, *answer.id, attempt);
      }

      if (answer.fate == broker::OrderFate::no_answer) {
        // Sent, no answer: the order may stand at the broker. It is never
        // placed again unless the broker proves it absent.
        UnknownFate fate;
        try {
          fate = settle_unknown_order(bot, answer.ticket);
        } catch (const UserInterrupt&) {
          leave_interrupted_order(bot, answer.ticket, ativo, direcao, stake, nivel);
          throw;
        }
        if (fate.id) {
          L::show(bot, fmt::format("⚠️ Ordem {} encontrada na corretora - acompanhando resultado", *fate.id));
          return follow_accepted_order(bot, style, ativo, direcao, stake, nivel, *fate.id, attempt);
        }
        if (!fate.absent) {
          report_error("Ordem sem resposta e não confirmada pela corretora: não será enviada de novo (" +
                       fate.reason + ")");
          keep_unconfirmed_order(bot, answer.ticket, ativo, direcao, stake, nivel);
          bot._limpar_status_operacao();
          return std::nullopt;
        }
        L::show(bot, "ℹ️ A corretora confirma que a ordem não foi aberta");
        if (attempt < 3) interrupt::sleep(1.0);
        continue;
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
      const std::string id_text = answer.refusal.is_null() ? "None" : reason;
      const std::string tentativa =
          t("operation_attempt", {{"tentativa", attempt}, {"check", answer.ok}, {"id", id_text}});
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
  } catch (const std::exception& e) {
    const std::string line = plain ? t("operation_execution_error") + ": " + e.what()
                                   : t("operation_execution_error", {{"error", e.what()}});
    L::printed_and_logged(bot, format_error(line), "❌ " + line);
    trace(bot, e);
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
std::optional<double> result_from_broker(OrderPlacement& bot, long long id, int timeframe, int exp_seconds,
                                         double close_time) {
  const bool digital = is_digital(engine_params().tipo);
  broker::ResultQuery q;
  q.kind = digital ? broker::OrderKind::digital : broker::OrderKind::binary;
  q.id = id;
  q.close_time = close_time;
  const double bound = std::max(timeframe > 0 ? timeframe : 60, exp_seconds);
  const double start = clock().monotonic();
  while (true) {
    const double left = bound - (clock().monotonic() - start);
    try {
      if (auto api = broker::current_facade()) {
        q.seconds = std::max(0.0, left);
        const broker::OrderSettlement r = api->order_result(q);
        if (r.state == broker::SettlementState::settled) {
          bot.emit_line(fmt::format("✅ Resultado da operação {} obtido da corretora", id));
          return r.profit;
        }
      }
    } catch (const UserInterrupt&) {
      throw;
    } catch (const std::exception& e) {
      bot.emit_line(fmt::format("⚠️ Consulta do resultado da ordem {} falhou: {} - tentando de novo", id, e.what()));
    }
    if (clock().monotonic() - start >= bound) return std::nullopt;
    try {
      if (!broker::current_facade() || !broker::current_facade()->check_connect()) (void)bot.engine_liveness_check();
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
OrderPlacement::_get_cloud_operation_params(int exp_seconds) {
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
  try {
    if (auto* c = cloud_clock(*this)) c->atualizar_expiration_time(label);
  } catch (...) {
  }
  return {label, name, confluences};
}

std::tuple<bool, std::optional<double>, bool> OrderPlacement::_verificar_resultado_nao_bloqueante(long long operacao_id) {
  try {
    auto api = broker::current_facade();
    if (!api) return {false, std::nullopt, false};
    const ResultLook look = is_digital(engine_params().tipo) ? look_digital_record(api->get_async_order(operacao_id))
                                                             : look_binary_record(api->socket_option_closed(operacao_id));
    return {look.known, look.result, look.readable};
  } catch (...) {
    return {false, std::nullopt, false};
  }
}

OrderPlacement::BackgroundCheckHandle OrderPlacement::_iniciar_check_win_background(long long operacao_id, double seconds) {
  BackgroundCheckHandle check(new BackgroundCheck());
  auto api = broker::current_facade();
  const auto kind = is_digital(engine_params().tipo) ? broker::OrderKind::digital : broker::OrderKind::binary;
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
    const std::string& ativo = o.ticket.asset;
    const std::string& direcao = o.ticket.direction;
    emit_line(fmt::format("⚠️ Ordem {} ({} {} {}) confirmada pela corretora com atraso - acompanhando resultado", o.id,
                          ativo, upper(direcao), _format_currency(o.ticket.amount)));
    const auto r = follow_accepted_order(*this, Style::plain, ativo, direcao, o.ticket.amount, 0, o.id, 1);
    if (r) _contabilizar_ordem_avulsa(ativo, direcao, *r);
  }
  _buscar_resultados_pendentes();
  return total_operacoes != booked_before;
}

void OrderPlacement::_registrar_resultado_desconhecido(PendingResult pending) {
  const std::string name =
      pending.order_id > 0 ? std::to_string(pending.order_id) : "sem id (pedido " + pending.ticket->request_id + ")";
  emit_line(fmt::format("❓ Ordem {} ({} {}) sem resultado visto: registrada como desconhecida e consultada de novo "
                        "na corretora durante a sessão",
                        name, pending.ativo, upper(pending.direcao)));
  resultados_pendentes.push_back(std::move(pending));
}

void OrderPlacement::_buscar_resultados_pendentes(bool force, double seconds) {
  if (resultados_pendentes.empty()) return;
  const double now = clock().monotonic();
  const bool after_reconnect = reconexao_recente_.exchange(false);
  if (!force && !after_reconnect && now < proxima_busca_pendentes_) return;
  proxima_busca_pendentes_ = now + engine_timings.unknown_chase_interval;
  auto api = broker::current_facade();
  if (!api) return;
  CloudOrderRecords* records = cloud_records(*this);
  for (auto it = resultados_pendentes.begin(); it != resultados_pendentes.end();) {
    broker::OrderSettlement r;
    try {
      if (it->order_id <= 0 && it->ticket) {
        // Not found yet: the broker's lists say whether it was taken.
        const broker::OrderLookup found = api->find_order(*it->ticket);
        if (found.presence == broker::OrderPresence::absent) {
          emit_line(fmt::format("ℹ️ A corretora confirma que a ordem do pedido {} ({} {}) não foi aberta",
                                it->ticket->request_id, it->ativo, upper(it->direcao)));
          it = resultados_pendentes.erase(it);
          continue;
        }
        if (found.presence != broker::OrderPresence::exists || !found.id) {
          ++it;
          continue;
        }
        emit_line(fmt::format("⚠️ Ordem {} ({} {}) encontrada na corretora - acompanhando resultado", *found.id,
                              it->ativo, upper(it->direcao)));
        it->order_id = *found.id;
      }
      broker::ResultQuery q;
      q.kind = it->kind;
      q.id = it->order_id;
      q.close_time = it->close_time;
      q.seconds = seconds;
      r = api->order_result(q);
    } catch (const UserInterrupt&) {
      throw;
    } catch (const std::exception&) {
      ++it;
      continue;
    }
    if (r.state != broker::SettlementState::settled) {
      ++it;
      continue;
    }
    const PendingResult found = *it;
    it = resultados_pendentes.erase(it);
    const std::string text = result_text(r.profit);
    const std::optional<double> percent =
        found.stake > 0 ? std::optional<double>(r.profit / found.stake * 100) : std::nullopt;
    if (found.cloud_id) close_cloud_record(records, found.cloud_id, text, r.profit, percent);
    if (found.history_at && operations_manager) operations_manager->resolver_operacao(*found.history_at, text, r.profit);
    emit_line(fmt::format("🔁 Resultado da ordem {} ({} {}) obtido da corretora: {} {}", found.order_id, found.ativo,
                          upper(found.direcao), text, _format_currency(r.profit)));
    _contabilizar_ordem_avulsa(found.ativo, found.direcao, r.profit);
  }
}

void OrderPlacement::_aguardar_pendentes_em_aberto() {
  _buscar_resultados_pendentes(true);
  // Only an order the broker has shown (it has an id) is still to close; the
  // latest close time bounds the wait, never more than one order's length.
  auto open_ones = [this] {
    return std::count_if(resultados_pendentes.begin(), resultados_pendentes.end(),
                         [](const PendingResult& p) { return p.order_id > 0; });
  };
  double last_close = 0;
  for (const PendingResult& p : resultados_pendentes) {
    if (p.order_id > 0) last_close = std::max(last_close, p.close_time);
  }
  if (last_close <= 0) return;
  const double longest = std::max(60, engine_params().exp);
  const double until_close = std::clamp(last_close - broker_time_or_local(), 0.0, longest);
  const double deadline = clock().monotonic() + until_close + engine_timings.result_margin;
  emit_line(fmt::format("⏳ Aguardando o resultado de {} ordem(ns) em aberto na corretora antes do relatório final...",
                        open_ones()));
  try {
    if (until_close > 0) interrupt::sleep(until_close);
    for (;;) {
      _buscar_resultados_pendentes(true);
      const double left = deadline - clock().monotonic();
      if (open_ones() == 0 || left <= 0) break;
      interrupt::sleep(std::min(left, 2.0));
    }
  } catch (const UserInterrupt&) {
    // The user stops waiting: what is still open stays listed as unknown.
  }
}

void OrderPlacement::_reconciliar_operacoes_desconhecidas() {
  if (!modo_cloud || !operations_manager_db) return;
  auto* records = dynamic_cast<CloudOrderRecords*>(operations_manager_db.get());
  auto api = broker::current_facade();
  if (!records || !api) return;
  std::vector<UnknownOperation> pending;
  try {
    pending = operations_manager_db->unknown_operations();
  } catch (...) {
    return;
  }
  const auto kind = is_digital(engine_params().tipo) ? broker::OrderKind::digital : broker::OrderKind::binary;
  double open_until = 0;  // the latest close of an order still open at the broker
  for (const auto& op : pending) {
    long long order_id = 0;
    try {
      order_id = std::stoll(op.broker_order_id);
    } catch (...) {
      continue;
    }
    broker::OrderSettlement r;
    try {
      broker::ResultQuery q;
      q.kind = kind;
      q.id = order_id;
      q.close_time = op.close_time;
      r = api->order_result(q);
    } catch (...) {
      continue;
    }
    if (r.state != broker::SettlementState::settled) {
      // Still not known: asked for again during this run.
      PendingResult pending;
      pending.order_id = order_id;
      pending.kind = kind;
      pending.ativo = op.ativo;
      pending.direcao = op.direcao;
      pending.stake = op.valor_entrada;
      pending.nivel = op.nivel_martingale;
      pending.cloud_id = op.id;
      pending.close_time = op.close_time;
      resultados_pendentes.push_back(std::move(pending));
      open_until = std::max(open_until, op.close_time);
      continue;
    }
    const std::string text = result_text(r.profit);
    const std::optional<double> percent =
        op.valor_entrada > 0 ? std::optional<double>(r.profit / op.valor_entrada * 100) : std::nullopt;
    if (!records->fechar_operacao(op.id, text, r.profit, percent)) continue;
    emit_line(fmt::format("🔁 Operação {} (ordem {}) conciliada com a corretora: {}", op.id, order_id, text));
    // The resumed scoreboard counted it as nothing: it counts now, once.
    _contabilizar_ordem_avulsa(op.ativo, op.direcao, r.profit);
  }
  // An order of the stopped run still runs: no new entry on the candle it
  // holds (the restart may fall within its minute). Waited for, bounded by
  // its own length, then asked for.
  const double left = open_until - clock().now();
  if (left > 0) {
    emit_line(fmt::format("⏳ Ordem da execução anterior ainda aberta: aguardando {:.0f}s pelo seu fechamento", left));
    interrupt::sleep(std::min(left, static_cast<double>(std::max(60, engine_params().exp))) + 2);
    _buscar_resultados_pendentes(true);
  }
}

std::optional<double> OrderPlacement::_aguardar_resultado_operacao(const std::string& ativo, long long operacao_id) {
  (void)ativo;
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

    const double close_time = broker_time_or_local() + std::max(p.timeframe > 0 ? p.timeframe : 60, p.exp);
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
      auto [known, resultado, readable] = _verificar_resultado_nao_bloqueante(operacao_id);
      if (readable) {
        if (known) return resultado;
        continue;
      }
      const double now = clock().monotonic();
      if (!background && (!last_start || now - *last_start >= tm.background_check_interval)) {
        const double left = std::max(tm.poll_interval, (bound.polls - poll) * tm.poll_interval);
        background = _iniciar_check_win_background(operacao_id, left);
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
    if (auto settled = result_from_broker(*this, operacao_id, p.timeframe, p.exp, close_time)) {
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
