// Soros and Soros with protection: the profit of consecutive wins is added
// to the base stake for up to `niveis_soros` levels; with protection a lost
// order is followed at once by growing protection orders.
#include <cmath>
#include <exception>

#include <fmt/format.h>

#include "bot/money/management_cycles.hpp"
#include "bot/money/money_management_lines.hpp"
#include "bot/trading/scoreboard.hpp"
#include "foundation/config_source.hpp"
#include "foundation/i18n.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/symbols.hpp"
#include "foundation/terminal.hpp"
#include "records/telegram_manager.hpp"

namespace tarvelo {

using money_lines::dashboard_active;
using money_lines::show;
using money_lines::sym;
using money_lines::two;

namespace {

// The scoreboard copied into the dashboard; with `full` also the balance and
// the order totals.
void copy_scores(ManagementCycles& bot, bool full) {
  // Without an active dashboard nothing is copied.
  if (!dashboard_active(bot)) return;
  BotDataUpdate u;
  u.win_count = bot.win_count;
  u.loss_count = bot.loss_count;
  u.pnl = bot.lucro_total;
  if (full) {
    u.balance = bot.saldo_atual;
    u.total_operacoes_win = bot.total_operacoes_win;
    u.total_operacoes_loss = bot.total_operacoes_loss;
  }
  bot.interface_moderna->update_bot_data(u);
  bot.interface_moderna->draw_interface();
}

// The base stake of the moment: `valor_entrada` of AJUSTES at the current balance.
double soros_base_stake(const ConfigSource& config) {
  // An unreadable balance counts as 0 when the AJUSTES stake is chosen.
  const double balance = money_lines::read_balance().value_or(0.0);
  return config.get_ajustes_config(balance).valor_entrada;
}

}  // namespace

// One Soros order per call: the step comes from nivel_soros and valor_soros, the order is placed,
// and its result updates that state and the scoreboard. A win compounds the next stake, a loss
// resets the cycle, and a draw keeps it.
bool ManagementCycles::executar_operacao_com_soros(const std::string& ativo, const std::string& direcao, int) {
  gerenciamento_ativo = "soros";
  const SorosConfig cfg = config_manager->get_soros_config();
  const double base = soros_base_stake(*config_manager);
  // A Soros that is off, or has no levels, places nothing and changes no state.
  if (!cfg.usar_soros || cfg.niveis_soros <= 0) {
    print(format_error(t("soros_not_configured")));
    return false;
  }

  const SorosStep step = soros_next_stake(base, nivel_soros, valor_soros, cfg.niveis_soros);
  // A base order (also after a restart) opens a cycle and waits for the entry moment.
  if (step.row == SorosRow::base || step.row == SorosRow::restart) {
    show(*this, sym(ASCII_SYMBOLS::WAIT, t("waiting_for_candle")));
    // A refused wait returns before nivel_soros and valor_soros are touched.
    if (order_calls._aguardar_momento_ideal_entrada && !order_calls._aguardar_momento_ideal_entrada()) return false;
  }
  const std::string simbolo = money_lines::short_symbol();
  const double stake = step.stake;
  // The state is taken from the step before the order, so a restart has already reset the level
  // and the profit to 0.
  nivel_soros = step.nivel_soros;
  valor_soros = step.valor_soros;
  switch (step.row) {
    case SorosRow::base:
      show(*this, sym(ASCII_SYMBOLS::MONEY, fmt::format("{} inicial SOROS: {} {}", t("entry_value"), simbolo, two(stake))));
      break;
    case SorosRow::compounding:
      show(*this, sym(ASCII_SYMBOLS::MONEY, t("soros_next_entry", {{"entry_value", t("entry_value")},
                                                                    {"valor", stake},
                                                                    {"nivel", nivel_soros},
                                                                    {"total", cfg.niveis_soros}})));
      break;
    case SorosRow::restart:
      show(*this, sym(ASCII_SYMBOLS::SOROS, t("soros_restarting", {{"valor", stake}})));
      break;
    case SorosRow::other:
      show(*this, sym(ASCII_SYMBOLS::MONEY, fmt::format("{} SOROS: {} {}", t("entry_value"), simbolo, two(stake))));
      break;
  }
  // The highest level reached in the session is kept for the session's record.
  if (nivel_soros >= 1) nivel_soros_max_sessao = std::max(nivel_soros_max_sessao, nivel_soros);
  // An invalid stake returns false after the step's state was already stored.
  if (!is_placeable_stake(stake)) {
    print(format_error(fmt::format("Valor de entrada inválido ({}) - operação não enviada", stake)));
    return false;
  }

  std::optional<double> r;
  // Without the order callback r stays none and the call ends as not traded, but the balance is
  // still marked for refresh.
  if (order_calls._executar_operacao_com_valor) r = order_calls._executar_operacao_com_valor(ativo, direcao, stake, 0);
  _marcar_saldo_para_atualizacao();
  if (!r) return false;

  // Base 10 and a win of 8.70 give valor_soros 8.70 at level 1, so the next call places 18.70.
  if (*r > 0) {
    valor_soros += *r;
    nivel_soros += 1;
    show(*this,
         fmt::format("{} {} SOROS! Lucro acumulado: {} {} (nível {})", ASCII_SYMBOLS::WIN, t("win"), simbolo,
                     two(valor_soros), nivel_soros),
         ansi::GREEN);
    ++win_count;
    _atualizar_consecutivos(true);
    ++total_operacoes_win;
    ++total_operacoes;
    lucro_total += *r;
    // won_step[0] counts the orders won at the first step.
    if (!won_step.empty()) ++won_step[0];
  } else if (*r < 0) {
    if (order_calls._negativar_em_loss_se_ativado) order_calls._negativar_em_loss_se_ativado(ativo);
    valor_soros = 0.0;
    nivel_soros = 0;
    show(*this, fmt::format("{} {} SOROS! {}", ASCII_SYMBOLS::LOSS, t("loss"), t("soros_restarting_cycle")), ansi::RED);
    ++loss_count;
    _atualizar_consecutivos(false);
    ++total_operacoes_loss;
    ++total_operacoes;
    lucro_total += *r;
  } else {
    show(*this, sym(ASCII_SYMBOLS::INFO, fmt::format("DRAW - mantendo nível {}", nivel_soros)));
    ++total_operacoes;
  }
  copy_scores(*this, false);
  return true;
}

// As the call above, but it answers with the net result and, after a lost Soros order, runs
// protection orders. It answers false when the call cannot start, none when the order gave no
// result, and otherwise the result in money.
ManagementAnswer ManagementCycles::executar_operacao_soros_com_protecao(const std::string& ativo, const std::string& direcao,
                                                                 int) {
  gerenciamento_ativo = "soros_protecao";
  const SorosConfig cfg = config_manager->get_soros_config();
  const double base = soros_base_stake(*config_manager);
  if (!cfg.usar_soros || cfg.niveis_soros <= 0) {
    print(format_error(t("soros_not_configured")));
    return false;
  }
  // A Soros leg resumed from the records must be settled before the level is chosen.
  if (!_soros_retomado_em_dia()) return false;
  const SorosStep step = soros_next_stake(base, nivel_soros, valor_soros, cfg.niveis_soros);
  if (step.row == SorosRow::base || step.row == SorosRow::restart) {
    show(*this, sym(ASCII_SYMBOLS::WAIT, t("waiting_for_candle")));
    if (order_calls._aguardar_momento_ideal_entrada && !order_calls._aguardar_momento_ideal_entrada()) return false;
  }
  const std::string simbolo = money_lines::short_symbol();
  const double stake = step.stake;
  nivel_soros = step.nivel_soros;
  valor_soros = step.valor_soros;
  switch (step.row) {
    case SorosRow::base: {
      std::string line = fmt::format("{} inicial SOROS: {} {}", t("entry_value"), simbolo, two(stake));
      if (cfg.usar_protecao) line += fmt::format(" (Proteção: {} níveis)", cfg.niveis_protecao);
      show(*this, sym(ASCII_SYMBOLS::MONEY, line));
      break;
    }
    case SorosRow::compounding:
      show(*this, sym(ASCII_SYMBOLS::MONEY,
                      fmt::format("SOROS nível {}/{}: {} {}", nivel_soros, cfg.niveis_soros, simbolo, two(stake))));
      break;
    case SorosRow::restart:
      show(*this, sym(ASCII_SYMBOLS::SOROS, fmt::format("SOROS reiniciado - nova entrada: {} {}", simbolo, two(stake))));
      break;
    case SorosRow::other:
      show(*this, sym(ASCII_SYMBOLS::MONEY, fmt::format("{} SOROS: {} {}", t("entry_value"), simbolo, two(stake))));
      break;
  }
  if (nivel_soros >= 1) nivel_soros_max_sessao = std::max(nivel_soros_max_sessao, nivel_soros);
  if (!is_placeable_stake(stake)) {
    print(format_error(fmt::format("Valor de entrada inválido ({}) - operação não enviada", stake)));
    return false;
  }

  // From here the scoreboard is this run's own: a resumed row settled later
  // is booked as a late result.
  soros_desta_execucao_ = true;
  std::optional<double> r;
  if (order_calls._executar_operacao_com_valor) {
    // The last argument is 0 for a base order and -1 for a compounding level.
    r = order_calls._executar_operacao_com_valor(ativo, direcao, stake, nivel_soros > 0 ? -1 : 0);
  }
  _marcar_saldo_para_atualizacao();
  // An order that gave no result answers none rather than false.
  if (!r) return std::monostate{};

  // The Telegram result uses the freshly read balance, or saldo_atual when the read fails. A user
  // interrupt always passes through, while any other sending error is only printed.
  auto send_cycle_result = [&](const std::string& word, const std::string& gale) {
    if (!telegram_manager) return;
    try {
      std::optional<double> balance;
      try {
        balance = money_lines::read_balance_or_throw();
      } catch (const interrupt::UserInterrupt&) {
        throw;
      } catch (...) {
        balance = saldo_atual;
      }
      const auto info = _obter_info_telegram();
      telegram_manager->send_result(word, ativo, stake, lucro_total, win_count, loss_count, balance, gale, info.broker,
                                    info.conta, info.estrategia, info.confluencias, info.gerenciamento, saldo_inicial,
                                    direcao);
    } catch (const interrupt::UserInterrupt&) {
      throw;
    } catch (const std::exception& e) {
      print(fmt::format("⚠️ Erro ao enviar notificação do Telegram: {}", e.what()));
    }
  };

  if (*r > 0) {
    valor_soros += *r;
    nivel_soros += 1;
    show(*this,
         fmt::format("{} WIN SOROS! Lucro acumulado: {} {} (nível {})", ASCII_SYMBOLS::WIN, simbolo, two(valor_soros),
                     nivel_soros),
         ansi::GREEN);
    ++win_count;
    _atualizar_consecutivos(true);
    ++total_operacoes_win;
    ++total_operacoes;
    lucro_total += *r;
    if (!won_step.empty()) ++won_step[0];
    copy_scores(*this, false);
    // The " (SOROS)" label appears only once the level exceeds 1 after this win, that is, from the
    // second win of a cycle on.
    send_cycle_result("WIN", nivel_soros > 1 ? " (SOROS)" : "");
    return *r;
  }
  if (*r == 0) {
    show(*this, sym(ASCII_SYMBOLS::INFO, fmt::format("DRAW - mantendo nível {}", nivel_soros)));
    ++total_operacoes;
    return 0.0;
  }

  // The Soros order lost: it is an order lost whatever the protection does.
  if (order_calls._negativar_em_loss_se_ativado) order_calls._negativar_em_loss_se_ativado(ativo);
  // The lost order enters the order totals now, but loss_count waits for what the protection
  // achieves.
  show(*this, fmt::format("{} LOSS SOROS (nível {})", ASCII_SYMBOLS::LOSS, nivel_soros), ansi::RED);
  ++total_operacoes;
  ++total_operacoes_loss;
  copy_scores(*this, true);
  _enviar_notificacao_telegram_operacao(ativo, *r, -1, "LOSS", direcao);

  // A niveis_protecao of 0 runs no protection order, so p is 0 and the cycle ends as a confirmed
  // loss.
  if (cfg.usar_protecao && cfg.niveis_protecao >= 0) {
    print(sym(ASCII_SYMBOLS::MARTINGALE,
              fmt::format("Ativando proteção - recuperar valor base: {} {}", simbolo, two(base))));
    const double p = _executar_protecao_martingale(ativo, direcao, base, cfg.niveis_protecao, cfg.fator_protecao,
                                                   simbolo);
    valor_soros = 0.0;
    nivel_soros = 0;
    // A Soros loss of -10.00 followed by a protection result of +7.40 gives a total of -2.60.
    const double total = *r + p;
    if (p > 0) {
      print(std::string(ansi::GREEN) +
            fmt::format("{} Proteção funcionou! Capital recuperado: {} {}", ASCII_SYMBOLS::WIN, simbolo, two(p)));
      // Protection that recovers only part of the loss counts as neither a win nor a loss in
      // win_count or loss_count.
      if (total > 0) {
        ++win_count;
        _atualizar_consecutivos(true);
        print(sym(ASCII_SYMBOLS::SUCCESS, fmt::format("Resultado final: WIN (+{} {})", simbolo, two(total))));
      } else {
        print(sym(ASCII_SYMBOLS::SUCCESS, fmt::format("Resultado final: Proteção parcial ({} {})", simbolo, two(total))));
      }
      lucro_total += total;
      copy_scores(*this, false);
      return total;
    }
    print(std::string(ansi::RED) + fmt::format("{} Proteção falhou - LOSS confirmado", ASCII_SYMBOLS::LOSS));
    ++loss_count;
    _atualizar_consecutivos(false);
    lucro_total += total;
    copy_scores(*this, false);
    send_cycle_result("LOSS", "");
    return total;
  }

  // Without protection, the lost order is the cycle's result.
  valor_soros = 0.0;
  nivel_soros = 0;
  ++loss_count;
  _atualizar_consecutivos(false);
  lucro_total += *r;
  send_cycle_result("LOSS", "");
  copy_scores(*this, false);
  return *r;
}

bool ManagementCycles::soros_protecao_gere_as_ordens() {
  // A Masaniello plan takes precedence, so Soros with protection does not place orders while one
  // exists.
  if (masaniello_instance) return false;
  const TradingParameters p = _parametros_gerenciamento();
  return p.usar_soros && p.niveis_soros > 0 && p.usar_protecao.value_or(false);
}

bool ManagementCycles::_placar_soros_dos_registros() {
  // The scoreboard comes from the records only while resumed rows exist and this run has not yet
  // placed a Soros order.
  return _resumed_rows && !soros_desta_execucao_ && soros_protecao_gere_as_ordens();
}

const OrderEntry* ManagementCycles::perna_soros_pendente() {
  if (!soros_perna_retomada_) return nullptr;
  // Only a pending entry that was resumed and has the remembered cloud id counts as the open leg.
  for (const OrderEntry* e : journal.pending())
    if (e->resumed && e->cloud_id == soros_perna_retomada_) return e;
  return nullptr;
}

void ManagementCycles::_retomar_placar_soros() {
  if (!_placar_soros_dos_registros()) return;
  ScoreRules rules = ScoreRules::soros(true);
  // Holding the open step leaves the step of the unsettled leg undecided until its result is
  // known.
  rules.hold_open_step = true;
  RowsScore score = score_of_rows(*_resumed_rows, rules);
  soros_perna_retomada_ = score.open_leg;
  if (score.open_leg && !perna_soros_pendente()) {
    // Nothing can tell that order's result any more: its step is decided
    // without it.
    soros_perna_retomada_.reset();
    rules.hold_open_step = false;
    score = score_of_rows(*_resumed_rows, rules);
  }
  _placar_dos_registros(score);
  // Levels beyond those in the score are reset to 0, so no count from earlier in the run remains.
  for (std::size_t level = 0; level < won_step.size(); ++level)
    won_step[level] = level < score.won_step.size() ? score.won_step[level] : 0;
}

bool ManagementCycles::_soros_retomado_em_dia() {
  // Without a resumed leg there is nothing to wait for.
  if (!soros_perna_retomada_) return true;
  // The step's score depends on that result.
  if (!_ordem_retomada_contabilizada([this] { return perna_soros_pendente(); }, "SOROS")) return false;
  // Settled (booked, or proven never opened): the step as the rows leave it.
  _retomar_placar_soros();
  return true;
}

double ManagementCycles::_executar_protecao_martingale(const std::string& ativo, const std::string& direcao,
                                                 double valor_base, int niveis_protecao, double fator_protecao,
                                                 const std::string& cifrao_ops) {
  // The sum of every protection order's result, returned as soon as the protection stops.
  double acumulado = 0.0;
  for (int k = 0; k < niveis_protecao; ++k) {
    // Level k places base × factor^(k+1): base 10 at factor 2 places 20, then 40.
    const double stake = valor_base * std::pow(fator_protecao, k + 1);
    print(sym(ASCII_SYMBOLS::MARTINGALE, fmt::format("Proteção nível {}: {} {}", k, cifrao_ops, two(stake))));
    if (!is_placeable_stake(stake)) {
      print(format_error(fmt::format("Valor de entrada inválido ({}) - operação não enviada", stake)));
      return acumulado;
    }
    std::optional<double> r;
    if (order_calls._executar_operacao_com_valor) r = order_calls._executar_operacao_com_valor(ativo, direcao, stake, k + 1);
    _marcar_saldo_para_atualizacao();
    // No result stops the protection with what has been gained or lost so far.
    if (!r) return acumulado;
    acumulado += *r;
    const auto level = static_cast<std::size_t>(k + 1);
    if (*r > 0) {
      ++total_operacoes_win;
      if (level < won_step.size()) {
        ++won_step[level];
      } else {
        // A level past the size of won_step is not counted and only triggers a printed warning.
        print(fmt::format("⚠️  Aviso: Nível de proteção {} excede o limite de won_step", k + 1));
      }
    } else if (*r < 0) {
      ++total_operacoes_loss;
      if (order_calls._negativar_em_loss_se_ativado) order_calls._negativar_em_loss_se_ativado(ativo);
    }
    ++total_operacoes;
    copy_scores(*this, true);
    _enviar_notificacao_telegram_operacao(ativo, *r, k + 1, *r > 0 ? "WIN" : (*r < 0 ? "LOSS" : "EMPATE"), direcao);
    // A win or a draw ends the protection, and only losses lead to the next level.
    if (*r >= 0) return acumulado;
    if (k + 1 < niveis_protecao) {
      print(sym(ASCII_SYMBOLS::LOSS, fmt::format("Proteção nível {} falhou - tentando nível {}", k, k + 1)));
    }
  }
  return acumulado;
}

}  // namespace tarvelo
