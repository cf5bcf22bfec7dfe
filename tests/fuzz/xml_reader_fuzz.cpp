// The element reader, the region configuration and the MTP configuration
// lookups. Input: UTF-16 little-endian text for the reader and the region
// parse (its first unit is the language id); the same bytes as narrow text,
// split at "\x01" into element name, key, region and document, for the node
// lookup.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/util/xml_reader.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace kelva;

bool inside(std::u16string_view part, std::u16string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// Every element of every level, as the lookups walk them.
void walk(std::u16string_view text) {
  std::vector<XmlElementReader> levels;
  levels.emplace_back(text);
  while (!levels.empty()) {
    XmlElementReader& reader = levels.back();
    if (!reader.next()) {
      levels.pop_back();
      continue;
    }
    KELVA_FUZZ_CHECK(inside(reader.tagName(), text));
    KELVA_FUZZ_CHECK(inside(reader.attributes(), text));
    KELVA_FUZZ_CHECK(inside(reader.content(), text));
    std::u16string_view value;
    if (reader.attributeValue(u"language", &value)) KELVA_FUZZ_CHECK(inside(value, text));
    if (reader.hasChildren()) {
      std::u16string_view content = reader.content();
      levels.emplace_back(content);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::NullOutput out;
  Trace trace(out);

  std::u16string text = fuzz::unitsOf(data, size);
  walk(text);

  int language = text.empty() ? 0 : text[0];
  RegionTable table;
  int found = GetRegionsFromXMLString(trace, text, language, &table);
  KELVA_FUZZ_CHECK(found == 0 || (found == 1 && table.found));
  KELVA_FUZZ_CHECK(table.records.size() == static_cast<std::size_t>(table.fillIndex));
  KELVA_FUZZ_CHECK(table.fillIndex <= table.count);
  for (const RegionRecord& r : table.records) {
    KELVA_FUZZ_CHECK(r.initial.size() == 1);
    KELVA_FUZZ_CHECK(r.name.size() < kRegionNameUnits);
  }

  std::string_view narrow(reinterpret_cast<const char*>(data), size);
  std::string_view parts[4] = {"version", "P300", "E", narrow};
  for (int i = 0; i < 3; ++i) {
    std::size_t cut = narrow.find('\x01');
    if (cut == std::string_view::npos) break;
    parts[i] = narrow.substr(0, cut);
    narrow.remove_prefix(cut + 1);
    parts[3] = narrow;
  }
  std::string node = GetNodeRegionByLanguage(parts[3], parts[1], parts[2], parts[0]);
  KELVA_FUZZ_CHECK(node.empty() || parts[3].find(node) != std::string_view::npos);
  return 0;
}
