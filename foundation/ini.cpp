/*
 * Reads an INI text into a Document that keeps every source line as it was and rewrites only the
 * lines of settings whose value changes. parse splits the text into lines, classifies each with
 * parse_line and files it into the current Section. Blank and comment lines wait in a pending list
 * and attach to the next header or entry as its `before` lines, or become the tail at the end.
 * Writing walks the same structure in order through for_each_line, so an unchanged document comes
 * out byte-identical. Every edit formats the new value with quote, splices it into the line and
 * parses the line again, refusing with std::invalid_argument a value that would read back
 * differently.
 */
#include "foundation/ini.hpp"

#include <algorithm>
#include <set>

namespace tarvelo::ini {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kBlanks = " \t\r\n\f\v";

bool is_blank(char c) { return kBlanks.find(c) != std::string_view::npos; }

// Returns an empty view for an all-blank input, so callers test empty() rather than npos.
std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

std::string_view rtrim(std::string_view s) {
  auto e = s.find_last_not_of(kBlanks);
  return e == std::string_view::npos ? std::string_view{} : s.substr(0, e + 1);
}

// One element as parsed; `quoted` lets an empty quoted item ("") survive in a list, where an empty
// unquoted slot such as the gap in `a,,b` is dropped.
struct Item {
  std::string text;
  bool quoted = false;
};

// An empty value is written bare unless it is a list item, since an empty bare item would be
// dropped on reading. Outer blanks would be trimmed, a leading quote would start a quoted item,
// and ',' or '#' would split the value or begin a comment.
bool needs_quotes(std::string_view s, bool in_list) {
  if (s.empty()) return in_list;
  if (is_blank(s.front()) || is_blank(s.back())) return true;
  if (s.front() == '"' || s.front() == '\'') return true;
  return s.find_first_of(",#") != std::string_view::npos;
}

std::string quote(std::string_view s, bool in_list) {
  if (s.find_first_of("\r\n") != std::string_view::npos)
    throw std::invalid_argument("valor com quebra de linha não pode ser gravado");
  if (!is_valid_utf8(s)) throw std::invalid_argument("valor não é texto UTF-8 válido");
  if (!needs_quotes(s, in_list)) return std::string(s);
  // Prefers double quotes and falls back to single quotes when the text holds a double quote;
  // there is no escape, so text holding both kinds cannot be written.
  char q = s.find('"') == std::string_view::npos ? '"' : '\'';
  if (s.find(q) != std::string_view::npos)
    throw std::invalid_argument("valor com aspas simples e duplas não pode ser gravado");
  std::string out;
  out.reserve(s.size() + 2);
  out += q;
  out += s;
  out += q;
  return out;
}

// Names must be non-empty UTF-8 with no outer blanks or line breaks. Section names may not hold
// brackets or '#'. Keys may not hold '=' or '#', and may not start with '[', which would read as a
// header, or with a quote.
void check_name(std::string_view name, bool section) {
  bool ok = !name.empty() && trim(name) == name && is_valid_utf8(name) &&
            name.find_first_of(section ? "[]#\r\n" : "=#\r\n") == std::string_view::npos &&
            (section || (name.front() != '[' && name.front() != '"' && name.front() != '\''));
  if (!ok) throw std::invalid_argument(section ? "nome de seção inválido" : "nome de chave inválido");
}

}  // namespace

