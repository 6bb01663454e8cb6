// Result bookkeeping: the scoreboard bookings of every finished order, the
// per-order Telegram notice, the streaks, the stop conditions, the money
// display, the final report and the test-mode statistics.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "bot/money/money_management.hpp"
#include "bot/money/money_management_lines.hpp"
#include "bot/trading/bookkeeping.hpp"
#include "bot/trading/scoreboard.hpp"
#include "foundation/clock.hpp"
#include "foundation/config_source.hpp"
#include "foundation/currency.hpp"
#include "foundation/i18n.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/symbols.hpp"
#include "foundation/terminal.hpp"
#include "foundation/version_record.hpp"
#include "records/operation_history.hpp"
#include "records/report.hpp"
#include "records/telegram_manager.hpp"

namespace tarvelo {

using money_lines::dashboard_active;
using money_lines::show;
using money_lines::sym;
using interrupt::UserInterrupt;

namespace {

// True only when a management name is set and is martingale, masaniello, soros or soros_protecao;
// then _processar_resultado_final books nothing. An unset name, or any other such as mao_fixa,
// gives false.
bool managed_elsewhere(const std::optional<std::string>& g) {
  return g && (*g == "martingale" || *g == "masaniello" || *g == "soros" || *g == "soros_protecao");
}

// The result's sign picks the word: 12.5 gives "WIN", -10 gives "LOSS", and 0 gives "DRAW". NaN
// also falls through to "DRAW", but the booking methods reject non-finite values before they get
// here.
std::string result_word(double r) { return r > 0 ? "WIN" : (r < 0 ? "LOSS" : "DRAW"); }

}  // namespace

// ---------------------------------------------------------------------------
// Bookings

void Bookkeeping::_atualizar_consecutivos(bool win) {
  // The two streaks never both run. A win clears the loss streak and a loss clears the win streak,
  // so after win, loss, loss the state is win 0 and loss 2.
  if (win) {
    ++win_consecutivo;
    loss_consecutivo = 0;
  } else {
    ++loss_consecutivo;
    win_consecutivo = 0;
  }
}

void Bookkeeping::_processar_resultado_final(const std::string& ativo, const std::string& direcao,
                                            std::optional<double> resultado) {
  // A missing result means no order came back, so nothing is booked. When a cycle management is
  // named, the result is also left out here.
  if (!resultado || managed_elsewhere(gerenciamento_ativo)) return;
  _contabilizar_ordem_avulsa(ativo, direcao, *resultado);
}

void Bookkeeping::_contabilizar_ordem_avulsa(const std::string& ativo, const std::string& direcao, double r,
                                             std::optional<double> stake) {
  // A NaN or infinite result is rejected before any counter moves, so lucro_total and the counts
  // stay finite.
  if (!std::isfinite(r)) {
    print(format_error(fmt::format("Resultado inválido ignorado para {}", ativo)));
    return;
  }
  if (r > 0) {
    ++win_count;
    _atualizar_consecutivos(true);
    ++total_operacoes_win;
    if (dashboard_active(*this)) {
      interface_moderna->add_log("✅ WIN! Lucro: " + _format_currency(r));
    } else {
      print(std::string(ansi::GREEN) + "✅ " + t("win_result", {{"result", _format_currency(r)}}));
    }
  } else if (r < 0) {
    // The loss hook runs before the counters move. An empty std::function means no asset is marked
    // negative.
    if (order_calls._negativar_em_loss_se_ativado) order_calls._negativar_em_loss_se_ativado(ativo);
    ++loss_count;
    _atualizar_consecutivos(false);
    ++total_operacoes_loss;
    if (dashboard_active(*this)) {
      interface_moderna->add_log("❌ LOSS! Perda: " + _format_currency(std::fabs(r)));
    } else {
      print(std::string(ansi::RED) + "❌ " + t("loss_result", {{"result", _format_currency(std::fabs(r))}}));
    }
  } else {
    // A draw adds 0 to lucro_total and counts only in total_operacoes. Win and loss counts and
    // both streaks stay as they were.
    print("⚖️ " + t("draw_result", {{"result", _format_currency(r)}}));
  }
  ++total_operacoes;
  lucro_total += r;

  // Without a Telegram manager the booking above is complete and no notice is sent.
  if (!telegram_manager) return;
  try {
    const auto p = _parametros_gerenciamento();
    const auto info = _obter_info_telegram();
    const double balance = money_lines::read_balance().value_or(0.0);
    // The notice shows the order's own stake when one was given, otherwise the configured entry
    // value. An unreadable balance is sent as 0.
    telegram_manager->send_result(result_word(r), ativo, stake.value_or(p.valor_entrada), lucro_total, win_count, loss_count, balance,
                                  "", info.broker, info.conta, info.estrategia, info.confluencias, info.gerenciamento,
                                  saldo_inicial, direcao);
  } catch (const UserInterrupt&) {
    // A user interrupt is rethrown so it still ends the run. Any other error from the notice is
    // only printed, and the booking above stands.
    throw;
  } catch (const std::exception& e) {
    print(fmt::format("⚠️ Erro ao enviar resultado para Telegram: {}", e.what()));
  }
}

void Bookkeeping::_contabilizar_entrada_avulsa(const OrderEntry& entry, double r) {
  // The entry's own stake is passed so that the notice shows what this order risked.
  _contabilizar_ordem_avulsa(entry.ativo, entry.direcao, r, entry.stake);
}

void Bookkeeping::_processar_resultado_operacao_com_martingale(const std::string& ativo, const std::string& direcao,
                                                              std::optional<double> resultado,
                                                              int nivel_martingale) {
  // A missing result books nothing. historico is true, so this leg writes its own local history
  // record.
  if (resultado) _contabilizar_perna(ativo, direcao, *resultado, nivel_martingale, true);
}

void Bookkeeping::_contabilizar_perna(const std::string& ativo, const std::string& direcao, double r,
                                      int nivel_martingale, bool historico) {
  if (!std::isfinite(r)) {
    print(format_error(fmt::format("Resultado inválido ignorado para {}", ativo)));
    return;
  }
  ++total_operacoes;
  // The session's deepest martingale level is tracked. Level 0 (the first entry) and negative
  // levels never raise it; legs at levels 0, 2 and 1 leave it at 2.
  if (nivel_martingale >= 1) nivel_martingale_max_sessao = std::max(nivel_martingale_max_sessao, nivel_martingale);
  // The local history is written only when asked, outside cloud mode, and when an operations
  // manager exists.
  const bool local = historico && !modo_cloud && operations_manager;
  if (r > 0) {
    if (local) operations_manager->registrar_operacao(ativo, direcao, "WIN", nivel_martingale, local_now(), r);
    ++total_operacoes_win;
    ++win_count;
    _atualizar_consecutivos(true);
    lucro_total += r;
    // won_step counts wins per martingale level; a win at G1 adds one to won_step[1]. Levels
    // outside the vector, including negative ones, are not counted.
    if (nivel_martingale >= 0 && static_cast<std::size_t>(nivel_martingale) < won_step.size()) {
      ++won_step[static_cast<std::size_t>(nivel_martingale)];
    }
    emit_line("✅ " + t("win_result", {{"result", _format_currency(r)}}));
  } else if (r < 0) {
    if (order_calls._negativar_em_loss_se_ativado) order_calls._negativar_em_loss_se_ativado(ativo);
    if (local) operations_manager->registrar_operacao(ativo, direcao, "LOSS", nivel_martingale, local_now(), r);
    ++total_operacoes_loss;
    // A lost leg moves loss_count and the loss streak only with no management or mao_fixa. Under
    // other managements only total_operacoes_loss and the profit move, while a win leg always
    // moves win_count.
    if (!gerenciamento_ativo || *gerenciamento_ativo == "mao_fixa") {
      ++loss_count;
      _atualizar_consecutivos(false);
    }
    lucro_total += r;
    emit_line("❌ " + t("loss_result", {{"result", _format_currency(std::fabs(r))}}));
  } else {
    if (local) operations_manager->registrar_operacao(ativo, direcao, "DRAW", nivel_martingale, local_now(), r);
    emit_line("⚖️ " + t("draw_result", {{"result", _format_currency(r)}}));
  }

  if (!telegram_manager) return;
  // Notices go out only when the Telegram channel or the signal channel is enabled.
  if (!telegram_manager->telegram_enabled() && !telegram_manager->signal_enabled()) return;
  // Soros managements get no per-leg notice from here.
  if (gerenciamento_ativo && (*gerenciamento_ativo == "soros" || *gerenciamento_ativo == "soros_protecao")) return;
  try {
    _enviar_notificacao_telegram_operacao(ativo, r, nivel_martingale, result_word(r), direcao);
  } catch (const UserInterrupt&) {
    throw;
  } catch (const std::exception& e) {
    print(fmt::format("⚠️ Erro ao enviar notificação do Telegram: {}", e.what()));
  }
}

// Masaniello bookings move only the totals and the profit. win_count, loss_count and the streaks
// are left alone, and no history or notice is written here.
void Bookkeeping::_processar_resultado_operacao_com_masaniello(const std::string& ativo, const std::string&,
                                                              double resultado) {
  ++total_operacoes;
  if (resultado > 0) {
    ++total_operacoes_win;
    lucro_total += resultado;
    emit_line("✅ " + t("win_result", {{"result", _format_currency(resultado)}}));
  } else if (resultado < 0) {
    if (order_calls._negativar_em_loss_se_ativado) order_calls._negativar_em_loss_se_ativado(ativo);
    ++total_operacoes_loss;
    lucro_total += resultado;
    emit_line("❌ " + t("loss_result", {{"result", _format_currency(std::fabs(resultado))}}));
  } else {
    print(ASCII_SYMBOLS::INFO + " " + t("draw_result", {{"result", _format_currency(resultado)}}));
  }
}

void Bookkeeping::_enviar_notificacao_telegram_operacao(const std::string& ativo, double resultado_valor,
                                                       int nivel_gale, const std::string& resultado_tipo,
                                                       const std::optional<std::string>& direcao) {
  if (!telegram_manager) {
    print("⚠️ TelegramManager não inicializado - notificação não enviada");
    return;
  }
  try {
    // The suffix follows the level: 0 gives nothing, -1 gives " (SOROS)", and 2 gives " (G2)".
    const std::string gale = nivel_gale == 0 ? "" : (nivel_gale == -1 ? " (SOROS)" : fmt::format(" (G{})", nivel_gale));
    double balance = 0.0;
    // The balance is read from the broker. A missing or non-finite reading, or a failed read,
    // falls back to saldo_atual. With no broker facade the balance stays 0.
    if (auto api = broker::current_facade()) {
      try {
        auto b = api->get_balance();
        balance = b && std::isfinite(*b) ? *b : saldo_atual;
      } catch (const UserInterrupt&) {
        throw;
      } catch (...) {
        balance = saldo_atual;
      }
    }
    const auto info = _obter_info_telegram();
    // The amount is sent as an absolute value: a -10 loss is shown as 10 with the type LOSS.
    auto id = telegram_manager->send_result(resultado_tipo, ativo, std::fabs(resultado_valor), lucro_total, win_count,
                                            loss_count, balance, gale, info.broker, info.conta, info.estrategia,
                                            info.confluencias, info.gerenciamento, saldo_inicial, direcao.value_or(""));
    // An empty id means the manager did not send the notice.
    if (!id) print("⚠️ Telegram: notificação de resultado não enviada (ver logs acima para o motivo)");
  } catch (const UserInterrupt&) {
    throw;
  } catch (const std::exception& e) {
    print(fmt::format("⚠️ Erro ao enviar notificação do Telegram: {}", e.what()));
  }
}

// ---------------------------------------------------------------------------
// Stop conditions

void Bookkeeping::_placar_dos_registros(const RowsScore& score) {
  // The counters are overwritten from the session's rows; lucro_total is not touched here.
  win_count = score.win_count;
  loss_count = score.loss_count;
  win_consecutivo = score.win_consecutivo;
  loss_consecutivo = score.loss_consecutivo;
  total_operacoes = score.total_operacoes;
  total_operacoes_win = score.total_operacoes_win;
  total_operacoes_loss = score.total_operacoes_loss;
}

bool Bookkeeping::_verificar_condicoes_parada() {
  // The mark is taken before evaluation on every check, so it records exactly the scoreboard this
  // check judged.
  marca_parada = marca_atual();
  const auto p = _parametros_gerenciamento();
  StopInputs in;
  in.stop_win = p.stop_win;
  in.stop_loss = p.stop_loss;
  in.lucro_total = lucro_total;
  in.limite_win = limite_win;
  in.limite_loss = limite_loss;
  in.win_count = win_count;
  in.loss_count = loss_count;
  in.max_win_consecutivo = max_win_consecutivo;
  in.max_loss_consecutivo = max_loss_consecutivo;
  in.win_consecutivo = win_consecutivo;
  in.loss_consecutivo = loss_consecutivo;
  in.limite_duracao = limite_duracao;
  // The duration limit counts from the trading loop's start.
  const double start = bot_start_time.value_or(0.0);
  // With no start time, or a start of 0, minutes_elapsed stays unset and the duration limit has no
  // elapsed time to compare.
  if (start > 0) in.minutes_elapsed = (clock().now() - start) / 60.0;

  // evaluate_stop_conditions picks at most one kind. Every stop kind sets motivo_encerramento, and
  // only stop loss also sends a Telegram notice.
  switch (evaluate_stop_conditions(in)) {
    case StopKind::none:
      return false;
    case StopKind::stop_win:
      print("\n" + ASCII_SYMBOLS::TARGET + " " +
            t("stop_win_reached", {{"lucro", _format_currency(lucro_total)}, {"meta", _format_currency(p.stop_win)}}));
      motivo_encerramento = "STOP WIN";
      return true;
    case StopKind::stop_loss:
      print(fmt::format("\n🛑 Stop Loss atingido! Perda: {} (Limite: {})", _format_currency(std::fabs(lucro_total)),
                        _format_currency(p.stop_loss)));
      motivo_encerramento = t("stop_loss");
      if (telegram_manager) {
        try {
          const auto info = _obter_info_telegram();
          telegram_manager->send_stop_loss(p.valor_entrada, p.stop_loss, lucro_total, win_count, loss_count,
                                           info.broker, info.conta, info.estrategia, info.confluencias,
                                           info.gerenciamento);
        } catch (const UserInterrupt&) {
          throw;
        } catch (const std::exception& e) {
          print(fmt::format("⚠️ Erro ao enviar notificação do Telegram: {}", e.what()));
        }
      }
      return true;
    case StopKind::limite_win:
      print(fmt::format("\n🏆 Limite de vitórias atingido! Vitórias: {}", win_count));
      motivo_encerramento = "LIMITE DE WINS";
      return true;
    case StopKind::limite_loss:
      print(fmt::format("\n💔 Limite de perdas atingido! Perdas: {}", loss_count));
      motivo_encerramento = "LIMITE DE LOSS";
      return true;
    case StopKind::max_win_consecutivo:
      print(fmt::format("\n🏆 Limite de wins consecutivos atingido! Wins consecutivos: {}", win_consecutivo));
      motivo_encerramento = t("closure_max_win_consecutivo");
      return true;
    case StopKind::max_loss_consecutivo:
      print(fmt::format("\n💔 Limite de losses consecutivos atingido! Losses consecutivos: {}", loss_consecutivo));
      motivo_encerramento = t("closure_max_loss_consecutivo");
      return true;
    case StopKind::time_stop_win:
      print(fmt::format("\n⏰ Limite de duração atingido! Tempo: {:.1f} minutos - STOP WIN", *in.minutes_elapsed));
      motivo_encerramento = t("time_limit_stop_win");
      return true;
    case StopKind::time_stop_loss:
      print(fmt::format("\n⏰ Limite de duração atingido! Tempo: {:.1f} minutos - STOP LOSS", *in.minutes_elapsed));
      motivo_encerramento = t("time_limit_stop_loss");
      return true;
  }
  // Reached only for a StopKind value not listed above; no stop is reported.
  return false;
}

// ---------------------------------------------------------------------------
// Money display

// ---------------------------------------------------------------------------
// Final report

void Bookkeeping::gerar_relatorio_final() {
  // The report is built once per run. The flag is set before any work, so a report that throws is
  // not retried.
  if (relatorio_gerado) return;
  relatorio_gerado = true;

  // The watchdog only warns; it never touches the bot, exits once told and is
  // joined before the report returns.
  struct Watch {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  // The Watch is shared by pointer so the watchdog thread and the Finish guard both hold it,
  // whichever ends first.
  auto watch = std::make_shared<Watch>();
  std::ostream* sink = &out();
  const double after = timings().report_warning_after;
  struct Finish {
    std::shared_ptr<Watch> w;
    std::thread watchdog;
    // Finish's destructor runs on every exit from this method, exceptions included. It sets done,
    // wakes the thread and joins it, so the watchdog never outlives the report.
    ~Finish() {
      {
        std::lock_guard lock(w->m);
        w->done = true;
      }
      w->cv.notify_all();
      if (watchdog.joinable()) watchdog.join();
    }
  } finish{watch, std::thread([watch, sink, after] {
             std::unique_lock lock(watch->m);
             // The predicate makes wait_for return true when done was set in time, and the thread
             // then exits silently. Only after report_warning_after seconds with no finish does it
             // write the warning.
             if (watch->cv.wait_for(lock, std::chrono::duration<double>(after), [&] { return watch->done; })) return;
             *sink << "⚠️ Timeout no relatório final - encerrando sem relatório completo\n" << std::flush;
           })};

  try {
    print(t("generating_final_report"));
    print(std::string(ansi::YELLOW) + std::string(60, '='));
    const auto p = _parametros_gerenciamento();

    FinalReportFigures f;
    f.win_count = win_count;
    f.loss_count = loss_count;
    f.total_operacoes = total_operacoes;
    f.total_operacoes_win = total_operacoes_win;
    f.total_operacoes_loss = total_operacoes_loss;
    // The journal holds every order of the run, in both modes (and a resumed
    // session's orders it could not settle).
    f.resultados_desconhecidos = static_cast<int>(journal.count(OrderState::unknown));
    f.ordens_nao_abertas = static_cast<int>(journal.doubted_not_placed());
    f.martingale = p.martingale;
    f.won_step = won_step;
    f.lucro_total = lucro_total;
    f.meta_atingida = report_percentage(lucro_total, p.stop_win);
    f.resultado_global = report_percentage(lucro_total, saldo_inicial);

    const double run_start =
        trading_parameters().read([](const TradingParameters& tp) { return tp.bot_start_time.value_or(0.0); });
    // Elapsed time is floored to whole seconds and never negative. An unset start gives 0.
    const double elapsed = run_start > 0 ? std::floor(std::max(0.0, clock().now() - run_start)) : 0.0;
    f.bot_elapsed_time = std::chrono::duration<double>(elapsed);

    auto api = broker::current_facade();
    if (!api) {
      // With no broker connection the balance is approximated. For example, a start of 1000 and a
      // profit of -35 give 965.
      f.saldo_atualizado = saldo_inicial + lucro_total;
      print(format_warning(t("api_disconnected_using_approximation")));
    } else {
      try {
        // A failed balance read falls back to the same start-plus-profit approximation.
        f.saldo_atualizado = end_read<double>(EndStep::read_back, [api] { return api->get_balance(); });
      } catch (const UserInterrupt&) {
        throw;
      } catch (const std::exception& e) {
        f.saldo_atualizado = saldo_inicial + lucro_total;
        print(format_warning(t("balance_calculation_error", {{"error", e.what()}})));
      }
    }
    f.version_time = format_local_time(clock().now(), "%Y-%m-%d %H:%M:%S");
    try {
      f.version = get_version();
    } catch (const std::exception&) {
      // A failing version lookup shows "?" rather than stopping the report.
      f.version = "?";
    }

    // The dialogue's choice is the strategy that traded; the setting only when none was made.
    std::string numero = estrategia_escolhida.value_or("");
    // Precedence is the dialogue's choice, then estrategia_atual, then the ESTRATEGIA setting; an
    // empty result still reaches strategy_display_name.
    if (numero.empty()) numero = estrategia_atual;
    if (numero.empty() && config_manager) {
      auto v = config_manager->get("ESTRATEGIA", "estrategia");
      if (v) numero = v->to_text();
    }
    f.estrategia_info = numero + " - " + strategy_display_name(parse_strategy_number(numero));

    std::string conta_txt = account_type;
    // The account type follows the same order: the run's account, then the management parameters,
    // then the AJUSTES setting.
    if (conta_txt.empty()) conta_txt = p.conta;
    if (conta_txt.empty() && config_manager) {
      auto v = config_manager->get("AJUSTES", "conta");
      conta_txt = account_from_setting(v ? v->to_text() : "");
    }
    f.conta_info = upper_text(conta_txt);

    // The record's start value names no broker that was used: only what the
    // run settled or configured is shown.
    std::string broker_txt = broker;
    if (broker_txt.empty() && config_manager) {
      auto v = config_manager->get("LOGIN", "corretora");
      if (v) broker_txt = v->to_text();
    }
    broker_txt = upper_text(broker_txt);
    f.corretora_info = broker_txt.empty() ? "N/A" : broker_txt;

    std::vector<std::string> confl;
    if (config_manager) confl = config_manager->get_list("ESTRATEGIA", "confluencias");
    f.confluencias_info = join_sorted(confl);
    f.gerenciamento_info = money_management_text((masaniello_instance != nullptr));
    f.motivo_encerramento = motivo_encerramento;

    if (api) {
      try {
        auto code = end_read<std::string>(EndStep::read_back, [api] { return api->get_currency(); });
        // The symbol is set only with a connection and a non-empty currency code. A failed read
        // sets "$", and with no connection f.cifrao keeps its default.
        if (code && !code->empty()) f.cifrao = currency_symbol(CurrencyTable::Long, std::string_view(*code));
      } catch (const UserInterrupt&) {
        throw;
      } catch (const std::exception& e) {
        print(fmt::format("⚠️ Erro ao obter moeda da conta: {}", e.what()));
        f.cifrao = "$";
      }
    }

    if (reports_manager) reports_manager->gerar_relatorio_final(f);

    if (telegram_manager) {
      try {
        // The stop-win shown is the configured text as written, "100%" when unset.
        std::string stop_win_original = "100%";
        if (config_manager) {
          auto v = config_manager->get("AJUSTES", "stop_win");
          if (v) stop_win_original = v->to_text();
        }
        // A cloud run's end has one deadline: the overview takes its share.
        if (modo_cloud && session_manager_db)
          telegram_manager->end_requests_by(session_manager_db->end_step_until(EndStep::notices));
        // Any error sending the overview is printed and the rest of the report is unaffected.
        telegram_manager->send_session_final_overview(
            broker_txt.empty() ? "N/A" : broker_txt, *f.conta_info, *f.estrategia_info,
            f.confluencias_info.value_or(""), *f.gerenciamento_info, valor_entrada, stop_win_original, lucro_total,
            saldo_inicial, win_count, loss_count, total_operacoes, total_operacoes_win, total_operacoes_loss,
            format_elapsed(elapsed), limite_duracao);
      } catch (const UserInterrupt&) {
        throw;
      } catch (const std::exception& e) {
        print(t("error_send_telegram_report", {{"e", e.what()}}));
      }
    }
  } catch (const UserInterrupt&) {
    throw;
  } catch (const std::exception& e) {
    // Any other error ends the report with a printed message; the Finish guard still joins the
    // watchdog.
    print(t("error_final_report", {{"e", e.what()}}));
  }
}

// ---------------------------------------------------------------------------
// Test mode

void Bookkeeping::testar_estatisticas_martingale() {
  print("\n=== " + t("martingale_stats_test") + " ===");
  // The counters and won_step are snapshotted so the simulation below can be undone. loss_count,
  // the streaks and lucro_total are never changed by it.
  const int w = win_count, l = loss_count, to = total_operacoes, tw = total_operacoes_win, tl = total_operacoes_loss;
  const auto steps = won_step;

  struct Simulated {
    const char* ativo;
    const char* direcao;
    const char* resultado;
    int nivel;
  };
  static constexpr Simulated kOrders[] = {
      {"EURUSD-OTC", "CALL", "WIN", 0},  {"GBPUSD-OTC", "PUT", "LOSS", 0},  {"GBPUSD-OTC", "PUT", "WIN", 1},
      {"AUDCAD-OTC", "CALL", "LOSS", 0}, {"AUDCAD-OTC", "CALL", "LOSS", 1}, {"AUDCAD-OTC", "CALL", "WIN", 2},
  };
  for (const auto& o : kOrders) {
    // The history records written here are not removed when the counters are restored.
    if (operations_manager) operations_manager->registrar_operacao(o.ativo, o.direcao, o.resultado, o.nivel, local_now());
    const bool win = std::string_view(o.resultado) == "WIN";
    // Wins land at levels 0, 1 and 2, so won_step[0..2] each gain one when the vector holds them.
    // Across the six orders win_count gains 3, total_operacoes_loss gains 3 and total_operacoes
    // gains 6.
    if (win) {
      ++win_count;
      if (static_cast<std::size_t>(o.nivel) < won_step.size()) ++won_step[static_cast<std::size_t>(o.nivel)];
      ++total_operacoes_win;
    } else {
      ++total_operacoes_loss;
    }
    ++total_operacoes;
  }
  // Levels beyond won_step print 0.
  auto step = [&](std::size_t i) { return i < won_step.size() ? won_step[i] : 0; };
  print(fmt::format("{}: {}", t("test_operations_registered"), std::size(kOrders)));
  print(fmt::format("{}: {}", t("win_without_gale"), step(0)));
  print(fmt::format("{}: {}", t("win_gale_1"), step(1)));
  print(fmt::format("{}: {}", t("win_gale_2"), step(2)));
  print(fmt::format("{}: {}", t("total_win"), win_count));
  print(fmt::format("{}: {}", t("total_loss"), loss_count));

  // Every snapshotted counter is restored, so the test leaves the session's scoreboard as it found
  // it.
  win_count = w;
  loss_count = l;
  total_operacoes = to;
  total_operacoes_win = tw;
  total_operacoes_loss = tl;
  won_step = steps;
  print(t("counters_restored_to_original"));
  print("=== " + t("end_of_test") + " ===\n");
}

}  // namespace tarvelo
