#pragma once
// Small types of the trading engine (trading loop, asset choice, signal list,
// order placement) that the bot object holds, and the pure rules they decide
// by, kept apart so that tests can check them directly.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "broker_client/broker_facade.hpp"

#include "foundation/file_names.hpp"
#include "strategies/named_settings.hpp"

namespace tarvelo {

// What the engine reads of the run's trading parameters, copied under their
// lock at each use.
struct EngineParams {
  int estrategia_num = 0;
  std::string estrategia;
  int timeframe = 60;
  std::string tipo = "DIGITAL";
  int exp = 60;  // seconds
  int qnt_velas = 100;
  double valor_entrada = 10.0;
  double fator_mg = 2.0;
  double stop_win = 100.0;
  int martingale = 0;
  bool usar_soros = false;
  int niveis_soros = 1;
  bool usar_protecao = false;
  int niveis_protecao = 0;
  std::string broker;
  std::string conta;
  NamedSettings analysis;    // the strategy's settings and `timeframe`
  NamedSettings confluence;  // the confluence filter's settings and `timeframe`
};

// A copy of the process-wide trading parameters.
EngineParams engine_params();
// Sets the order expiry (seconds) of the process-wide trading parameters.
void set_engine_exp(int seconds);
// The one-line money-management summary of the current parameters.
std::string engine_management_text(bool has_masaniello_plan);

// The answer of a money management: nothing, a flag or an amount.
using ManagementAnswer = std::variant<std::monostate, bool, double>;
inline bool is_nothing(const ManagementAnswer& a) { return std::holds_alternative<std::monostate>(a); }
// True, or a non-zero amount.
bool counts_as_success(const ManagementAnswer& a);

// What the money-management dispatch answers: the management's answer, and
// whether the loop must end (a stop reached, answer true).
struct DispatchResult {
  ManagementAnswer answer;
  bool end = false;
  // The management placed nothing: an order of its cycle still has no known
  // result (its own line says so).
  bool held = false;
};

// The money managements and the bookings, written beside the engine; the bot
// wires them to its own methods. An empty hook is a management that is not
// available: it answers nothing (and the stop conditions answer false).
struct MoneyHooks {
  using Cycle = std::function<ManagementAnswer(const std::string& ativo, const std::string& direcao, int exp)>;
  Cycle executar_operacao_com_masaniello;
  Cycle executar_operacao_com_soros;
  Cycle executar_operacao_soros_com_protecao;
  Cycle executar_operacao_com_martingale;
  std::function<void(const std::string& ativo, const std::string& direcao, const ManagementAnswer& resultado)>
      _processar_resultado_final;
  std::function<bool()> _verificar_condicoes_parada;
  std::function<void(const std::string& ativo, const std::string& direcao, std::optional<double> resultado,
                     int nivel)>
      _processar_resultado_operacao_com_martingale;
  // Dashboard fields of a running plan: (step, events, max_step); none without a plan.
  std::function<std::optional<std::tuple<int, int, int>>()> masaniello_state;
  // The management summary line of the displays.
  std::function<std::string()> management_text;
  // Cycle levels for the status display.
  std::function<int()> nivel_martingale_ciclo_atual;
  std::function<int()> nivel_soros;
};

// Bounds of the engine's waits, in seconds; tests shorten them.
struct EngineTimings {
  double candle_timeout = 10;
  double payout_timeout = 2;
  double payout_search_limit = 30;
  double result_margin = 30;
  double background_check_interval = 2;
  double unknown_chase_interval = 60;  // orders of unknown result: asked for again this often
  // Before the final report, orders the broker has neither confirmed nor
  // denied by their close are asked for this much longer, this often.
  double final_doubt_wait = 300;
  double final_doubt_interval = 10;
  double poll_interval = 0.1;
  double signal_candle_timeout = 10;
};

// What the cloud operation store offers for one order's record; the engine
// uses it when the store implements it.
class CloudOrderRecords {
 public:
  virtual ~CloudOrderRecords() = default;
  virtual std::optional<long long> abrir_operacao(std::string_view ativo, std::string_view direcao,
                                                  double valor_entrada, int nivel_martingale,
                                                  std::optional<std::string> broker_order_id,
                                                  std::optional<std::string> expiration_time,
                                                  std::optional<std::string> strategy_name,
                                                  std::optional<std::string> confluences,
                                                  std::optional<std::string> order_ticket) = 0;
  virtual bool fechar_operacao(long long operation_id, std::string_view resultado, std::optional<double> pnl,
                               std::optional<double> pnl_percent) = 0;
  // The broker's id (and what was sent) of an order whose row was written
  // before it went out.
  virtual bool anotar_ordem(long long operation_id, std::optional<std::string> broker_order_id,
                            std::optional<std::string> order_ticket) = 0;
  // An order that was never opened leaves no row.
  virtual bool remover_operacao(long long operation_id) = 0;
  // Whether the row `abrir_operacao` answered is written now (a store that
  // writes at once: always).
  virtual bool operacao_gravada(long long operation_id) {
    (void)operation_id;
    return true;
  }
  // Whether the database answered that row's write with a refusal (not
  // with silence) the last time it was tried.
  virtual bool operacao_recusada(long long operation_id) {
    (void)operation_id;
    return false;
  }
};

// The cloud session's liveness and label; used when the session store implements it.
class CloudSessionClock {
 public:
  virtual ~CloudSessionClock() = default;
  virtual bool atualizar_heartbeat() = 0;
  virtual bool atualizar_expiration_time(std::string_view expiration_time) = 0;
};

// ---- Rules ------------------------------------------------------------------

// Whether the analysis window is open at broker minute `m` and second `s`.
bool analysis_window_open(int timeframe, int m, int s, int max_segundo_entrada, int estrategia_num);

// The order's expiry in whole minutes as the facade takes it.
int order_minutes(int exp_seconds, bool digital);

// "DIGITAL" in any case.
bool is_digital(std::string_view tipo);

// The names with their "-op" twins (not for names ending in "-op" or "-OTC").
std::set<std::string> open_set_with_twins(const std::vector<std::string>& names);
// Membership with the "-op" equivalence.
bool ativo_em_set_abertos(const std::string& ativo, const std::set<std::string>& open_set);

// The polls the result wait makes: (base + margin) * 10, base the larger of
// the timeframe (60 when not above 0) and the order's expiry.
struct ResultBound {
  int base;
  int total;
  int polls;
};
ResultBound result_wait_bound(int timeframe, int exp_seconds, double margin = 30, double poll_interval = 0.1);

// One look at stored records: (known, result, readable).
struct ResultLook {
  bool known = false;
  std::optional<double> result;
  bool readable = false;
};
// The digital rule over the facade's order record (message name -> frame).
ResultLook look_digital_record(const std::map<std::string, nlohmann::json>& record);
// A binary option's closing record: "equal" 0, "loose" -sum, else win_amount - sum
// (a missing or unreadable number counts 0).
ResultLook look_binary_record(const broker::ClosedOptionLook& look);

// The broker's reason of a refused order.
std::string refusal_reason(const nlohmann::json& refusal, bool check);
// The invalid-instrument refusal.
bool is_invalid_instrument(const nlohmann::json& refusal);

// "put" for "call", "call" for anything else.
std::string swap_direction(std::string_view direction);

}  // namespace tarvelo
