// The martingale cycle: up to `martingale` + 1 orders on one asset, each
// loss followed at once by a larger stake, until a win, a draw, a missing
// result or the last level lost.
#include <algorithm>
#include <cmath>
#include <exception>

#include <fmt/format.h>

#include "bot/money/management_cycles.hpp"
#include "bot/money/money_management_lines.hpp"
#include "foundation/i18n.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/symbols.hpp"
#include "foundation/terminal.hpp"

namespace tarvelo {

using money_lines::show;
using money_lines::sym;
using money_lines::two;

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Resets the cycle, may pick up a resumed cycle's level and loss, and may fetch a recovery factor.
// It then places one order per level through order_calls. A win returns its profit, a draw returns
// 0, and a loss raises the level until the last one, which returns that last loss. A missing
// result or an unplaceable stake returns none. Of the scoreboard, this method adds only the
// exhausted cycle's loss.
std::optional<double> ManagementCycles::executar_operacao_com_martingale(const std::string& ativo,
                                                                   const std::string& direcao_sinal, int) {
  gerenciamento_ativo = "martingale";
  martingale_esgotado = false;
  nivel_martingale_ciclo_atual = 0;
  int nivel = 0;
  double acumulado = 0.0;
  std::string direcao = lower(direcao_sinal);
  const TradingParameters p = _parametros_gerenciamento();
  // While a stopped run's leg still has no known result, nothing is placed; the helper sets
  // entrada_retida.
  if (!_martingale_retomado_em_dia()) return std::nullopt;

  // One-shot resume: the level is clamped to [0, martingale], so a resumed 5 with martingale 2
  // starts at level 2. Resetting both values makes the next cycle start from level 0.
  if (_resumed_martingale_initial_nivel) {
    nivel = std::clamp(*_resumed_martingale_initial_nivel, 0, std::max(0, p.martingale));
    acumulado = _resumed_martingale_resultado_acumulado.value_or(0.0);
    // A non-finite stored sum would poison every recovery stake, so it restarts at 0.
    if (!std::isfinite(acumulado)) acumulado = 0.0;
    _resumed_martingale_initial_nivel.reset();
    _resumed_martingale_resultado_acumulado.reset();
    show(*this, sym(ASCII_SYMBOLS::INFO,
                    fmt::format("Martingale retomado: próximo nível {}, acumulado {}", nivel, two(acumulado))));
  }

  // Recovery mode: the payout turns the losses so far into the stake that wins them back.
  std::optional<double> fator_recuperacao;
  // Without a connection or a payout, fator_recuperacao stays empty and every level stakes by
  // fator_mg.
  if (p.somente_recuperacao) {
    try {
      auto api = broker::current_facade();
      if (!api) throw std::runtime_error("sem conexão com a corretora");
      if (upper(p.tipo) == "DIGITAL") {
        if (auto pf = payout_factor(api->get_digital_payout(ativo))) {
          fator_recuperacao = pf->factor;
          show(*this, sym(ASCII_SYMBOLS::INFO, fmt::format("Payout do ativo {}: {}% (fator: {}) [Digital]", ativo,
                                                           two(pf->percentage), two(pf->factor))));
        }
      } else {
        const auto profits = api->get_all_profit();
        if (auto it = profits.find(ativo); it != profits.end()) {
          // BINARY reads the table's turbo field; every other type reads its binary field. An
          // absent field becomes 0, which payout_factor may reject.
          const double v =
              (upper(p.tipo) == "BINARY" ? it->second.turbo : it->second.binary).value_or(0.0);
          if (auto pf = payout_factor(v)) {
            fator_recuperacao = pf->factor;
            show(*this, sym(ASCII_SYMBOLS::INFO,
                            fmt::format("Payout do ativo {}: {}% (fator: {}) [API raw: {}]", ativo, two(pf->percentage),
                                        two(pf->factor), TValue::format_float(v))));
          }
        }
      }
    } catch (const interrupt::UserInterrupt&) {
      // A Ctrl+C must end the run, not be reported as a payout failure.
      throw;
    } catch (const std::exception& e) {
      show(*this, sym(ASCII_SYMBOLS::WARNING, fmt::format("Não foi possível obter payout do ativo: {}", e.what())));
      show(*this, sym(ASCII_SYMBOLS::INFO, "Usando fator de multiplicação tradicional"));
    }
    if (!fator_recuperacao) {
      show(*this, sym(ASCII_SYMBOLS::WARNING,
                      fmt::format("Não foi possível calcular payout de recuperação para {}: usando fator de "
                                  "multiplicação tradicional",
                                  ativo)));
    }
  }

  std::optional<double> resultado;
  bool esgotado = false;
  bool venceu = false;
  // Levels run from 0 to martingale inclusive, so martingale 2 allows at most 3 orders.
  while (nivel <= p.martingale) {
    // This value holds the in-flight level; each exit path sets it back to 0.
    nivel_martingale_ciclo_atual = nivel;
    if (nivel > 0) {
      // inverter_gale flips the direction at every level, so it alternates. gale_oposto flips only
      // at level 1, and later levels keep that side.
      if (p.inverter_gale) {
        direcao = opposite_direction(direcao);
        show(*this, sym(ASCII_SYMBOLS::MARTINGALE, t("martingale_direction_inverted", {{"direcao", upper(direcao)}})));
      } else if (p.gale_oposto && nivel == 1) {
        direcao = opposite_direction(direcao);
        show(*this, sym(ASCII_SYMBOLS::MARTINGALE, t("martingale_direction_opposite", {{"direcao", upper(direcao)}})));
      }
    }

    std::optional<double> stake;
    // Level 0 always stakes valor_entrada by factor; recovery applies from level 1 on.
    if (nivel > 0 && fator_recuperacao) {
      // A recovery that gives no placeable stake (nothing lost yet) stakes by the factor.
      stake = recovery_stake(acumulado, *fator_recuperacao);
      if (stake) {
        try {
          auto balance = money_lines::read_balance_or_throw();
          if (balance && *stake > *balance) {
            // The cap is 90% of the balance, used only when placeable: a stake of 120 with a
            // balance of 100 becomes 90.00.
            const double capped = round2(*balance * 0.9);
            if (is_placeable_stake(capped)) {
              show(*this, sym(ASCII_SYMBOLS::WARNING,
                              fmt::format("Valor de recuperação (R$ {}) excede saldo disponível (R$ {})", two(*stake),
                                          two(*balance))));
              show(*this, fmt::format("⚠️ Limitando entrada a 90% do saldo: R$ {}", two(capped)));
              stake = capped;
            }
          }
        } catch (const interrupt::UserInterrupt&) {
          throw;
        } catch (const std::exception& e) {
          // An unreadable balance leaves the recovery stake uncapped.
          show(*this, sym(ASCII_SYMBOLS::WARNING, fmt::format("Não foi possível verificar saldo: {}", e.what())));
        }
      }
    }
    // For example, level 2 stakes martingale_factor_stake(valor_entrada, fator_mg, 2).
    const double will_stake = stake ? *stake : martingale_factor_stake(p.valor_entrada, p.fator_mg, nivel);
    // The order is never sent, and the cycle ends with no result.
    if (!is_placeable_stake(will_stake)) {
      print(format_error(fmt::format("Valor de entrada inválido ({}) - operação não enviada", will_stake)));
      nivel_martingale_ciclo_atual = 0;
      return std::nullopt;
    }

    std::optional<double> r;
    // Without a bound order call, r stays empty and the cycle returns none.
    if (order_calls._executar_operacao_com_martingale) {
      r = order_calls._executar_operacao_com_martingale(ativo, direcao, nivel, stake);
    }
    // The balance is marked for refresh after every attempt, including one with no result.
    _marcar_saldo_para_atualizacao();
    if (!r) {
      nivel_martingale_ciclo_atual = 0;
      return std::nullopt;
    }
    if (*r > 0) {
      resultado = r;
      venceu = true;
      nivel_martingale_ciclo_atual = 0;
      break;
    }
    // Losses add up, for example -10 then -20 gives -30, and the next recovery stake is built from
    // that sum.
    if (*r < 0) {
      acumulado += *r;
      if (nivel < p.martingale) {
        ++nivel;
        if (fator_recuperacao) {
          const auto next = recovery_stake(acumulado, *fator_recuperacao);
          show(*this, sym(ASCII_SYMBOLS::MARTINGALE,
                          t("martingale_level", {{"nivel", nivel}, {"valor", next.value_or(0.0)}})));
          show(*this, sym(ASCII_SYMBOLS::INFO, "Modo recuperação: Entrada calculada para recuperar " +
                                                   _format_currency(std::fabs(acumulado))));
        } else {
          show(*this, sym(ASCII_SYMBOLS::MARTINGALE,
                          t("martingale_level",
                            {{"nivel", nivel}, {"valor", martingale_factor_stake(p.valor_entrada, p.fator_mg, nivel)}})));
        }
        continue;
      }
      // The last level lost: the return is that order's loss, not the accumulated sum.
      martingale_esgotado = true;
      esgotado = true;
      resultado = r;
      nivel_martingale_ciclo_atual = 0;
      break;
    }
    // A zero result is a draw: it ends the cycle with 0 and raises no level.
    resultado = 0.0;
    nivel_martingale_ciclo_atual = 0;
    break;
  }

  if (esgotado) {
    ++loss_count;
    _atualizar_consecutivos(false);
    show(*this,
         fmt::format("❌ Martingale esgotado - LOSS final contabilizado (Placar: {}x{})", win_count, loss_count),
         ansi::RED);
  } else if (venceu) {
    show(*this, fmt::format("✅ Martingale finalizado com WIN (Placar: {}x{})", win_count, loss_count), ansi::GREEN);
  }
  return resultado;
}

// Martingale sizes the orders only with no Masaniello plan, with Soros off or at zero levels, and
// with at least one martingale level.
bool ManagementCycles::martingale_gere_as_ordens() {
  if (masaniello_instance) return false;
  const TradingParameters p = _parametros_gerenciamento();
  return !(p.usar_soros && p.niveis_soros > 0) && p.martingale > 0;
}

bool ManagementCycles::ciclo_martingale_retomado_aberto() {
  return _resumed_martingale_initial_nivel.has_value() && martingale_gere_as_ordens();
}

// The first pending journal entry that is a resumed martingale leg, or null.
const OrderEntry* ManagementCycles::perna_retomada_pendente() {
  for (const OrderEntry* e : journal.pending())
    if (e->resumed && e->martingale) return e;
  return nullptr;
}

// Rebuilds the open cycle from the resumed rows that have a result. A positive level is stored for
// the next cycle call to resume; otherwise the stored values are cleared, so the cycle starts
// fresh.
void ManagementCycles::_retomar_ciclo_martingale() {
  if (!_resumed_rows || !martingale_gere_as_ordens()) return;
  // A leg of the stopped run whose result is still unknown decides the
  // cycle: nothing of it is known until the broker tells.
  martingale_aguarda_perna_retomada_ = perna_retomada_pendente() != nullptr;
  std::vector<SessionRow> known;
  for (const SessionRow& row : *_resumed_rows)
    if (row.has_result()) known.push_back(row);
  const MartingaleProgress open = martingale_aguarda_perna_retomada_
                                      ? MartingaleProgress{}
                                      : open_martingale_cycle(known, _parametros_gerenciamento().martingale);
  if (open.nivel > 0) {
    _resumed_martingale_initial_nivel = open.nivel;
    _resumed_martingale_resultado_acumulado = open.acumulado;
  } else {
    _resumed_martingale_initial_nivel.reset();
    _resumed_martingale_resultado_acumulado.reset();
  }
}

bool ManagementCycles::_ordem_retomada_contabilizada(const std::function<const OrderEntry*()>& pendente,
                                                     std::string_view gestao) {
  // The next decision depends on that result: the broker is asked for it now.
  if (pendente()) _buscar_resultados_pendentes(true);
  const OrderEntry* e = pendente();
  if (!e) return true;
  show(*this, sym(ASCII_SYMBOLS::WAIT,
                  fmt::format("{}: resultado da ordem {} ({} {}) da execução anterior ainda desconhecido - "
                              "nenhuma nova entrada até ele ser contabilizado",
                              gestao, e->name(), e->ativo, upper(e->direcao))));
  // Records that this decision was held, not skipped, for the caller to see.
  entrada_retida = true;
  return false;
}

bool ManagementCycles::_martingale_retomado_em_dia() {
  if (!martingale_aguarda_perna_retomada_) return true;
  if (!_ordem_retomada_contabilizada([this] { return perna_retomada_pendente(); }, "Martingale")) return false;
  // Settled (booked, or proven never opened): the cycle as the rows leave it.
  _retomar_ciclo_martingale();
  return true;
}

void ManagementCycles::_contabilizar_perna_martingale(const OrderEntry& e, double r) {
  // Its cycle's management: a leg below the last level counts no scoreboard loss.
  gerenciamento_ativo = "martingale";
  _contabilizar_perna(e.ativo, e.direcao, r, e.nivel, false);
  // A loss at or past the last level counts the scoreboard loss, the same way the cycle loop does
  // when it is exhausted.
  if (r < 0 && e.nivel >= _parametros_gerenciamento().martingale) {
    ++loss_count;
    _atualizar_consecutivos(false);
    show(*this,
         fmt::format("❌ Martingale esgotado - LOSS final contabilizado (Placar: {}x{})", win_count, loss_count),
         ansi::RED);
  }
}

}  // namespace tarvelo
