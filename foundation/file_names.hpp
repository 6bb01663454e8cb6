#pragma once
#include <string_view>

namespace tarvelo {

// Text from configuration or the database may name a file only when it is made
// of [A-Za-z0-9_.-], is not empty and not ".", and holds no "..": it can then
// never leave the folder it is joined to.
bool is_plain_file_name(std::string_view name);

// A file the user names relative to the working folder (signal list,
// catalogue) may lie in a subfolder of it, but never outside: not empty, not
// absolute (nor a drive or share on Windows), no ".." component, no NUL.
// Both "/" and "\" count as separators, so a Windows spelling cannot slip by.
bool is_path_inside_folder(std::string_view path);

}  // namespace tarvelo
