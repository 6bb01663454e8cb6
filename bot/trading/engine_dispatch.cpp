// What both trading loops share: the money-management dispatch and the
// status lines.
#include "bot/trading/trading_loops.hpp"

#include <fmt/format.h>

#include "bot/core/text.hpp"
#include "bot/trading/trading_loop_lines.hpp"
#include "foundation/clock.hpp"
#include "foundation/dashboard.hpp"
#include "foundation/i18n.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/symbols.hpp"

namespace tarvelo {

namespace L = engine_lines;

using engine_lines::confluences_of;
using engine_lines::format_local;
using engine_lines::join;

void TradingLoops::_exibir_placar_sinais() {
  // The text scoreboard is printed only without the dashboard, which shows these figures itself.
  if (L::dashboard(*this)) return;
  const EngineParams p = engine_params();
  // An expiry of 60 seconds or more is shown in minutes, so 300 gives M5. Values under 60 are
  // shown as is, so 30 gives M30.
  const int e = p.exp >= 60 ? p.exp / 60 : p.exp;
  const auto conf = confluences_of(*this);
  const std::string conf_text = conf.empty() ? "Nenhuma" : join(conf, ", ");
  const int total = win_count + loss_count;
  // The win rate is rounded to two decimals: 2 wins and 1 loss give 66.67. With no orders it is 0.
  const double rate = total > 0 ? std::round(win_count * 100.0 / total * 100) / 100 : 0.0;
  // Progress toward stop win, for example a profit of 15 against a stop win of 50, gives 30. A
  // stop win of 0 or less gives 0.
  const double goal = p.stop_win > 0 ? std::round(lucro_total * 100 / p.stop_win * 100) / 100 : 0.0;
  const std::string management =
      money_hooks.management_text ? money_hooks.management_text() : engine_management_text((masaniello_instance != nullptr));
  print("\n📡 " + strategy_display_name(p.estrategia_num) + " | 🕐 " + format_local(clock().now(), "%d/%m %H:%M") +
        " | 🏦 " + upper_ascii(p.broker) + "/" + upper_ascii(p.conta));
  print(fmt::format("⏱️  M{} {} | 🔗 {} | 🎯 {}", e, upper_ascii(p.tipo), conf_text, management));
  print(fmt::format("📊 {}: {}x{} ({}%) | 💰 {} ({}% {}) | 📈 {} ops", t("scoreboard"), win_count, loss_count,
                    TValue::format_float(rate), _format_currency(lucro_total), TValue::format_float(goal), t("of_goal"),
                    total));
}

void TradingLoops::_atualizar_display_status(const std::string& hora_atual, const std::vector<std::string>& ativos) {
  (void)ativos;
  const EngineParams p = engine_params();
  // Goal progress is clamped to ±999.99 so a tiny stop win cannot print a huge figure.
  const double goal = p.stop_win > 0 ? std::clamp(lucro_total / p.stop_win * 100, -999.99, 999.99) : 0.0;
  std::string time_text;
  if (limite_duracao > 0) {
    // The duration is shown only under a time limit. With no start time recorded it reads 0.0
    // minutes.
    const double start = bot_start_time.value_or(clock().now());
    time_text = fmt::format(" | ⏰ {:.1f}min", (clock().now() - start) / 60.0);
  }
  if (L::dashboard(*this)) {
    _atualizar_saldo_atual();
    if (modo_cloud && session_manager_db) {
      try {
        // Balances of 0 or less are sent as absent. Any error from the cloud update is swallowed
        // so the display still refreshes.
        session_manager_db->atualizar_saldos(saldo_inicial > 0 ? std::optional<double>(saldo_inicial) : std::nullopt,
                                             saldo_atual > 0 ? std::optional<double>(saldo_atual) : std::nullopt);
      } catch (...) {
      }
    }
    BotDataUpdate u;
    u.broker = broker;
    u.account_type = account_type;
    u.balance = saldo_atual;
    u.currency = cifrao;
    u.strategy = strategy_display_name(p.estrategia_num);
    u.confluences = confluences_of(*this);
    u.management =
        money_hooks.management_text ? money_hooks.management_text() : engine_management_text((masaniello_instance != nullptr));
    // The Masaniello plan is read as (current step, events, max step). Without the hook or a plan,
    // all three are 0.
    const auto plan = money_hooks.masaniello_state ? money_hooks.masaniello_state() : std::nullopt;
    u.masaniello_current_step = plan ? std::get<0>(*plan) : 0;
    u.masaniello_num_events = plan ? std::get<1>(*plan) : 0;
    u.masaniello_max_step = plan ? std::get<2>(*plan) : 0;
    if (config_manager) {
      const auto mg = config_manager->get_martingale_config();
      const auto ms = config_manager->get_masaniello_config();
      const auto so = config_manager->get_soros_config();
      // Martingale configuration wins, then Masaniello with a plan of one or more events, then
      // Soros. Masaniello levels are shown one-based (step 0 as 1), and with none active the level
      // fields keep their defaults.
      if (mg.usar_martingale && mg.niveis_martingale > 0) {
        u.management_current_level =
            money_hooks.nivel_martingale_ciclo_atual ? money_hooks.nivel_martingale_ciclo_atual() : 0;
        u.management_total_levels = mg.niveis_martingale;
        u.management_max_level = nivel_martingale_max_sessao;
      } else if (ms.usar_masaniello && plan && std::get<1>(*plan) > 0) {
        u.management_current_level = std::get<0>(*plan) + 1;
        u.management_total_levels = std::get<1>(*plan);
        u.management_max_level = std::get<2>(*plan) > 0 ? std::get<2>(*plan) + 1 : 0;
      } else if (so.usar_soros && so.niveis_soros > 0) {
        u.management_current_level = money_hooks.nivel_soros ? money_hooks.nivel_soros() : 0;
        u.management_total_levels = so.niveis_soros;
        u.management_max_level = nivel_soros_max_sessao;
      }
    }
    u.win_count = win_count;
    u.loss_count = loss_count;
    u.pnl = lucro_total;
    u.total_operacoes_win = total_operacoes_win;
    u.total_operacoes_loss = total_operacoes_loss;
    int tf = config_manager ? config_manager->get_int("ESTRATEGIA", "timeframe", 60) : 60;
    // A timeframe of 0 is treated as 60 seconds. 120 gives "M2", and anything under 60 gives "M1".
    if (tf == 0) tf = 60;
    u.expiration_time = tf >= 60 ? "M" + std::to_string(tf / 60) : "M1";
    interface_moderna->update_bot_data(u);
    interface_moderna->draw_interface();
    return;
  }
  std::string short_time = hora_atual;
  // A time string shaped like "DD/MM/YYYY HH:MM:SS" is shortened to "DD/MM HH:MM" from characters
  // 0–4 and 11–15; any other shape is shown whole.
  if (hora_atual.size() >= 16 && hora_atual[2] == '/' && hora_atual[5] == '/') {
    short_time = hora_atual.substr(0, 5) + " " + hora_atual.substr(11, 5);
  }
  // The leading carriage return redraws the status on the same terminal line.
  write_out(fmt::format("\r🕐 {} | 💰 {} | 📊 {}x{} | 🎯 {:.2f}%{}", short_time, _format_currency(lucro_total),
                        win_count, loss_count, goal, time_text));
}

bool TradingLoops::_parada_atingida() {
  // While a resumed martingale cycle is still open, stops are held off and the mark is not
  // refreshed.
  if (ciclo_martingale_retomado_aberto()) return false;
  // With no stop hook wired the session never stops here. The mark is refreshed after every check,
  // stop or not.
  const bool stop = money_hooks._verificar_condicoes_parada && money_hooks._verificar_condicoes_parada();
  marca_parada = marca_atual();
  return stop;
}

bool TradingLoops::_sessao_ja_encerrada() {
  // Ends when Masaniello has closed the session or a stop condition holds.
  if (!masaniello_encerrou_sessao() && !_parada_atingida()) return false;
  emit_line(format_warning(t("stop_conditions_reached")));
  return true;
}

// One management is chosen by priority: a Masaniello instance, then Soros, then martingale, then a
// single order.
DispatchResult TradingLoops::despachar_gerenciamento(const std::string& ativo, const std::string& direcao, int exp,
                                                   bool signal_list) {
  const EngineParams p = engine_params();
  auto stop_reached = [&] { return _parada_atingida(); };
  auto stop_warning = [&] { emit_line(format_warning(t("stop_conditions_reached"))); };
  auto book_final = [&](const ManagementAnswer& a) {
    if (money_hooks._processar_resultado_final) money_hooks._processar_resultado_final(ativo, direcao, a);
  };
  auto run = [&](const MoneyHooks::Cycle& cycle) -> ManagementAnswer {
    if (!cycle) {
      emit_line(format_error("Gerenciamento não disponível neste programa"));
      return std::monostate{};
    }
    return cycle(ativo, direcao, exp);
  };
  DispatchResult r;
  // The flag is cleared before the cycle so that r.held reports only a hold set during this
  // decision.
  entrada_retida = false;
  if (masaniello_instance) {
    emit_line("🎯 Executando operação com Masaniello");
    r.answer = run(money_hooks.executar_operacao_com_masaniello);
    const bool* flag = std::get_if<bool>(&r.answer);
    // A false answer with a closing reason set means the cycle ended the session itself, so it
    // returns without booking.
    if (flag && !*flag && motivo_encerramento) {
      stop_warning();
      r.end = true;
      return r;
    }
    // Masaniello results are booked here only for signal lists.
    if (signal_list && !is_nothing(r.answer)) book_final(r.answer);
  } else if (p.usar_soros && p.niveis_soros > 0) {
    if (p.usar_protecao) {
      emit_line(p.niveis_protecao > 0
                    ? fmt::format("🎯 Executando operação com SOROS + Proteção ({} níveis)", p.niveis_protecao)
                    : std::string("🎯 Executando operação com SOROS + Proteção simples"));
      r.answer = run(money_hooks.executar_operacao_soros_com_protecao);
    } else {
      emit_line(fmt::format("🎯 Executando operação com SOROS (níveis: {})", p.niveis_soros));
      r.answer = run(money_hooks.executar_operacao_com_soros);
    }
    // Soros checks for a cycle-ended session only for signal lists, but books the result in both
    // modes.
    if (signal_list) {
      const bool* flag = std::get_if<bool>(&r.answer);
      if (flag && !*flag && motivo_encerramento) {
        stop_warning();
        r.end = true;
        return r;
      }
    }
    if (!is_nothing(r.answer)) book_final(r.answer);
  } else if (p.martingale > 0) {
    if (L::dashboard(*this)) {
      interface_moderna->add_log(fmt::format("🎯 Executando operação com Martingale (níveis: {})", p.martingale));
    } else if (signal_list) {
      print(fmt::format("🎯 Executando operação com Martingale (níveis: {})", p.martingale));
    } else {
      print("🎯 " + t("executing_operation_with_martingale", {{"levels", p.martingale}}));
    }
    r.answer = run(money_hooks.executar_operacao_com_martingale);
    // Martingale answers are checked and booked here only for signal lists.
    if (signal_list) {
      const bool* flag = std::get_if<bool>(&r.answer);
      if (flag && !*flag && motivo_encerramento) {
        stop_warning();
        r.end = true;
        return r;
      }
      if (!is_nothing(r.answer)) book_final(r.answer);
    }
  } else {
    emit_line(signal_list ? "🎯 Executando operação simples" : "🎯 Executando operação simples (sem gerenciamento)");
    // A single order that returns no profit leaves the answer empty, so nothing is booked.
    const std::optional<double> profit = _executar_operacao(ativo, direcao);
    if (profit) r.answer = *profit;
    if (!is_nothing(r.answer)) book_final(r.answer);
  }
  r.held = entrada_retida;
  // The gate before the decision's first order found a stop (a result a
  // road booked before it): nothing was placed, the session ends.
  if (parada_antes_da_entrada || (!is_nothing(r.answer) && stop_reached())) {
    stop_warning();
    r.end = true;
  }
  return r;
}

}  // namespace tarvelo
