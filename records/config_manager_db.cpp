#include "records/config_manager_db.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/crypto_util.hpp"
#include "foundation/symbols.hpp"
#include "records/cloud_schema.hpp"

namespace tarvelo {
namespace fs = std::filesystem;

namespace {

std::string trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  auto b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(blanks);
  return std::string(s.substr(b, e - b + 1));
}

bool empty_value(const std::optional<ConfigValue>& v) { return !v || v->to_text().empty(); }

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Stored bytes as UTF-8 text; bytes that do not form valid UTF-8 are dropped.
std::string utf8_clean(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > in.size() || !crypto::utf8_length(in.substr(i, len))) {
      ++i;
      continue;
    }
    out.append(in.substr(i, len));
    i += len;
  }
  return out;
}

std::string to_hex(const unsigned char* data, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 0xF];
  }
  return out;
}

fs::path config_file_for(const fs::path& folder) {
  std::error_code ec;
  fs::path sample = folder / "config.sample.txt";
  if (fs::exists(sample, ec)) return sample;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? sample : exe;
}

}  // namespace

// --- encrypted values ----------------------------------------------------------

std::string app_key_from_env() {
  if (const char* k = std::getenv("TARVELO_APP_KEY")) return k;
  if (const char* k = std::getenv("APP_KEY")) return k;
  return {};
}

bool looks_encrypted(std::string_view value) {
  if (value.size() >= 50 && value.substr(0, 3) == "eyJ") return true;
  return !value.empty() && value.front() == '{' && value.find("\"iv\"") != std::string_view::npos;
}

