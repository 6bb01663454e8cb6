#pragma once
// The indicator strategies: one stateless function per strategy number, of the
// candle series (oldest first, the forming candle last), the asset name (never
// part of a decision) and the strategy's settings. Each answers "call", "put"
// or no signal. Debug and error records go to "strategies.basic_strategies".
#include <cstdint>
#include <string_view>
#include <tuple>

#include "strategies/candle_record.hpp"
#include "strategies/direction.hpp"
#include "strategies/indicators.hpp"

namespace tarvelo {

// The RSI buy and sell zones, bounds inclusive; the buy zone is tested first.
struct RsiZones {
  double compra_inicio = 0;
  double compra_final = 30;
  double venda_inicio = 70;
  double venda_final = 100;
  int periodo = 14;

  bool in_buy(double rsi) const { return compra_inicio <= rsi && rsi <= compra_final; }
  bool in_sell(double rsi) const { return venda_inicio <= rsi && rsi <= venda_final; }
};

// ---- Trend, RSI, reversal, moving averages and FIT ----

Direction apply_trend_strategy(CandleSpan velas, std::string_view ativo, double trend_threshold = 0.7);
Direction apply_rsi_strategy(CandleSpan velas, std::string_view ativo, const RsiZones& rsi = {});
Direction apply_reversal_strategy(CandleSpan velas, std::string_view ativo, int reversal_candles = 5);
Direction apply_rsi_trend_strategy(CandleSpan velas, std::string_view ativo, const RsiZones& rsi = {},
                                   double trend_threshold = 0.7, double max_trend = 1.0, int reversal_candles = 5);
Direction apply_rsi_reversal_strategy(CandleSpan velas, std::string_view ativo, const RsiZones& rsi = {});
Direction apply_ema_cross_strategy(CandleSpan velas, std::string_view ativo, int ema_lenta = 21, int ema_sinal = 5);
Direction apply_ema_rsi_strategy(CandleSpan velas, std::string_view ativo, int ema_rapida = 9, int ema_lenta = 21,
                                 const RsiZones& rsi = {});
Direction apply_ema_signal_strategy(CandleSpan velas, std::string_view ativo, int ema_rapida = 9, int ema_lenta = 21,
                                    int ema_sinal = 5);
Direction apply_fit_strategy(CandleSpan velas, std::string_view ativo, int fast_period = 1, int slow_period = 34,
                             int signal_period = 5);
Direction apply_alma_strategy(CandleSpan velas, std::string_view ativo, int alma_length = 10, double alma_sigma = 6.0,
                              double alma_distribution_offset = 0.85);
Direction apply_alma2_strategy(CandleSpan velas, std::string_view ativo, int alma_lenta = 21, int alma_rapida = 9,
                               double alma_sigma = 6.0, double alma_distribution_offset = 0.85);
Direction apply_alma_cross_strategy(CandleSpan velas, std::string_view ativo, int alma_lenta = 21, int alma_sinal = 5,
                                    double alma_sigma = 6.0, double alma_distribution_offset = 0.85);

// Greatest age of the last closed candle that the EMA cross analyses.
inline constexpr double MAX_IDADE_VELA_EMA_CROSS_SEG = 120;

// The closed candles of a series, by the local clock: without `to` on the
// first candle the last one is dropped (when there are two or more); else the
// candles whose `to` is not in the future, or the whole series when none is.
Candles _velas_fechadas_para_cruzamento(CandleSpan velas);
// The EMA-cross helper: throws std::runtime_error with the reason when too few
// closed candles remain or a price field is missing.
Direction confluencia_ema_cross(CandleSpan velas, int ema_lenta = 21, int ema_sinal = 5);

// ---- ADX, MACD, Keltner, fractals, Donchian, support and resistance, price logic ----

struct AdxSettings {
  int periodo = 14;
  double minimo = 20;
  double maximo = 100;
};
struct MacdSettings {
  int rapida = 12;
  int lenta = 26;
  int sinal = 9;
};
struct KeltnerSettings {
  int periodo = 20;
  double deslocamento = 2.0;
  std::string_view media = "ema";
};

Direction apply_adx_psar_strategy(CandleSpan velas, std::string_view ativo, const AdxSettings& adx = {});
Direction apply_macd_adx_strategy(CandleSpan velas, std::string_view ativo, const MacdSettings& macd = {},
                                  const AdxSettings& adx = {});
Direction apply_keltner_rsi_strategy(CandleSpan velas, std::string_view ativo, const KeltnerSettings& keltner = {},
                                     const RsiZones& rsi = {});
Direction apply_keltner_macd_strategy(CandleSpan velas, std::string_view ativo, const KeltnerSettings& keltner = {},
                                      const MacdSettings& macd = {});
Direction apply_keltner_adx_strategy(CandleSpan velas, std::string_view ativo, const KeltnerSettings& keltner = {},
                                     const AdxSettings& adx = {});
Direction apply_fractals_strategy(CandleSpan velas, std::string_view ativo, int fractal_periodo = 5);
Direction apply_donchian_strategy(CandleSpan velas, std::string_view ativo, int donchian_periodo = 20);

struct SupportResistanceSettings {
  int ma_rapida = 9;
  int ma_lenta = 21;
  double gap_percentage = 0.1;  // thousandths of the previous close
  int lookback = 20;
  double proximity = 0.2;     // received, not used
  bool use_proximity = true;  // received, not used
};
Direction apply_support_resistance_strategy(CandleSpan velas, std::string_view ativo,
                                            const SupportResistanceSettings& sr = {});

struct PriceLogicSettings {
  int lookback = 20;
  double proximity_pct = 0.2;
  bool allow_breakout = true;
  bool confirmar_teste_nivel = true;
  double min_channel_pct = 0.3;
  bool exigir_comando_unico = false;
  bool evitar_apos_marubozu = false;
  double wick_max_pct = 0.08;
  bool taxa_dividida_reforca = false;
};
Direction apply_price_logic_strategy(CandleSpan velas, std::string_view ativo, const PriceLogicSettings& pl = {});

// Shape of one candle for the price logic.
struct CandleShape {
  bool no_upper_wick = false;
  bool no_lower_wick = false;
  bool marubozu = false;
  bool single_command_up = false;
  bool single_command_down = false;
};
CandleShape _pl_wick_pct(const CandleRecord& candle, double wick_max_pct);
bool _pl_taxa_dividida_reversao_alta(const CandleRecord& prev, const CandleRecord& last, double wick_max_pct);
bool _pl_taxa_dividida_reversao_baixa(const CandleRecord& prev, const CandleRecord& last, double wick_max_pct);

}  // namespace tarvelo
