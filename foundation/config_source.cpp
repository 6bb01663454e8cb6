/*
 * Turns raw configuration values into typed settings: text, yes/no flags, whole and decimal
 * numbers with bounds, amounts given as numbers or as a percentage of a balance, and comma lists,
 * then groups them into strategy, money-management, filter, broker and Telegram settings. Every
 * typed getter starts from the virtual get. A value that is written but cannot be used falls back
 * to a default and, through note_fallback, sends one warning per section, key and written text to
 * a sink the caller installs. Number parsing checks its own syntax first and then uses from_chars,
 * which ignores the locale.
 */
#include "foundation/config_source.hpp"

#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <mutex>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "foundation/number_format.hpp"
#include "foundation/symbols.hpp"

namespace tarvelo {
namespace {

constexpr std::string_view kBlanks = " \t\r\n\f\v";

std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Rounded to two decimals as the decimal text would be (half-even on the
// exact binary value), without the error of multiplying by 100.
double round2(double v) {
  if (!std::isfinite(v)) return v;
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  if (r.ec != std::errc()) return v;
  double out = v;
  std::from_chars(buf, r.ptr, out);
  return out;
}

// Wraps a text default so it can be passed to get.
std::optional<ConfigValue> text_default(std::string text) { return ConfigValue(std::move(text)); }

void add_item(std::vector<std::string>& out, std::string_view item) {
  item = trim(item);
  // Blank items are dropped, so "a,,b" yields only a and b.
  if (!item.empty()) out.emplace_back(item);
}

}  // namespace

// A list is joined with ", ", the form shown in warnings and searched by the secret check.
std::string ConfigValue::to_text() const {
  if (is_text()) return text();
  std::string out;
  for (size_t i = 0; i < items().size(); ++i) {
    if (i) out += ", ";
    out += items()[i];
  }
  return out;
}

std::optional<long long> parse_whole_number(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // The digit check rejects inner blanks, signs and any other character before from_chars runs;
  // "", "+" and "-" already returned nothing above.
  for (char c : text)
    if (!is_digit(c)) return std::nullopt;
  // The magnitude is read unsigned so that "-9223372036854775808" maps to LLONG_MIN, whose
  // magnitude does not fit in long long; anything larger in either direction gives nothing.
  unsigned long long magnitude = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  if (negative) {
    if (magnitude > static_cast<unsigned long long>(LLONG_MAX) + 1ULL) return std::nullopt;
    return magnitude == static_cast<unsigned long long>(LLONG_MAX) + 1ULL ? LLONG_MIN
                                                                          : -static_cast<long long>(magnitude);
  }
  if (magnitude > static_cast<unsigned long long>(LLONG_MAX)) return std::nullopt;
  return static_cast<long long>(magnitude);
}

std::optional<double> parse_decimal_number(std::string_view text) {
  text = trim(text);
  bool negative = false;
  // The sign is removed here and applied at the end because from_chars accepts no leading '+'.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // digits [. digits] [e [sign] digits], at least one mantissa digit.
  size_t i = 0, mantissa_digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++mantissa_digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++mantissa_digits;
  }
  // At least one mantissa digit is required, so ".5" and "5." pass while ".", "e3" and text forms
  // such as "inf" or "nan" are rejected before from_chars sees them.
  if (mantissa_digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  double value = 0.0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // An overflowing exponent such as "1e400" fails through the range error or the finiteness test,
  // giving nothing.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return negative ? -value : value;
}

// Only the whole numbers 2 and 3 choose another account: " 2 " gives REAL after trimming, while
// "1", "4", text and lists all give PRACTICE.
std::string account_type_from_conta(const ConfigValue& conta) {
  if (conta.is_list()) return "PRACTICE";
  auto n = parse_whole_number(conta.text());
  if (n == 2) return "REAL";
  if (n == 3) return "TOURNAMENT";
  return "PRACTICE";
}

const std::vector<std::string>& supported_brokers() {
  static const std::vector<std::string> brokers = {
      "avalon",   "atriun",      "broker10",   "bullex",   "casatrade", "capitalbear", "dayprofit",
      "exnova",   "iqoption",    "mangotrade", "nyrion",   "optgobroker", "polarium"};
  return brokers;
}

// Matching is case-insensitive but untrimmed: aliases are checked first, so "PolariumBroker" gives
// "polarium", then the supported list, so "Exnova" gives "exnova"; anything else gives nothing.
std::optional<std::string> normalize_broker(std::string_view corretora) {
  std::string name = lower(corretora);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> aliases{{
      {"polariumbroker", "polarium"},
      {"atriuna", "atriun"},
      {"nyrionbroker", "nyrion"},
  }};
  for (auto [alias, broker] : aliases)
    if (name == alias) return std::string(broker);
  for (const auto& b : supported_brokers())
    if (name == b) return name;
  return std::nullopt;
}

// Only the three underscore forms are rewritten; any other text is returned as given.
std::string normalize_language(std::string_view idioma) {
  if (idioma == "pt_BR") return "pt-BR";
  if (idioma == "en_US") return "en-US";
  if (idioma == "es_ES") return "es-ES";
  return std::string(idioma);
}

// A case-insensitive exact match against the six accepted names.
bool is_plain_interface(std::string_view interface_style) {
  static constexpr std::array<std::string_view, 6> plain{"basica",   "basic",       "classica",
                                                         "classic", "tradicional", "traditional"};
  std::string style = lower(interface_style);
  for (auto p : plain)
    if (style == p) return true;
  return false;
}

// --- defaults taken in place of written values ---------------------------------

// The sink and the values already reported; the derivations may read the
// configuration on a reconnection worker too.
struct ConfigSource::FallbackNotices {
  std::mutex mutex;
  std::function<void(const std::string&)> sink;
  // Keyed on section, key and written text, so the same bad value warns once per process while a
  // changed value warns again; setting a new sink does not clear it.
  std::set<std::tuple<std::string, std::string, std::string>> said;
};

std::shared_ptr<ConfigSource::FallbackNotices> ConfigSource::make_fallback_notices() {
  return std::make_shared<FallbackNotices>();
}

void ConfigSource::set_fallback_notice(std::function<void(const std::string& line)> sink) const {
  std::lock_guard lock(fallback_notices_->mutex);
  fallback_notices_->sink = std::move(sink);
}

// With no sink installed it returns before recording, so a value met earlier is still reported
// once a sink exists. The sink is copied under the lock and called after unlocking, so a sink that
// reads the configuration again and notes another fallback does not block on this mutex; any
// exception it throws is swallowed so a warning never breaks a lookup.
void ConfigSource::note_fallback(std::string_view section, std::string_view key, const std::string& written,
                                 const std::string& why, const std::string& used) const {
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard lock(fallback_notices_->mutex);
    if (!fallback_notices_->sink) return;
    if (!fallback_notices_->said.emplace(std::string(section), std::string(key), written).second) return;
    sink = fallback_notices_->sink;
  }
  try {
    sink(format_warning(fmt::format("Configuração [{}] {} = {}: {}; usando {}", section, key, written, why, used)));
  } catch (...) {
  }
}

namespace {

// A value is written when the key is there with more than blanks: an empty
// value is the usual way of asking for the default.
std::optional<ConfigValue> written_value(const ConfigSource& config, std::string_view section, std::string_view key) {
  // Missing keys, blank text and empty lists all count as not written, which lets getters separate
  // "use the default" from "written but unusable".
  auto v = config.get(section, key);
  if (!v) return std::nullopt;
  if (v->is_text() && trim(v->text()).empty()) return std::nullopt;
  if (v->is_list() && v->items().empty()) return std::nullopt;
  return v;
}

constexpr const char* kNotANumber = "não é um número";
constexpr const char* kNotAWholeNumber = "não é um número inteiro";
constexpr const char* kAList = "vírgula não é separador decimal (use ponto)";

}  // namespace

// --- typed lookups ----------------------------------------------------------

std::string ConfigSource::get_text(std::string_view section, std::string_view key,
                                   std::string_view default_value) const {
  // The default is also handed to get, and a list comes back joined with ", ".
  auto v = get(section, key, ConfigValue(default_value));
  return v ? v->to_text() : std::string(default_value);
}

bool ConfigSource::get_bool(std::string_view section, std::string_view key, bool default_value) const {
  // The default travels as "True" or "False" so that it passes the same test as written text.
  // Matching is case-insensitive on the untrimmed text; anything outside the six yes forms is
  // false, and a non-empty list is true.
  auto v = get(section, key, text_default(default_value ? "True" : "False"));
  if (!v) return default_value;
  if (v->is_list()) return !v->items().empty();
  static constexpr std::array<std::string_view, 6> yes{"S", "SIM", "Y", "YES", "TRUE", "1"};
  std::string u = upper(v->text());
  for (auto y : yes)
    if (u == y) return true;
  return false;
}

bool ConfigSource::get_switch(std::string_view section, std::string_view key, std::string_view default_value) const {
  auto v = get(section, key, ConfigValue(default_value));
  // Only "S" in either case is on; lists and any other text are off.
  if (!v || v->is_list()) return false;
  return upper(v->text()) == "S";
}

int ConfigSource::get_int(std::string_view section, std::string_view key, int default_value,
                          std::optional<int> min_value) const {
  auto v = written_value(*this, section, key);
  // Example with min_value 1 and default 0: a missing key gives 1, an empty key gives 0, "0" gives
  // 1 with a warning, and "abc" gives 0 with a warning, unclamped.
  if (!v) {
    // A missing key reads as its default, held to the bound; an empty one is the default.
    if (!get(section, key) && min_value && default_value < *min_value) return *min_value;
    return default_value;
  }
  const std::string written = v->to_text();
  if (v->is_list()) {
    note_fallback(section, key, written, kNotAWholeNumber, std::to_string(default_value));
    return default_value;
  }
  auto n = parse_whole_number(v->text());
  // Decimals, lists and values outside int range all fall back to the unbounded default.
  if (!n || *n < INT_MIN || *n > INT_MAX) {
    note_fallback(section, key, written, kNotAWholeNumber, std::to_string(default_value));
    return default_value;
  }
  int value = static_cast<int>(*n);
  if (min_value && value < *min_value) {
    // Below the minimum, the default is used when it meets the bound, otherwise the bound itself.
    value = default_value >= *min_value ? default_value : *min_value;
    note_fallback(section, key, written, fmt::format("abaixo do mínimo {}", *min_value), std::to_string(value));
  }
  return value;
}

double ConfigSource::get_float(std::string_view section, std::string_view key, double default_value,
                               std::optional<double> min_value, std::optional<double> max_value) const {
  auto v = written_value(*this, section, key);
  // A missing key is clamped into the bounds while an empty one returns the default as is; neither
  // warns.
  if (!v) {
    // A missing key reads as its default, held to the bounds; an empty one is the default.
    double value = default_value;
    if (get(section, key)) return value;
    if (min_value && value < *min_value) value = *min_value;
    if (max_value && value > *max_value) value = *max_value;
    return value;
  }
  const std::string written = v->to_text();
  if (v->is_list()) {
    note_fallback(section, key, written, kAList, shortest_double(default_value));
    return default_value;
  }
  auto parsed = parse_decimal_number(v->text());
  if (!parsed) {
    note_fallback(section, key, written, kNotANumber, shortest_double(default_value));
    return default_value;
  }
  double value = *parsed;
  // Each bound picks the default when it satisfies that bound, else the bound: with min 0, max 1
  // and default 0.5, "1.5" gives 0.5 with a warning. The maximum is checked after the minimum has
  // been applied.
  if (min_value && value < *min_value) {
    value = default_value >= *min_value ? default_value : *min_value;
    note_fallback(section, key, written, "abaixo do mínimo " + shortest_double(*min_value), shortest_double(value));
  }
  if (max_value && value > *max_value) {
    value = default_value <= *max_value ? default_value : *max_value;
    note_fallback(section, key, written, "acima do máximo " + shortest_double(*max_value), shortest_double(value));
  }
  return value;
}

// A missing or empty key returns the default silently. Text ending in '%' is a share of balance:
// "2.5%" with balance 333.33 gives 8.33325, rounded to 8.33. Other text is a plain amount. No
// bounds are applied, so negative amounts pass through.
double ConfigSource::get_percentage_value(std::string_view section, std::string_view key, double default_value,
                                          double balance) const {
  auto v = written_value(*this, section, key);
  if (!v) return default_value;
  const std::string written = v->to_text();
  if (v->is_list()) {
    note_fallback(section, key, written, kAList, shortest_double(default_value));
    return default_value;
  }
  const std::string& text = v->text();
  double amount = 0.0;
  if (!text.empty() && text.back() == '%') {
    std::string number;
    // Every '%' is removed, not only the last one, before the number is parsed.
    for (char c : text)
      if (c != '%') number.push_back(c);
    auto percent = parse_decimal_number(number);
    if (!percent) {
      note_fallback(section, key, written, "não é um percentual", shortest_double(default_value));
      return default_value;
    }
    // A non-finite balance only matters for the percentage form; plain amounts never read it.
    if (!std::isfinite(balance)) {
      note_fallback(section, key, written, "saldo da conta indisponível para o percentual",
                    shortest_double(default_value));
      return default_value;
    }
    amount = round2(*percent / 100.0 * balance);
  } else {
    auto parsed = parse_decimal_number(text);
    if (!parsed) {
      note_fallback(section, key, written, kNotANumber, shortest_double(default_value));
      return default_value;
    }
    amount = *parsed;
  }
  // The sign is the reader's business (the stop loss is taken as its absolute
  // value); only an amount that is no number at all falls back.
  if (!std::isfinite(amount)) {
    note_fallback(section, key, written, kNotANumber, shortest_double(default_value));
    return default_value;
  }
  return amount;
}

std::vector<std::string> ConfigSource::get_list(std::string_view section, std::string_view key,
                                                std::vector<std::string> default_value) const {
  // An empty text default makes a missing key come back as "", which returns default_value below.
  auto v = get(section, key, ConfigValue(""));
  if (!v) return default_value;
  std::vector<std::string> out;
  if (v->is_list()) {
    if (v->items().empty()) return default_value;
    for (const auto& item : v->items()) add_item(out, item);
    return out;
  }
  std::string_view text = v->text();
  if (text.empty()) return default_value;
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  while (!text.empty() && text.front() == '\'') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\'') text.remove_suffix(1);
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    add_item(out, text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Values in (1, 3.5] are taken as odds and rounded; values in (3.5, 100] as a percent payout, so
// 87 gives 1.87. Zero, negatives, values in (0, 1] and anything above 100 all give 1.87.
double ConfigSource::_payout_to_odds(double value) {
  if (value <= 0.0) return 1.87;
  if (value > 1.0 && value <= 3.5) return round2(value);
  if (value > 3.5 && value <= 100.0) return round2(1.0 + value / 100.0);
  return 1.87;
}

// --- grouped getters --------------------------------------------------------

MartingaleConfig ConfigSource::get_martingale_config() const {
  MartingaleConfig c;
  c.usar_martingale = get_bool("MARTINGALE", "usar_martingale", false);
  c.niveis_martingale = get_int("MARTINGALE", "niveis_martingale", 0);
  if (c.usar_martingale && c.niveis_martingale <= 0) {
    // Switched on without a level: the run trades without martingale.
    auto written = written_value(*this, "MARTINGALE", "niveis_martingale");
    note_fallback("MARTINGALE", "niveis_martingale", written ? written->to_text() : std::string("(vazio)"),
                  "com usar_martingale = S são precisos 1 ou mais níveis", "0 (sem martingale)");
    c.niveis_martingale = 0;
  }
  c.fator_martingale = get_float("MARTINGALE", "fator_martingale", 2.0);
  c.somente_recuperacao = get_bool("MARTINGALE", "somente_recuperacao", false);
  c.inverter_gale = get_bool("MARTINGALE", "inverter_gale", false);
  c.gale_oposto = get_bool("MARTINGALE", "gale_oposto", false);
  return c;
}

MasanielloConfig ConfigSource::get_masaniello_config() const {
  MasanielloConfig c;
  c.usar_masaniello = get_bool("MASANIELLO", "usar_masaniello", false);
  c.num_eventos = get_int("MASANIELLO", "num_eventos", 0);
  c.vitorias_esperadas = get_int("MASANIELLO", "vitorias_esperadas", 0);
  // The payout is read as a float, defaulting to 1.87, and then normalised to odds.
  c.payout_medio = _payout_to_odds(get_float("MASANIELLO", "payout_medio", 1.87));
  c.reiniciar_ciclos = get_bool("MASANIELLO", "reiniciar_ciclos", false);
  return c;
}

SorosConfig ConfigSource::get_soros_config() const {
  SorosConfig c;
  c.usar_soros = get_bool("SOROS", "usar_soros", false);
  c.niveis_soros = get_int("SOROS", "niveis_soros", 1);
  c.usar_protecao = get_bool("SOROS", "usar_protecao", false);
  c.niveis_protecao = get_int("SOROS", "niveis_protecao", 0);
  c.fator_protecao = get_float("SOROS", "fator_protecao", 2.0);
  return c;
}

StrategyConfig ConfigSource::get_strategy_config() const {
  StrategyConfig c;
  c.estrategia = get_int("ESTRATEGIA", "estrategia", 0);
  c.timeframe = get_int("ESTRATEGIA", "timeframe", 60);
  c.tipo = get_text("ESTRATEGIA", "tipo", "DIGITAL");
  c.confluencias = get_list("ESTRATEGIA", "confluencias");
  c.qnt_velas = get_int("ESTRATEGIA", "qnt_velas", 100);
  c.max_segundo_entrada = get_int("ESTRATEGIA", "max_segundo_entrada", 3);
  return c;
}

AjustesConfig ConfigSource::get_ajustes_config(double balance) const {
  AjustesConfig c;
  c.valor_entrada = get_percentage_value("AJUSTES", "valor_entrada", 10.0, balance);
  c.stop_win = get_percentage_value("AJUSTES", "stop_win", 100.0, balance);
  if (c.stop_win < 0) {
    // A profit target below zero is never "reached": it is no stop win.
    auto written = written_value(*this, "AJUSTES", "stop_win");
    // The warning shows the written text, or the computed amount when none is available.
    note_fallback("AJUSTES", "stop_win", written ? written->to_text() : shortest_double(c.stop_win),
                  "um stop win negativo nunca é atingido", "0 (sem stop win)");
    c.stop_win = 0.0;
  }
  // stop_loss keeps its sign here.
  c.stop_loss = get_percentage_value("AJUSTES", "stop_loss", 50.0, balance);
  return c;
}

DisplayConfig ConfigSource::get_display_config() const {
  DisplayConfig c;
  c.ocultar_valores = get_bool("AJUSTES", "ocultar_valores", false);
  c.atualizar_pares = get_int("AJUSTES", "atualizar_pares", 0);
  return c;
}

LimiteConfig ConfigSource::get_limite_config() const {
  LimiteConfig c;
  c.limite_win = get_int("AJUSTES", "limite_win", 0);
  c.limite_loss = get_int("AJUSTES", "limite_loss", 0);
  c.limite_duracao = get_int("AJUSTES", "limite_duracao", 0);
  c.max_win_consecutivo = get_int("AJUSTES", "max_win_consecutivo", 0);
  c.max_loss_consecutivo = get_int("AJUSTES", "max_loss_consecutivo", 0);
  return c;
}

AssetFilterConfig ConfigSource::get_asset_filter_config() const {
  AssetFilterConfig c;
  c.ignorar_ativos = get_list("AJUSTES", "ignorar_ativos");
  c.filtrar_ativos = get_list("AJUSTES", "filtrar_ativos");
  auto ttz = get("AJUSTES", "filtrar_ttz", ConfigValue("N"));
  // filtrar_ttz stays empty when the key is missing (its default is "N") or written as N in either
  // case; any other text or a list is read as a list. get_filtros_config below reads it as a list
  // regardless, so "N" there gives ["N"].
  bool off = !ttz || (ttz->is_text() && upper(ttz->text()) == "N");
  if (!off) c.filtrar_ttz = get_list("AJUSTES", "filtrar_ttz");
  return c;
}

FiltrosConfig ConfigSource::get_filtros_config() const {
  FiltrosConfig c;
  c.filtrar_ativos = get_list("AJUSTES", "filtrar_ativos");
  c.ignorar_ativos = get_list("AJUSTES", "ignorar_ativos");
  c.filtrar_ttz = get_list("AJUSTES", "filtrar_ttz");
  return c;
}

std::vector<std::string> ConfigSource::get_confluencias_config() const {
  return get_list("CONFLUENCIAS", "confluencias");
}

BrokerConfig ConfigSource::get_broker_config() const {
  BrokerConfig c;
  c.broker = get_text("LOGIN", "corretora", "");
  // A missing conta reads as "1", PRACTICE. Only a written value that is not a whole number from 1
  // to 3, or is a list, warns: "4" gives PRACTICE with a warning, an empty value gives PRACTICE
  // silently.
  auto conta = get("AJUSTES", "conta", ConfigValue("1"));
  c.conta = conta ? account_type_from_conta(*conta) : "PRACTICE";
  if (auto written = written_value(*this, "AJUSTES", "conta")) {
    auto n = written->is_text() ? parse_whole_number(written->text()) : std::nullopt;
    if (!n || *n < 1 || *n > 3) note_fallback("AJUSTES", "conta", written->to_text(), "não é 1, 2 ou 3", "1 (PRACTICE)");
  }
  c.email = get_text("LOGIN", "email", "");
  c.senha = get_text("LOGIN", "senha", "");
  return c;
}

TelegramConfig ConfigSource::get_telegram_config() const {
  TelegramConfig c;
  c.token = get_text("TELEGRAM", "token", "");
  c.chat_id = get_text("TELEGRAM", "chat_id", "");
  c.notificar_entrada = get_bool("TELEGRAM", "notificar_entrada", false);
  c.notificar_resultado = get_bool("TELEGRAM", "notificar_resultado", false);
  return c;
}

std::vector<std::string> ConfigSource::validate_config(bool validar_credenciais) const {
  std::vector<std::string> errors;
  // The -1 default turns a missing, empty or unparsable estrategia into an error, but only when
  // credentials are being checked.
  if (validar_credenciais && get_int("ESTRATEGIA", "estrategia", -1) < 0)
    errors.emplace_back("Estratégia não configurada");
  auto mg = get_martingale_config();
  if (mg.usar_martingale) {
    // get_martingale_config has already set a non-positive level count to 0, so this error fires
    // whenever martingale is on without levels; a factor of 1.0 or less is also an error.
    if (mg.niveis_martingale <= 0) errors.emplace_back("Níveis de Martingale devem ser > 0");
    if (mg.fator_martingale <= 1.0) errors.emplace_back("Fator de Martingale deve ser > 1.0");
  }
  return errors;
}

}  // namespace tarvelo
