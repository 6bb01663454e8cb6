/*
 * Tests the INI document type end to end. Document::parse turns text into a Document, find and
 * keys read it, set, remove, add_section and replace_section edit it, and write or
 * write_without_comments turn it back into text. Most tests parse a literal, edit it, then compare
 * the written text byte for byte, which fixes exactly which bytes an edit may touch. Error tests
 * expect a ParseError whose message names the line or the encoding problem but never repeats the
 * value found on that line.
 */
#include "foundation/ini.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvelo::ini {
namespace {

using List = std::vector<std::string>;

// Shorthand that wraps a string vector as a list ConfigValue, so list cases can sit beside text
// cases in one table.
ConfigValue L(List items) { return ConfigValue(std::move(items)); }

// Thin wrapper over Document::find, which returns null when the section or key is absent; callers
// therefore assert non-null before dereferencing.
const ConfigValue* value_of(const Document& doc, const char* section, const char* key) {
  return doc.find(section, key);
}

// Parsing and then writing with no edits must give back each sample exactly. The samples cover an
// empty file, a missing final line end, CRLF and mixed line ends, a byte-order mark, comments
// glued to values, keys before any section and non-ASCII bytes.
TEST(IniRoundTrip, UnchangedDocumentIsWrittenByteForByte) {
  const std::vector<std::string> files = {
      "",
      "\n",
      "[A]\nx = 1\n",
      "[A]\nx = 1",                                     // no final line end
      "[A]\r\nx = 1\r\n\r\n# fim\r\n",                  // CRLF
      "\xEF\xBB\xBF# bom\n[A]\nx = 1\n",                // UTF-8 BOM
      "[A]\r\nx = 1\ny = 2\r\n",                        // mixed line ends
      "# cabeçalho\n\n  [A]   # comentário da seção\n\tx=1#colado\n  y  =  \"a # b\"   # nota\n"
      "z = 'c, d' , e,  # lista\nw = ,\nv = EMA,\nu =\nt = it's\n\n\n[B]\n# só comentário\n",
      "solta = 1\n# antes da primeira seção\n[A]\nx = 1\n",
      "[A]\nx = a,,b\n  \n# fim sem quebra",
      "[A]\nx = \xC3\xA7\xC3\xA3o\n",  // "ção"
  };
  // The sample text is streamed after each expectation, so a failure shows which sample broke.
  for (const auto& text : files) {
    Document doc = Document::parse(text);
    EXPECT_EQ(doc.write(), text) << text;
  }
}

// Each value is placed as the only key of a section and the parsed result is compared. Unquoted
// text is trimmed and cut at the first #. Quotes keep inner spaces, # and commas, and an
// apostrophe inside a word is literal. A top-level comma turns the value into a list whose empty
// unquoted items are dropped, so "EMA," gives one item and "," an empty list, while a quoted empty
// item is kept.
TEST(IniValues, SettingLinesParseToTextsAndLists) {
  struct Case {
    std::string value;
    ConfigValue expected;
  };
  // Worked case: in a "b # c the quote does not open the value, so it is literal, and the # after
  // it still starts a comment, leaving a "b.
  const std::vector<Case> cases = {
      {"", ConfigValue("")},
      {"abc", ConfigValue("abc")},
      {"  a b  ", ConfigValue("a b")},
      {"abc # nota", ConfigValue("abc")},
      {"abc#nota", ConfigValue("abc")},
      {"\"a # b\"", ConfigValue("a # b")},
      {"'a, b'", ConfigValue("a, b")},
      {"\"  x  \"", ConfigValue("  x  ")},
      {"\"\"", ConfigValue("")},
      {"it's", ConfigValue("it's")},
      {"a \"b # c\"", ConfigValue("a \"b")},
      {"# só comentário", ConfigValue("")},
      {"EMA, RSI", L({"EMA", "RSI"})},
      {"EMA,RSI  # nota", L({"EMA", "RSI"})},
      {"EMA,", L({"EMA"})},
      {",", L({})},
      {" , ", L({})},
      {"EMA,,RSI", L({"EMA", "RSI"})},
      {"\"a,b\", 'c # d', e", L({"a,b", "c # d", "e"})},
      {"\"\", x", L({"", "x"})},
      {"\"x\",", L({"x"})},
      {"a'b, c", L({"a'b", "c"})},
  };
  for (const auto& c : cases) {
    Document doc = Document::parse("[S]\nk = " + c.value + "\n");
    const ConfigValue* v = value_of(doc, "S", "k");
    ASSERT_NE(v, nullptr) << c.value;
    EXPECT_EQ(*v, c.expected) << c.value;
  }
}

// Section and key names are compared case-sensitively, so [ajustes] and [AJUSTES] are separate
// sections and Conta and conta separate keys. Spaces around a key are ignored, so "  conta   =  4
// " is found as conta with value 4. A key before the first section is kept for writing, but no
// lookup reaches it, not even one with an empty section name.
TEST(IniValues, NamesAreExactAndKeysBeforeTheFirstSectionAreNeverFound) {
  Document doc = Document::parse("solta = 1\n[ajustes]\nconta = 2\n[AJUSTES]\nConta = 3\n  conta   =  4 \n");
  EXPECT_EQ(doc.find("", "solta"), nullptr);
  EXPECT_EQ(*doc.find("ajustes", "conta"), ConfigValue("2"));
  EXPECT_EQ(*doc.find("AJUSTES", "conta"), ConfigValue("4"));
  EXPECT_EQ(*doc.find("AJUSTES", "Conta"), ConfigValue("3"));
  EXPECT_EQ(doc.find("Ajustes", "conta"), nullptr);
  // section_names lists sections in file order and has no entry for the keys that come before the
  // first section.
  EXPECT_EQ(doc.section_names(), (List{"ajustes", "AJUSTES"}));
}

// Each malformed sample must make parse throw as a whole. The message must contain the 1-based
// "linha N" location or "UTF-8", and it must never contain the word placed in the value. The
// samples cover a line without =, an empty key, unclosed quotes, text after a closing quote,
// duplicate keys and sections, bad section headers, duplicates before the first section, invalid
// UTF-8 forms, and a byte-order mark anywhere but at the very start.
TEST(IniErrors, BrokenFilesFailAsAWholeWithoutShowingValues) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[A]\nsem igual\n", "linha 2"},
      {"[A]\n= x\n", "linha 2"},
      {"[A]\nsenha = \"segredo\n", "linha 2"},
      {"[A]\nsenha = 'segredo\n", "linha 2"},
      {"[A]\nsenha = \"segredo\" resto\n", "linha 2"},
      {"[A]\nk = a, \"segredo\n", "linha 2"},
      {"[A]\nk = 1\nk = 2\n", "linha 3"},
      {"[A]\n[B]\n[A]\n", "linha 3"},
      {"[A\n", "linha 1"},
      {"[]\n", "linha 1"},
      {"[[A]]\n", "linha 1"},
      {"[A] texto\n", "linha 1"},
      {"solta = 1\nsolta = 2\n[A]\n", "linha 2"},
      {"[A]\nk = \xC3\x28\n", "UTF-8"},
      {"[A]\nk = \xED\xA0\x80\n", "UTF-8"},  // surrogate
      {"[A]\nk = \xC0\xAF\n", "UTF-8"},      // overlong
      {"# c\n\xEF\xBB\xBF=====\n[A]\n", "linha 2"},  // a byte-order mark after the start
      {"[A]\nk = \xEF\xBB\xBFsegredo\n", "linha 2"},
  };
  // ADD_FAILURE is used instead of an ASSERT, so a sample that parses does not stop the remaining
  // cases from running.
  for (const auto& [text, where] : cases) {
    try {
      Document::parse(text);
      ADD_FAILURE() << "parsed: " << text;
    } catch (const ParseError& e) {
      std::string what = e.what();
      EXPECT_NE(what.find(where), std::string::npos) << what;
      EXPECT_EQ(what.find("segredo"), std::string::npos) << what;
    }
  }
}

