#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "foundation/crypto_util.hpp"
#include "records/config_manager_db.hpp"
#include "support/mariadb_fixture.hpp"

namespace tarvelo {
namespace {

using testing::make_app_key;
using testing::panel_encrypt;
using testing::ScopedEnv;

bool has_line(const std::vector<std::string>& lines, std::string_view text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// Rebuilds a payload after `change` edits its JSON object.
std::string tamper(const std::string& payload, const std::function<void(nlohmann::json&)>& change) {
  auto bytes = crypto::base64_decode(payload);
  auto doc = nlohmann::json::parse(bytes.begin(), bytes.end());
  change(doc);
  std::string json = doc.dump();
  return crypto::base64_encode(reinterpret_cast<const unsigned char*>(json.data()), json.size());
}

TEST(PanelValue, DecryptsWhatThePanelEncryptsAndRefusesAnythingAltered) {
  const std::string key = make_app_key(32);
  const std::string payload = panel_encrypt("hunter2 ✓", key);
  EXPECT_EQ(decrypt_panel_value(payload, key), "hunter2 ✓");
  EXPECT_EQ(decrypt_panel_value(payload, "  " + key + "\n"), "hunter2 ✓");
  // AES-128 keys work as well.
  const std::string key16 = make_app_key(16);
  EXPECT_EQ(decrypt_panel_value(panel_encrypt("x", key16), key16), "x");

  EXPECT_EQ(decrypt_panel_value(payload, make_app_key(32)), std::nullopt);  // other key: mac differs
  EXPECT_EQ(decrypt_panel_value(payload, make_app_key(24)), std::nullopt);  // 24 bytes: no such key
  EXPECT_EQ(decrypt_panel_value(payload, ""), std::nullopt);
  EXPECT_EQ(decrypt_panel_value("", key), std::nullopt);
  EXPECT_EQ(decrypt_panel_value("not base64 at all!", key), std::nullopt);

  const std::function<void(nlohmann::json&)> alterations[] = {
      [](nlohmann::json& d) { d.erase("mac"); },
      [](nlohmann::json& d) { d["mac"] = ""; },
      [](nlohmann::json& d) {
        std::string mac = d["mac"];
        mac[0] = mac[0] == 'a' ? 'b' : 'a';
        d["mac"] = mac;
      },
      [](nlohmann::json& d) {
        // A changed ciphertext under the old mac.
        auto c = crypto::base64_decode(d["value"].get<std::string>());
        c[0] ^= 1;
        d["value"] = crypto::base64_encode(c);
      },
      [](nlohmann::json& d) { d["mac"] = 42; },
  };
  for (const auto& change : alterations) EXPECT_EQ(decrypt_panel_value(tamper(payload, change), key), std::nullopt);
}

TEST(PanelValue, EncryptedLook) {
  EXPECT_TRUE(looks_encrypted("eyJ" + std::string(47, 'a')));
  EXPECT_FALSE(looks_encrypted("eyJ" + std::string(46, 'a')));
  EXPECT_TRUE(looks_encrypted(R"({"iv":"x"})"));
  EXPECT_FALSE(looks_encrypted("plain-password"));
}

class CloudConfigTest : public testing::MariaDbTest {
 protected:
  std::unique_ptr<ConfigManagerDB> load(long long robot_id) {
    lines_.clear();
    return std::make_unique<ConfigManagerDB>(
        robot_id, params(), [this](const std::string& l) { lines_.push_back(l); }, folder_);
  }
  std::vector<std::string> lines_;
  std::filesystem::path folder_ = std::filesystem::temp_directory_path();
  ScopedEnv tarvelo_key_{"TARVELO_APP_KEY", std::nullopt};
  ScopedEnv app_key_{"APP_KEY", std::nullopt};
};

TEST_F(CloudConfigTest, LoadsRobotSettingsAndAnswersTheFileSourceGetters) {
  long long id = add_robot("Alpha", "exnova", "REAL");
  add_config(id, "ESTRATEGIA", "estrategia", "5");
  add_config(id, "ESTRATEGIA", "timeframe", "300");
  add_config(id, "AJUSTES", "valor_entrada", "2%");
  add_config(id, "AJUSTES", "filtrar_ativos", "EURUSD, GBPUSD,");
  add_config(id, "MARTINGALE", "usar_martingale", "S");
  add_config(id, "MARTINGALE", "niveis_martingale", "2");
  add_config(id, "MARTINGALE", "fator_martingale", "2.5");
  add_config(id, "MASANIELLO", "payout_medio", "87");
  add_config(id, "CONFLUENCIAS", "confluencias", "[\"rsi\", \"macd\"]");
  add_config(id, "TELEGRAM", "notificar_entrada", "S");
  add_config(id, "AJUSTES", "nulo", std::nullopt);
  long long other = add_robot("Other");
  add_config(other, "ESTRATEGIA", "estrategia", "9");

  auto cfg = load(id);
  EXPECT_TRUE(has_line(lines_, "Conectado ao banco de dados cloud."));
  EXPECT_TRUE(has_line(lines_, "Robô carregado: Alpha (exnova)"));
  EXPECT_TRUE(has_line(lines_, "11 configurações carregadas do banco."));
  EXPECT_FALSE(cfg->is_config_missing());

  EXPECT_EQ(cfg->get_strategy_config().estrategia, 5);
  EXPECT_EQ(cfg->get_strategy_config().timeframe, 300);
  EXPECT_DOUBLE_EQ(cfg->get_ajustes_config(1000.0).valor_entrada, 20.0);
  EXPECT_EQ(cfg->get_asset_filter_config().filtrar_ativos, (std::vector<std::string>{"EURUSD", "GBPUSD"}));
  auto mg = cfg->get_martingale_config();
  EXPECT_TRUE(mg.usar_martingale);
  EXPECT_EQ(mg.niveis_martingale, 2);
  EXPECT_DOUBLE_EQ(mg.fator_martingale, 2.5);
  EXPECT_DOUBLE_EQ(cfg->get_masaniello_config().payout_medio, 1.87);
  // A JSON array text is no list: split at commas like a file value.
  EXPECT_EQ(cfg->get_confluencias_config(), (std::vector<std::string>{"[\"rsi\"", "\"macd\"]"}));
  EXPECT_EQ(cfg->get("AJUSTES", "nulo", ConfigValue("d")), ConfigValue("d"));
  EXPECT_EQ(cfg->get("AJUSTES", "missing"), std::nullopt);
  EXPECT_TRUE(cfg->get_telegram_config().notificar_entrada);
  EXPECT_TRUE(cfg->validate_config().empty());
  auto broker = cfg->get_broker_config();
  EXPECT_EQ(broker.broker, "exnova");
  EXPECT_EQ(broker.conta, "REAL");
}

TEST_F(CloudConfigTest, FallbacksOfGet) {
  long long id = add_robot("Beta", "exnova");
  add_config(id, "AVANCADOS", "pay_minimo", "80");
  add_config(id, "AVANCADOS", "vazio", std::nullopt);
  add_config(id, "LOGIN", "notificar_telegram", "N");
  add_config(id, "AJUSTES", "notificar_telegram", "S");
  add_config(id, "LOGIN", "telegram_chat_id", "0");
  add_config(id, "AJUSTES", "telegram_chat_id", "12345");
  add_credential(id, "email", "bot@example.com");
  add_credential(id, "password", "plain-pass");
  auto cfg = load(id);

  EXPECT_EQ(cfg->get("AJUSTES", "pay_minimo"), ConfigValue("80"));
  EXPECT_EQ(cfg->get("AJUSTES", "vazio", ConfigValue("d")), ConfigValue("d"));
  EXPECT_EQ(cfg->get("LOGIN", "corretora"), ConfigValue("exnova"));
  EXPECT_EQ(cfg->get("LOGIN", "notificar_telegram"), ConfigValue("S"));
  EXPECT_EQ(cfg->get("LOGIN", "telegram_chat_id"), ConfigValue("12345"));
  EXPECT_EQ(cfg->get("LOGIN", "email"), ConfigValue("bot@example.com"));
  EXPECT_EQ(cfg->get("LOGIN", "senha"), ConfigValue("plain-pass"));

  // An AJUSTES row of the key wins over AVANCADOS.
  add_config(id, "AJUSTES", "pay_minimo", "70");
  cfg->reload_config();
  EXPECT_EQ(cfg->get("AJUSTES", "pay_minimo"), ConfigValue("70"));
}

TEST_F(CloudConfigTest, CredentialsDecodedUnderTheApplicationKey) {
  const std::string key = make_app_key(32);
  long long id = add_robot("Gamma");
  add_credential(id, "email", panel_encrypt("user@example.com", key));
  add_credential(id, "password", panel_encrypt("s3cr3t-pw", key));
  add_credential(id, "telegram_token", panel_encrypt("123:ABC", key));
  const std::string unmacked = tamper(panel_encrypt("chat", key), [](nlohmann::json& d) { d.erase("mac"); });
  add_credential(id, "telegram_chat_id", unmacked);
  add_config(id, "LOGIN", "senha", panel_encrypt("login-pw", key));

  {
    ScopedEnv app_key("APP_KEY", key);  // the fallback name
    auto cfg = load(id);
    auto broker = cfg->get_broker_config();
    EXPECT_EQ(broker.email, "user@example.com");
    EXPECT_EQ(broker.senha, "s3cr3t-pw");
    auto telegram = cfg->get_telegram_config();
    EXPECT_EQ(telegram.token, "123:ABC");
    EXPECT_EQ(telegram.chat_id, unmacked);  // not decoded without a mac: the stored text stays
    EXPECT_EQ(cfg->get("LOGIN", "senha"), ConfigValue("login-pw"));
    for (const auto& line : lines_) {
      EXPECT_EQ(line.find("s3cr3t-pw"), std::string::npos);
      EXPECT_EQ(line.find("login-pw"), std::string::npos);
    }
  }
  // Without a key: stored texts, and a warning at each encrypted-looking LOGIN read.
  auto cfg = load(id);
  EXPECT_EQ(cfg->get_broker_config().senha.substr(0, 3), "eyJ");
  lines_.clear();
  EXPECT_EQ(cfg->get("LOGIN", "senha")->text().substr(0, 3), "eyJ");
  EXPECT_TRUE(has_line(lines_, "TARVELO_APP_KEY ausente - credenciais não descriptografadas."));
}

TEST_F(CloudConfigTest, ValidationAndMissingRobot) {
  long long id = add_robot("Off", "iq", "PRACTICE", false);
  add_config(id, "ESTRATEGIA", "estrategia", "5");
  EXPECT_EQ(load(id)->validate_config(), (std::vector<std::string>{"Robô está desabilitado."}));

  long long bad = add_robot("Bad");
  add_config(bad, "MARTINGALE", "usar_martingale", "S");
  add_config(bad, "MARTINGALE", "niveis_martingale", "0");
  add_config(bad, "MARTINGALE", "fator_martingale", "1");
  EXPECT_EQ(load(bad)->validate_config(false),
            (std::vector<std::string>{"Estratégia não configurada.", "Níveis de Martingale devem ser > 0",
                                      "Fator de Martingale deve ser > 1.0"}));

  auto missing = load(9999);
  EXPECT_TRUE(has_line(lines_, "Robô ID 9999 não encontrado."));
  EXPECT_TRUE(missing->is_config_missing());
  EXPECT_EQ(missing->validate_config(), (std::vector<std::string>{"Robô ID 9999 não encontrado no banco."}));
  EXPECT_EQ(missing->get_broker_config().conta, "PRACTICE");
  lines_.clear();
  missing->close();
  EXPECT_TRUE(has_line(lines_, "Conexão com banco de dados fechada."));
}

TEST_F(CloudConfigTest, NoSettingOrNoServer) {
  {
    ScopedEnv url("TARVELO_DB_URL", "");
    lines_.clear();
    ConfigManagerDB cfg(1, DbSetting{}, [this](const std::string& l) { lines_.push_back(l); }, folder_);
    EXPECT_TRUE(has_line(lines_, "Configuração do banco de dados não encontrada."));
    EXPECT_TRUE(has_line(lines_, "   - Seção [CLOUD] no config.txt com db_host, db_user, etc"));
    EXPECT_TRUE(has_line(lines_, "   (.env e config.txt procurados na pasta do programa: " + folder_.string() + ")"));
    EXPECT_EQ(cfg.validate_config(), (std::vector<std::string>{"Robô ID 1 não encontrado no banco."}));
    EXPECT_EQ(cfg.get_strategy_config().timeframe, 60);
    EXPECT_FALSE(cfg.unreachable_store_error());  // nothing to reach: the robot is not known
  }
  auto p = params();
  p.password = "definitely-wrong-pw";
  lines_.clear();
  ConfigManagerDB cfg(1, p, [this](const std::string& l) { lines_.push_back(l); }, folder_);
  EXPECT_TRUE(has_line(lines_, "Erro ao conectar ao banco: "));
  EXPECT_FALSE(has_line(lines_, "definitely-wrong-pw"));
  EXPECT_FALSE(cfg.has_connection());
  // A database that refuses is not a robot that is missing.
  ASSERT_TRUE(cfg.unreachable_store_error());
  EXPECT_EQ(cfg.unreachable_store_error()->find("definitely-wrong-pw"), std::string::npos);
}

TEST_F(CloudConfigTest, InjectionTextInSettingsIsPlainData) {
  const std::string hostile = "S'; UPDATE robots SET is_enabled = 0; --";
  long long id = add_robot(hostile, hostile, std::string("R' OR '1'='1"));
  add_config(id, "ESTRATEGIA", "estrategia", "1");
  add_config(id, hostile, hostile, hostile);
  add_config(id, "X", "k", std::string("\\'; DROP TABLE robot_config; #"));
  add_credential(id, hostile, hostile);
  auto cfg = load(id);
  EXPECT_EQ(cfg->get(hostile, hostile), ConfigValue(hostile));
  EXPECT_EQ(cfg->get("X", "k"), ConfigValue("\\'; DROP TABLE robot_config; #"));
  EXPECT_EQ(cfg->get_broker_config().broker, hostile);
  EXPECT_EQ(cfg->get_broker_config().conta, "R' OR '1'='1");
  EXPECT_TRUE(cfg->validate_config().empty());
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM robot_config")[0]["n"], "3");
}

}  // namespace
}  // namespace tarvelo
