#pragma once
// The cloud tables as shipped in records/cloud_schema.sql (its text is built
// into the programs), and the check that a database has them.
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelo {

class DbConnection;

// The five tables of cloud mode.
inline constexpr std::array<std::string_view, 5> kCloudTables = {"robots", "robot_config", "robot_credentials",
                                                                 "sessions", "operations"};

// The text of records/cloud_schema.sql.
std::string_view cloud_schema_sql();

// The statements of an SQL text: split at semicolons outside quotes, with the
// comments left out; blank statements are dropped.
std::vector<std::string> split_sql_statements(std::string_view sql);

// The tables of kCloudTables that the connection's database lacks, in that
// order. Throws DbError.
std::vector<std::string> missing_cloud_tables(DbConnection& db);

// Runs every statement of the schema on the connection. Throws DbError.
void apply_cloud_schema(DbConnection& db);

// The line that tells an operator how to create the missing tables.
std::string missing_schema_line(const std::vector<std::string>& missing, std::string_view database);

}  // namespace tarvelo