// Walks the text one sequence at a time: the lead byte fixes the length and gives the first
// payload bits, and each continuation byte must match 10xxxxxx and adds six bits. Example: E2 82
// AC gives cp 0x2, then 0x82, then 0x20AC, which is accepted.
bool is_valid_utf8(std::string_view text) {
  size_t i = 0, n = text.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    unsigned cp;
    // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, so the range begins at
    // 0xC2; bytes above 0xF4 are refused as leads.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut short by the end of the text is invalid.
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // After decoding, refuses overlong three- and four-byte forms, code points above U+10FFFF and
    // UTF-16 surrogates.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// Classifies one line given without its line end. The offsets it records are into the untrimmed
// line, so edits can splice around the value. Example: in `  port = 80  # x` the value starts at
// 9, `80` ends at 11 because trailing blanks are cut, and comment_pos is 13.
LineInfo parse_line(std::string_view line) {
  LineInfo info;
  // A byte-order mark belongs only at the very start of the file; elsewhere it
  // hides inside a key or value and would change meaning once lines move.
  if (line.find(kBom) != std::string_view::npos) throw ParseError("marca de ordem de bytes no meio do arquivo");
  std::string_view t = trim(line);
  if (t.empty()) return info;
  if (t.front() == '#') {
    info.kind = LineKind::Comment;
    return info;
  }
  const size_t n = line.size();
  // The name runs from the first '[' to the first ']' after it, so a section name cannot contain
  // ']'. Only blanks or a comment may follow the header.
  if (t.front() == '[') {
    size_t open = line.find('[');
    size_t close = line.find(']', open + 1);
    if (close == std::string_view::npos) throw ParseError("cabeçalho de seção sem \"]\"");
    std::string_view name = trim(line.substr(open + 1, close - open - 1));
    if (name.empty() || name.find('[') != std::string_view::npos)
      throw ParseError("nome de seção inválido");
    size_t i = close + 1;
    while (i < n && is_blank(line[i])) ++i;
    if (i < n && line[i] != '#') throw ParseError("texto após o cabeçalho de seção");
    if (i < n) info.comment_pos = i;
    info.kind = LineKind::Section;
    info.name = std::string(name);
    return info;
  }

  // Splits at the first '=', so a key cannot contain '=' but a value can.
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) throw ParseError("linha inválida (sem \"=\")");
  std::string_view key = trim(line.substr(0, eq));
  if (key.empty()) throw ParseError("linha inválida (chave vazia)");

  std::vector<Item> items;
  bool saw_comma = false;
  size_t i = eq + 1;
  while (i < n && is_blank(line[i])) ++i;
  const size_t value_begin = i;
  size_t value_end = i;
  // Reads items separated by commas. value_end moves past each item and past each comma, so a
  // trailing comma as in `a,` stays inside the value range and a rewrite replaces it.
  while (true) {
    while (i < n && is_blank(line[i])) ++i;
    if (i == n || line[i] == '#') break;
    Item item;
    if (line[i] == '"' || line[i] == '\'') {
      // A quoted item runs to the next quote of the same kind, with no escapes; '#' and ',' inside
      // it are plain text.
      size_t close = line.find(line[i], i + 1);
      if (close == std::string_view::npos) throw ParseError("aspas sem fechamento");
      item.text = std::string(line.substr(i + 1, close - i - 1));
      item.quoted = true;
      i = close + 1;
      value_end = i;
    } else {
      size_t j = i;
      while (j < n && line[j] != ',' && line[j] != '#') ++j;
      std::string_view raw = rtrim(line.substr(i, j - i));
      item.text = std::string(raw);
      // An empty unquoted item leaves value_end where it was, so blanks before a comment do not
      // count as part of the value.
      if (!raw.empty()) value_end = i + raw.size();
      i = j;
    }
    items.push_back(std::move(item));
    while (i < n && is_blank(line[i])) ++i;
    if (i < n && line[i] == ',') {
      saw_comma = true;
      ++i;
      value_end = i;
      continue;
    }
    if (i == n || line[i] == '#') break;
    // Only a quoted item can reach this point: after its closing quote, anything other than a
    // comma, a comment or the line end is an error.
    throw ParseError("texto após um valor entre aspas");
  }
  if (i < n) info.comment_pos = i;

  info.kind = LineKind::Setting;
  info.name = std::string(key);
  info.value_begin = value_begin;
  info.value_end = std::max(value_begin, value_end);
  // Without a comma there is at most one item, and the value is its text, or empty text for `key
  // =`. With a comma the value is a list without empty unquoted items: `a,` is [a], `,` is the
  // empty list and `a, , b` is [a, b].
  if (!saw_comma) {
    info.value = items.empty() ? ConfigValue(std::string()) : ConfigValue(std::move(items.front().text));
  } else {
    std::vector<std::string> list;
    for (auto& item : items)
      if (item.quoted || !item.text.empty()) list.push_back(std::move(item.text));
    info.value = ConfigValue(std::move(list));
  }
  return info;
}

