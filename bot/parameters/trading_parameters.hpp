#pragma once
// The trading parameters of the run and the operations that derive them from
// the configuration: once before connecting (no balance yet), after every
// connection against the account balance, and at each hot reload.
//
// The derivations know nothing of the bot object: they take the configuration
// source, the balance, a few flags, the bot attributes they set
// (`ParameterBotState`) and a line sink, so the bot only forwards to them.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/config_source.hpp"
#include "strategies/named_settings.hpp"

namespace tarvelo {

class Masaniello;
namespace broker {
class BrokerFacade;
}

// One record for the process. Fields that have no value before the first
// derivation are optional; the indicator settings hold the first derivation's
// defaults until then (nothing reads them earlier).
struct TradingParameters {
  // --- login and session ----------------------------------------------------
  std::string broker = "IQOPTION";
  std::string conta = "PRACTICE";
  std::string email = "usuario@exemplo.com";
  // Never printed, logged or shown: displays use mask_password().
  std::string senha = "xxxx";
  bool automatic_mode = false;
  std::optional<double> bot_start_time;

  // --- strategy and instrument ---------------------------------------------
  std::string estrategia = "sinais_txt";
  int estrategia_num = 0;
  int timeframe = 60;
  std::string tipo = "DIGITAL";
  std::optional<int> qnt_velas;
  std::optional<int> exp;

  // --- stake and stops ------------------------------------------------------
  double valor_entrada = 10.0;
  double stop_win = 100.0;
  double stop_loss = 50.0;

  // --- money management -----------------------------------------------------
  int martingale = 0;
  double fator_mg = 2.0;
  bool inverter_gale = false;
  bool gale_oposto = false;
  bool somente_recuperacao = false;
  bool usar_masaniello = false;
  int masaniello_num_eventos = 0;
  int masaniello_vitorias_esperadas = 0;
  double masaniello_payout_medio = 0.0;
  bool masaniello_reiniciar_ciclos = false;
  bool usar_soros = false;
  int niveis_soros = 1;
  std::optional<bool> usar_protecao;
  std::optional<int> niveis_protecao;
  std::optional<double> fator_protecao;

