#pragma once
// The configuration interface shared by the local file source (ConfigManager)
// and the cloud database source. Only `get` and a few whole-source operations
// differ between sources; every typed and grouped getter is built on `get` here,
// so both sources answer with the same keys, defaults and bounds.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvelo {

// A stored value: a text, or a list of texts (a value written with commas).
class ConfigValue {
 public:
  ConfigValue() : value_(std::string()) {}
  ConfigValue(const char* text) : value_(std::string(text ? text : "")) {}
  ConfigValue(std::string text) : value_(std::move(text)) {}
  ConfigValue(std::string_view text) : value_(std::string(text)) {}
  ConfigValue(std::vector<std::string> items) : value_(std::move(items)) {}

  bool is_list() const { return std::holds_alternative<std::vector<std::string>>(value_); }
  bool is_text() const { return !is_list(); }
  // Precondition: is_text() / is_list().
  const std::string& text() const { return std::get<std::string>(value_); }
  const std::vector<std::string>& items() const { return std::get<std::vector<std::string>>(value_); }

  // The text itself; a list as its items joined by ", ".
  std::string to_text() const;

  friend bool operator==(const ConfigValue&, const ConfigValue&) = default;

 private:
  std::variant<std::string, std::vector<std::string>> value_;
};

struct MartingaleConfig {
  bool usar_martingale = false;
  int niveis_martingale = 0;
  double fator_martingale = 2.0;
  bool somente_recuperacao = false;
  bool inverter_gale = false;
  bool gale_oposto = false;
};

struct MasanielloConfig {
  bool usar_masaniello = false;
  int num_eventos = 0;
  int vitorias_esperadas = 0;
  double payout_medio = 1.87;  // as odds
  bool reiniciar_ciclos = false;
};

struct SorosConfig {
  bool usar_soros = false;
  int niveis_soros = 1;
  bool usar_protecao = false;
  int niveis_protecao = 0;
  double fator_protecao = 2.0;
};

struct StrategyConfig {
  int estrategia = 0;
  int timeframe = 60;
  std::string tipo = "DIGITAL";
  std::vector<std::string> confluencias;
  int qnt_velas = 100;
  int max_segundo_entrada = 3;
};

struct AjustesConfig {
  double valor_entrada = 10.0;
  double stop_win = 100.0;
  double stop_loss = 50.0;
};

struct DisplayConfig {
  bool ocultar_valores = false;
  int atualizar_pares = 0;
};

struct LimiteConfig {
  int limite_win = 0;
  int limite_loss = 0;
  int limite_duracao = 0;
  int max_win_consecutivo = 0;
  int max_loss_consecutivo = 0;
};

// Shared by get_asset_filter_config (trading) and get_filtros_config (the
// start-up table); they differ only in how "N" of filtrar_ttz is read.
struct AssetFilterConfig {
  std::vector<std::string> ignorar_ativos;
  std::vector<std::string> filtrar_ativos;
  std::vector<std::string> filtrar_ttz;
};
using FiltrosConfig = AssetFilterConfig;

struct BrokerConfig {
  std::string broker;
  std::string conta = "PRACTICE";  // "PRACTICE", "REAL" or "TOURNAMENT"
  std::string email;
  std::string senha;  // never log or show
};

struct TelegramConfig {
  std::string token;  // never log or show
  std::string chat_id;
  bool notificar_entrada = false;
  bool notificar_resultado = false;
};

// Not locked: every operation runs on the main thread.
class ConfigSource {
 public:
  virtual ~ConfigSource() = default;

  // The stored value, or `default_value` when the section or the key is missing.
  virtual std::optional<ConfigValue> get(std::string_view section, std::string_view key,
                                         std::optional<ConfigValue> default_value = std::nullopt) const = 0;