// Lines split at '\n'. A '\r' before it moves into the line's eol, and a last line with no newline
// keeps an empty eol, which write relies on to give the same bytes back. The first line end seen
// becomes eol_ for lines added later; a text with none keeps the default.
Document Document::parse(std::string_view text) {
  Document doc;
  if (text.substr(0, kBom.size()) == kBom) {
    doc.bom_ = true;
    text.remove_prefix(kBom.size());
  }
  if (!is_valid_utf8(text)) throw ParseError("o arquivo não é texto UTF-8 válido");

  // An unnamed first section holds the keys that come before any header; find_section never
  // matches it.
  doc.sections_.push_back(Section{});
  doc.sections_.back().has_header = false;
  // Removing a key takes these attached lines with it; lines still pending at the end become
  // tail_.
  std::vector<Line> pending;
  std::set<std::string, std::less<>> section_names;
  bool eol_seen = false;
  size_t line_no = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    ++line_no;
    size_t nl = text.find('\n', pos);
    Line line;
    if (nl == std::string_view::npos) {
      line.text = std::string(text.substr(pos));
      pos = text.size();
    } else {
      std::string_view body = text.substr(pos, nl - pos);
      if (!body.empty() && body.back() == '\r') {
        body.remove_suffix(1);
        line.eol = "\r\n";
      } else {
        line.eol = "\n";
      }
      line.text = std::string(body);
      pos = nl + 1;
    }
    if (!eol_seen && !line.eol.empty()) {
      doc.eol_ = line.eol;
      eol_seen = true;
    }

    LineInfo info;
    try {
      info = parse_line(line.text);
    } catch (const ParseError& e) {
      // Adds the line number to the message but never the line's text.
      throw ParseError("linha " + std::to_string(line_no) + ": " + e.what());
    }
    switch (info.kind) {
      case LineKind::Blank:
      case LineKind::Comment:
        pending.push_back(std::move(line));
        break;
      case LineKind::Section: {
        // Section names are compared exactly, case included.
        if (!section_names.insert(info.name).second)
          throw ParseError("linha " + std::to_string(line_no) + ": seção [" + info.name + "] repetida");
        Section s;
        s.name = info.name;
        s.before = std::move(pending);
        pending.clear();
        s.header = std::move(line);
        s.comment_pos = info.comment_pos;
        doc.sections_.push_back(std::move(s));
        break;
      }
      case LineKind::Setting: {
        Section& s = doc.sections_.back();
        // A linear scan within the current section only; the same key may appear in different
        // sections.
        for (const auto& e : s.entries)
          if (e.key == info.name)
            throw ParseError("linha " + std::to_string(line_no) + ": chave \"" + info.name + "\" repetida" +
                             (s.has_header ? " na seção [" + s.name + "]" : std::string()));
        Entry e;
        e.key = std::move(info.name);
        e.value = std::move(info.value);
        e.before = std::move(pending);
        pending.clear();
        e.line = std::move(line);
        e.value_begin = info.value_begin;
        e.value_end = info.value_end;
        e.comment_pos = info.comment_pos;
        s.entries.push_back(std::move(e));
        break;
      }
    }
  }
  doc.tail_ = std::move(pending);
  return doc;
}

// Rebuilds file order: each section's free lines, its header, then for each entry its free lines
// and its own line, and finally the tail. Free lines hold only blanks and comments, so trimming
// tells them apart again.
template <typename Emit>
void Document::for_each_line(Emit&& emit) const {
  // emit(line, kind, comment_pos)
  auto emit_free = [&](const std::vector<Line>& lines) {
    for (const auto& l : lines) emit(l, trim(l.text).empty() ? LineKind::Blank : LineKind::Comment, std::string::npos);
  };
  for (const auto& s : sections_) {
    emit_free(s.before);
    if (s.has_header) emit(s.header, LineKind::Section, s.comment_pos);
    for (const auto& e : s.entries) {
      emit_free(e.before);
      emit(e.line, LineKind::Setting, e.comment_pos);
    }
  }
  emit_free(tail_);
}

