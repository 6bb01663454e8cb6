#pragma once
// The bot's money managements: the martingale and Soros cycles (with the
// Soros protection) and the Masaniello event.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bot/money/masaniello.hpp"
#include "bot/money/money_management.hpp"
#include "bot/trading/order_placement.hpp"
#include "records/session_rows.hpp"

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
  // Replays a resumed session's results onto a new plan as one run went
  // through them: cycles complete and restart, the scoreboard counts a win
  // per completed cycle, and a state that ended the session ends this run.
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
  // Its row joins the resumed rows, of unknown result until it has one.
  void _ordem_retomada_aberta(const OrderEntry& entry) override;
  // The plan ended the session (a result booked off its event, or the
  // resumed session's replay) and the loop has not ended yet.
  bool masaniello_encerrou_sessao() const { return masaniello_encerrado_ && motivo_encerramento.has_value(); }

  bool martingale_esgotado = false;
  int nivel_martingale_ciclo_atual = 0;
  bool masaniello_esgotado = false;
  int nivel_soros_max_sessao = 0;
  // A resumed cloud session: its closed rows (each result settled at the
  // start noted in its row as it is booked), for the Masaniello plan's replay
  // (once, into the plan made at the first connection) and the martingale
  // cycle it stopped in.
  std::optional<std::vector<SessionRow>> _resumed_rows;
  bool _resumed_masaniello_pending = false;
  // The balance a resumed session's plan takes its amounts at: the session's
  // initial balance, as its first run's plan did.
  std::optional<double> _resumed_masaniello_basis;
  // The account's balance when the resumed plan's current cycle placed its
  // first event (the initial balance and the profit of the rows before it):
  // a stake in percent of it gives the scale that event fixed.
  std::optional<double> _resumed_masaniello_cycle_balance;
  std::optional<int> _resumed_martingale_initial_nivel;
  std::optional<double> _resumed_martingale_resultado_acumulado;
  // The resumed session's martingale cycle as the start leaves it, once the
  // orders it settled are booked: the open cycle's trailing losses.
  void _retomar_ciclo_martingale();
  // Martingale sizes this run's orders (no Masaniello plan, no Soros).
  bool martingale_gere_as_ordens();
  // A resumed martingale cycle still open: one run checks the stop
  // conditions only when a cycle completes.
  bool ciclo_martingale_retomado_aberto();
  // A martingale leg booked off its cycle's call (a late result, one settled
  // at a resumed start): by the martingale's rule, the cycle's loss counted
  // when it was the last level.
  void _contabilizar_perna_martingale(const OrderEntry& entry, double resultado);
  bool _ordem_retomada_de_martingale(int nivel) override {
    return martingale_gere_as_ordens() && martingale_level_in_plan(nivel, _parametros_gerenciamento().martingale);
  }
  // False while a leg of the stopped run has no known result (the broker is
  // asked first): the cycle it belongs to cannot go on yet.
  bool _martingale_retomado_em_dia();
  // The last decision placed nothing because a result of its cycle is still
  // unknown (a martingale leg of the stopped run, a Masaniello event, the
  // last Soros step of the stopped run).
  bool entrada_retida = false;

  // Soros with protection sizes this run's orders (no Masaniello plan).
  bool soros_protecao_gere_as_ordens();
  // A resumed session under Soros with protection whose scoreboard still
  // comes from its rows: this run has placed no Soros decision yet.
  bool _placar_soros_dos_registros();
  // The scoreboard again from the resumed rows (with what the start settled
  // noted in them): a Soros order and its protection legs are one step, and
  // a step the stopped run left waiting for an order's result holds the
  // next decision until the broker tells it (when that order can be asked
  // for; else it is decided without it, as one run decides a step whose
  // order gave no result).
  void _retomar_placar_soros();
  // False while the stopped run's last Soros step waits for an order whose
  // result is still unknown (the broker is asked first).
  bool _soros_retomado_em_dia();

 private:
  // Steps after an event's result is booked: the plan, the lines, the
  // notice, the cycle's end. False when the plan ends the session.
  bool _registrar_evento_masaniello(Masaniello& mi, const std::string& ativo, const std::string& direcao,
                                    double stake, double r);
  // The end of a cycle that is not going on: a complete one restarts or ends
  // the session, a failed one or one at the stop loss `limite` ends it, with
  // their lines and the scoreboard's loss. False when the session ends.
  bool _fim_de_ciclo_masaniello(Masaniello& mi, MasanielloCycleState state, double limite);
  // False while an order of the current cycle has no known result (the
  // broker is asked first), or a late result ended the plan.
  bool _masaniello_ciclo_em_dia();
  const OrderEntry* perna_retomada_pendente();
  // The broker is asked for the stopped run's order that `pendente` finds;
  // while its result stays unknown the decision places nothing, said in one
  // line that names the management (`gestao`).
  bool _ordem_retomada_contabilizada(const std::function<const OrderEntry*()>& pendente, std::string_view gestao);
  // A resumed order's row among the resumed rows (added when a killed run
  // left it open); none outside a resumed session.
  SessionRow* linha_retomada(const OrderEntry& e);
  bool martingale_aguarda_perna_retomada_ = false;
  // The row of the stopped run's last Soros step still without a result.
  std::optional<long long> soros_perna_retomada_;
  const OrderEntry* perna_soros_pendente();
  bool soros_desta_execucao_ = false;
  std::weak_ptr<Masaniello> masaniello_ciclo_plano_;
  long long masaniello_ciclo_ = 0;
  bool masaniello_encerrado_ = false;
};

}  // namespace tarvelo
