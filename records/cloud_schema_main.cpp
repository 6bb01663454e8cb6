// Creates the cloud tables (records/cloud_schema.sql) in the database that the
// robot's own settings name: TARVELO_DB_URL, a ".env" beside the program, the
// DB_* variables or the [CLOUD] section of the program's config.txt. Creates
// the database itself when the server has none of that name. Safe to run
// again: existing tables are left as they are.
#include <iostream>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "foundation/crypto_util.hpp"
#include "foundation/symbols.hpp"
#include "records/cloud_db.hpp"
#include "records/cloud_schema.hpp"

namespace {

using namespace tarvelo;

constexpr unsigned kUnknownDatabase = 1049;  // ER_BAD_DB_ERROR

void usage(std::ostream& out) {
  out << "Uso: cloud_schema [--program-folder PASTA]\n"
         "  Cria as tabelas do modo cloud no banco configurado para o robô.\n"
         "  --program-folder PASTA  onde ler .env e config.txt (padrão: a pasta do programa)\n";
}

// A database name that can stand quoted in CREATE DATABASE without any escape.
bool plain_database_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
    if (!ok) return false;
  }
  return true;
}

std::unique_ptr<DbConnection> open_or_create(DbConnectionParams params) {
  try {
    return DbConnection::open(params);
  } catch (const DbError& e) {
    if (e.code() != kUnknownDatabase) throw;
  }
  if (!plain_database_name(params.database)) {
    throw DbConfigError(fmt::format("O banco '{}' não existe; crie-o antes (nome com caracteres além de letras, "
                                    "dígitos, _ e $ não é criado automaticamente).",
                                    params.database));
  }
  DbConnectionParams server = params;
  server.database.clear();
  DbConnection::open(server)->execute(fmt::format(
      "CREATE DATABASE IF NOT EXISTS `{}` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci", params.database));
  crypto::cleanse(server.password);
  std::cout << format_success(fmt::format("Banco '{}' criado.", params.database)) << std::endl;
  return DbConnection::open(params);
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path folder;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      usage(std::cout);
      return 0;
    }
    if (arg == "--program-folder" && i + 1 < argc) {
      folder = argv[++i];
    } else {
      std::cerr << "Opção desconhecida: " << arg << '\n';
      usage(std::cerr);
      return 2;
    }
  }
  if (folder.empty()) folder = program_dir();

  std::optional<DbConnectionParams> params;
  try {
    DbSetting setting = get_db_connection_config(folder);
    if (auto* url = std::get_if<std::string>(&setting); url && url->empty()) setting = std::monostate{};
    params = resolve_db_setting(setting);
  } catch (const std::exception& e) {
    std::cout << format_error(e.what()) << std::endl;
    return 2;
  }
  if (!params) {
    std::cout << format_error("Configuração do banco de dados não encontrada.") << '\n'
              << format_info("Configure via:") << '\n'
              << "   - Variável de ambiente TARVELO_DB_URL\n"
              << "   - Arquivo .env com TARVELO_DB_URL ou DB_HOST/DB_USERNAME/etc\n"
              << "   - Seção [CLOUD] no config.txt com db_host, db_user, etc" << std::endl;
    return 2;
  }
  std::cout << format_info(fmt::format("Banco: {}@{}:{}/{}", params->user, params->host, params->port,
                                       params->database))
            << std::endl;
  int status = 0;
  try {
    auto db = open_or_create(*params);
    apply_cloud_schema(*db);
    const auto missing = missing_cloud_tables(*db);
    if (missing.empty()) {
      std::cout << format_success(fmt::format("Esquema do modo cloud pronto em '{}': {}.", params->database,
                                              fmt::format("{}", fmt::join(kCloudTables, ", "))))
                << std::endl;
    } else {
      std::cout << format_error(missing_schema_line(missing, params->database)) << std::endl;
      status = 1;
    }
  } catch (const DbConfigError& e) {
    std::cout << format_error(e.what()) << std::endl;
    status = 2;
  } catch (const std::exception& e) {
    std::cout << format_error(fmt::format("Erro ao aplicar o esquema do modo cloud: {}", e.what())) << std::endl;
    status = 1;
  }
  crypto::cleanse(params->password);
  return status;
}
