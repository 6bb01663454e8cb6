#pragma once
// The bot's money managements: the martingale and Soros cycles (with the
// Soros protection) and the Masaniello event.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bot/money/masaniello.hpp"
#include "bot/money/money_management.hpp"
#include "bot/trading/order_placement.hpp"

namespace tarvelo {

class ManagementCycles : public OrderPlacement {
 public:
  using OrderPlacement::OrderPlacement;

  // The cycle's result: the winning profit, the last level's loss, 0 after a
  // draw, none when an order gave no result.
  std::optional<double> executar_operacao_com_martingale(const std::string& ativo, const std::string& direcao, int exp);
  bool executar_operacao_com_soros(const std::string& ativo, const std::string& direcao, int exp);
  // An amount, none (no result) or false (not configured, entry skipped).
  ManagementAnswer executar_operacao_soros_com_protecao(const std::string& ativo, const std::string& direcao, int exp);
  double _executar_protecao_martingale(const std::string& ativo, const std::string& direcao, double valor_base,
                                       int niveis_protecao, double fator_protecao, const std::string& cifrao_ops);
  virtual void _inicializar_masaniello_pos_conexao();
  void _apply_resumed_masaniello_state(Masaniello& mi);
  // The broker's minimum stake for the plan's scaling.
  double masaniello_minimum_stake() const;
  bool executar_operacao_com_masaniello(const std::string& ativo, const std::string& direcao, int exp);
  void _atualizar_interface_masaniello();
  // The serial of the plan's current cycle: a new plan or a restarted cycle
  // is a new one. Every order an event places carries it.
  long long _ciclo_masaniello();
  // An order of the current cycle booked after its event returned is taken
  // into the plan as its event would have; one of an earlier cycle is only booked.
  void _contabilizar_entrada_avulsa(const OrderEntry& entry, double resultado) override;
  // A resumed order is of the cycle the plan was rebuilt into.
  std::optional<long long> _ciclo_de_ordem_retomada() override;

  bool martingale_esgotado = false;
  int nivel_martingale_ciclo_atual = 0;
  bool masaniello_esgotado = false;
  int nivel_soros_max_sessao = 0;
  // A resumed cloud session's state: the Masaniello results so far and the
  // martingale cycle it stopped in.
  std::optional<std::vector<double>> _resumed_masaniello_results;
  std::optional<int> _resumed_martingale_initial_nivel;
  std::optional<double> _resumed_martingale_resultado_acumulado;

 private:
  // Steps after an event's result is booked: the plan, the lines, the
  // notice, the cycle's end. False when the plan ends the session.
  // `resumida`: an order of the session's earlier run, counted as the
  // plan's replay counts results (its own profit into the plan's result).
  bool _registrar_evento_masaniello(Masaniello& mi, const std::string& ativo, const std::string& direcao,
                                    double stake, double r, bool resumida = false);
  // False while an order of the current cycle has no known result (the
  // broker is asked first), or a late result ended the plan.
  bool _masaniello_ciclo_em_dia();
  std::weak_ptr<Masaniello> masaniello_ciclo_plano_;
  long long masaniello_ciclo_ = 0;
  bool masaniello_encerrado_ = false;
};

}  // namespace tarvelo