// set changes only the value between the line's own spacing and keeps the trailing comment, the
// CRLF line ends and the byte-order mark. Setting a value equal to the stored one leaves its line
// exactly as written, quotes included.
TEST(IniEdits, ChangedValueRewritesOnlyItsOwnLine) {
  const std::string text =
      "\xEF\xBB\xBF# topo\r\n[A]\r\n  x   =   1   # manter\r\ny = \"q # q\"\r\n\r\n[B]\r\nz = a, b\r\n# fim";
  Document doc = Document::parse(text);
  doc.set("A", "x", ConfigValue("25"));
  doc.set("A", "y", ConfigValue("q # q"));  // same value: line untouched
  EXPECT_EQ(doc.write(),
            "\xEF\xBB\xBF# topo\r\n[A]\r\n  x   =   25   # manter\r\ny = \"q # q\"\r\n\r\n[B]\r\nz = a, b\r\n# fim");

  // A new key goes after the last key of its section, before the blank line ahead of the next
  // section. A new section is appended with a blank line before it but ahead of the closing
  // comment. New lines use the file's CRLF.
  doc.set("A", "novo", ConfigValue("S"));
  // A one-item list is written with a trailing comma, "EMA,", so that reading it back gives a list
  // and not a text; an empty text is written as "k =".
  doc.set("B", "z", ConfigValue(List{"EMA"}));
  doc.set("C", "k", ConfigValue(""));
  EXPECT_EQ(doc.write(),
            "\xEF\xBB\xBF# topo\r\n[A]\r\n  x   =   25   # manter\r\ny = \"q # q\"\r\nnovo = S\r\n\r\n[B]\r\n"
            "z = EMA,\r\n\r\n[C]\r\nk =\r\n# fim");
  // Reparsing the edited text checks that the written forms read back as the values that were set.
  Document again = Document::parse(doc.write());
  EXPECT_EQ(*again.find("B", "z"), ConfigValue(List{"EMA"}));
  EXPECT_EQ(*again.find("A", "x"), ConfigValue("25"));
}

