#pragma once
// The confluence filter: small indicator checks on the candle series that must
// confirm a direction before it is traded. `check_confluences` runs the
// configured checks in the order given, stops at the first refusal,
// disagreement, unknown name or error, and combines the answers.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "strategies/basic_strategies.hpp"
#include "strategies/candle_record.hpp"
#include "strategies/direction.hpp"
#include "strategies/indicators.hpp"
#include "strategies/named_settings.hpp"

namespace tarvelo {

class StrategyBot;

// A check's answer and the filter's verdict: a direction, an approval without
// direction, or a refusal (tests false).
enum class ConfluenceAnswer { refusal, approval, call, put };

constexpr bool is_approved(ConfluenceAnswer a) { return a != ConfluenceAnswer::refusal; }
// "call"/"put" for a direction, Direction::none otherwise.
Direction direction_of(ConfluenceAnswer a);
// "call", "put", "True" or "False".
std::string_view to_string(ConfluenceAnswer a);

// The 25 upper-case names of CONFLUENCE_FUNCTIONS, in table order.
const std::vector<std::string>& confluence_names();
// Whether the name (any case) is one of them.
bool is_known_confluence(std::string_view name);

// `expected_direction` Direction::none means "none given". Lines go to the
// dashboard's log when the bot has the dashboard mode and a dashboard, else to
// standard output.
ConfluenceAnswer check_confluences(CandleSpan velas, const std::vector<std::string>& confluences_list,
                                   Direction expected_direction = Direction::none,
                                   const std::shared_ptr<StrategyBot>& bot_instance = nullptr,
                                   const NamedSettings& settings = {});

// ---- The checks, each callable on its own ----

ConfluenceAnswer check_trend_confluence(CandleSpan velas, double trend_threshold = 0.7, double max_trend = 1.0,
                                        int reversal_candles = 5, int max_sequencia = 0, int min_sequencia = 0);
ConfluenceAnswer check_ema_confluence(CandleSpan velas, int ema_lenta = 21);
ConfluenceAnswer check_ema2_confluence(CandleSpan velas, int ema_rapida = 9);
ConfluenceAnswer check_ema3_confluence(CandleSpan velas, int ema_sinal = 5);
ConfluenceAnswer check_psar_confluence(CandleSpan velas);
ConfluenceAnswer check_macd_confluence(CandleSpan velas, int macd_rapida = 12, int macd_lenta = 26, int macd_sinal = 9);
ConfluenceAnswer check_adx_confluence(CandleSpan velas, int adx_periodo = 14, double adx_minimo = 20,
                                      double adx_maximo = 100);
ConfluenceAnswer check_keltner_confluence(CandleSpan velas, int keltner_periodo = 20, double keltner_deslocamento = 2.0);
ConfluenceAnswer check_safe_keltner_confluence(CandleSpan velas, int keltner_periodo = 20,
                                               double keltner_deslocamento = 2.0, std::string_view keltner_media = "ema");
ConfluenceAnswer check_fractals_confluence(CandleSpan velas, int fractal_periodo = 5);
ConfluenceAnswer check_rsi_confluence(CandleSpan velas, const RsiZones& rsi = {});
ConfluenceAnswer check_sma_confluence(CandleSpan velas, int sma_lenta = 21);
ConfluenceAnswer check_sma2_confluence(CandleSpan velas, int sma_rapida = 9);
ConfluenceAnswer check_sma3_confluence(CandleSpan velas, int sma_sinal = 5);
ConfluenceAnswer check_donchian_confluence(CandleSpan velas, int donchian_periodo = 20);
ConfluenceAnswer check_sma_cross_confluence(CandleSpan velas, int sma_lenta = 21, int sma_sinal = 5);
ConfluenceAnswer check_ema_cross_confluence(CandleSpan velas, int ema_lenta = 21, int ema_sinal = 5);
ConfluenceAnswer check_alma_confluence(CandleSpan velas, int alma_length = 10, double alma_sigma = 6.0,
                                       double alma_distribution_offset = 0.85);
ConfluenceAnswer check_alma2_confluence(CandleSpan velas, int alma_lenta = 21, int alma_rapida = 9,
                                        double alma_sigma = 6.0, double alma_distribution_offset = 0.85);
ConfluenceAnswer check_alma_cross_confluence(CandleSpan velas, int alma_lenta = 21, int alma_sinal = 5,
                                             double alma_sigma = 6.0, double alma_distribution_offset = 0.85);
ConfluenceAnswer check_support_resistance_confluence(CandleSpan velas, const SupportResistanceSettings& sr = {});
ConfluenceAnswer check_chop_confluence(CandleSpan velas, int chop_periodo = 14, int chop_atr_periodo = 1,
                                       double chop_minimo = 38.2, double chop_maximo = 61.8);
ConfluenceAnswer check_pearson_confluence(CandleSpan velas, int pearson_periodo = 30, double pearson_minimo = 0.5,
                                          std::string_view pearson_source1 = "close",
                                          std::string_view pearson_source2 = "close", int pearson_shift = 0);
ConfluenceAnswer check_stochastic_confluence(CandleSpan velas, int stoch_k_periodo = 14, int stoch_d_periodo = 3,
                                             int stoch_smooth_k = 1, int stoch_smooth_d = 3,
                                             double stoch_sobrecompra = 80, double stoch_sobrevenda = 20);

}  // namespace tarvelo
