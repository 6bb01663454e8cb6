// The signal-list loop: one signal per pass, with its own housekeeping.
#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "bot/core/bounded_call.hpp"
#include "bot/trading/signal_list_parse.hpp"
#include "bot/trading/trading_loop_lines.hpp"
#include "bot/trading/trading_loops.hpp"
#include "foundation/clock.hpp"
#include "foundation/i18n.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/symbols.hpp"
#include "records/catalog.hpp"
#include "strategies/confluences.hpp"
#include "strategies/strategy_context.hpp"

namespace tarvelo {

using interrupt::UserInterrupt;
namespace L = engine_lines;

namespace {

// Each char goes through unsigned char because std::toupper on a negative char value is undefined;
// the current C locale decides which letters change.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Reads a key from the "AJUSTES" section and answers the fallback when there is no config, the key
// is absent, or its text is empty, so an empty setting never gives an empty file name or
// delimiter.
std::string setting_text(const ConfigSource* config, std::string_view key, const std::string& fallback) {
  if (!config) return fallback;
  auto v = config->get("AJUSTES", key);
  if (!v) return fallback;
  std::string text = v->to_text();
  return text.empty() ? fallback : text;
}

// Answers (file name, delimiter), defaulting to "sinais.txt" and ";"; it is called once at loop
// start and again after each config reload.
std::pair<std::string, std::string> signal_files(const ConfigSource* config) {
  return {setting_text(config, "arquivo_de_sinais", "sinais.txt"), setting_text(config, "delimitador_de_sinais", ";")};
}

// go lets the signal reach order dispatch; skip drops it and the loop moves on to the next signal.
enum class ConfluenceStep { go, skip };

// Reads candles for the signal's asset under a time bound, runs the configured confluences against
// the signal's direction and answers go or skip. Every failure ends in skip: no facade, timeout,
// read error, no candles, or any exception other than UserInterrupt.
ConfluenceStep confirm_signal(TradingLoops& bot, const TradeSignal& signal) {
  // A copy, because it is sorted below; with no config manager the list is empty and the signal
  // goes through.
  std::vector<std::string> confluencias =
      bot.config_manager ? bot.config_manager->get_strategy_config().confluencias : std::vector<std::string>{};
  // With no confluences configured, no candles are read at all.
  if (confluencias.empty()) {
    bot.emit_line(ASCII_SYMBOLS::SUCCESS + " " + t("no_confluences_configured"));
    return ConfluenceStep::go;
  }
  try {
    // Sorted so the displayed list and the order given to check_confluences do not depend on the
    // order of the configuration; e.g. {"rsi","ema"} is shown as "ema, rsi".
    std::sort(confluencias.begin(), confluencias.end());
    std::string joined;
    for (const auto& c : confluencias) joined += (joined.empty() ? "" : ", ") + c;
    bot.emit_line("🔍 " + t("checking_confluences", {{"confluences", joined}}));
    bot.print(fmt::format("📊 Baixando velas para {} (M{})...", signal.ativo, signal.expiracao));
    const EngineParams p = engine_params();
    std::optional<Candles> velas;
    if (auto api = broker::current_facade()) {
      // Copies taken so the bounded lambda captures values, not references to `signal` or `p`.
      const std::string ativo = signal.ativo;
      const int tf = signal.timeframe;
      const int count = p.qnt_velas;
      const double end_time = clock().now();
      // Three outcomes: timeout after signal_candle_timeout seconds (10 by default), an error with
      // its text, or a value.
      auto r = run_bounded<std::optional<Candles>>(
          [api, ativo, tf, count, end_time] { return engine_read_candles(api, ativo, tf, count, end_time); },
          bot.engine_timings.signal_candle_timeout);
      // After a timeout the liveness check only decides which message is printed; velas stays
      // empty, so the signal is skipped either way.
      if (r.state == BoundedState::timeout) {
        bot.print("⏱️ Timeout ao obter velas para " + signal.ativo + " - verificando conexão...");
        if (!bot.engine_liveness_check()) bot.print("❌ Falha na reconexão - pulando sinal");
      } else if (r.state == BoundedState::error) {
        bot.print("⚠️ Erro ao obter velas: " + r.error);
      } else if (r.value && *r.value) {
        velas = **r.value;
      }
    }
    if (!velas || velas->empty()) {
      bot.print("⚠️ Não foi possível obter velas para " + signal.ativo + " - pulando sinal");
      return ConfluenceStep::skip;
    }
    // Any direction other than "call" is checked as put.
    const Direction expected = signal.direcao == "call" ? Direction::call : Direction::put;
    const ConfluenceAnswer answer =
        check_confluences(*velas, confluencias, expected, bot.strategy_bot(), p.confluence);
    const std::string dir_up = upper(signal.direcao);
    // refusal skips and approval goes; any other answer carries a direction. For example, a "call"
    // signal whose answer points to put is skipped, and one pointing to call goes.
    if (answer == ConfluenceAnswer::refusal) {
      bot.emit_line("⏭️ Pulando sinal " + signal.ativo + " - confluências não confirmam");
      return ConfluenceStep::skip;
    }
    if (answer == ConfluenceAnswer::approval) {
      bot.print(ASCII_SYMBOLS::SUCCESS + " " + t("all_confluences_confirm"));
      return ConfluenceStep::go;
    }
    if (direction_of(answer) == expected) {
      bot.print(ASCII_SYMBOLS::SUCCESS + " " + t("confluences_confirm_signal", {{"direction", dir_up}}));
      return ConfluenceStep::go;
    }
    bot.print(ASCII_SYMBOLS::WARNING + " " +
              t("confluences_disagree_signal", {{"result", std::string(to_string(answer))}, {"direction", dir_up}}));
    bot.emit_line("⏭️ Pulando sinal " + signal.ativo + " - confluências discordam");
    return ConfluenceStep::skip;
  } catch (const UserInterrupt&) {
    throw;
  } catch (const std::exception& e) {
    bot.emit_line(std::string("⚠️ Erro ao verificar confluências: ") + e.what());
    bot.print("⏭️ Pulando sinal " + signal.ativo + " - erro na verificação");
    return ConfluenceStep::skip;
  }
}

}  // namespace

// Answers true when the session must end (file refused or missing, end of the list, a Masaniello
// plan ended, a fatal reload, failed reconnection news, a dispatch asking to end, user interrupt).
// It answers nullopt on connection failures and on stop conditions reached after a booking.
std::optional<bool> TradingLoops::_executar_loop_sinais(const std::vector<std::string>& ativos) {
  emit_line("📡 " + t("starting_signal_loop", {{"num", engine_params().estrategia_num}}));
  L::dashboard_only(*this, "📡 Iniciando loop de sinais...");
  auto [arquivo, delimitador] = signal_files(config_manager.get());
  emit_line("📁 " + t("signal_file", {{"file", arquivo}}));
  std::error_code ec;
  // The name comes from the configuration: a file of the working folder or of
  // a subfolder of it, never one outside.
  if (!is_path_inside_folder(arquivo)) {
    emit_line(fmt::format("❌ Arquivo de sinais recusado: \"{}\" - use um caminho dentro da pasta de trabalho, sem "
                          "caminho absoluto e sem \"..\"",
                          arquivo));
    print("❌ Encerrando sessão - arquivo de sinais obrigatório");
    return true;
  }
  // Resolved against pasta_trabalho; the error_code overload does not throw, so an unreadable
  // path, a folder or a missing file all count as not found.
  if (!std::filesystem::is_regular_file(pasta_trabalho / arquivo, ec)) {
    emit_line("❌ " + t("signal_file_not_found", {{"file", arquivo}}));
    print("❌ Encerrando sessão - arquivo de sinais obrigatório");
    return true;
  }
  // A session already ended before the first pass answers true only when the Masaniello plan ended
  // it, otherwise nullopt.
  if (_sessao_ja_encerrada()) return masaniello_encerrou_sessao() ? std::optional<bool>(true) : std::nullopt;
  // The asset names given at start, used only for the membership check of each signal.
  const std::set<std::string> listed(ativos.begin(), ativos.end());
  // n counts passes and drives the cadences: WebSocket errors every 5, cloud heartbeat every 60,
  // balance probe every 120.
  int n = 0;
  // Consecutive passes with no signal; reset as soon as one is found.
  int empty_reads = 0;
  try {
    while (true) {
      try {
        ++n;
        interrupt::sleep(1.0);
        if (!engine_liveness_check()) {
          emit_line("❌ Falha crítica na conexão - encerrando operações");
          return std::nullopt;
        }
        // Stop conditions are checked here only when the follow-up of late orders booked
        // something.
        const bool booked = _acompanhar_ordens_atrasadas();
        // A plan ended off its events: as after the event that would end it.
        if (masaniello_encerrou_sessao()) {
          emit_line(format_warning(t("stop_conditions_reached")));
          return true;
        }
        if (booked && _parada_atingida()) {
          emit_line(format_warning(t("stop_conditions_reached")));
          return std::nullopt;
        }
        if (n % 5 == 0) verificar_erros_websocket_especificos();
        // A balance read bounded by balance_probe_timeout; probe.second set means it timed out, so
        // the WebSocket is marked disconnected and the liveness check forces a reconnection.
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
        // Only for a session store that implements CloudSessionClock; any failure is swallowed so
        // a heartbeat never stops the loop.
        if (n % 60 == 0 && modo_cloud && session_manager_db) {
          try {
            if (auto* c = dynamic_cast<CloudSessionClock*>(session_manager_db.get())) c->atualizar_heartbeat();
          } catch (...) {
          }
        }
        // Between orders: what a re-creation learned on its worker applies here.
        if (!aplicar_novidades_da_reconexao()) return true;
        {
          const EngineReload r = verificar_e_recarregar_config();
          if (r == EngineReload::fatal_error) return true;
          if (r == EngineReload::reloaded) {
            emit_line(format_success(t("signal_loop_config_reloaded", {{"loop", n}})));
            // The file and delimiter are read again so the next signal read already uses the
            // reloaded settings.
            std::tie(arquivo, delimitador) = signal_files(config_manager.get());
            emit_line("🔄 " + t("signal_config_updated", {{"arquivo", arquivo}, {"delimitador", delimitador}}));
          }
        }
        if (catalog_manager && catalog_manager->check_catalog_updated()) _limpar_blacklist_por_loss_catalogacao();

        if (L::dashboard(*this)) {
          _atualizar_display_status("", ativos);
          L::set_operation(*this, std::nullopt);
        } else {
          _exibir_placar_sinais();
        }

        // nullopt means no signal was found on this pass.
        std::optional<TradeSignal> signal = _obter_proximo_sinal(arquivo, delimitador);
        if (!signal) {
          ++empty_reads;
          L::set_operation(*this, std::string("Procurando próximo sinal no arquivo..."));
          // Twelve empty reads in a row end the session; each empty pass waits 1 s at its start
          // and 5 s here, so that is at least about 72 s without a signal.
          if (empty_reads >= 12) {
            L::dashboard_only(*this, "🏁 Fim da lista de sinais - encerrando sessão");
            print("🏁 " + t("end_of_signals"));
            motivo_encerramento = "Fim da lista de sinais";
            _enviar_notificacao_fim_sinais();
            return true;
          }
          interrupt::sleep(5.0);
          continue;
        }
        empty_reads = 0;
        // Only direcao is swapped; chave_sinal keeps the direction read from the file.
        if (config_manager && config_manager->get_bool("AJUSTES", "entrada_invertida", false)) {
          signal->direcao = swap_direction(signal->direcao);
        }
        if (L::dashboard(*this)) {
          interface_moderna->add_log("🔔 Sinal encontrado: " + signal->ativo + " " + signal->direcao);
        } else {
          print("📡 " + t("signal_found", {{"ativo", signal->ativo},
                                          {"hora", signal->hora},
                                          {"direcao", signal->direcao},
                                          {"expiracao", signal->expiracao}}));
        }
        L::set_operation(*this,
                         fmt::format("Próximo sinal: {} {} às {}", signal->ativo, upper(signal->direcao), signal->hora));
        // The signal is passed to the wait only in dashboard mode; a false answer means its time
        // has passed and it is skipped.
        const std::optional<TradeSignal> info = L::dashboard(*this) ? signal : std::nullopt;
        if (!_aguardar_hora_sinal(signal->hora, info)) {
          emit_line("⏰ " + t("skipping_signal_time_passed"));
          continue;
        }
        // EURUSD-op and EURUSD are one asset.
        if (!ativo_em_set_abertos(signal->ativo, listed)) {
          emit_line("⚠️ Ativo " + signal->ativo + " não disponível - pulando sinal");
          continue;
        }
        if (confirm_signal(*this, *signal) == ConfluenceStep::skip) continue;

        if (L::dashboard(*this)) {
          interface_moderna->add_log("⚡ Executando ordem: " + signal->ativo + " " + signal->direcao);
        } else {
          print("🎯 Executando operação: " + signal->direcao + " em " + signal->ativo);
        }
        // Minutes to seconds, e.g. M5 gives 300; the parser refuses expiries whose seconds would
        // not fit an int.
        const int exp = signal->expiracao * 60;
        set_engine_exp(exp);
        // The key is recorded before dispatch, so it stays recorded even when the dispatch places
        // nothing.
        sinais_processados.insert(signal->chave_sinal);
        L::dashboard_only(*this, "🔒 Sinal marcado como processado: " + signal->ativo + " " + signal->direcao);

        const DispatchResult d = despachar_gerenciamento(signal->ativo, signal->direcao, exp, true);
        if (d.end) return true;
        // held: an earlier order of the cycle has no known result yet, so this signal is not
        // placed and is not tried again here.
        if (d.held) {
          emit_line(fmt::format("⏸️ Sinal {} {} não executado: aguardando o resultado de uma ordem anterior",
                                signal->ativo, upper(signal->direcao)));
        } else if (is_nothing(d.answer)) {
          print("❌ Erro ao executar operação");
        }
      } catch (const UserInterrupt&) {
        throw;
      } catch (const std::exception& e) {
        print(format_error(std::string("Erro no loop de sinais: ") + e.what()));
        interrupt::sleep(5.0);
      }
    }
  } catch (const UserInterrupt&) {
    // The user's interrupt ends this loop with true and marks the stop as the user's.
    print("\n" + ASCII_SYMBOLS::STOP + " " + t("bot_interrupted"));
    motivo_encerramento = t("closure_user_interrupt");
    parado_pelo_usuario = true;
    return true;
  }
}

}  // namespace tarvelo
