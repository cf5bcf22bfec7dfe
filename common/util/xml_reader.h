// Lookups in the vendor's small XML files: the message and note files of
// firmware packages, the MTP configuration and the region configuration.
//
// These files are read with a deliberately small element reader rather than
// an XML parser. Its syntax (what the vendor's files are written in):
//   - an element is "<" name, optionally one blank and its attribute text,
//     ">", then its content up to the first "</" name ">" after it; or a start
//     tag ending "/>" without content;
//   - declarations, comments and CDATA are not recognised: every "<" ... ">"
//     is a start tag, and a start tag without its end tag ends the reading;
//   - an element cannot contain another element of the same name;
//   - character references are not decoded; attribute values are unquoted
//     and found by searching "name=" in the raw attribute text.
//
// All input is untrusted (server answers, files from packages): every lookup
// returns empty or 0 on malformed input, never reads outside the text and
// never recurses on the input's nesting. No state is shared between calls
// other than what the caller passes in.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/util/trace.h"
#include "platform/file_system.h"

namespace kelva {

// Walks the elements of one level of a UTF-16 text, in document order.
// Holds views into the text it was given, which must outlive the reader.
class XmlElementReader {
 public:
  XmlElementReader() = default;
  explicit XmlElementReader(std::u16string_view text) { load(text); }

  // Starts over on `text`.
  void load(std::u16string_view text);

  // Reads the next element after the current position. False at the end of
  // the text, and from then on, when a start tag is incomplete or has no end
  // tag. After false the accessors below return empty values.
  bool next();

  // From after "<" to the first blank, or to ">" or "/>".
  std::u16string_view tagName() const { return name_; }
  // From after the blank that follows the name to the ">" (raw, so a
  // self-closing tag keeps its "/"); empty when the start tag is at most 3
  // characters longer than the name.
  std::u16string_view attributes() const { return attributes_; }
  // Between ">" and the end tag; empty for "/>".
  std::u16string_view content() const { return content_; }
  // The content holds at least one "<".
  bool hasChildren() const { return hasChildren_; }

  // The text after `name` "=" in the attribute text, up to the next blank or
  // the end of the attribute text. False (value untouched) when absent.
  bool attributeValue(std::u16string_view name, std::u16string_view* value) const;

 private:
  void clearElement();

  std::u16string_view text_;
  std::size_t pos_ = 0;
  bool ended_ = false;
  std::u16string_view name_;
  std::u16string_view attributes_;
  std::u16string_view content_;
  bool hasChildren_ = false;
};

// The decimal digits at the start of `text` as a number: 0 when there are
// none, INT_MAX when they overflow.
int leadingNumber(std::u16string_view text);

// One region of the region configuration (read by the device configuration,
// which turns them into the cross-region list).
inline constexpr std::size_t kRegionNameUnits = 32;  // including a terminator

struct RegionRecord {
  std::u16string initial;    // one character
  std::u16string name;       // at most kRegionNameUnits - 1 units
  std::u16string crossText;  // the initials of the regions it may switch to
  int firmwareIndex = 0;     // set once the record is in the cross-region list
};

// What GetRegionsFromXMLString builds. `count` is what the list element
// announced ("total="); `records` holds the records stored so far, so its size
// is always `fillIndex` (at most `count`). The announced number is not
// trusted for an allocation: records are added as they are stored.
struct RegionTable {
  std::vector<RegionRecord> records;
  int count = 0;
  int fillIndex = 0;
  bool found = false;  // at least one record was stored

  void reset() { *this = RegionTable(); }
};

// Parses a region configuration for one language into `table` (reset first).
// The list element (the one with children) must carry "total=" with a number
// of at least 1; each leaf carries "language=", "name=" and "initial=" in that
// order, each value followed by one separator character, and its content is
// the cross text. Returns 1 when at least one record was stored, else 0.
// Traces "num of regions" per list element and "Failed" when a list's content
// gave no record.
int GetRegionsFromXMLString(Trace& trace, std::u16string_view text, int languageId,
                            RegionTable* table);

// Plain, case-sensitive search of `xml` for the first "<"+elementName ...
// "</"+elementName node that contains `key` followed by a "regions=" list and
// ">". Returns that node's content when the list contains `region`, else
// empty; nodes without such a list are passed over. Used with the MTP
// configuration ("version" elements naming series and regions).
std::string GetNodeRegionByLanguage(std::string_view xml, std::string_view key,
                                    std::string_view region, std::string_view elementName);

// Looks up, in the UTF-16 file at `path` (read through `fs`, little-endian,
// a byte-order mark read as an ordinary character), the first leaf element
// named `elementName` whose "language=" number equals `languageId`, searching
// inside elements with children. On a match its raw content, cut to
// `capacityUnits` - 1 units (the room of a terminated field of that many
// units, never splitting a surrogate pair), replaces *destination and 1 is
// returned; otherwise 0 and *destination is left as it was.
// A file that cannot be read whole (fewer bytes than its size, or too large
// to hold) is traced ("Problem with message file."), closed and deleted, so
// that it is not offered again.
int GetValueFromXMLByLanguage(platform::FileSystem& fs, Trace& trace, std::string_view path,
                              std::u16string_view elementName, int languageId,
                              std::u16string* destination, std::size_t capacityUnits);

}  // namespace kelva
