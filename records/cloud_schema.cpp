#include "records/cloud_schema.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "records/cloud_db.hpp"

namespace tarvelo {

std::vector<std::string> split_sql_statements(std::string_view sql) {
  std::vector<std::string> out;
  std::string current;
  auto flush = [&] {
    const auto first = current.find_first_not_of(" \t\r\n\f\v");
    if (first != std::string::npos) {
      const auto last = current.find_last_not_of(" \t\r\n\f\v");
      out.push_back(current.substr(first, last - first + 1));
    }
    current.clear();
  };
  std::size_t i = 0;
  const std::size_t n = sql.size();
  while (i < n) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      // A quoted text or name: copied whole; a doubled quote or a backslash
      // escape stays inside it.
      std::size_t j = i + 1;
      while (j < n) {
        if (sql[j] == '\\' && c != '`' && j + 1 < n) {
          j += 2;
          continue;
        }
        if (sql[j] == c) {
          if (j + 1 < n && sql[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      const std::size_t end = j < n ? j + 1 : n;
      current.append(sql.substr(i, end - i));
      i = end;
    } else if (c == '#' || (c == '-' && i + 1 < n && sql[i + 1] == '-' &&
                            (i + 2 == n || std::string_view(" \t\r\n").find(sql[i + 2]) != std::string_view::npos))) {
      // A comment to the end of the line ("-- " needs the blank after it).
      const auto eol = sql.find('\n', i);
      i = eol == std::string_view::npos ? n : eol;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      const auto close = sql.find("*/", i + 2);
      i = close == std::string_view::npos ? n : close + 2;
      current.push_back(' ');
    } else if (c == ';') {
      flush();
      ++i;
    } else {
      current.push_back(c);
      ++i;
    }
  }
  flush();
  return out;
}

namespace {

bool has_order_ticket_column(DbConnection& db) {
  return !db.query("SELECT COLUMN_NAME AS name FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
                   "AND TABLE_NAME = 'operations' AND COLUMN_NAME = 'order_ticket'")
              .empty();
}

}  // namespace

std::vector<std::string> missing_cloud_tables(DbConnection& db) {
  auto rows = db.query(
      "SELECT TABLE_NAME AS name FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()");
  std::vector<std::string> missing;
  for (std::string_view table : kCloudTables) {
    bool found = false;
    for (const auto& row : rows) {
      const auto it = row.find("name");
      if (it != row.end() && it->second && *it->second == table) found = true;
    }
    if (!found) missing.emplace_back(table);
  }
  if (missing.empty() && !has_order_ticket_column(db)) missing.emplace_back("operations (coluna order_ticket)");
  return missing;
}

void apply_cloud_schema(DbConnection& db) {
  for (const auto& statement : split_sql_statements(cloud_schema_sql())) db.execute(statement);
  // Tables made by an older schema are left as they are but for what the
  // order records need: what was sent, so a resumed run can ask for it.
  if (!has_order_ticket_column(db)) db.execute("ALTER TABLE operations ADD COLUMN order_ticket TEXT NULL");
}

std::string missing_schema_line(const std::vector<std::string>& missing, std::string_view database) {
  return fmt::format(
      "Esquema do modo cloud ausente no banco '{}' (faltam as tabelas: {}). Crie-o com scripts/cloud-schema "
      "(ou o programa cloud_schema ao lado do tarvelo), que aplica records/cloud_schema.sql.",
      database, fmt::join(missing, ", "));
}

}  // namespace tarvelo
