#pragma once
// The bot's order placement: the entry window, the order of each kind, the
// wait for its result and the orders of unknown result followed until booked.
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bot/trading/bookkeeping.hpp"
#include "bot/trading/order_journal.hpp"

namespace tarvelo {

class OrderPlacement : public Bookkeeping {
 public:
  using Bookkeeping::Bookkeeping;

  bool _aguardar_momento_ideal_entrada();
  // The one gate before every order that opens a decision (a fixed-stake
  // order, a martingale cycle's first leg, a Soros order, a Masaniello
  // event): when a result was booked since the last stop check, whichever
  // road booked it (the start's settling, the loop's chase, a cycle's or
  // event's own question, a late result), the check one run makes after
  // that result is made here. True when a stop condition holds: the order is
  // not placed, `parada_antes_da_entrada` is set and the loop ends.
  bool _parada_antes_da_entrada();
  bool parada_antes_da_entrada = false;
  std::optional<double> _executar_operacao(const std::string& ativo, const std::string& direcao);
  std::optional<double> _executar_operacao_com_valor(const std::string& ativo, const std::string& direcao,
                                                     double valor_entrada_customizado, int nivel_martingale = 0);
  std::optional<double> _executar_operacao_com_martingale(const std::string& ativo, const std::string& direcao,
                                                          int nivel_martingale = 0,
                                                          std::optional<double> valor_entrada_customizado = {});
  // (expiration label, strategy name, confluences)
  std::tuple<std::string, std::optional<std::string>, std::optional<std::string>> _get_cloud_operation_params(
      int exp_seconds);
  // The same, without touching the session row (an order's own row).
  std::tuple<std::string, std::optional<std::string>, std::optional<std::string>> _parametros_operacao_cloud(
      int exp_seconds);
  // The result wait of an accepted order: its own kind and close time.
  std::optional<double> _aguardar_resultado_operacao(const OrderEntry& entry);
  // (status, resultado, suportado)
  std::tuple<bool, std::optional<double>, bool> _verificar_resultado_nao_bloqueante(long long operacao_id,
                                                                                    broker::OrderKind kind);
  // A background result check: its worker is owned by the handle and joined
  // when the handle goes; the check waits at most `seconds`.
  struct BackgroundCheck;
  struct BackgroundCheckDeleter {
    void operator()(BackgroundCheck* check) const;
  };
  using BackgroundCheckHandle = std::unique_ptr<BackgroundCheck, BackgroundCheckDeleter>;
  BackgroundCheckHandle _iniciar_check_win_background(long long operacao_id, broker::OrderKind kind,
                                                      double seconds = 0);
  // (status, timed out); an error of the check is thrown.
  std::pair<std::optional<bool>, bool> _verificar_conexao_com_timeout(std::optional<double> timeout_seconds = {});
  void _limpar_status_operacao();
  // Ids that reached the broker client after their order call gave up: each
  // resolves its own journal entry; then the orders of unknown result are
  // asked for. True when something was booked.
  bool _acompanhar_ordens_atrasadas();
  // The entries of a resumed session whose result nobody saw (with or
  // without the broker's id): each becomes an entry of this run's journal
  // and is asked for; settled ones are booked. The rows the robot's earlier
  // sessions left without a result are asked for once each and settled into
  // their own session, never into this run's bookings.
  void _reconciliar_operacoes_desconhecidas();
  // The Masaniello cycle an order of the session's earlier run belongs to:
  // the one the plan was rebuilt into; none without a plan.
  virtual std::optional<long long> _ciclo_de_ordem_retomada() { return std::nullopt; }
  // An order of the session's earlier run taken into the journal at the start.
  virtual void _ordem_retomada_aberta(const OrderEntry& entry) { (void)entry; }
  // An order of the session's earlier run at `nivel` is a martingale leg:
  // martingale sizes the session's orders and the level is one of its plan.
  virtual bool _ordem_retomada_de_martingale(int nivel) {
    (void)nivel;
    return false;
  }
  // Asks the broker for the entries of unknown result: at once after a
  // reconnection or when `force`, else at a steady pace; each settled one is
  // booked once. `seconds` bounds each question; `until` (monotonic clock
  // seam) ends the round and a reconnection it starts, no question is asked
  // after it. A pending Ctrl+C is raised between questions.
  void _buscar_resultados_pendentes(bool force = false, double seconds = 0, std::optional<double> until = std::nullopt);
  // Before the final figures: the entries of unknown result that stand at
  // the broker are waited for until they close (bounded by their close time
  // and the result margin; a Ctrl+C ends the wait). A cloud run being
  // stopped waits for nothing: its rows hold what the robot's next run needs.
  void _aguardar_pendentes_em_aberto();
  double proxima_busca_pendentes_ = 0;

  // The money managements and bookings as the orders reach them (tests
  // script them; the run wires the empty ones).
  MoneyHooks money_hooks;
};

}  // namespace tarvelo
