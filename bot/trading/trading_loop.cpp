// The main trading loop: housekeeping on a cadence of passes, the analysis
// window and the road of one trade.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "bot/connection/broker_clock.hpp"
#include "bot/core/text.hpp"
#include "bot/trading/trading_loop_lines.hpp"
#include "bot/trading/trading_loops.hpp"
#include "foundation/clock.hpp"
#include "foundation/dashboard.hpp"
#include "foundation/i18n.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/logging.hpp"
#include "foundation/symbols.hpp"
#include "records/catalog.hpp"
#include "records/telegram_manager.hpp"
#include "strategies/analysis_scope.hpp"
#include "strategies/confluences.hpp"
#include "strategies/strategy_context.hpp"
#include "strategies/strategy_manager.hpp"

namespace tarvelo {

using interrupt::UserInterrupt;
namespace L = engine_lines;

using engine_lines::confluences_of;
using engine_lines::format_local;
using engine_lines::join;

namespace {

// What a road of one trade leads to.
enum class Road { to_stop_check, next_pass, end_true };

}  // namespace

// Fills each empty hook of money_hooks and order_calls with a lambda that calls this object's own
// method, and keeps any hook already set. The lambdas capture this, so they are valid only while
// this object lives.
void TradingLoops::ligar_motor() {
  MoneyHooks& m = money_hooks;
  if (!m.executar_operacao_com_masaniello) {
    m.executar_operacao_com_masaniello = [this](const std::string& a, const std::string& d, int e) -> ManagementAnswer {
      return executar_operacao_com_masaniello(a, d, e);
    };
  }
  if (!m.executar_operacao_com_soros) {
    m.executar_operacao_com_soros = [this](const std::string& a, const std::string& d, int e) -> ManagementAnswer {
      return executar_operacao_com_soros(a, d, e);
    };
  }
  if (!m.executar_operacao_soros_com_protecao) {
    m.executar_operacao_soros_com_protecao = [this](const std::string& a, const std::string& d, int e) {
      return executar_operacao_soros_com_protecao(a, d, e);
    };
  }
  // An answer of nullopt becomes "nothing" and an amount becomes a double answer.
  if (!m.executar_operacao_com_martingale) {
    m.executar_operacao_com_martingale = [this](const std::string& a, const std::string& d, int e) -> ManagementAnswer {
      const std::optional<double> r = executar_operacao_com_martingale(a, d, e);
      if (r) return *r;
      return std::monostate{};
    };
  }
  if (!m._processar_resultado_final) {
    // Only a double answer forwards an amount; a bool or nothing forwards nullopt.
    m._processar_resultado_final = [this](const std::string& a, const std::string& d, const ManagementAnswer& r) {
      const double* amount = std::get_if<double>(&r);
      _processar_resultado_final(a, d, amount ? std::optional<double>(*amount) : std::nullopt);
    };
  }
  if (!m._verificar_condicoes_parada) m._verificar_condicoes_parada = [this] { return _verificar_condicoes_parada(); };
  if (!m._processar_resultado_operacao_com_martingale) {
    m._processar_resultado_operacao_com_martingale = [this](const std::string& a, const std::string& d,
                                                           std::optional<double> r, int nivel) {
      _processar_resultado_operacao_com_martingale(a, d, r, nivel);
    };
  }
  if (!m.masaniello_state) {
    // nullopt without a plan, otherwise (current_step, num_events, max_step).
    m.masaniello_state = [this]() -> std::optional<std::tuple<int, int, int>> {
      if (!masaniello_instance) return std::nullopt;
      return std::make_tuple(masaniello_instance->current_step, masaniello_instance->num_events,
                             masaniello_instance->max_step);
    };
  }
  if (!m.nivel_martingale_ciclo_atual) m.nivel_martingale_ciclo_atual = [this] { return nivel_martingale_ciclo_atual; };
  if (!m.nivel_soros) m.nivel_soros = [this] { return nivel_soros; };

  OrderCalls& o = order_calls;
  if (!o._aguardar_momento_ideal_entrada) o._aguardar_momento_ideal_entrada = [this] { return _aguardar_momento_ideal_entrada(); };
  if (!o._executar_operacao_com_valor) {
    o._executar_operacao_com_valor = [this](const std::string& a, const std::string& d, double v, int nivel) {
      return _executar_operacao_com_valor(a, d, v, nivel);
    };
  }
  if (!o._executar_operacao_com_martingale) {
    o._executar_operacao_com_martingale = [this](const std::string& a, const std::string& d, int nivel,
                                                 std::optional<double> v) {
      return _executar_operacao_com_martingale(a, d, nivel, v);
    };
  }
  if (!o._negativar_em_loss_se_ativado) {
    o._negativar_em_loss_se_ativado = [this](const std::string& a) { _negativar_em_loss_se_ativado(a); };
  }
}

void TradingLoops::executar_loop_principal(const std::vector<std::string>& ativos) { (void)loop_principal(ativos); }

// The interval is in minutes, and 0 or less turns refreshing off. The first call always answers
// true and records the time; with an interval of 15, the next true comes after 900 s.
bool TradingLoops::_verificar_atualizacao_ativos() {
  if (atualizar_pares_intervalo <= 0) return false;
  const double now = clock().now();
  if (last_assets_update && now - *last_assets_update < atualizar_pares_intervalo * 60.0) return false;
  last_assets_update = now;
  return true;
}

// Only a plain file name inside the working folder is accepted. If the file exists it is removed
// and true is answered; if removal fails, false is answered, so the stop is not acted on while the
// file remains.
bool TradingLoops::_verificar_sinal_parada(const std::string& file) {
  if (!is_plain_file_name(file)) return false;
  const std::filesystem::path path = pasta_trabalho / file;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return false;
  print("📁 Arquivo de sinal encontrado: " + file);
  if (!std::filesystem::remove(path, ec) || ec) {
    print("⚠️ Erro ao verificar/remover arquivo de sinal: " + (ec ? ec.message() : std::string("não removido")));
    return false;
  }
  print("🗑️ Arquivo de sinal removido: " + file);
  return true;
}

// Answers true for a stop file, a Masaniello plan that ended, a dispatch asking to end, or a fatal
// reload or failed reconnection news. It answers nullopt for connection failures, stop conditions,
// user interrupt and any other exception; strategy 28 answers whatever the signal loop answers.
std::optional<bool> TradingLoops::loop_principal(const std::vector<std::string>& ativos_iniciais) {
  std::vector<std::string> ativos = ativos_iniciais;
  // Hooks are wired before either loop can dispatch an order.
  ligar_motor();
  try {
    print("🚀 " + t("starting_main_loop", {{"count", ativos.size()}}));
    L::dashboard_only(*this, fmt::format("🚀 Iniciando loop principal com {} ativos", ativos.size()));
    _configurar_handler_websocket();
    exibir_configuracao_inicial();
    bot_start_time = clock().now();
    const EngineParams start = engine_params();
    const std::string strategy_name = strategy_display_name(start.estrategia_num);
    if (start.estrategia_num == 28) {
      emit_line("📡 " + t("signal_based_strategy_detected", {{"num", start.estrategia_num}}));
      return _executar_loop_sinais(ativos);
    }
    {
      // One left from an earlier run does not end this one.
      std::error_code ec;
      // A stop file left from an earlier run is deleted before the loop; any error is held in ec
      // and ignored.
      if (is_plain_file_name(stop_signal_file)) std::filesystem::remove(pasta_trabalho / stop_signal_file, ec);
    }
    print(fmt::format("🎯 {}: {} - {}", t("strategy"), start.estrategia_num, strategy_name));
    print(fmt::format("⏰ Timeframe: {} segundos", start.timeframe));
    print("💰 Valor entrada: " + _format_currency(start.valor_entrada));
    // At most the first three names, with "..." printed even when there are fewer.
    std::vector<std::string> first(ativos.begin(), ativos.begin() + std::min<std::size_t>(3, ativos.size()));
    print("📊 Ativos disponíveis: " + join(first, ", ") + "...");

    if (_sessao_ja_encerrada()) return masaniello_encerrou_sessao() ? std::optional<bool>(true) : std::nullopt;
    int n = 0;
    int stalls = 0;
    std::string last_reported;
    while (true) {
      ++n;
      // Monotonic start of the pass, used for stall detection below.
      const double pass_start = clock().monotonic();
      interrupt::sleep(1.0);
      const bool booked = _acompanhar_ordens_atrasadas();
      // A plan ended off its events (a late result, a resumed session's
      // replay): the session ends now, as after the event that would end it.
      if (masaniello_encerrou_sessao()) {
        emit_line(format_warning(t("stop_conditions_reached")));
        return true;
      }
      if (booked && _parada_atingida()) {
        emit_line(format_warning(t("stop_conditions_reached")));
        return std::nullopt;
      }
      if (n % 60 == 0 && upper_ascii(account_type) == "TOURNAMENT") _atualizar_posicao_torneio();
      if (n % 60 == 0 && modo_cloud && session_manager_db) {
        try {
          if (auto* c = dynamic_cast<CloudSessionClock*>(session_manager_db.get())) c->atualizar_heartbeat();
        } catch (...) {
        }
      }
      // The list is replaced by whatever the refresh answers, empty included, and the loss
      // blacklist is cleared.
      if (_verificar_atualizacao_ativos()) {
        emit_line("🔄 Atualizando lista de ativos...");
        std::vector<std::string> novos = obter_ativos_disponiveis();
        if (!novos.empty()) {
          emit_line(fmt::format("{} Lista de ativos atualizada: {} ativos disponíveis", ASCII_SYMBOLS::SUCCESS,
                                novos.size()));
        } else {
          emit_line(ASCII_SYMBOLS::WARNING + " " + t("could_not_update_assets_list"));
        }
        ativos = std::move(novos);
        _limpar_blacklist_por_loss_catalogacao();
      }
      if (catalog_manager && catalog_manager->check_catalog_updated()) _limpar_blacklist_por_loss_catalogacao();

      if (n % 120 == 0 && broker::current_facade()) {
        try {
          auto probe = _get_balance_with_timeout(timings().balance_probe_timeout);
          if (probe.second) {
            emit_line("⚠️ Conexão não responde (timeout) - forçando verificação...");
            _marcar_websocket_desconectado();
            if (!engine_liveness_check()) {
              emit_line("❌ Falha na reconexão após timeout proativo");
              return std::nullopt;
            }
          }
        } catch (const UserInterrupt&) {
          throw;
        } catch (const std::exception& e) {
          L::dashboard_only(*this, std::string("⚠️ Erro na verificação proativa: ") + e.what());
        }
      }
      // Every 5 passes the connection is checked, with a reconnection attempt when no facade
      // exists. Unlike the WebSocket check below, an exception here ends the loop.
      if (n % 5 == 0) {
        try {
          if (!broker::current_facade()) {
            emit_line("❌ API perdida - tentando reconectar...");
            if (!engine_liveness_check()) {
              emit_line("❌ Falha crítica na reconexão - encerrando operações");
              return std::nullopt;
            }
          } else if (!engine_liveness_check()) {
            emit_line("❌ Falha crítica na conexão - encerrando operações");
            return std::nullopt;
          }
        } catch (const UserInterrupt&) {
          throw;
        } catch (const std::exception& e) {
          emit_line(std::string("❌ Erro crítico na verificação de conexão: ") + e.what());
          return std::nullopt;
        }
      }
      try {
        verificar_erros_websocket_especificos();
      } catch (const UserInterrupt&) {
        throw;
      } catch (const std::exception& e) {
        L::dashboard_only(*this, std::string("⚠️ Erro ao verificar WebSocket: ") + e.what());
      }
      // A pass whose work took over 30 s counts as a stall, and any faster pass resets the count.
      // Three stalls in a row force a liveness check, and the loop ends if it fails.
      if (clock().monotonic() - pass_start > 30) {
        ++stalls;
        emit_line(fmt::format("⚠️ Bot pode estar travado - tentativa {}/3", stalls));
        if (stalls >= 3) {
          emit_line("❌ Bot travado - forçando reconexão...");
          if (!engine_liveness_check()) {
            emit_line("❌ Falha na reconexão forçada - encerrando");
            return std::nullopt;
          }
          stalls = 0;
        }
      } else {
        stalls = 0;
      }

      if (L::dashboard(*this)) {
        if (n % 10 == 0) interface_moderna->add_log("⏳ Verificando condições de mercado...");
        _atualizar_display_status("", ativos);
        L::set_operation(*this, std::nullopt);
      } else if (n % 10 == 0) {
        emit_line(ASCII_SYMBOLS::LOADING + " " + t("loop_analyzing_market", {{"loop", n}}));
        if (!modo_moderno) _exibir_placar_sinais();
      }

      // The window is judged on broker time read at this point, before the stop-file check, reload
      // and 1 s sleep that follow; `open` is not read again after them.
      const double broker_now = get_broker_timestamp_with_log();
      const std::tm tm = clock().local_time(static_cast<std::time_t>(broker_now));
      const std::string hora_atual = format_local(broker_now, "%d/%m/%Y %H:%M:%S");
      // The latest entry second allowed, 3 when unset.
      const int max_s = config_manager ? config_manager->get_int("ESTRATEGIA", "max_segundo_entrada", 3) : 3;
      const EngineParams p = engine_params();
      const bool open = analysis_window_open(p.timeframe, tm.tm_min, tm.tm_sec, max_s, p.estrategia_num);

      if (_verificar_sinal_parada(stop_signal_file)) {
        print(format_warning(t("stop_signal_detected")));
        motivo_encerramento = t("closure_stop_signal");
        return true;
      }
      if (n % 10 == 0 && _verificar_atualizacao_ativos()) {
        ativos = obter_ativos_disponiveis();
        _limpar_blacklist_por_loss_catalogacao();
      }
      // Between orders: what a re-creation learned on its worker applies here.
      if (!aplicar_novidades_da_reconexao()) return true;
      // Config is reloaded every 5 passes here, while the signal loop does it on every pass.
      if (n % 5 == 0) {
        const EngineReload r = verificar_e_recarregar_config();
        if (r == EngineReload::fatal_error) return true;
        if (r == EngineReload::reloaded) emit_line(format_success(t("config_reloaded_in_loop", {{"loop", n}})));
      }
      interrupt::sleep(1.0);

      if (open) {
        // The lambda's early returns choose the road: to_stop_check falls through to the stop
        // check, next_pass skips it with continue, and end_true ends the loop with true.
        Road road = Road::to_stop_check;
        [&] {
          emit_line(ASCII_SYMBOLS::ENTRY + " " + t("entry_condition_activated", {{"seconds", tm.tm_sec}}));
          _atualizar_display_status(hora_atual, ativos);
          _limpar_blacklist_expirada();
          const std::optional<std::string> ativo = _selecionar_melhor_ativo(ativos);
          // With no asset, it waits 2 s and still reaches the stop check.
          if (!ativo) {
            emit_line(format_warning(t("no_suitable_assets_found")));
            interrupt::sleep(2.0);
            return;
          }
          if (!_verificar_ativo_ainda_aberto(*ativo)) {
            if (L::dashboard(*this)) {
              interface_moderna->add_log("⏹️ " + *ativo + " não está mais aberto na corretora — pulando.");
            } else {
              print(format_warning(*ativo + " não está mais aberto na corretora — pulando."));
            }
            // A closed asset, or one with no candles, is blacklisted and the pass skips the stop
            // check.
            _adicionar_ativo_blacklist(*ativo);
            road = Road::next_pass;
            return;
          }
          emit_line(ASCII_SYMBOLS::GETTING + " " + t("getting_candles_for", {{"asset", *ativo}}));
          const std::optional<Candles> velas = _obter_velas_ativo(*ativo);
          if (!velas || velas->empty()) {
            emit_line(format_warning(t("could_not_get_candles_for", {{"asset", *ativo}})));
            _adicionar_ativo_blacklist(*ativo);
            road = Road::next_pass;
            return;
          }
          emit_line(ASCII_SYMBOLS::OBTAINED + " " + t("candles_obtained", {{"count", velas->size()}}));
          // The strategy and the confluences share the indicators they both ask for.
          const AnalysisScope analysis(*velas);
          emit_line(ASCII_SYMBOLS::ANALYZING + " " +
                    t("analyzing_strategy", {{"num", p.estrategia_num}, {"name", strategy_name}}));
          // The strategy gets a copy of the analysis settings plus the bot instance.
          NamedSettings request = p.analysis;
          request.set("bot_instance", strategy_bot());
          // The local registry is used only when strategies_manager is null.
          const StrategyManager registry;
          const Direction d = strategies_manager
                                  ? strategies_manager->determine_direction(*velas, p.estrategia_num, *ativo, request)
                                  : registry.determine_direction(*velas, p.estrategia_num, *ativo, request);
          if (!has_signal(d)) {
            // The "not good" line is printed once per asset until a different asset is reported,
            // instead of on every pass.
            if (*ativo != last_reported) {
              emit_line(ASCII_SYMBOLS::WAIT + " " + t("asset_not_good_for_trading", {{"asset", *ativo}}));
              last_reported = *ativo;
            }
            return;
          }
          std::string direcao(to_string(d));
          emit_line("🎯 " + t("strategy_recommends", {{"direction", upper_ascii(direcao)}}));
          // Inversion happens before the confluence check, so confluences judge the direction
          // actually traded.
          if (config_manager && config_manager->get_bool("AJUSTES", "entrada_invertida", false)) {
            direcao = swap_direction(direcao);
            emit_line("🔄 " + t("entry_inverted", {{"direction", upper_ascii(direcao)}}));
          }
          std::vector<std::string> confluencias = confluences_of(*this);
          if (confluencias.empty()) {
            emit_line(ASCII_SYMBOLS::SUCCESS + " " + t("no_confluences_configured"));
          } else {
            std::sort(confluencias.begin(), confluencias.end());
            emit_line("🔍 " + t("checking_confluences", {{"confluences", join(confluencias, ", ")}}));
            const Direction expected = direcao == "call" ? Direction::call : Direction::put;
            const ConfluenceAnswer answer =
                check_confluences(*velas, confluencias, expected, strategy_bot(), p.confluence);
            // A refusal skips the trade without a message of its own here.
            if (answer == ConfluenceAnswer::refusal) {
              road = Road::next_pass;
              return;
            }
            if (answer == ConfluenceAnswer::approval) {
              emit_line(ASCII_SYMBOLS::SUCCESS + " " + t("all_confluences_confirm"));
            } else if (direction_of(answer) == expected) {
              emit_line(ASCII_SYMBOLS::SUCCESS + " " + t("confluences_confirm_signal", {{"direction", upper_ascii(direcao)}}));
            } else {
              emit_line(ASCII_SYMBOLS::WARNING + " " +
                        t("confluences_disagree_signal",
                          {{"result", std::string(to_string(answer))}, {"direction", upper_ascii(direcao)}}));
              road = Road::next_pass;
              return;
            }
          }
          emit_line(ASCII_SYMBOLS::SIGNAL + " " +
                    t("signal_for_asset", {{"direction", upper_ascii(direcao)}, {"asset", *ativo}}));
          // The signal is announced before dispatch, so it is sent even when the dispatch places
          // no order.
          if (telegram_manager && telegram_manager->signal_enabled()) {
            telegram_manager->send_signal(*ativo, direcao, p.estrategia, 60, p.exp, p.tipo, p.martingale);
          }
          const DispatchResult dispatch = despachar_gerenciamento(*ativo, direcao, p.exp, false);
          if (dispatch.end) {
            road = Road::end_true;
            return;
          }
          // Success means true or a non-zero amount; a held dispatch prints nothing.
          if (counts_as_success(dispatch.answer)) {
            emit_line("✅ " + t("operation_success"));
          } else if (!dispatch.held) {
            emit_line("❌ Erro ao executar operação");
          }
        }();
        if (road == Road::end_true) return true;
        if (road == Road::next_pass) continue;
      }
      // Reached after a pass outside the window, or after an entry on the to_stop_check road.
      if (_parada_atingida()) {
        emit_line(format_warning(t("stop_conditions_reached")));
        return std::nullopt;
      }
    }
  } catch (const UserInterrupt&) {
    // Unlike the signal loop, a user interrupt here answers nullopt.
    print("\n" + ASCII_SYMBOLS::STOP + " " + t("bot_interrupted"));
    motivo_encerramento = t("closure_user_interrupt");
    parado_pelo_usuario = true;
    return std::nullopt;
  } catch (const std::exception& e) {
    // Any other exception ends the loop, with its text printed and logged.
    print(format_error(t("main_loop_error", {{"error", e.what()}})));
    log::get_logger("bot.trading_loop").error(std::string("trace: ") + e.what());
    return std::nullopt;
  }
}

}  // namespace tarvelo
