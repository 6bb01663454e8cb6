// The Masaniello management: the plan's set-up after connecting, the replay
// of a resumed cloud session, and one event per trading decision with the
// plan's stakes scaled once per cycle.
#include <algorithm>
#include <cmath>
#include <exception>

#include <fmt/format.h>

#include "bot/money/management_cycles.hpp"
#include "bot/money/masaniello_table.hpp"
#include "bot/money/money_management_lines.hpp"
#include "broker_client/broker_client.hpp"
#include "broker_client/ws/objects/websocket_objects.hpp"
#include "foundation/config_source.hpp"
#include "foundation/i18n.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/symbols.hpp"
#include "foundation/terminal.hpp"
#include "records/telegram_manager.hpp"

namespace tarvelo {

using money_lines::dashboard_active;
using money_lines::show;
using money_lines::sym;
using money_lines::two;

namespace {

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

double ManagementCycles::masaniello_minimum_stake() const {
  double minimum = default_minimum_stake(currency_code);
  // The broker's own profile, when the facade has one, says better than the
  // currency's rule (some accounts take less).
  try {
    if (auto api = broker::current_facade(); api && dynamic_cast<broker::BrokerClient*>(api.get())) {
      const double m = broker::websocket_objects().profile.minimum_amount();
      if (std::isfinite(m) && m > 0) minimum = m;
    }
  } catch (...) {
  }
  return minimum;
}

void ManagementCycles::_inicializar_masaniello_pos_conexao() {
  const MasanielloConfig mc = config_manager->get_masaniello_config();
  if (!mc.usar_masaniello || mc.num_eventos <= 0 || mc.vitorias_esperadas <= 0) return;
  try {
    const auto balance = money_lines::read_balance_or_throw();
    if (!balance || *balance <= 0) {
      print(sym(ASCII_SYMBOLS::WARNING, t("balance_calculation_error", {{"error", "Saldo inválido"}})));
      masaniello_instance.reset();
      return;
    }
    // A resumed session's plan keeps the amounts of its first run's balance.
    const double basis = _resumed_masaniello_basis.value_or(*balance);
    const double stop_loss = std::fabs(config_manager->get_percentage_value("AJUSTES", "stop_loss", 50.0, basis));
    if (masaniello_instance && masaniello_instance->num_events == mc.num_eventos &&
        masaniello_instance->expected_wins == mc.vitorias_esperadas && masaniello_instance->odds_mean == mc.payout_medio) {
      masaniello_instance->stop_loss = stop_loss;
      print(sym(ASCII_SYMBOLS::MASANIELLO, "Masaniello já inicializado (preservado)"));
      return;
    }
    Masaniello mi(basis, stop_loss, mc.num_eventos, mc.vitorias_esperadas, mc.payout_medio);
    _apply_resumed_masaniello_state(mi);
    masaniello_instance = std::make_shared<Masaniello>(std::move(mi));
    _masaniello_stake_scale.reset();
    print(sym(ASCII_SYMBOLS::MASANIELLO,
              t("masaniello_initialized", {{"events", mc.num_eventos}, {"wins", mc.vitorias_esperadas}})));
  } catch (const interrupt::UserInterrupt&) {
    throw;
  } catch (const std::exception& e) {
    print(sym(ASCII_SYMBOLS::WARNING, t("balance_calculation_error", {{"error", e.what()}})));
    masaniello_instance.reset();
  }
}

void ManagementCycles::_apply_resumed_masaniello_state(Masaniello& mi) {
  if (!_resumed_masaniello_pending) return;
  _resumed_masaniello_pending = false;
  const std::vector<SessionRow> rows = _resumed_rows.value_or(std::vector<SessionRow>{});
  // The first run made its plan at the session's initial balance: a stop loss
  // in percent is that balance's, not the one after the restart. So is a plan
  // whose every order is still in doubt.
  if (saldo_inicial > 0) {
    _resumed_masaniello_basis = saldo_inicial;
    mi.bankroll = saldo_inicial;
    mi.stop_loss = std::fabs(config_manager->get_percentage_value("AJUSTES", "stop_loss", 50.0, saldo_inicial));
  }
  const bool restart = _parametros_gerenciamento().masaniello_reiniciar_ciclos;
  // The first run's session stop loss: the same setting at the same balance.
  const double limite = mi.stop_loss;
  // The scoreboard counts cycles, not the order rows it was loaded from.
  win_count = 0;
  loss_count = 0;
  win_consecutivo = 0;
  loss_consecutivo = 0;
  int ciclo = 1;
  std::size_t cycle_first = 0;  // the current cycle's first row
  auto state = MasanielloCycleState::goes_on;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // A result still unknown is taken by its cycle when it is learned.
    if (!rows[i].has_result()) continue;
    // Each result against the stake its event had, in the plan's units.
    try {
      (void)mi.calculate_stake(mi.odds_mean);
    } catch (const std::exception&) {
    }
    const std::string& r = rows[i].resultado;
    mi.register_result(r == "WIN" ? 1.0 : (r == "LOSS" ? 0.0 : 0.5));
    state = masaniello_cycle_state(mi, limite);
    if (state == MasanielloCycleState::goes_on) continue;
    if (state == MasanielloCycleState::complete) {
      ++win_count;
      _atualizar_consecutivos(true);
      if (restart) {
        mi.reset();
        ++ciclo;
        cycle_first = i + 1;
        state = MasanielloCycleState::goes_on;
        continue;
      }
    }
    break;  // the first run ended its session here
  }
  // The account's balance when that cycle's first event went out: a stake in
  // percent of it fixed the cycle's scale.
  if (saldo_inicial > 0) {
    double before = 0.0;
    for (std::size_t i = 0; i < cycle_first && i < rows.size(); ++i)
      if (rows[i].has_result()) before += rows[i].pnl;
    _resumed_masaniello_cycle_balance = saldo_inicial + before;
  }
  if (mi.current_step > 0 || mi.current_wins > 0 || ciclo > 1 || state != MasanielloCycleState::goes_on) {
    show(*this, sym(ASCII_SYMBOLS::INFO, fmt::format("Masaniello retomado: Step {}/{}, Wins {}/{} (ciclo {}, placar {}x{})",
                                                     mi.current_step, mi.num_events, mi.current_wins,
                                                     mi.expected_wins, ciclo, win_count, loss_count)));
  }
  if (state != MasanielloCycleState::goes_on) {
    // As the first run would have: the same lines and closing reason; the
    // loop ends before any order.
    if (!_fim_de_ciclo_masaniello(mi, state, limite)) masaniello_encerrado_ = true;
    return;
  }
  // The current step's stake, as the event that placed an order in doubt had
  // it: that order's result registers against it when it is learned.
  try {
    (void)mi.calculate_stake(mi.odds_mean);
  } catch (const std::exception&) {
  }
}

bool ManagementCycles::executar_operacao_com_masaniello(const std::string& ativo, const std::string& direcao, int) {
  gerenciamento_ativo = "masaniello";
  masaniello_esgotado = false;
  if (!masaniello_instance) {
    print(format_error(t("masaniello_not_initialized")));
    return false;
  }
  if (!_masaniello_ciclo_em_dia()) return false;
  // The plan lives for the whole event, whatever replaces the bot's pointer.
  const std::shared_ptr<Masaniello> plan = masaniello_instance;
  Masaniello& mi = *plan;
  if (mi.current_step >= mi.num_events) {
    print(format_warning(t("masaniello_events_exhausted")));
    masaniello_esgotado = true;
    return false;
  }
  const bool step0 = mi.current_step == 0;
  if (step0) {
    show(*this, sym(ASCII_SYMBOLS::WAIT, t("waiting_for_candle")));
    if (order_calls._aguardar_momento_ideal_entrada && !order_calls._aguardar_momento_ideal_entrada()) return false;
  }

  std::optional<double> raw;
  try {
    raw = mi.calculate_stake(mi.odds_mean);
  } catch (const std::exception&) {
    raw.reset();
  }
  if (!raw) {
    print(format_error(t("masaniello_cannot_calculate")));
    return false;
  }

  // A resumed cycle past its first event keeps the scale that event fixed:
  // a stake in percent is of the balance then, not now.
  const std::optional<double> resumed_balance =
      !step0 && !_masaniello_stake_scale ? _resumed_masaniello_cycle_balance : std::nullopt;
  const double balance = resumed_balance ? *resumed_balance : money_lines::read_balance().value_or(0.0);
  const double base = config_manager->get_percentage_value("AJUSTES", "valor_entrada", 0.0, balance);
  const double minimum = masaniello_minimum_stake();
  const auto refuse_below_minimum = [&] {
    print(format_error(t("masaniello_stake_below_minimum", {{"min_stake", minimum}})));
    return false;
  };

  double scale = 1.0;
  // A resumed cycle is past step 0 without the scale its first event fixed:
  // the same rule on the plan's first stake gives it again, so the resumed
  // stakes are those the cycle would have had (not the plan's raw ones).
  if (step0 || !_masaniello_stake_scale) {
    std::optional<double> first = raw;
    if (!step0) {
      try {
        Masaniello fresh(mi.bankroll, mi.stop_loss, mi.num_events, mi.expected_wins, mi.odds_mean);
        first = fresh.calculate_stake(mi.odds_mean);
      } catch (const std::exception&) {
        first.reset();
      }
    }
    if (!first) {
      print(format_error(t("masaniello_cannot_calculate")));
      return false;
    }
    if (base > 0 && *first > 0) {
      std::optional<double> smallest;
      try {
        const auto found = masaniello_tabela_sl_minimo::obter_minima_entrada_em_todas_sequencias(
            mi.num_events, mi.stop_loss, mi.expected_wins, mi.odds_mean, minimum);
        if (found.first > 0) smallest = found.first;
      } catch (const std::exception&) {
        smallest.reset();
      }
      const auto sc = masaniello_cycle_scale(base, *first, smallest, minimum);
      if (!sc.scale) return refuse_below_minimum();
      scale = *sc.scale;
    }
    _masaniello_stake_scale = scale;
    _resumed_masaniello_cycle_balance.reset();
  } else {
    scale = *_masaniello_stake_scale;
  }
  const double stake = scale != 1.0 ? round2(*raw * scale) : *raw;
  if (!is_placeable_stake(stake) || stake < minimum) return refuse_below_minimum();

  const std::string simbolo = money_lines::short_symbol();
  const int num_events = mi.num_events;
  show(*this, sym(ASCII_SYMBOLS::MONEY,
                  fmt::format("{} Masaniello: {} {} ({})", t("entry_value"), simbolo, two(stake),
                              t("masaniello_event", {{"evento", fmt::format("{}/{}", mi.current_step + 1, num_events)}}))));

  std::optional<double> r;
  {
    // What the call sends is an order of this cycle, however late its result comes.
    struct CycleTag {
      OrderJournal& journal;
      std::optional<long long> before;
      ~CycleTag() { journal.masaniello_cycle = before; }
    } tag{journal, journal.masaniello_cycle};
    journal.masaniello_cycle = _ciclo_masaniello();
    if (order_calls._executar_operacao_com_valor) r = order_calls._executar_operacao_com_valor(ativo, direcao, stake, 0);
  }
  _marcar_saldo_para_atualizacao();
  if (!r) return false;

  _processar_resultado_operacao_com_masaniello(ativo, direcao, *r);
  return _registrar_evento_masaniello(mi, ativo, direcao, stake, *r);
}

long long ManagementCycles::_ciclo_masaniello() {
  if (masaniello_ciclo_plano_.lock() != masaniello_instance) {
    masaniello_ciclo_plano_ = masaniello_instance;
    ++masaniello_ciclo_;
  }
  return masaniello_ciclo_;
}

bool ManagementCycles::_masaniello_ciclo_em_dia() {
  // A late result may have ended the plan: nothing more is placed.
  if (masaniello_encerrado_) return false;
  const long long cycle = _ciclo_masaniello();
  auto waiting = [&]() -> const OrderEntry* {
    for (const OrderEntry* e : journal.pending())
      if (e->masaniello_cycle == cycle) return e;
    return nullptr;
  };
  if (!waiting()) return true;
  // The next stake depends on that result: the broker is asked for it now.
  _buscar_resultados_pendentes(true);
  if (masaniello_encerrado_) return false;
  if (const OrderEntry* e = waiting()) {
    show(*this, sym(ASCII_SYMBOLS::WAIT,
                    fmt::format("Masaniello: resultado da ordem {} ({} {}) deste ciclo ainda desconhecido - nenhuma "
                                "nova entrada até ele ser contabilizado",
                                e->name(), e->ativo, upper(e->direcao))));
    entrada_retida = true;
    return false;
  }
  return true;
}

std::optional<long long> ManagementCycles::_ciclo_de_ordem_retomada() {
  if (!masaniello_instance) return std::nullopt;
  return _ciclo_masaniello();
}

SessionRow* ManagementCycles::linha_retomada(const OrderEntry& e) {
  if (!e.resumed || !e.cloud_id || !_resumed_rows) return nullptr;
  // In the order its order went out (a row a killed run left open joins
  // them, of unknown result until it has one).
  auto& rows = *_resumed_rows;
  auto at = std::find_if(rows.begin(), rows.end(), [&](const SessionRow& row) { return row.id >= *e.cloud_id; });
  if (at == rows.end() || at->id != *e.cloud_id) {
    SessionRow row;
    row.id = *e.cloud_id;
    row.resultado = std::string(kUnknownResult);
    row.nivel = e.nivel;
    row.stake = e.stake;
    at = rows.insert(at, row);
  }
  return &*at;
}

void ManagementCycles::_ordem_retomada_aberta(const OrderEntry& e) { (void)linha_retomada(e); }

void ManagementCycles::_contabilizar_entrada_avulsa(const OrderEntry& e, double r) {
  if (SessionRow* row = linha_retomada(e)) {
    // Settled at a resumed start: its row holds the result now.
    row->resultado = r > 0 ? "WIN" : (r < 0 ? "LOSS" : "DRAW");
    row->pnl = r;
  }
  if (e.resumed && _placar_soros_dos_registros()) {
    // A Soros order or protection leg of the stopped run: its step is
    // scored with it, from the rows, as one run scores it.
    if (r < 0 && order_calls._negativar_em_loss_se_ativado) order_calls._negativar_em_loss_se_ativado(e.ativo);
    lucro_total += r;
    _retomar_placar_soros();
    show(*this, sym(ASCII_SYMBOLS::INFO, fmt::format("Placar da sessão retomada com a ordem {}: {}x{}", e.name(),
                                                     win_count, loss_count)));
    return;
  }
  if (e.martingale) {
    _contabilizar_perna_martingale(e, r);
    // The stopped run's last leg is known now: its cycle goes on from the rows.
    if (e.resumed && martingale_aguarda_perna_retomada_ && !perna_retomada_pendente()) _retomar_ciclo_martingale();
    return;
  }
  if (!e.masaniello_cycle) return OrderPlacement::_contabilizar_entrada_avulsa(e, r);
  // A plan that ended the session takes no more results.
  if (masaniello_instance && *e.masaniello_cycle == _ciclo_masaniello() && !masaniello_encerrado_) {
    const std::shared_ptr<Masaniello> plan = masaniello_instance;
    _processar_resultado_operacao_com_masaniello(e.ativo, e.direcao, r);
    // A session already ending keeps the reason it ends for.
    const auto motivo = motivo_encerramento;
    if (!_registrar_evento_masaniello(*plan, e.ativo, e.direcao, e.stake, r)) masaniello_encerrado_ = true;
    if (motivo) motivo_encerramento = motivo;
    return;
  }
  show(*this, sym(ASCII_SYMBOLS::INFO, fmt::format("Ordem {} ({} {}) de um ciclo Masaniello anterior: contabilizada "
                                                   "sem alterar o plano atual",
                                                   e.name(), e.ativo, upper(e.direcao))));
  OrderPlacement::_contabilizar_entrada_avulsa(e, r);
}

bool ManagementCycles::_registrar_evento_masaniello(Masaniello& mi, const std::string& ativo,
                                                    const std::string& direcao, double stake, double r) {
  const int num_events = mi.num_events;
  const int before = mi.current_step + 1;
  mi.register_result(r > 0 ? 1.0 : (r < 0 ? 0.0 : 0.5));
  const int after = mi.current_step + 1;
  const bool advanced = after != before;
  const double acc = mi.accumulated_pnl;
  const bool dash = dashboard_active(*this);
  const int width = dash && interface_moderna->terminal_width > 0 ? interface_moderna->terminal_width : 80;
  const bool narrow = dash && width < 90;
  const std::string pnl_text = t("masaniello_pnl_accumulated", {{"valor", acc}});

  if (r > 0) {
    if (narrow) {
      show(*this, fmt::format("{} {} Masaniello! PnL: {}{}", ASCII_SYMBOLS::WIN, t("win"), cifrao, two(acc)));
      if (advanced) {
        show(*this, fmt::format("➡️ Step: {} -> {}/{} | W: {}/{}", before, after, num_events, mi.current_wins,
                                mi.expected_wins));
      }
    } else {
      show(*this, fmt::format("{} {} Masaniello! {}", ASCII_SYMBOLS::WIN, t("win"), pnl_text), ansi::GREEN);
      if (advanced) {
        show(*this, fmt::format("➡️ WIN: Step avançou {} -> {}/{} | Vitórias: {}/{}", before, after, num_events,
                                mi.current_wins, mi.expected_wins));
      }
    }
  } else if (r < 0) {
    if (narrow) {
      show(*this, fmt::format("{} Masaniello LOSS! PnL: {}{} | Step: {} -> {}/{}", ASCII_SYMBOLS::LOSS, cifrao, two(acc),
                              before, after, num_events));
    } else {
      show(*this, fmt::format("{} {} Masaniello! {}", ASCII_SYMBOLS::LOSS, t("loss"), pnl_text), ansi::RED);
      show(*this, fmt::format("➡️ LOSS: Step avançou {} -> {}/{}", before, after, num_events));
    }
  } else {
    if (narrow) {
      show(*this, fmt::format("{} Masaniello DRAW! PnL: {}{} | Step: {}/{}", ASCII_SYMBOLS::INFO, cifrao, two(acc),
                              before, num_events));
    } else {
      show(*this, sym(ASCII_SYMBOLS::INFO, t("masaniello_draw", {{"valor", acc}})));
      show(*this, fmt::format("🔄 DRAW: Step mantido em {}/{} (não avançou)", before, num_events));
    }
  }

  if (dash) _atualizar_interface_masaniello();

  // A stop loss of 0 is off, as for the session's own stop conditions.
  const double limite = std::fabs(_parametros_gerenciamento().stop_loss);
  const MasanielloCycleState state = masaniello_cycle_state(mi, limite);
  if (state == MasanielloCycleState::complete) {
    ++win_count;
    _atualizar_consecutivos(true);
  }

  if (telegram_manager) {
    try {
      std::optional<double> saldo;
      try {
        saldo = money_lines::read_balance_or_throw();
      } catch (const interrupt::UserInterrupt&) {
        throw;
      } catch (...) {
        saldo.reset();
      }
      const auto info = _obter_info_telegram();
      telegram_manager->send_result(r > 0 ? "WIN" : (r < 0 ? "LOSS" : "DRAW"), ativo, stake, lucro_total, win_count,
                                    loss_count, saldo, "", info.broker, info.conta, info.estrategia, info.confluencias,
                                    info.gerenciamento, saldo_inicial, direcao);
    } catch (const interrupt::UserInterrupt&) {
      throw;
    } catch (const std::exception& e) {
      print(fmt::format("⚠️ Erro ao enviar notificação do Telegram: {}", e.what()));
    }
  }

  return state == MasanielloCycleState::goes_on || _fim_de_ciclo_masaniello(mi, state, limite);
}

bool ManagementCycles::_fim_de_ciclo_masaniello(Masaniello& mi, MasanielloCycleState state, double limite) {
  const double acc = mi.accumulated_pnl;
  switch (state) {
    case MasanielloCycleState::goes_on:
      return true;
    case MasanielloCycleState::complete:
      show(*this, sym(ASCII_SYMBOLS::TARGET, t("masaniello_expected_wins_reached", {{"valor", acc}})));
      if (_parametros_gerenciamento().masaniello_reiniciar_ciclos) {
        show(*this, sym(ASCII_SYMBOLS::MASANIELLO, t("masaniello_restarting_cycle")));
        (void)_ciclo_masaniello();
        mi.reset();
        ++masaniello_ciclo_;
        return true;
      }
      // Without a restart the plan has no stake left: the session ends here
      // instead of refusing every later event while it runs on.
      motivo_encerramento =
          t("masaniello_cycle_completed", {{"vitorias", mi.current_wins}, {"esperadas", mi.expected_wins}});
      show(*this, "⛔ Bot será encerrado: " + *motivo_encerramento);
      return false;
    case MasanielloCycleState::stop_loss:
      show(*this, sym(ASCII_SYMBOLS::STOP_LOSS, t("masaniello_stop_loss_reached", {{"valor", _format_currency(acc)}})));
      show(*this, fmt::format("🛑 STOP LOSS atingido! PnL: {} / Limite: {}", _format_currency(acc),
                              _format_currency(-std::fabs(limite))));
      break;
    case MasanielloCycleState::failed:
      show(*this, sym(ASCII_SYMBOLS::LOSS, t("masaniello_cycle_failed", {{"events", mi.num_events},
                                                                         {"wins", mi.current_wins},
                                                                         {"expected", mi.expected_wins}})));
      show(*this, "🛑 Ciclo Masaniello FALHOU! PnL final: " + _format_currency(acc));
      break;
  }
  ++loss_count;
  _atualizar_consecutivos(false);
  motivo_encerramento = "STOP LOSS MASANIELLO";
  show(*this, "⛔ Bot será encerrado: STOP LOSS MASANIELLO");
  return false;
}

void ManagementCycles::_atualizar_interface_masaniello() {
  if (!dashboard_active(*this)) return;
  try {
    _atualizar_saldo_atual();
    const int step = masaniello_instance ? masaniello_instance->current_step : 0;
    const int events = masaniello_instance ? masaniello_instance->num_events : 0;
    const int max_step = masaniello_instance ? masaniello_instance->max_step : 0;
    BotDataUpdate u;
    u.broker = broker.empty() ? "UNKNOWN" : upper(broker);
    u.account_type = account_type.empty() ? "DEMO" : upper(account_type);
    u.balance = saldo_atual;
    u.currency = cifrao;
    const StrategyConfig sc = config_manager->get_strategy_config();
    u.strategy = strategy_display_name(_parametros_gerenciamento().estrategia_num);
    u.confluences = sc.confluencias;
    u.management = money_management_text((masaniello_instance != nullptr));
    u.masaniello_current_step = step;
    u.masaniello_num_events = events;
    u.masaniello_max_step = max_step;
    if (events != 0) {
      u.management_current_level = step + 1;
      u.management_total_levels = events;
      u.management_max_level = std::max(1, max_step + 1);
    }
    u.win_count = win_count;
    u.loss_count = loss_count;
    u.pnl = lucro_total;
    const int tf = sc.timeframe > 0 ? sc.timeframe : 60;
    u.expiration_time = tf >= 60 ? fmt::format("M{}", tf / 60) : "M1";
    interface_moderna->update_bot_data(u);
    interface_moderna->draw_interface();
  } catch (const interrupt::UserInterrupt&) {
    throw;
  } catch (const std::exception& e) {
    print(t("error_update_masaniello_interface", {{"e", e.what()}}));
  }
}

}  // namespace tarvelo
