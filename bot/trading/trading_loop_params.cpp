// The engine's view of the trading parameters: kept in its own unit so that
// the engine's other units need only the small copy.
#include "bot/parameters/trading_parameters.hpp"
#include "bot/trading/trading_engine.hpp"

namespace tarvelo {

EngineParams engine_params() {
  return trading_parameters().read([](const TradingParameters& p) {
    EngineParams e;
    e.estrategia_num = p.estrategia_num;
    e.estrategia = p.estrategia;
    e.timeframe = p.timeframe;
    e.tipo = p.tipo;
    e.exp = p.exp.value_or(p.timeframe);
    e.qnt_velas = p.qnt_velas.value_or(100);
    e.valor_entrada = p.valor_entrada;
    e.fator_mg = p.fator_mg;
    e.stop_win = p.stop_win;
    e.martingale = p.martingale;
    e.usar_soros = p.usar_soros;
    e.niveis_soros = p.niveis_soros;
    e.usar_protecao = p.usar_protecao.value_or(false);
    e.niveis_protecao = p.niveis_protecao.value_or(0);
    e.broker = p.broker;
    e.conta = p.conta;
    e.analysis = analysis_settings(p);
    e.confluence = confluence_settings(p);
    return e;
  });
}

void set_engine_exp(int seconds) {
  trading_parameters().update([seconds](TradingParameters& p) { p.exp = seconds; });
}

std::string engine_management_text(bool has_masaniello_plan) {
  return _obter_texto_gerenciamento(trading_parameters().snapshot(), has_masaniello_plan);
}

}  // namespace tarvelo
