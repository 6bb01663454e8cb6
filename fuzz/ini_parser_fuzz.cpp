// INI reader and writer: any text either fails with ParseError or reads into a
// document that writes back byte for byte, survives comment removal with the
// same values, and keeps every value equal after edits are written and read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/config_source.hpp"
#include "foundation/ini.hpp"

namespace {

using tarvelo::ConfigValue;
using tarvelo::ini::Document;

void check(bool ok) {
  if (!ok) std::abort();
}

class DocumentSource : public tarvelo::ConfigSource {
 public:
  explicit DocumentSource(const Document& doc) : doc_(doc) {}
  std::optional<ConfigValue> get(std::string_view section, std::string_view key,
                                 std::optional<ConfigValue> def) const override {
    if (const ConfigValue* v = doc_.find(section, key)) return *v;
    return def;
  }
  void reload_config() override {}
  bool is_config_missing() const override { return false; }
  std::string config_file() const override { return {}; }

 private:
  const Document& doc_;
};

void same_values(const Document& a, const Document& b) {
  check(a.section_names() == b.section_names());
  for (const auto& s : a.section_names()) {
    check(a.keys(s) == b.keys(s));
    for (const auto& k : a.keys(s)) check(*a.find(s, k) == *b.find(s, k));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Document doc;
  try {
    doc = Document::parse(text);
  } catch (const tarvelo::ini::ParseError&) {
    return 0;
  }
  check(doc.write() == text);
  same_values(doc, Document::parse(doc.write_without_comments()));

  DocumentSource source(doc);
  for (const auto& s : doc.section_names())
    for (const auto& k : doc.keys(s)) {
      (void)source.get_int(s, k, 3, 1);
      (void)source.get_float(s, k, 0.5, 0.0, 1.0);
      (void)source.get_percentage_value(s, k, 10.0, 123.45);
      (void)source.get_list(s, k);
      (void)source.get_bool(s, k, true);
    }
  (void)source.get_broker_config();
  (void)source.get_masaniello_config();
  (void)source.get_asset_filter_config();
  (void)source.validate_config();

  // Edits: every value rewritten as the other kind, plus a new key and section.
  Document edited = doc;
  for (const auto& s : doc.section_names())
    for (const auto& k : doc.keys(s)) {
      const ConfigValue& v = *doc.find(s, k);
      ConfigValue other = v.is_list() ? ConfigValue(v.to_text()) : ConfigValue(std::vector<std::string>{v.text()});
      try {
        edited.set(s, k, other);
        check(*edited.find(s, k) == other);
      } catch (const std::invalid_argument&) {
        check(*edited.find(s, k) == v);
      }
    }
  edited.set("FUZZ", "novo", ConfigValue("a # b, c"));
  Document reread = Document::parse(edited.write());
  same_values(edited, reread);
  check(reread.write() == edited.write());
  return 0;
}
