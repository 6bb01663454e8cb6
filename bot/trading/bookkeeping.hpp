#pragma once
// The bot's result bookkeeping: each result into the scoreboard, the history
// and the notices, the stop conditions and the final report.
#include <functional>
#include <optional>
#include <string>

#include "bot/trading/asset_choice.hpp"
#include "bot/trading/order_journal.hpp"
#include "bot/trading/scoreboard.hpp"

namespace tarvelo {

class Bookkeeping : public AssetChoice {
 public:
  using AssetChoice::AssetChoice;

  virtual void gerar_relatorio_final();
  virtual void testar_estatisticas_martingale();
  void _processar_resultado_final(const std::string& ativo, const std::string& direcao,
                                  std::optional<double> resultado);
  void _processar_resultado_operacao_com_martingale(const std::string& ativo, const std::string& direcao,
                                                    std::optional<double> resultado, int nivel_martingale);
  // A martingale leg's booking; `historico`: its local history record is
  // written here (an entry booked apart was recorded by its own road).
  void _contabilizar_perna(const std::string& ativo, const std::string& direcao, double resultado,
                           int nivel_martingale, bool historico);
  void _processar_resultado_operacao_com_masaniello(const std::string& ativo, const std::string& direcao,
                                                    double resultado);
  void _atualizar_consecutivos(bool win);
  void _enviar_notificacao_telegram_operacao(const std::string& ativo, double resultado_valor, int nivel_gale,
                                             const std::string& resultado_tipo,
                                             const std::optional<std::string>& direcao = std::nullopt);
  bool _verificar_condicoes_parada();
  // What the stop conditions read of the scoreboard, as the last stop check
  // saw it: a result booked since (whichever road booked it) moves it.
  struct StopMark {
    int total_operacoes = 0, win_count = 0, loss_count = 0, win_consecutivo = 0, loss_consecutivo = 0;
    double lucro_total = 0.0;
    friend bool operator==(const StopMark&, const StopMark&) = default;
  };
  StopMark marca_atual() const {
    return {total_operacoes, win_count, loss_count, win_consecutivo, loss_consecutivo, lucro_total};
  }
  std::optional<StopMark> marca_parada;
  // The scoreboard's counters as a session's rows leave them.
  void _placar_dos_registros(const RowsScore& score);
  // Books an order outside any cycle (a late order, an unknown one found
  // later) whatever money management runs: score, totals and stop checks.
  // `stake` is the order's own (the notice shows it); none: the configured one.
  void _contabilizar_ordem_avulsa(const std::string& ativo, const std::string& direcao, double resultado,
                                  std::optional<double> stake = std::nullopt);
  // An entry closed off its order's own call (a late id, the chase, the final
  // wait, a resumed run): booked as above; a money management whose cycle
  // the order belongs to takes it into that cycle instead.
  virtual void _contabilizar_entrada_avulsa(const OrderEntry& entry, double resultado);

  // Order placement as the money managements (and a loss booked here) reach
  // it: the run wires these to the order functions, tests script them. An
  // empty member places nothing.
  struct OrderCalls {
    std::function<bool()> _aguardar_momento_ideal_entrada;
    std::function<std::optional<double>(const std::string& ativo, const std::string& direcao,
                                        double valor_entrada_customizado, int nivel_martingale)>
        _executar_operacao_com_valor;
    std::function<std::optional<double>(const std::string& ativo, const std::string& direcao, int nivel_martingale,
                                        std::optional<double> valor_entrada_customizado)>
        _executar_operacao_com_martingale;
    std::function<void(const std::string& ativo)> _negativar_em_loss_se_ativado;
  };
  OrderCalls order_calls;

  // The session's figures for the report and the cloud session row.
  std::optional<double> bot_start_time;
  std::optional<std::string> gerenciamento_ativo;
  int nivel_martingale_max_sessao = 0;
  bool relatorio_gerado = false;
  // The run was stopped by the user or the container (not by its own limits).
  bool parado_pelo_usuario = false;

  // Every order of the run, one entry each (the trading loop's own).
  OrderJournal journal;
};

}  // namespace tarvelo