std::optional<std::string> decrypt_panel_value(std::string_view payload, std::string_view app_key) {
  if (payload.empty() || app_key.empty()) return std::nullopt;
  try {
    crypto::SecretString key_text(trim(app_key));
    std::string_view kt = key_text.str();
    if (kt.substr(0, 7) == "base64:") kt.remove_prefix(7);
    crypto::SecureBytes key = crypto::base64_decode(kt);
    if (key.size() != 16 && key.size() != 32) return std::nullopt;

    crypto::SecureBytes json_bytes = crypto::base64_decode(payload);
    auto doc = nlohmann::json::parse(json_bytes.begin(), json_bytes.end());
    if (!doc.is_object()) return std::nullopt;
    auto text_member = [&](const char* name) -> std::optional<std::string> {
      auto it = doc.find(name);
      if (it == doc.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    auto iv_text = text_member("iv");
    auto value_text = text_member("value");
    auto mac = text_member("mac");
    if (!iv_text || !value_text || !mac || mac->empty()) return std::nullopt;

    std::string signed_text = *iv_text + *value_text;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(), digest, &digest_len))
      return std::nullopt;
    if (!crypto::equal_secret(to_hex(digest, digest_len), *mac)) return std::nullopt;

    crypto::SecureBytes iv = crypto::base64_decode(*iv_text);
    crypto::SecureBytes ciphertext = crypto::base64_decode(*value_text);
    if (iv.size() != 16) return std::nullopt;
    crypto::SecureBytes plain = crypto::aes_cbc_decrypt(key, iv, ciphertext);
    std::string out(plain.begin(), plain.end());
    if (!crypto::utf8_length(out)) {
      crypto::cleanse(out);
      return std::nullopt;
    }
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

// --- the source ------------------------------------------------------------------

ConfigManagerDB::ConfigManagerDB(long long robot_id, DbSetting db_config, LineSink print, fs::path program_folder)
    : robot_id_(robot_id), link_(DbSetting{}), print_(std::move(print)) {
  if (program_folder.empty()) program_folder = program_dir();
  config_file_ = config_file_for(program_folder).string();

  try {
    if (std::holds_alternative<std::monostate>(db_config)) db_config = get_db_connection_config(program_folder);
  } catch (const std::exception& e) {
    print_(format_error(fmt::format("Erro ao conectar ao banco: {}", e.what())));
    return;
  }
  link_ = DbLink(std::move(db_config));
  if (!link_.has_setting()) {
    print_(format_error("Configuração do banco de dados não encontrada."));
    print_(format_info("Configure via:"));
    print_("   - Variável de ambiente TARVELO_DB_URL");
    print_("   - Arquivo .env com TARVELO_DB_URL ou DB_HOST/DB_USERNAME/etc");
    print_("   - Seção [CLOUD] no config.txt com db_host, db_user, etc");
    // Beside the program, not in the working folder: say which folder that was.
    print_(fmt::format("   (.env e config.txt procurados na pasta do programa: {})", program_folder.string()));
    return;
  }
  try {
    link_.connect();
    print_(format_success("Conectado ao banco de dados cloud."));
  } catch (const DbError& e) {
    print_(format_error(fmt::format("Erro ao conectar ao banco: {}", e.what())));
    unreachable_ = e.what();
    return;
  } catch (const std::exception& e) {
    print_(format_error(fmt::format("Erro ao conectar ao banco: {}", e.what())));
    return;
  }

  // A database without the tables gets one line that says how to create
  // them, not one server error per query.
  try {
    if (auto missing = missing_cloud_tables(*link_.current()); !missing.empty()) {
      std::string database;
      if (auto rows = link_.current()->query("SELECT DATABASE() AS db"); !rows.empty())
        database = rows.front().at("db").value_or("");
      print_(format_error(missing_schema_line(missing, database)));
      return;
    }
  } catch (const std::exception&) {
    // The catalogue could not be read: the queries below report what fails.
  }

  try {
    auto rows = link_.current()->query("SELECT * FROM robots WHERE id = ? LIMIT 1", {robot_id_});
    if (rows.empty()) {
      print_(format_error(fmt::format("Robô ID {} não encontrado.", robot_id_)));
      // Rows left under the id of a robot that is not there are not its settings.
      return;
    }
    robot_info_ = rows.front();
    auto field = [&](const char* name) {
      auto it = robot_info_.find(name);
      return it != robot_info_.end() && it->second ? *it->second : std::string("None");
    };
    print_(format_info(fmt::format("Robô carregado: {} ({})", field("name"), field("broker"))));
  } catch (const std::exception& e) {
    print_(format_error(fmt::format("Erro ao carregar robô: {}", e.what())));
    unreachable_ = e.what();
    return;
  }
  // A robot whose settings or login could not be read is not started on defaults.
  if (auto error = load_settings()) {
    unreachable_ = std::move(error);
  } else if (auto failed = load_credentials()) {
    unreachable_ = std::move(failed);
  }
  if (unreachable_) robot_info_.clear();
}

ConfigManagerDB::~ConfigManagerDB() {
  for (auto& [kind, value] : credentials_cache_) crypto::cleanse(value);
}

std::optional<std::string> ConfigManagerDB::load_settings() {
  DbConnection* conn = link_.current();
  if (!conn) return std::string("sem conexão com o banco");
  try {
    auto rows = conn->query("SELECT section, k, v FROM robot_config WHERE robot_id = ?", {robot_id_});
    decltype(config_cache_) cache;
    for (const auto& row : rows) {
      auto section = row.at("section").value_or("");
      auto key = row.at("k").value_or("");
      cache[section][key] = row.at("v");
    }
    config_cache_ = std::move(cache);
    print_(format_info(fmt::format("{} configurações carregadas do banco.", rows.size())));
  } catch (const std::exception& e) {
    print_(format_error(fmt::format("Erro ao carregar config: {}", e.what())));
    return std::string(e.what());
  }
  return std::nullopt;
}

std::optional<std::string> ConfigManagerDB::load_credentials() {
  DbConnection* conn = link_.current();
  if (!conn) return std::string("sem conexão com o banco");
  try {
    auto rows = conn->query("SELECT kind, encrypted_value FROM robot_credentials WHERE robot_id = ?", {robot_id_});
    crypto::SecretString app_key(app_key_from_env());
    decltype(credentials_cache_) cache;
    for (auto& row : rows) {
      std::string kind = row.at("kind").value_or("");
      auto& stored = row.at("encrypted_value");
      std::string value = utf8_clean(stored.value_or(""));
      if (stored) crypto::cleanse(*stored);
      if (!app_key.str().empty() && !value.empty()) {
        if (auto plain = decrypt_panel_value(value, app_key.str())) {
          crypto::cleanse(value);
          value = std::move(*plain);
        }
      }
      auto [it, inserted] = cache.try_emplace(kind);
      if (!inserted) crypto::cleanse(it->second);
      it->second = std::move(value);
    }
    for (auto& [kind, value] : credentials_cache_) crypto::cleanse(value);
    credentials_cache_ = std::move(cache);
  } catch (const std::exception& e) {
    print_(format_error(fmt::format("Erro ao carregar credenciais: {}", e.what())));
    return std::string(e.what());
  }
  return std::nullopt;
}

void ConfigManagerDB::reload_config() {
  (void)load_settings();
  (void)load_credentials();
}

bool ConfigManagerDB::is_config_missing() const { return robot_info_.empty(); }

void ConfigManagerDB::close() {
  if (link_.is_open()) {
    link_.close();
    print_(format_info("Conexão com banco de dados fechada."));
  }
}

std::optional<std::string> ConfigManagerDB::raw(std::string_view section, std::string_view key) const {
  auto s = config_cache_.find(section);
  if (s == config_cache_.end()) return std::nullopt;
  auto k = s->second.find(key);
  if (k == s->second.end()) return std::nullopt;
  return k->second;
}

std::string ConfigManagerDB::credential(std::string_view kind) const {
  auto it = credentials_cache_.find(kind);
  return it == credentials_cache_.end() ? std::string() : it->second;
}

std::string ConfigManagerDB::maybe_decrypt(const std::string& value) const {
  if (!looks_encrypted(value)) return value;
  crypto::SecretString key(app_key_from_env());
  if (key.str().empty()) {
    print_(format_warning("TARVELO_APP_KEY ausente - credenciais não descriptografadas."));
    return value;
  }
  auto plain = decrypt_panel_value(value, key.str());
  return plain ? *plain : value;
}

std::optional<ConfigValue> ConfigManagerDB::get(std::string_view section, std::string_view key,
                                                std::optional<ConfigValue> default_value) const {
  // `result` none stands for a null from the table or a missing default.
  std::optional<ConfigValue> result = default_value;
  bool null_row = false;
  auto s = config_cache_.find(section);
  bool in_section = false;
  if (s != config_cache_.end()) {
    auto k = s->second.find(key);
    if (k != s->second.end()) {
      in_section = true;
      if (k->second) {
        result = ConfigValue(*k->second);
      } else {
        result.reset();
        null_row = true;
      }
    }
  }

  // Advanced settings of the panel stand in for AJUSTES keys it has no row for.
  if (section == "AJUSTES" && !in_section) {
    if (auto advanced = raw("AVANCADOS", key)) {
      result = ConfigValue(*advanced);
      null_row = false;
    }
  }

  if (section == "LOGIN") {
    if (key == "corretora" && empty_value(result)) {
      auto it = robot_info_.find("broker");
      if (it != robot_info_.end() && it->second && !it->second->empty()) return ConfigValue(*it->second);
    }
    if (key == "notificar_telegram" && (empty_value(result) || upper(result->to_text()) == "N")) {
      auto ajustes = get("AJUSTES", "notificar_telegram", default_value);
      if (!empty_value(ajustes) && upper(ajustes->to_text()) != "N") {
        result = ajustes;
        null_row = false;
      }
    }
    if (key == "telegram_chat_id" && (empty_value(result) || trim(result->to_text()).empty() ||
                                      result->to_text() == "0")) {
      auto ajustes = get("AJUSTES", "telegram_chat_id", default_value);
      if (!empty_value(ajustes) && ajustes->to_text() != "0") {
        result = ajustes;
        null_row = false;
      }
    }
    if (key == "email" || key == "senha") {
      if (empty_value(result)) {
        std::string cred = credential(key == "email" ? "email" : "password");
        if (!cred.empty()) return ConfigValue(std::move(cred));
        return default_value;
      }
      return ConfigValue(maybe_decrypt(result->to_text()));
    }
  }

  if (!result || null_row) return default_value;
  return result;
}

BrokerConfig ConfigManagerDB::get_broker_config() const {
  BrokerConfig c;
  auto field = [&](const char* name) -> std::optional<std::string> {
    auto it = robot_info_.find(name);
    if (it == robot_info_.end()) return std::nullopt;
    return it->second;
  };
  c.broker = field("broker").value_or("");
  c.conta = robot_info_.empty() ? "PRACTICE" : field("account_type").value_or("PRACTICE");
  c.email = credential("email");
  c.senha = credential("password");
  return c;
}

TelegramConfig ConfigManagerDB::get_telegram_config() const {
  TelegramConfig c;
  c.token = credential("telegram_token");
  c.chat_id = credential("telegram_chat_id");
  c.notificar_entrada = get_bool("TELEGRAM", "notificar_entrada", false);
  c.notificar_resultado = get_bool("TELEGRAM", "notificar_resultado", false);
  return c;
}

std::vector<std::string> ConfigManagerDB::validate_config(bool) const {
  if (robot_info_.empty()) return {fmt::format("Robô ID {} não encontrado no banco.", robot_id_)};
  std::vector<std::string> errors;
  auto enabled = robot_info_.find("is_enabled");
  bool is_enabled = enabled != robot_info_.end() && enabled->second && !enabled->second->empty() &&
                    *enabled->second != "0";
  if (!is_enabled) errors.emplace_back(kRobotDisabledError);
  if (get_int("ESTRATEGIA", "estrategia", -1) < 0) errors.emplace_back("Estratégia não configurada.");
  auto mg = get_martingale_config();
  if (mg.usar_martingale) {
    if (mg.niveis_martingale <= 0) errors.emplace_back("Níveis de Martingale devem ser > 0");
    if (mg.fator_martingale <= 1.0) errors.emplace_back("Fator de Martingale deve ser > 1.0");
  }
  return errors;
}

}  // namespace tarvelo