// When the old value was empty and a comment came right after the equals sign, the new value gets
// one blank before the comment. An empty value without a comment just gets its value after "= ".
TEST(IniEdits, EmptyValueWithTrailingCommentGetsABlankBeforeTheComment) {
  Document doc = Document::parse("[A]\nx =# nota\ny = \n");
  doc.set("A", "x", ConfigValue("5"));
  doc.set("A", "y", ConfigValue("6"));
  EXPECT_EQ(doc.write(), "[A]\nx = 5 # nota\ny = 6\n");
}

// Each value that needs quotes or a list form is set on an existing commented key and on a new
// key. The text is then written, parsed again, and must give the same value in both places.
TEST(IniEdits, EveryWritableValueReadsBackEqual) {
  const std::vector<ConfigValue> values = {
      ConfigValue(""),          ConfigValue("plain"),       ConfigValue("a#b"),
      ConfigValue("a,b"),       ConfigValue(" lead"),        ConfigValue("trail\t"),
      ConfigValue("'quoted"),   ConfigValue("\"quoted"),    ConfigValue("it's \"ok\""),
      ConfigValue("x'#\""),     ConfigValue(List{}),        ConfigValue(List{"one"}),
      ConfigValue(List{"", ""}), ConfigValue(List{"a, b", "c#", " d ", "'e"}),
      ConfigValue("çã#"),
  };
  for (const auto& v : values) {
    Document doc = Document::parse("[A]\nk = old # c\n");
    try {
      doc.set("A", "k", v);
      doc.set("A", "fresh", v);
    } catch (const std::invalid_argument&) {
      // only a value holding both quote kinds and needing quotes may be refused
      ASSERT_TRUE(v.is_text() && v.text() == "x'#\"") << v.to_text();
      // A refused set must leave the document exactly as parsed, with no half-written key.
      EXPECT_EQ(doc.write(), "[A]\nk = old # c\n");
      continue;
    }
    Document again = Document::parse(doc.write());
    EXPECT_EQ(*again.find("A", "k"), v) << doc.write();
    EXPECT_EQ(*again.find("A", "fresh"), v) << doc.write();
  }
}

// invalid_argument is thrown for values with line breaks or invalid UTF-8, key names containing =
// or starting with # or [, and section names that contain ] or are empty. The final write shows
// that no refused call, not even the one naming a new section, left anything behind.
TEST(IniEdits, UnwritableNamesAndValuesAreRefusedAndChangeNothing) {
  Document doc = Document::parse("[A]\nk = 1\n");
  EXPECT_THROW(doc.set("A", "k", ConfigValue("a\nb")), std::invalid_argument);
  EXPECT_THROW(doc.set("A", "k", ConfigValue("\xFF")), std::invalid_argument);
  EXPECT_THROW(doc.set("A", "bad=key", ConfigValue("1")), std::invalid_argument);
  EXPECT_THROW(doc.set("A", "#key", ConfigValue("1")), std::invalid_argument);
  EXPECT_THROW(doc.set("A", "[key", ConfigValue("1")), std::invalid_argument);
  EXPECT_THROW(doc.set("B]", "k", ConfigValue("1")), std::invalid_argument);
  EXPECT_THROW(doc.set("", "k", ConfigValue("1")), std::invalid_argument);
  EXPECT_THROW(doc.set("NEW", "k", ConfigValue("a\rb")), std::invalid_argument);
  EXPECT_EQ(doc.write(), "[A]\nk = 1\n");
}

