#pragma once
#include <string_view>

namespace tarvelo {

// Text from configuration or the database may name a file only when it is made
// of [A-Za-z0-9_.-], is not empty and not ".", and holds no "..": it can then
// never leave the folder it is joined to.
bool is_plain_file_name(std::string_view name);

}  // namespace tarvelo