namespace {

// Each element pairs a line's text with its stored end.
std::string join_lines(bool bom, const std::vector<std::pair<std::string, std::string>>& lines,
                       const std::string& eol) {
  std::string out;
  if (bom) out += kBom;
  for (size_t i = 0; i < lines.size(); ++i) {
    out += lines[i].first;
    // A line that had no end (the last of the file) gets one when lines follow it.
    out += (lines[i].second.empty() && i + 1 < lines.size()) ? eol : lines[i].second;
  }
  return out;
}

}  // namespace

std::string Document::write() const {
  std::vector<std::pair<std::string, std::string>> lines;
  for_each_line([&](const Line& l, LineKind, size_t) { lines.emplace_back(l.text, l.eol); });
  return join_lines(bom_, lines, eol_);
}

// Drops full comment lines and cuts trailing comments at comment_pos, trimming the blanks before
// them. ends_with_eol follows the document's true last line, comment or not. If that line had no
// end, the last kept line loses its end; if it had one, a kept last line without an end gets eol_.
std::string Document::write_without_comments() const {
  std::vector<std::pair<std::string, std::string>> lines;
  bool ends_with_eol = true;
  for_each_line([&](const Line& l, LineKind kind, size_t comment_pos) {
    ends_with_eol = !l.eol.empty();
    if (kind == LineKind::Comment) return;
    if (comment_pos != std::string::npos && comment_pos <= l.text.size())
      lines.emplace_back(std::string(rtrim(std::string_view(l.text).substr(0, comment_pos))), l.eol);
    else
      lines.emplace_back(l.text, l.eol);
  });
  if (!lines.empty()) lines.back().second = ends_with_eol ? (lines.back().second.empty() ? eol_ : lines.back().second) : "";
  return join_lines(bom_, lines, eol_);
}

Document::Section* Document::find_section(std::string_view name) {
  for (auto& s : sections_)
    if (s.has_header && s.name == name) return &s;
  return nullptr;
}

const Document::Section* Document::find_section(std::string_view name) const {
  for (const auto& s : sections_)
    if (s.has_header && s.name == name) return &s;
  return nullptr;
}

bool Document::has_section(std::string_view name) const { return find_section(name) != nullptr; }

bool Document::empty() const {
  for (const auto& s : sections_)
    if (s.has_header || !s.entries.empty()) return false;
  return true;
}

// A default-constructed Document has no sections, so the headerless leading section is created
// first, as parse does. The new header is preceded by one blank line when the document already
// holds a header, key, comment or blank line.
Document::Section& Document::ensure_section(std::string_view name) {
  if (Section* s = find_section(name)) return *s;
  check_name(name, true);
  if (sections_.empty()) {
    sections_.push_back(Section{});
    sections_.back().has_header = false;
  }
  bool has_content = !empty() || !tail_.empty();
  for (const auto& s : sections_)
    if (!s.before.empty()) has_content = true;
  Section s;
  s.name = std::string(name);
  if (has_content) s.before.push_back(Line{"", eol_});
  s.header = Line{"[" + s.name + "]", eol_};
  sections_.push_back(std::move(s));
  return sections_.back();
}

void Document::add_section(std::string_view name) { ensure_section(name); }

const ConfigValue* Document::find(std::string_view section, std::string_view key) const {
  const Section* s = find_section(section);
  if (!s) return nullptr;
  for (const auto& e : s->entries)
    if (e.key == key) return &e.value;
  return nullptr;
}

// Lists use ', ' between items. A list of one gets a trailing comma and the empty list is a lone
// ',', so both read back as lists rather than text. Example: [""] gives `"",` and ["a", "b"] gives
// `a, b`.
std::string Document::format_value(const ConfigValue& value) {
  if (value.is_text()) return quote(value.text(), false);
  const auto& items = value.items();
  if (items.empty()) return ",";
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += quote(items[i], true);
  }
  if (items.size() == 1) out += ",";
  return out;
}

