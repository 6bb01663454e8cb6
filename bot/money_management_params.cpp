// The managements' view of the trading parameters: kept in its own unit so
// that the managements' other units need only the small copy.
#include "bot/money_management.hpp"
#include "bot/trading_parameters.hpp"

namespace tarvelo {

MoneyParams money_params() {
  return trading_parameters().read([](const TradingParameters& p) {
    MoneyParams m;
    m.broker = p.broker;
    m.conta = p.conta;
    m.estrategia_num = p.estrategia_num;
    m.timeframe = p.timeframe;
    m.tipo = p.tipo;
    m.exp = p.exp.value_or(p.timeframe);
    m.valor_entrada = p.valor_entrada;
    m.stop_win = p.stop_win;
    m.stop_loss = p.stop_loss;
    m.martingale = p.martingale;
    m.fator_mg = p.fator_mg;
    m.inverter_gale = p.inverter_gale;
    m.gale_oposto = p.gale_oposto;
    m.somente_recuperacao = p.somente_recuperacao;
    m.masaniello_reiniciar_ciclos = p.masaniello_reiniciar_ciclos;
    return m;
  });
}

std::string money_management_text(bool has_masaniello_plan) {
  return _obter_texto_gerenciamento(trading_parameters().snapshot(), has_masaniello_plan);
}

}  // namespace tarvelo
