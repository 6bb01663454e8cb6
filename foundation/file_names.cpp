/*
 * Answers whether a text from outside the program may be joined to a folder, either as a bare file
 * name or as a relative path; each check walks the text once and refuses on the first bad
 * character or component.
 */
#include "foundation/file_names.hpp"

namespace tarvelo {

bool is_plain_file_name(std::string_view name) {
  // A name such as "a..b" is refused too, since any ".." anywhere counts.
  if (name.empty() || name == "." || name.find("..") != std::string_view::npos) return false;
  for (const char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool is_path_inside_folder(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  auto separator = [](char c) { return c == '/' || c == '\\'; };
  if (separator(path.front())) return false;
  // "C:" in front names a drive of its own.
  if (path.size() >= 2 && path[1] == ':') return false;
  bool names_something = false;
  std::size_t begin = 0;
  // Using <= also visits the empty part after a final separator, so "a/" yields "a" and then "".
  while (begin <= path.size()) {
    std::size_t end = begin;
    while (end < path.size() && !separator(path[end])) ++end;
    const std::string_view part = path.substr(begin, end - begin);
    if (part == "..") return false;
    if (!part.empty() && part != ".") names_something = true;
    begin = end + 1;
  }
  // Paths made only of "." and separators, such as "./.", name nothing and are refused.
  return names_something;
}

}  // namespace tarvelo