// Keeps the text before value_begin and from value_end on, and puts the new value between; a blank
// is added after a bare '=' and before a '#' that would touch the value. Example: `port=80#x`
// (begin 5, end 7) set to 81 becomes `port= 81 #x`. The entry changes only after the rebuilt line
// parses back to the same key and value.
void Document::set_entry_value(Entry& entry, const ConfigValue& value) {
  // An equal value returns here, so the original spelling, quotes and spacing stay.
  if (entry.value == value) return;
  std::string raw = format_value(value);
  std::string_view text = entry.line.text;
  std::string prefix(text.substr(0, entry.value_begin));
  std::string suffix(text.substr(entry.value_end));
  if (!raw.empty() && !prefix.empty() && prefix.back() == '=') prefix += ' ';
  if (!raw.empty() && !suffix.empty() && suffix.front() == '#') suffix.insert(suffix.begin(), ' ');
  std::string line = prefix + raw + suffix;
  LineInfo check = parse_line(line);
  if (check.kind != LineKind::Setting || check.name != entry.key || !(check.value == value))
    throw std::invalid_argument("valor não pode ser gravado de forma que seja lido igual");
  entry.value = value;
  entry.line.text = std::move(line);
  entry.value_begin = check.value_begin;
  entry.value_end = check.value_end;
  entry.comment_pos = check.comment_pos;
}

// New lines take the form `key = value`, or `key =` for empty text, and end with the document's
// eol_.
Document::Entry Document::make_entry(std::string_view key, const ConfigValue& value) const {
  check_name(key, false);
  std::string raw = format_value(value);
  Entry e;
  e.key = std::string(key);
  e.line = Line{e.key + " =" + (raw.empty() ? "" : " " + raw), eol_};
  LineInfo check = parse_line(e.line.text);
  if (check.kind != LineKind::Setting || check.name != e.key || !(check.value == value))
    throw std::invalid_argument("valor não pode ser gravado de forma que seja lido igual");
  e.value = value;
  e.value_begin = check.value_begin;
  e.value_end = check.value_end;
  e.comment_pos = check.comment_pos;
  return e;
}

void Document::set(std::string_view section, std::string_view key, const ConfigValue& value) {
  check_name(section, true);
  check_name(key, false);
  if (Section* s = find_section(section)) {
    for (auto& e : s->entries)
      if (e.key == key) return set_entry_value(e, value);
    Entry e = make_entry(key, value);
    s->entries.push_back(std::move(e));
    return;
  }
  Entry e = make_entry(key, value);  // validated before the section is added
  ensure_section(section).entries.push_back(std::move(e));
}

bool Document::remove(std::string_view section, std::string_view key) {
  Section* s = find_section(section);
  if (!s) return false;
  auto it = std::find_if(s->entries.begin(), s->entries.end(), [&](const Entry& e) { return e.key == key; });
  if (it == s->entries.end()) return false;
  s->entries.erase(it);
  return true;
}

// Names, repeated keys and value formatting are all checked before the section is looked up or
// added. Keys then come in the order of `content`. An existing key keeps its line and its
// comments, and keeps its text too when its value is equal. Keys missing from `content` are
// dropped along with their comments.
void Document::replace_section(std::string_view section,
                               const std::vector<std::pair<std::string, ConfigValue>>& content) {
  check_name(section, true);
  std::set<std::string_view> seen;
  for (const auto& [key, value] : content) {
    check_name(key, false);
    if (!seen.insert(key).second) throw std::invalid_argument("chave repetida: " + key);
    // Called only for its check; the formatted text is discarded.
    format_value(value);
  }
  Section& s = ensure_section(section);
  std::vector<Entry> old = s.entries;  // copied: a failure below leaves the section as it was
  std::vector<Entry> fresh;
  fresh.reserve(content.size());
  for (const auto& item : content) {
    const std::string& key = item.first;
    auto it = std::find_if(old.begin(), old.end(), [&](const Entry& e) { return e.key == key; });
    if (it != old.end()) {
      Entry e = std::move(*it);
      set_entry_value(e, item.second);
      fresh.push_back(std::move(e));
    } else {
      fresh.push_back(make_entry(key, item.second));
    }
  }
  s.entries = std::move(fresh);
}

std::vector<std::string> Document::section_names() const {
  std::vector<std::string> out;
  for (const auto& s : sections_)
    if (s.has_header) out.push_back(s.name);
  return out;
}

std::vector<std::string> Document::keys(std::string_view section) const {
  std::vector<std::string> out;
  if (const Section* s = find_section(section))
    for (const auto& e : s->entries) out.push_back(e.key);
  return out;
}

}  // namespace tarvelo::ini
