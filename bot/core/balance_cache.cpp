// The balance cache: the shown balance is read from the broker at most once a
// minute, and the initial balance follows the first good read.
#include "bot/core/bot_core.hpp"

#include "bot/core/bounded_call.hpp"
#include "foundation/clock.hpp"
#include "foundation/interrupt.hpp"

namespace tarvelo {

using interrupt::UserInterrupt;

namespace {



}  // namespace

bool BotCore::_aplicar_regra_saldo_inicial(double balance) {
  if (!(balance > 0)) return false;
  if (saldo_inicial_retomado && saldo_inicial > 0) return false;
  if (lucro_total == 0.0) {
    const bool changed = saldo_inicial != balance;
    saldo_inicial = balance;
    return changed;
  }
  if (saldo_inicial <= 0) {
    const double v = balance - lucro_total;
    saldo_inicial = v > 0 ? v : balance;
    return true;
  }
  return false;
}

void BotCore::_marcar_saldo_para_atualizacao() { saldo_precisa_atualizar = true; }

void BotCore::_atualizar_saldo_atual(bool forcar_atualizacao) {
  const double now = clock().now();
  if (!forcar_atualizacao && !saldo_precisa_atualizar && saldo_cache.timestamp > 0 &&
      now - saldo_cache.timestamp < saldo_cache.valido_por) {
    saldo_atual = saldo_cache.valor;
    return;
  }
  try {
    if (auto api = broker::current_facade()) {
      auto r = run_bounded<std::optional<double>>([api] { return api->get_balance(); },
                                                  env_.timings.balance_display_timeout);
      // A reply without a balance counts as a failed read: the estimate stays shown.
      if (r.ok() && *r.value) {
        const double value = **r.value;
        saldo_atual = value;
        saldo_cache.valor = value;
        saldo_cache.timestamp = now;
        saldo_precisa_atualizar = false;
        if (value > 0) {
          const bool changed = _aplicar_regra_saldo_inicial(value);
          if (modo_cloud && session_manager_db) {
            try {
              session_manager_db->atualizar_saldos(changed ? std::optional<double>(saldo_inicial) : std::nullopt,
                                                   saldo_atual);
            } catch (...) {
            }
          }
        }
        return;
      }
    }
  } catch (const UserInterrupt&) {
    throw;
  } catch (...) {
  }
  saldo_atual = saldo_inicial + lucro_total;
}

}  // namespace tarvelo
