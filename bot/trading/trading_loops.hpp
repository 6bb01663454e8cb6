#pragma once
// The bot's two trading loops: the main loop (with its housekeeping) and the
// signal-list mode, and what both share: the money-management dispatch and
// the status lines.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bot/money/management_cycles.hpp"
#include "bot/trading/signal_list_parse.hpp"

namespace tarvelo {

class TradingLoops : public ManagementCycles {
 public:
  using ManagementCycles::ManagementCycles;

  virtual void executar_loop_principal(const std::vector<std::string>& ativos);
  // The loop itself: true when the stop file, a stop reached right after an
  // operation, a Masaniello stop or a fatal reload ended it; none otherwise.
  std::optional<bool> loop_principal(const std::vector<std::string>& ativos);
  void _atualizar_display_status(const std::string& hora_atual, const std::vector<std::string>& ativos);
  void _exibir_placar_sinais();
  bool _verificar_sinal_parada(const std::string& stop_signal_file);
  bool _verificar_atualizacao_ativos();
  // The money-management dispatch of both loops.
  DispatchResult despachar_gerenciamento(const std::string& ativo, const std::string& direcao, int exp,
                                           bool signal_list);
  // The stop conditions as one run checks them: not while a resumed
  // martingale cycle is still open (it is checked when it completes).
  bool _parada_atingida();
  // Before a loop's first order: what the run knows already (the counters
  // of a resumed session, what its start settled) may have ended the
  // session, as one run would have ended it. True when it did.
  bool _sessao_ja_encerrada();
  // Connects the money managements and the order functions to each other
  // where nothing else did (hooks already set are kept).
  void ligar_motor();

  // -- signal list --
  std::optional<bool> _executar_loop_sinais(const std::vector<std::string>& ativos);
  std::optional<TradeSignal> _obter_proximo_sinal(const std::string& arquivo_sinais, const std::string& delimitador);
  bool _aguardar_hora_sinal(const std::string& hora_sinal, const std::optional<TradeSignal>& sinal_info);
  void _enviar_notificacao_fim_sinais();
  std::set<std::string> sinais_processados;

  // The stop file's name, in the working folder.
  std::string stop_signal_file = "STOP_BOT.signal";
  // Where the stop file and the signal file are looked for (empty: the working folder).
  std::filesystem::path pasta_trabalho;
};

}  // namespace tarvelo