// add_section does nothing for a section that already exists and places a new section before the
// closing comment block. remove returns whether a key was removed, also drops the comment line
// directly above that key, and returns false for a missing key or section.
TEST(IniEdits, SectionsAreAddedBeforeTheClosingCommentsAndRemovalTakesTheKeysComments) {
  Document doc = Document::parse("[A]\n# sobre x\nx = 1\ny = 2\n\n# rodapé\n");
  EXPECT_TRUE(doc.has_section("A"));
  EXPECT_FALSE(doc.has_section("LOGIN"));
  doc.add_section("LOGIN");
  doc.add_section("LOGIN");
  EXPECT_TRUE(doc.remove("A", "x"));
  EXPECT_FALSE(doc.remove("A", "x"));
  EXPECT_FALSE(doc.remove("Z", "x"));
  EXPECT_EQ(doc.write(), "[A]\ny = 2\n\n[LOGIN]\n\n# rodapé\n");

  // A default-constructed Document starts empty; sections created by set are separated by one
  // blank line and use LF line ends.
  Document fresh;
  fresh.set("A", "k", ConfigValue("v"));
  fresh.set("B", "k", ConfigValue("w"));
  EXPECT_EQ(fresh.write(), "[A]\nk = v\n\n[B]\nk = w\n");
}

// replace_section sets the section's keys to exactly the given list, in the given order. Keys not
// listed are removed together with their comment lines. A kept key keeps its line, its trailing
// comment and the comment above it, and the section keeps its place between A and C.
TEST(IniEdits, ReplacingASectionKeepsItsPlaceAndTheCommentsOfKeptKeys) {
  Document doc = Document::parse(
      "[A]\na = 1\n\n# antes de B\n[B]\n# sobre x\nx = 1 # nota\n# sobre y\ny = 2\n\n[C]\nc = 3\n");
  doc.replace_section("B", {{"z", ConfigValue("9")}, {"x", ConfigValue("1")}});
  EXPECT_EQ(doc.write(), "[A]\na = 1\n\n# antes de B\n[B]\nz = 9\n# sobre x\nx = 1 # nota\n\n[C]\nc = 3\n");
  // A duplicate key or an unwritable value in the list makes the whole call throw. The keys check
  // below shows the section is still as the first replacement left it.
  EXPECT_THROW(doc.replace_section("B", {{"k", ConfigValue("1")}, {"k", ConfigValue("2")}}), std::invalid_argument);
  EXPECT_THROW(doc.replace_section("B", {{"k", ConfigValue("1")}, {"j", ConfigValue("a\nb")}}),
               std::invalid_argument);
  EXPECT_EQ(doc.keys("B"), (List{"z", "x"}));
}

// write_without_comments drops whole comment lines and trailing comments, together with the spaces
// before them. It keeps the byte-order mark, blank lines, line ends and any # inside quotes or
// inside a list item's quotes.
TEST(IniComments, WritingWithoutCommentsDropsCommentLinesAndTrailingComments) {
  Document doc = Document::parse(
      "\xEF\xBB\xBF# topo\r\n[A]   # seção\r\nx = 1   # nota\r\ny = \"a # b\" # nota\r\n\r\nz = 'c#d',e#n\r\n# fim\r\n");
  EXPECT_EQ(doc.write_without_comments(), "\xEF\xBB\xBF[A]\r\nx = 1\r\ny = \"a # b\"\r\n\r\nz = 'c#d',e\r\n");
  // When the last line is a comment with no line end, the output ends without a line end after the
  // last setting, matching the input's lack of one.
  Document no_end = Document::parse("[A]\nx = 1 # n\n# fim");
  EXPECT_EQ(no_end.write_without_comments(), "[A]\nx = 1");
}

}  // namespace
}  // namespace tarvelo::ini