  bool get_bool(std::string_view section, std::string_view key, bool default_value = false) const;
  int get_int(std::string_view section, std::string_view key, int default_value = 0,
              std::optional<int> min_value = std::nullopt) const;
  double get_float(std::string_view section, std::string_view key, double default_value = 0.0,
                   std::optional<double> min_value = std::nullopt,
                   std::optional<double> max_value = std::nullopt) const;
  // A stake or stop: a number, or "N%" of `balance`, sign kept (a stop loss of
  // -30 stays -30). Unreadable or non-finite values give the default.
  double get_percentage_value(std::string_view section, std::string_view key, double default_value = 0.0,
                              double balance = 0.0) const;
  std::vector<std::string> get_list(std::string_view section, std::string_view key,
                                    std::vector<std::string> default_value = {}) const;
  // An S/N switch: true only for "S" in any case ("SIM", "Y" ... are off).
  bool get_switch(std::string_view section, std::string_view key, std::string_view default_value = "N") const;

  MartingaleConfig get_martingale_config() const;
  MasanielloConfig get_masaniello_config() const;
  SorosConfig get_soros_config() const;
  StrategyConfig get_strategy_config() const;
  AjustesConfig get_ajustes_config(double balance = 0.0) const;
  DisplayConfig get_display_config() const;
  LimiteConfig get_limite_config() const;
  AssetFilterConfig get_asset_filter_config() const;
  FiltrosConfig get_filtros_config() const;
  std::vector<std::string> get_confluencias_config() const;

  // Per source; the base gives the file source's rules.
  virtual BrokerConfig get_broker_config() const;
  virtual TelegramConfig get_telegram_config() const;
  // Fixed Brazilian Portuguese error texts, empty when valid.
  virtual std::vector<std::string> validate_config(bool validar_credenciais = true) const;

  virtual void reload_config() = 0;
  virtual bool is_config_missing() const = 0;
  // The error of a store that did not answer while the source loaded (a
  // database that is down): the configuration is then unknown, not missing.
  virtual std::optional<std::string> unreachable_store_error() const { return std::nullopt; }
  // The file whose modification time the hot reload watches.
  virtual std::string config_file() const = 0;

  static double _payout_to_odds(double value);

  // Where a line goes when a getter answers its default or a bound in place
  // of a value the user wrote (unreadable, a list, out of bounds). Each
  // written value is reported once; nothing is said while no sink is set.
  void set_fallback_notice(std::function<void(const std::string& line)> sink) const;
  // Says once that `written` of [section] key was not used as written: `why`
  // and the value `used` in its place.
  void note_fallback(std::string_view section, std::string_view key, const std::string& written,
                     const std::string& why, const std::string& used) const;

 protected:
  // The raw value as a text, or `default_value` when missing.
  std::string get_text(std::string_view section, std::string_view key, std::string_view default_value = "") const;

 private:
  struct FallbackNotices;
  // Shared, so that a copied source reports into the same sink and set.
  std::shared_ptr<FallbackNotices> fallback_notices_ = make_fallback_notices();
  static std::shared_ptr<FallbackNotices> make_fallback_notices();
};

// --- Normalisations of single keys -----------------------------------------

// A whole decimal number with optional surrounding blanks and sign; none when
// the text is anything else or out of range.
std::optional<long long> parse_whole_number(std::string_view text);
// A decimal number with optional fraction and exponent (no nan, no inf).
std::optional<double> parse_decimal_number(std::string_view text);

// `conta` of AJUSTES: 1 "PRACTICE", 2 "REAL", 3 "TOURNAMENT"; anything else
// (another number, no whole number, a list) "PRACTICE".
std::string account_type_from_conta(const ConfigValue& conta);

// The brokers `corretora` may name, lower case.
const std::vector<std::string>& supported_brokers();
// `corretora` lower-cased, aliases resolved ("polariumbroker" -> "polarium");
// none when it names no supported broker.
std::optional<std::string> normalize_broker(std::string_view corretora);

// `idioma`: "pt_BR", "en_US", "es_ES" read as "pt-BR", "en-US", "es-ES"; any
// other text unchanged.
std::string normalize_language(std::string_view idioma);

// `interface`: true for the plain-line styles (basica, basic, classica,
// classic, tradicional, traditional, any case); false means the dashboard.
bool is_plain_interface(std::string_view interface_style);

}  // namespace tarvelo
