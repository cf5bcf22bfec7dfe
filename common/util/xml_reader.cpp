#include "common/util/xml_reader.h"

#include <climits>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

namespace kelva {

namespace {

constexpr const char* kUnit = "network_utils";
constexpr std::size_t npos = std::u16string_view::npos;

// A clamped view: empty when the range is inverted or outside the text.
std::u16string_view slice(std::u16string_view text, std::size_t begin, std::size_t end) {
  if (begin >= end || begin >= text.size()) return {};
  return text.substr(begin, end - begin);
}

int clampToInt(std::size_t n) {
  return n > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

}  // namespace

// ---------------------------------------------------------------------------
// XmlElementReader

void XmlElementReader::load(std::u16string_view text) {
  text_ = text;
  pos_ = 0;
  ended_ = false;
  clearElement();
}

void XmlElementReader::clearElement() {
  name_ = {};
  attributes_ = {};
  content_ = {};
  hasChildren_ = false;
}

bool XmlElementReader::next() {
  clearElement();
  if (ended_) return false;
  std::size_t open = text_.find(u'<', pos_);
  std::size_t close = open == npos ? npos : text_.find(u'>', open + 1);
  if (close == npos) {
    ended_ = true;
    return false;
  }
  std::u16string_view inner = text_.substr(open + 1, close - open - 1);
  bool selfClosing = !inner.empty() && inner.back() == u'/';
  std::size_t blank = inner.find(u' ');
  std::size_t nameEnd = blank != npos ? blank : inner.size() - (selfClosing ? 1 : 0);
  std::u16string_view name = inner.substr(0, nameEnd);
  std::size_t tagLength = close - open + 1;
  std::u16string_view attributes;
  if (blank != npos && tagLength > name.size() + 3) attributes = inner.substr(blank + 1);

  if (selfClosing) {
    pos_ = close + 1;
  } else {
    std::u16string endTag;
    endTag.reserve(name.size() + 3);
    endTag.append(u"</").append(name).append(u">");
    std::size_t end = text_.find(endTag, close + 1);
    if (end == npos) {
      ended_ = true;
      return false;
    }
    content_ = text_.substr(close + 1, end - close - 1);
    pos_ = end + endTag.size();
  }
  name_ = name;
  attributes_ = attributes;
  hasChildren_ = content_.find(u'<') != npos;
  return true;
}

bool XmlElementReader::attributeValue(std::u16string_view name, std::u16string_view* value) const {
  std::u16string marker(name);
  marker.push_back(u'=');
  std::size_t at = attributes_.find(marker);
  if (at == npos) return false;
  std::u16string_view rest = attributes_.substr(at + marker.size());
  *value = rest.substr(0, rest.find(u' '));
  return true;
}

int leadingNumber(std::u16string_view text) {
  long long n = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') break;
    n = n * 10 + (c - u'0');
    if (n > INT_MAX) return INT_MAX;
  }
  return static_cast<int>(n);
}

// ---------------------------------------------------------------------------
// GetRegionsFromXMLString

namespace {

// A leaf of the region list: "language=" L sep "name=" N sep "initial=" I.
void storeRegionIfWanted(const XmlElementReader& leaf, int languageId, RegionTable* table) {
  std::u16string_view a = leaf.attributes();
  constexpr std::u16string_view kLanguage = u"language=";
  constexpr std::u16string_view kName = u"name=";
  constexpr std::u16string_view kInitial = u"initial=";
  std::size_t languageAt = a.find(kLanguage);
  if (languageAt == npos) return;
  std::size_t languageBegin = languageAt + kLanguage.size();
  std::size_t nameAt = a.find(kName, languageBegin);
  if (nameAt == npos) return;
  std::size_t nameBegin = nameAt + kName.size();
  std::size_t initialAt = a.find(kInitial, nameBegin);
  if (initialAt == npos) return;
  std::size_t initialPos = initialAt + kInitial.size();
  // Nothing after "initial=": there is no initial to store.
  if (initialPos >= a.size()) return;

  // Each value ends one separator character before the next marker.
  int language = leadingNumber(slice(a, languageBegin, nameAt - 1));
  if (language != languageId || table->fillIndex >= table->count) return;

  std::u16string_view name = slice(a, nameBegin, initialAt - 1);
  RegionRecord record;
  record.initial.assign(1, a[initialPos]);
  record.name.assign(name.substr(0, kRegionNameUnits - 1));
  record.crossText.assign(leaf.content());
  table->records.push_back(std::move(record));
  ++table->fillIndex;
  table->found = true;
}

}  // namespace

int GetRegionsFromXMLString(Trace& trace, std::u16string_view text, int languageId,
                            RegionTable* table) {
  static constexpr const char* kFunction = "GetRegionsFromXMLString";
  table->reset();

  // One level per list element being read. A level that is a list's content
  // and ends without any record stored fails the whole parse, as does a list
  // element without a usable "total=": every enclosing list then reports its
  // content length. Kept on the heap so that deep nesting cannot exhaust the
  // stack.
  struct Level {
    XmlElementReader reader;
    std::size_t contentLength;
    bool isListContent;
  };
  std::vector<Level> levels;
  levels.push_back(Level{XmlElementReader(text), text.size(), false});

  auto fail = [&]() {
    for (auto it = levels.rbegin(); it != levels.rend() && it->isListContent; ++it) {
      trace.debugTrace("%s--%s: Failed. valueLength=%d\n", kUnit, kFunction,
                       clampToInt(it->contentLength));
    }
    return 0;
  };

  while (!levels.empty()) {
    Level& level = levels.back();
    if (!level.reader.next()) {
      if (level.isListContent && !table->found) return fail();
      levels.pop_back();
      continue;
    }
    if (!level.reader.hasChildren()) {
      storeRegionIfWanted(level.reader, languageId, table);
      continue;
    }
    std::u16string_view totalText;
    int total = level.reader.attributeValue(u"total", &totalText) ? leadingNumber(totalText) : 0;
    if (total < 1) return fail();
    table->records.clear();
    table->count = total;
    table->fillIndex = 0;
    trace.debugTrace("%s--%s: num of regions=%d\n", kUnit, kFunction, total);
    std::u16string_view content = level.reader.content();
    levels.push_back(Level{XmlElementReader(content), content.size(), true});
  }
  return table->found ? 1 : 0;
}

// ---------------------------------------------------------------------------
// GetNodeRegionByLanguage

std::string GetNodeRegionByLanguage(std::string_view xml, std::string_view key,
                                    std::string_view region, std::string_view elementName) {
  constexpr std::size_t none = std::string_view::npos;
  constexpr std::string_view kRegions = "regions=";
  std::string startMarker = "<";
  startMarker.append(elementName);
  std::string endMarker = "</";
  endMarker.append(elementName);

  std::size_t pos = 0;
  std::size_t start = none;
  for (;;) {
    // The start marker found earlier is reused while it still lies ahead:
    // otherwise text with many end markers would be searched over and over.
    if (start == none || start < pos) start = xml.find(startMarker, pos);
    std::size_t end = xml.find(endMarker, pos);
    if (start == none || end == none) return {};
    // An end marker before the start marker makes an empty node.
    std::string_view node = end > start ? xml.substr(start, end - start) : std::string_view();
    pos = end + endMarker.size();

    std::size_t keyAt = node.find(key);
    if (keyAt == none) continue;
    std::size_t close = node.find('>', keyAt);
    std::size_t regionsAt = node.find(kRegions, keyAt);
    if (close == none || regionsAt == none) continue;
    std::size_t listBegin = regionsAt + kRegions.size();
    std::string_view list =
        close > listBegin ? node.substr(listBegin, close - listBegin) : std::string_view();
    if (list.find(region) != none) return std::string(node.substr(close + 1));
    return {};
  }
}

// ---------------------------------------------------------------------------
// GetValueFromXMLByLanguage

namespace {

// The whole file as little-endian UTF-16 units (an odd last byte is not
// read). False when fewer bytes arrive than the size promised, or when the
// size cannot be held in memory.
bool readUtf16File(platform::File& file, std::uint64_t size, std::u16string* text) {
  std::uint64_t units = size / 2;
  if (units > std::numeric_limits<std::size_t>::max() / 2) return false;
  std::size_t need = static_cast<std::size_t>(units) * 2;
  std::unique_ptr<unsigned char[]> bytes(new (std::nothrow) unsigned char[need == 0 ? 1 : need]);
  if (!bytes) return false;
  std::size_t total = 0;
  while (total < need) {
    std::size_t got = 0;
    if (file.read(bytes.get() + total, need - total, &got) != platform::kOk || got == 0) break;
    total += got;
  }
  if (total < need) return false;
  try {
    text->resize(static_cast<std::size_t>(units));
  } catch (const std::exception&) {
    return false;
  }
  for (std::size_t i = 0; i < text->size(); ++i) {
    (*text)[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  return true;
}

}  // namespace

int GetValueFromXMLByLanguage(platform::FileSystem& fs, Trace& trace, std::string_view path,
                              std::u16string_view elementName, int languageId,
                              std::u16string* destination, std::size_t capacityUnits) {
  static constexpr const char* kFunction = "GetValueFromXMLByLanguage";
  if (path.empty()) return 0;

  std::unique_ptr<platform::File> file;
  if (fs.open(path, platform::FileAccess::Read, platform::FileDisposition::OpenExisting,
              platform::FileOptions{}, &file) != platform::kOk ||
      !file) {
    return 0;
  }
  std::uint64_t size = 0;
  if (file->size(&size) != platform::kOk) return 0;
  std::u16string text;
  if (!readUtf16File(*file, size, &text)) {
    trace.debugTrace("%s--%s: Problem with message file.\n", kUnit, kFunction);
    file->close();
    file.reset();
    fs.deleteFile(path);
    return 0;
  }
  file->close();
  file.reset();

  // Depth-first through the elements; elements with children are searched
  // inside, then the search goes on with the elements after them.
  std::vector<XmlElementReader> levels;
  levels.emplace_back(text);
  while (!levels.empty()) {
    XmlElementReader& reader = levels.back();
    if (!reader.next()) {
      levels.pop_back();
      continue;
    }
    if (reader.hasChildren()) {
      std::u16string_view content = reader.content();
      levels.emplace_back(content);
      continue;
    }
    std::u16string_view language;
    if (reader.tagName() != elementName || !reader.attributeValue(u"language", &language) ||
        leadingNumber(language) != languageId) {
      continue;
    }
    std::u16string_view value = reader.content();
    std::size_t room = capacityUnits > 0 ? capacityUnits - 1 : 0;
    if (value.size() > room) {
      value = value.substr(0, room);
      // Half a surrogate pair is no character: leave it out.
      if (!value.empty() && value.back() >= 0xD800 && value.back() <= 0xDBFF) {
        value.remove_suffix(1);
      }
    }
    destination->assign(value);
    return 1;
  }
  return 0;
}

}  // namespace kelva
