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

namespace tarvelo {

class OrderPlacement : public Bookkeeping {
 public:
  using Bookkeeping::Bookkeeping;

  bool _aguardar_momento_ideal_entrada();
  std::optional<double> _executar_operacao(const std::string& ativo, const std::string& direcao);
  std::optional<double> _executar_operacao_com_valor(const std::string& ativo, const std::string& direcao,
                                                     double valor_entrada_customizado, int nivel_martingale = 0);
  std::optional<double> _executar_operacao_com_martingale(const std::string& ativo, const std::string& direcao,
                                                          int nivel_martingale = 0,
                                                          std::optional<double> valor_entrada_customizado = {});
  // (expiration label, strategy name, confluences)
  std::tuple<std::string, std::optional<std::string>, std::optional<std::string>> _get_cloud_operation_params(
      int exp_seconds);
  std::optional<double> _aguardar_resultado_operacao(const std::string& ativo, long long operacao_id);
  // (status, resultado, suportado)
  std::tuple<bool, std::optional<double>, bool> _verificar_resultado_nao_bloqueante(long long operacao_id);
  // A background result check: its worker is owned by the handle and joined
  // when the handle goes; the check waits at most `seconds`.
  struct BackgroundCheck;
  struct BackgroundCheckDeleter {
    void operator()(BackgroundCheck* check) const;
  };
  using BackgroundCheckHandle = std::unique_ptr<BackgroundCheck, BackgroundCheckDeleter>;
  BackgroundCheckHandle _iniciar_check_win_background(long long operacao_id, double seconds = 0);
  // (status, timed out); an error of the check is thrown.
  std::pair<std::optional<bool>, bool> _verificar_conexao_com_timeout(std::optional<double> timeout_seconds = {});
  void _limpar_status_operacao();
  // Orders whose id reached the broker client after their order call gave
  // up: each is reported, followed to its result and booked once; then the
  // orders of unknown result are asked for. True when something was booked.
  bool _acompanhar_ordens_atrasadas();
  // The broker's verdict on the cloud rows of a resumed session whose result
  // nobody saw: settled ones are closed and booked.
  void _reconciliar_operacoes_desconhecidas();
  // An order that stands at the broker and whose result was not seen: it is
  // kept in the bookings as unknown and asked for again during the run.
  struct PendingResult {
    long long order_id = 0;
    broker::OrderKind kind = broker::OrderKind::binary;
    std::string ativo;
    std::string direcao;
    double stake = 0;
    int nivel = 0;
    double close_time = 0;                  // broker clock, about when the option closed
    std::optional<long long> cloud_id;      // its cloud row, closed as unknown
    std::optional<std::size_t> history_at;  // its local history record
    // Sent without answer and not found yet (order_id 0): looked for by what
    // was sent until the broker has it or proves it absent.
    std::optional<broker::OrderTicket> ticket;
  };
  void _registrar_resultado_desconhecido(PendingResult pending);
  // Asks the broker for the orders of unknown result: at once after a
  // reconnection or when `force`, else at a steady pace; each found one is
  // recorded and booked once. `seconds` bounds each question.
  void _buscar_resultados_pendentes(bool force = false, double seconds = 0);
  // Before the final figures: the orders of unknown result that stand at the
  // broker are waited for until they close (bounded by their close time and
  // the result margin; a Ctrl+C ends the wait), asking for them as they do.
  void _aguardar_pendentes_em_aberto();
  std::vector<PendingResult> resultados_pendentes;
  double proxima_busca_pendentes_ = 0;

  // The money managements and bookings as the orders reach them (tests
  // script them; the run wires the empty ones).
  MoneyHooks money_hooks;
};

}  // namespace tarvelo