  // --- the 87 indicator settings, named as their AJUSTES keys ---------------
  // trend
  double trend_threshold = 0.7;
  int reversal_candles = 5;
  // RSI
  int rsi_minimo = 0;
  int rsi_maximo = 0;
  int rsi_compra_inicio = 0;
  int rsi_compra_final = 30;
  int rsi_venda_inicio = 70;
  int rsi_venda_final = 100;
  int rsi_periodo = 14;
  // EMA, SMA
  int ema_rapida = 9;
  int ema_lenta = 21;
  int ema_sinal = 5;
  int sma_rapida = 9;
  int sma_lenta = 21;
  int sma_sinal = 5;
  // ADX, MACD
  int adx_periodo = 14;
  int adx_minimo = 20;
  int adx_maximo = 100;
  int macd_rapida = 12;
  int macd_lenta = 26;
  int macd_sinal = 9;
  // Keltner, fractals, Donchian
  int keltner_periodo = 20;
  double keltner_deslocamento = 2.0;
  std::string keltner_media = "ema";
  int fractal_periodo = 7;
  int donchian_periodo = 20;
  // Choppiness
  int chop_periodo = 14;
  int chop_atr_periodo = 1;
  double chop_minimo = 38.2;
  double chop_maximo = 61.8;
  // Pearson
  int pearson_periodo = 30;
  double pearson_minimo = 0.5;
  std::string pearson_source1 = "close";
  std::string pearson_source2 = "close";
  int pearson_shift = 0;
  // stochastic
  int stoch_k_periodo = 14;
  int stoch_d_periodo = 3;
  int stoch_smooth_k = 1;
  int stoch_smooth_d = 3;
  double stoch_sobrecompra = 80.0;
  double stoch_sobrevenda = 20.0;
  // ALMA
  int alma_length = 10;
  double alma_sigma = 6.0;
  double alma_distribution_offset = 0.85;
  int alma_lenta = 21;
  int alma_rapida = 9;
  int alma_sinal = 5;
  // Chinesa
  int chinesa_periodo = 12;
  int chinesa_sma_a = 2;
  int chinesa_sma_b = 30;
  int chinesa_ema = 2;
  int chinesa_sma_a_o = 3;
  int chinesa_sma_b_o = 30;
  // trend counting
  double fator_tendencia = 0.85;
  double max_tendencia = 1.0;
  int max_sequencia = 7;
  int min_sequencia = 3;
  int velas_tendencia = 10;
  // support and resistance
  int sr_ma_rapida = 9;
  int sr_ma_lenta = 21;
  int sr_lookback = 20;
  double sr_gap_percentage = 0.1;
  double sr_proximity = 0.2;
  bool sr_use_proximity = true;
  // price logic
  int pl_lookback = 20;
  double pl_proximity_pct = 0.2;
  double pl_min_channel_pct = 0.3;
  double pl_wick_max_pct = 0.08;
  bool pl_allow_breakout = true;
  bool pl_confirmar_teste_nivel = true;
  bool pl_exigir_comando_unico = false;
  bool pl_evitar_apos_marubozu = false;
  bool pl_taxa_dividida_reforca = false;
  // FIT
  int fit_ma_fast = 1;
  int fit_ma_slow = 34;
  int fit_signal = 5;
  // SEAL
  int seal_ma_fast_period = 5;
  int seal_ma_slow_period = 8;
  int seal_ma_trend_period = 100;
  int seal_ma_avg = 2;
  int seal_signal_period = 5;
  int seal_sync_resolution = 300;
  int seal_filter_resolution = 300;
  bool seal_use_engulfing_ma_aligned = false;
  bool seal_use_macd_cross = false;
  bool seal_use_macd_zero = false;
  bool seal_use_histo_zero = false;
};

// What a parameter display shows in place of the password.
std::string mask_password(std::string_view senha);

// One row of the indicator-settings table: the AJUSTES key (also the field's
// name), where it lives in the record and how each derivation reads it.
struct IndicatorSetting {
  // How the first derivation treats the key: read like the connection
  // derivation, fixed to first_default without reading, read with no bound
  // (rsi_minimo/maximo), or set by the RSI zone rule when it applies.
  enum class First { Read, Fixed, Unbounded, RsiZone };
  using Field = std::variant<int TradingParameters::*, double TradingParameters::*, bool TradingParameters::*,
                             std::string TradingParameters::*>;
  std::string_view key;
  Field field;
  // Defaults of the first and of the connection derivation (a boolean as 0/1;
  // texts use text_default).
  double first_default;
  double connection_default;
  std::optional<double> min_value;
  std::optional<double> max_value;
  std::string_view text_default;
  bool confluence;  // also handed to the confluence filter
  First first = First::Read;
};

// The 87 rows in table order.
std::span<const IndicatorSetting> indicator_settings();

// The analysis request's named values: the 87 settings under their key names
// and `timeframe` (the caller adds `bot_instance`).
NamedSettings analysis_settings(const TradingParameters& params);
// The 45 settings that also go to the confluence filter, and `timeframe`.
NamedSettings confluence_settings(const TradingParameters& params);

// The process-wide record behind one lock: derivations write under it, readers
// on other threads copy what they need under it.
class TradingParametersStore {
 public:
  TradingParameters snapshot() const {
    std::lock_guard lock(mutex_);
    return params_;
  }
  // Runs `fn(TradingParameters&)` under the lock and answers its result.
  template <typename F>
  auto update(F&& fn) -> decltype(fn(std::declval<TradingParameters&>())) {
    std::lock_guard lock(mutex_);
    return fn(params_);
  }
  template <typename F>
  auto read(F&& fn) const -> decltype(fn(std::declval<const TradingParameters&>())) {
    std::lock_guard lock(mutex_);
    return fn(params_);
  }
  // Back to the start values (tests).
  void reset() {
    std::lock_guard lock(mutex_);
    params_ = TradingParameters{};
  }

