#pragma once
// INI reader and writer for the configuration file. Every line of the source is
// kept as it was (BOM, line ends, blanks, quotes, comments), so a document
// written back unchanged is byte-identical; only the lines of changed settings
// are written anew.
//
//   # comment              full-line comment (kept before the next item)
//   [SECTION]              one level of sections, names matched exactly
//   key = value  # note    trailing comment after an unquoted value
//   key = "a # b"          quotes keep "#", "," and outer blanks
//   key = a, b, c          a list; "a," is a list of one, "," the empty list
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/config_source.hpp"

namespace tarvelo::ini {

// A file that breaks the format. The text names the line, never its content
// (a line may hold a password).
class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Document {
 public:
  Document() = default;

  // Throws ParseError on invalid UTF-8, a bad line, an unbalanced quote, a key
  // repeated within a section or a section name used twice.
  static Document parse(std::string_view text);
  // The file text; byte-identical to the parsed text when nothing changed.
  std::string write() const;
  // The written text without comment lines and trailing comments (blank lines
  // stay, lines keep their ends).
  std::string write_without_comments() const;

  bool has_section(std::string_view name) const;
  // Appends an empty section after the last one; no-op when it exists.
  void add_section(std::string_view name);
  // The value, or null when the section or key is missing. Keys before the
  // first section belong to no section and are never found.
  const ConfigValue* find(std::string_view section, std::string_view key) const;
  // Sets a value; a new key is appended to its section, the section is added
  // when missing. An unchanged value leaves its line untouched. Throws
  // std::invalid_argument for a name or value that cannot be written.
  void set(std::string_view section, std::string_view key, const ConfigValue& value);
  // Removes a key with the comment lines before it; false when missing.
  bool remove(std::string_view section, std::string_view key);
  // Replaces the content of a section; the section keeps its place and the
  // comments before it, and kept keys keep their own comments.
  void replace_section(std::string_view section, const std::vector<std::pair<std::string, ConfigValue>>& content);

  std::vector<std::string> section_names() const;
  std::vector<std::string> keys(std::string_view section) const;
  bool empty() const;
  bool has_bom() const { return bom_; }
  const std::string& line_end() const { return eol_; }

  // The value as it would be written after "key = "; throws
  // std::invalid_argument when it cannot be written so that it reads back equal.
  static std::string format_value(const ConfigValue& value);

 private:
  struct Line {
    std::string text;
    std::string eol;
  };
  struct Entry {
    std::string key;
    ConfigValue value;
    std::vector<Line> before;
    Line line;
    size_t value_begin = 0;  // byte range of the value text within line.text
    size_t value_end = 0;
    size_t comment_pos = std::string::npos;
  };
  struct Section {
    std::string name;
    bool has_header = true;  // false for the keys before the first section
    std::vector<Line> before;
    Line header;
    size_t comment_pos = std::string::npos;
    std::vector<Entry> entries;
  };

  Section* find_section(std::string_view name);
  const Section* find_section(std::string_view name) const;
  Section& ensure_section(std::string_view name);
  Entry make_entry(std::string_view key, const ConfigValue& value) const;
  static void set_entry_value(Entry& entry, const ConfigValue& value);
  template <typename Emit>
  void for_each_line(Emit&& emit) const;

  bool bom_ = false;
  std::string eol_ = "\n";
  std::vector<Section> sections_;
  std::vector<Line> tail_;
};

// Parse of a single line, shared by the reader and the fuzz target.
enum class LineKind { Blank, Comment, Section, Setting };
struct LineInfo {
  LineKind kind = LineKind::Blank;
  std::string name;  // section name or key
  ConfigValue value;
  size_t value_begin = 0, value_end = 0;
  size_t comment_pos = std::string::npos;  // the "#" of a trailing comment
};
// Throws ParseError with `what` not naming a line number.
LineInfo parse_line(std::string_view line);

bool is_valid_utf8(std::string_view text);

}  // namespace tarvelo::ini