 private:
  mutable std::mutex mutex_;
  TradingParameters params_;
};

// The one instance of the process.
TradingParametersStore& trading_parameters();

// Where the derivations' console lines go: the dashboard's log while it is
// active, standard output otherwise. `write` gets one finished line.
struct ParameterSink {
  std::function<void(const std::string&)> write;
  bool dashboard = false;
  void operator()(const std::string& line) const {
    if (write) write(line);
  }
};
// A sink that prints to standard output.
ParameterSink stdout_sink();

// The bot-object attributes the derivations and the hot reload set. The bot
// owns one and hands it to every call.
struct ParameterBotState {
  // Set by the first derivation.
  bool recarregar_config = false;
  std::optional<std::string> config_timestamp;
  bool hide_amounts = false;
  int atualizar_pares_intervalo = 0;
  std::optional<double> last_assets_update;
  int limite_win = 0;
  int limite_loss = 0;
  int limite_duracao = 0;
  int max_win_consecutivo = 0;
  int max_loss_consecutivo = 0;
  std::vector<int> won_step = std::vector<int>(10, 0);
  int nivel_soros = 0;
  double valor_soros = 0.0;
  // Set by the connection and reload derivations.
  std::shared_ptr<Masaniello> masaniello_instance;
  std::optional<double> _masaniello_stake_scale;
  std::string currency_code = "USD";
  std::string cifrao = "$";
  std::optional<std::string> motivo_encerramento;
};

// The bot's values and hooks the derivations read but do not own.
struct DerivationContext {
  // Strategy chosen in the parameter dialogue; empty when none.
  std::string estrategia_escolhida;
  // The bot's account type ("PRACTICE", "REAL", "TOURNAMENT").
  std::string account_type = "PRACTICE";
  // The current facade; null when none exists.
  std::shared_ptr<broker::BrokerFacade> facade;
  // The registry's display name of a strategy number ("" when unknown).
  std::function<std::string(int)> strategy_name;
  // Replays a resumed cloud session's results onto a freshly built plan.
  std::function<void(Masaniello&)> replay_masaniello;
  // The post-connection dialogue, given the balance; run at the first
  // successful connection of the run only.
  std::function<void(double)> post_connection_dialogue;
  bool first_connection = false;
  // A connection during the session (a re-creation): a Masaniello plan of
  // unchanged settings is kept whole, so its cycle goes on at its step.
  bool keep_masaniello_plan = false;
  // What percentages are taken of instead of the balance read (a resumed
  // session's initial balance at its start); none: the balance.
  std::optional<double> percent_basis;
};

// inicializar_variaveis: the first derivation (before connecting). Writes
// the record and the first-derivation attributes of `state`; prints to `out`
// (standard output in the bot).
void inicializar_variaveis(const ConfigSource& config, TradingParametersStore& store, ParameterBotState& state,
                           const DerivationContext& ctx, const ParameterSink& out);

// _reconfigurar_variaveis_dinamicas: the connection derivation, or with
// `is_reload` the reload derivation. `saldo_conta` none reads the balance from
// `ctx.facade`. False when the session must not go on (minimum stake).
bool _reconfigurar_variaveis_dinamicas(const ConfigSource& config, TradingParametersStore& store,
                                       ParameterBotState& state, const DerivationContext& ctx, const ParameterSink& out,
                                       std::optional<double> saldo_conta = std::nullopt, bool is_reload = false);

// _configure_language: switches the translation table to AJUSTES `idioma`.
// Answers the active code afterwards.
std::string _configure_language(const ConfigSource& config, const ParameterSink& out);
// The display name of a language code ("Español" for es-ES, the code itself
// for an unknown one).
std::string language_display_name(std::string_view code);

// _validar_confluencias: (valid names upper-cased, invalid names unchanged),
// both in input order.
std::pair<std::vector<std::string>, std::vector<std::string>> _validar_confluencias(
    const std::vector<std::string>& names);

// _obter_texto_gerenciamento: the one-line money-management summary.
std::string _obter_texto_gerenciamento(const TradingParameters& params, bool has_masaniello_plan);

struct NotificationInfo {
  std::string broker;
  std::string conta;
  std::string estrategia;
  std::string confluencias;
  std::string gerenciamento;
};

// _obter_info_telegram. `broker` and `account_type` are the bot's.
NotificationInfo _obter_info_telegram(const ConfigSource& config, const TradingParameters& params,
                                      const std::string& estrategia_escolhida, const std::string& broker,
                                      const std::string& account_type,
                                      const std::function<std::string(int)>& strategy_name,
                                      bool has_masaniello_plan);

// Minimum stake of the broker for an account type and currency, and the
// account word shown in the refusal ("REAL", "TORNEIO", "DEMO").
struct MinimumStake {
  double min_stake;
  std::string account_word;
};
MinimumStake minimum_stake(std::string_view account_type, std::string_view currency_code);

// The configuration file's modification time as local "%Y-%m-%d %H:%M:%S";
// throws std::runtime_error (without the path's contents) when unreadable.
std::string config_file_timestamp(const std::string& path);

// The expiry label of the dashboard: "M" + timeframe // 60 when the timeframe
// is at least 60 s, else "M1"; 0 counts as 60.
std::string expiry_label(int timeframe);

enum class ReloadResult { NotReloaded, Reloaded, FatalError };

// What a hot reload of the trading loops came to.
enum class EngineReload { not_reloaded, reloaded, fatal_error };

// What the hot reload needs besides the derivation's arguments.
struct HotReloadHooks {
  // Rebuilds the Telegram notifier over the configuration; answers its chat
  // id when its notifications are on.
  std::function<std::optional<std::int64_t>()> rebuild_telegram;
  // Updates the dashboard after a reload (only called while it is active).
  std::function<void()> update_dashboard;
};

// verificar_e_recarregar_config: reloads and re-derives when the file's
// modification time changed (at one-second resolution).
ReloadResult verificar_e_recarregar_config(ConfigSource& config, TradingParametersStore& store,
                                           ParameterBotState& state, const DerivationContext& ctx,
                                           const ParameterSink& out, const HotReloadHooks& hooks);

}  // namespace tarvelo
