/*
 * Tests the text scanners that read configuration data. XmlElementReader walks one level of
 * elements in UTF-16 text, giving each element's tag name, raw attribute text and raw content, and
 * callers read nested elements by running a new reader over that content. leadingNumber reads
 * decimal digits. GetRegionsFromXMLString fills a RegionTable for one language from a region list.
 * GetNodeRegionByLanguage searches narrow text for a node by key and region.
 * GetValueFromXMLByLanguage reads a UTF-16 little-endian file through the fake file system.
 * Helpers turn UTF-8 fixture files into the UTF-16 text and file bytes these functions take.
 */
#include "common/util/xml_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fake/fake_platform.h"

namespace kelva {
namespace {

using ::testing::ElementsAre;

std::string readFixture(const std::string& name) {
  // The fixture is read in binary mode. A missing file reads as empty, which is reported without
  // stopping the test.
  std::ifstream in(std::string(KELVA_TEST_DATA_DIR) + "/xml/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  EXPECT_FALSE(out.str().empty()) << "missing fixture " << name;
  return out.str();
}

// The fixtures are kept as UTF-8 so that they read well; the vendor's files
// are UTF-16 little-endian with a byte-order mark.
std::u16string utf16(std::string_view utf8) {
  // The fake code page decodes UTF-8.
  platform::fake::FakeCodePage codePage;
  return codePage.toUtf16(utf8);
}

// Writes each unit low byte first, so 'A' (0x41) becomes 41 00, after an optional FF FE mark.
std::string utf16leFile(std::u16string_view text, bool withMark = true) {
  std::string bytes;
  if (withMark) bytes = "\xFF\xFE";
  for (char16_t u : text) {
    bytes.push_back(static_cast<char>(u & 0xFF));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  return bytes;
}

// ---------------------------------------------------------------------------
// XmlElementReader

struct Element {
  // Holds copies of the four reader accessors, so that whole sequences of elements can be compared
  // with ElementsAre.
  std::u16string name, attributes, content;
  bool hasChildren;
  bool operator==(const Element& o) const {
    return name == o.name && attributes == o.attributes && content == o.content &&
           hasChildren == o.hasChildren;
  }
};

// Lets gtest print a mismatch as <name|attributes|content|hasChildren>, converted to narrow text
// through the code page.
void PrintTo(const Element& e, std::ostream* os) {
  platform::fake::FakeCodePage cp;
  *os << "<" << cp.fromUtf16(e.name, nullptr) << "|" << cp.fromUtf16(e.attributes, nullptr) << "|"
      << cp.fromUtf16(e.content, nullptr) << "|" << e.hasChildren << ">";
}

// Collects every element next() yields, then checks that the reader keeps returning false after
// its end.
std::vector<Element> readAll(std::u16string_view text) {
  XmlElementReader reader(text);
  std::vector<Element> out;
  while (reader.next()) {
    out.push_back(Element{std::u16string(reader.tagName()), std::u16string(reader.attributes()),
                          std::u16string(reader.content()), reader.hasChildren()});
  }
  EXPECT_FALSE(reader.next()) << "the reader must stay at its end";
  return out;
}

TEST(XmlElementReaderTest, ReadsOneLevelOfElementsInDocumentOrder) {
  // A leading byte-order mark, line ends between elements and text after the last element are all
  // skipped.
  EXPECT_THAT(readAll(u"\xFEFF<a x=1>t</a>\r\n<b/><c y=2 z=3>z</c> tail"),
              ElementsAre(Element{u"a", u"x=1", u"t", false}, Element{u"b", u"", u"", false},
                          Element{u"c", u"y=2 z=3", u"z", false}));
  // Children are content to the outer element, read by a reader of their own.
  EXPECT_THAT(readAll(u"<list total=2><r>1</r><r>2</r></list><s>3</s>"),
              ElementsAre(Element{u"list", u"total=2", u"<r>1</r><r>2</r>", true},
                          Element{u"s", u"", u"3", false}));
}

// The attribute text is whatever follows the name and a blank, up to '>'. A self-closing slash
// stays in that text, and with no blank there is no attribute text.
TEST(XmlElementReaderTest, AttributeTextNeedsMoreThanThreeCharactersBeyondTheName) {
  struct Case {
    const char* name;
    std::u16string text;
    std::u16string attributes;
  };
  const Case cases[] = {
      {"one attribute character", u"<ab c>x</ab>", u"c"},
      {"blank only", u"<ab >x</ab>", u""},
      {"self-closing, kept raw", u"<ab c/>", u"c/"},
      {"self-closing with blank", u"<ab />", u"/"},
      {"no blank", u"<ab/>", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XmlElementReader reader(c.text);
    ASSERT_TRUE(reader.next());
    EXPECT_EQ(reader.tagName(), u"ab");
    EXPECT_EQ(reader.attributes(), c.attributes);
  }
}

// Reading stops at the first start tag that has no end tag. A declaration or comment counts as
// such a tag, so nothing after it is read.
TEST(XmlElementReaderTest, AStartTagWithoutItsEndTagEndsTheReading) {
  struct Case {
    const char* name;
    std::u16string text;
    std::size_t elements;
  };
  const Case cases[] = {
      {"missing end tag", u"<a>1</a><b>2<c>3</c>", 1},
      {"declaration is a start tag", u"<?xml version=1.0?><a>1</a>", 0},
      {"comment is a start tag", u"<!-- x --><a>1</a>", 0},
      {"stray end tag", u"</a><a>1</a>", 0},
      {"unfinished start tag", u"<a>1</a><b", 1},
      {"lone angle bracket", u"<", 0},
      {"no elements", u"just text", 0},
      {"empty", u"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readAll(c.text).size(), c.elements);
  }
}

TEST(XmlElementReaderTest, AnElementEndsAtTheFirstEndTagOfItsName) {
  // Hence an element cannot contain another of the same name.
  EXPECT_THAT(readAll(u"<a><a>x</a></a>"), ElementsAre(Element{u"a", u"", u"<a>x", true}));
  // Entities are not expanded, and escaped markup does not count as children.
  EXPECT_THAT(readAll(u"<a>&lt;b&gt;</a>"), ElementsAre(Element{u"a", u"", u"&lt;b&gt;", false}));
}

TEST(XmlElementReaderTest, AttributeValuesAreFoundByNameAndEndAtABlank) {
  // The value starts after "name=" and ends at the first blank, so "Big Land" yields "Big".
  XmlElementReader reader(u"<m language=1033 name=Big Land>x</m>");
  ASSERT_TRUE(reader.next());
  std::u16string_view value = u"untouched";
  // On a miss the output is left as it was.
  EXPECT_FALSE(reader.attributeValue(u"initial", &value));
  EXPECT_EQ(value, u"untouched");
  ASSERT_TRUE(reader.attributeValue(u"language", &value));
  EXPECT_EQ(value, u"1033");
  ASSERT_TRUE(reader.attributeValue(u"name", &value));
  EXPECT_EQ(value, u"Big");
}

// Reads digits from the start and stops at the first non-digit. There is no sign, so "-5" gives 0,
// and a value too large to fit is held at INT_MAX.
TEST(XmlElementReaderTest, LeadingNumberReadsDecimalDigitsOnly) {
  struct Case {
    std::u16string text;
    int expected;
  };
  const Case cases[] = {
      {u"1033", 1033},
      {u"12ab", 12},
      {u"", 0},
      {u"x1", 0},
      {u"-5", 0},
      {u"007", 7},
      {u"99999999999999999999", INT_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(leadingNumber(c.text), c.expected);
  }
}

// ---------------------------------------------------------------------------
// GetRegionsFromXMLString

class RegionsTest : public ::testing::Test {
 protected:
  platform::fake::FakeDebugOutput debug;
  Trace trace{debug};
  RegionTable table;
};

TEST_F(RegionsTest, StoresTheRegionsOfOneLanguageFromTheFixture) {
  // Fixture text is UTF-8, and the function takes UTF-16.
  std::u16string text = utf16(readFixture("region_config.xml"));
  ASSERT_EQ(GetRegionsFromXMLString(trace, text, 1033, &table), 1);
  // count is the list's announced total, and fillIndex is the number of records stored for the
  // language asked for.
  EXPECT_EQ(table.count, 4);
  EXPECT_EQ(table.fillIndex, 3);
  ASSERT_EQ(table.records.size(), 3u);
  EXPECT_EQ(table.records[0].initial, u"E");
  EXPECT_EQ(table.records[0].name, u"Europe");
  EXPECT_EQ(table.records[0].crossText, u"UJ");
  // A name runs to the separator before "initial=", blanks and all.
  EXPECT_EQ(table.records[1].initial, u"U");
  EXPECT_EQ(table.records[1].name, u"United States");
  EXPECT_EQ(table.records[1].crossText, u"E");
  EXPECT_EQ(table.records[2].initial, u"J");
  EXPECT_EQ(table.records[2].crossText, u"");
  EXPECT_THAT(debug.lines(),
              ElementsAre("network_utils--GetRegionsFromXMLString: num of regions=4\n"));

  // A second call starts the table afresh, so only the language 1031 record remains.
  ASSERT_EQ(GetRegionsFromXMLString(trace, text, 1031, &table), 1);
  ASSERT_EQ(table.records.size(), 1u);
  EXPECT_EQ(table.records[0].name, u"Europa");
}

TEST_F(RegionsTest, ALanguageWithoutRegionsFailsWithTheListContentLength) {
  std::u16string text =
      u"<regions total=1><region language=1031 name=X initial=E>U</region></regions>";
  // The list's content length: the whole text minus "<regions total=1>" (17 units) and
  // "</regions>" (10 units).
  const int contentLength = static_cast<int>(text.size() - 17 - 10);
  EXPECT_EQ(GetRegionsFromXMLString(trace, text, 1033, &table), 0);
  EXPECT_EQ(table.fillIndex, 0);
  EXPECT_THAT(debug.lines(),
              ElementsAre("network_utils--GetRegionsFromXMLString: num of regions=1\n",
                          "network_utils--GetRegionsFromXMLString: Failed. valueLength=" +
                              std::to_string(contentLength) + "\n"));
}

// A total that is missing, zero, not a number or negative fails before anything is traced, not
// even the "num of regions" line.
TEST_F(RegionsTest, AListWithoutAPositiveTotalFails) {
  const std::u16string leaf = u"<r language=1 name=N initial=E>U</r>";
  struct Case {
    const char* name;
    std::u16string listTag;
  };
  const Case cases[] = {
      {"no total", u"<regions>"},
      {"zero", u"<regions total=0>"},
      {"not a number", u"<regions total=x>"},
      {"negative", u"<regions total=-2>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    debug.clear();
    std::u16string text = c.listTag + leaf + u"</regions>";
    EXPECT_EQ(GetRegionsFromXMLString(trace, text, 1, &table), 0);
    EXPECT_EQ(table.fillIndex, 0);
    EXPECT_TRUE(debug.lines().empty());
  }
}

// The inner list has no total, so it fails, and the outer list fails with it. The outer content is
// exactly the inner list, so the traced length is inner.size().
TEST_F(RegionsTest, AMalformedInnerListFailsEveryEnclosingList) {
  std::u16string inner = u"<bad><r language=1 name=N initial=E>U</r></bad>";
  std::u16string text = u"<regions total=2>" + inner + u"</regions>";
  EXPECT_EQ(GetRegionsFromXMLString(trace, text, 1, &table), 0);
  EXPECT_THAT(debug.lines(),
              ElementsAre("network_utils--GetRegionsFromXMLString: num of regions=2\n",
                          "network_utils--GetRegionsFromXMLString: Failed. valueLength=" +
                              std::to_string(inner.size()) + "\n"));
}

TEST_F(RegionsTest, StoresNoMoreRecordsThanTheListAnnounced) {
  std::u16string text =
      u"<regions total=1><r language=1 name=A initial=E>U</r>"
      u"<r language=1 name=B initial=U>E</r></regions>";
  // The second matching leaf is dropped because the total of 1 is already reached.
  EXPECT_EQ(GetRegionsFromXMLString(trace, text, 1, &table), 1);
  ASSERT_EQ(table.records.size(), 1u);
  EXPECT_EQ(table.records[0].name, u"A");
}

TEST_F(RegionsTest, AHugeTotalAllocatesNothingUpFront) {
  // The total is held at INT_MAX, and records are added only as leaves are stored.
  std::u16string text = u"<regions total=4000000000><r language=1 name=A initial=E>U</r></regions>";
  EXPECT_EQ(GetRegionsFromXMLString(trace, text, 1, &table), 1);
  EXPECT_EQ(table.count, INT_MAX);
  EXPECT_EQ(table.records.size(), 1u);
}

TEST_F(RegionsTest, CutsNamesTo31Units) {
  // A 40-unit name keeps its first 31 units.
  std::u16string longName(40, u'n');
  std::u16string text =
      u"<regions total=1><r language=1 name=" + longName + u" initial=E>U</r></regions>";
  ASSERT_EQ(GetRegionsFromXMLString(trace, text, 1, &table), 1);
  EXPECT_EQ(table.records[0].name, std::u16string(31, u'n'));
}

TEST_F(RegionsTest, SkipsMalformedLeavesAndKeepsTheOthers) {
  // Leaves must give language, name and initial in that order, each present and initial non-empty.
  // Only the self-closing leaf qualifies, with empty cross text.
  std::u16string text =
      u"<regions total=9>"
      u"<r language=1 initial=E name=WrongOrder>U</r>"
      u"<r language=1 name=NoInitial>U</r>"
      u"<r name=NoLanguage initial=E>U</r>"
      u"<r language=1 name=NothingAfterInitial initial=>U</r>"
      u"<r language=1name=initial=X>J</r>"  // no separator: the language reads as 0
      u"<r language=1 name=Good initial=G/>"
      u"</regions>";
  ASSERT_EQ(GetRegionsFromXMLString(trace, text, 1, &table), 1);
  ASSERT_EQ(table.records.size(), 1u);
  EXPECT_EQ(table.records[0].name, u"Good");
  EXPECT_EQ(table.records[0].initial, u"G");
  EXPECT_EQ(table.records[0].crossText, u"");
}

TEST_F(RegionsTest, LeavesOutsideAListAreNotStoredAndTheTableStartsFresh) {
  // Stale state is put into the table to show that a call clears records, count, fillIndex and
  // found before it reads.
  table.records.push_back(RegionRecord{u"Z", u"Stale", u"", 3});
  table.count = 1;
  table.fillIndex = 1;
  table.found = true;
  // A leaf with no enclosing list stores nothing and returns 0.
  EXPECT_EQ(GetRegionsFromXMLString(trace, u"<r language=1 name=A initial=E>U</r>", 1, &table), 0);
  EXPECT_TRUE(table.records.empty());
  EXPECT_EQ(table.count, 0);
  EXPECT_FALSE(table.found);
}

// ---------------------------------------------------------------------------
// GetNodeRegionByLanguage

TEST(NodeRegionTest, TheFirstNodeWithTheKeyAndARegionListDecides) {
  // Works on the narrow UTF-8 fixture, and matches key, region and element name exactly.
  const std::string xml = readFixture("mtp_config.xml");
  struct Case {
    const char* name;
    std::string key, region, element, expected;
  };
  const Case cases[] = {
      {"first region of the list", "P300", "E", "version", "1.01.10"},
      {"second region of the list", "P300", "U", "version", "1.01.10"},
      // A later P300 node lists J, but the first one decides.
      {"region missing from the first list", "P300", "J", "version", ""},
      {"node without a list passed over", "P500", "J", "version", "1.00.00"},
      {"later node for the key not looked at", "P500", "E", "version", ""},
      {"unknown key", "R700", "E", "version", ""},
      {"case-sensitive key", "p300", "E", "version", ""},
      {"other element name", "P300", "E", "minimum", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetNodeRegionByLanguage(xml, c.key, c.region, c.element), c.expected);
  }
}

TEST(NodeRegionTest, OddlyOrderedMarkersGiveEmptyOrLaterNodes) {
  struct Case {
    const char* name;
    std::string xml, expected;
  };
  const Case cases[] = {
      {"end marker before start marker", "</v><v K regions=E>1</v>", "1"},
      {"list after the tag's end", "<v K>regions=E</v><v K regions=E>2</v>", ""},
      {"no end marker", "<v K regions=E>1", ""},
      {"no closing bracket", "<v K regions=E</v><v K regions=E>3</v>", "3"},
      {"empty text", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetNodeRegionByLanguage(c.xml, "K", "E", "v"), c.expected);
  }
}

// ---------------------------------------------------------------------------
// GetValueFromXMLByLanguage

class ValueByLanguageTest : public ::testing::Test {
 protected:
  static constexpr const char* kPath = "C:\\Work\\msg.xml";

  // Presets the output to "untouched", so a lookup that leaves it alone is visible. The capacity
  // counts destination units.
  std::u16string lookup(std::u16string_view element, int language, int* found,
                        std::size_t capacity = 2048) {
    std::u16string out = u"untouched";
    *found = GetValueFromXMLByLanguage(fake.fs, trace, kPath, element, language, &out, capacity);
    return out;
  }

  platform::fake::FakePlatform fake;
  Trace trace{fake.debug};
};

TEST_F(ValueByLanguageTest, FindsTheLeafForTheLanguageInTheFixture) {
  // The fixture is stored as the vendor's format: UTF-16 little-endian with a mark.
  fake.fs.addFile(kPath, utf16leFile(utf16(readFixture("message.xml"))));
  struct Case {
    const char* name;
    std::u16string element;
    int language;
    int found;
    std::u16string expected;
  };
  const Case cases[] = {
      {"raw content, entities kept", u"message", 1033, 1, u"Do not unplug the player &amp; wait."},
      {"second language", u"message", 1031, 1, u"Den Player nicht abziehen."},
      {"non-ASCII text", u"message", 1036, 1, u"Ne d\u00E9branchez pas le lecteur."},
      {"other element", u"note", 1033, 1, u"Settings are kept."},
      {"language not present", u"message", 2052, 0, u"untouched"},
      {"number, not a prefix", u"message", 103, 0, u"untouched"},
      {"element not present", u"title", 1033, 0, u"untouched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int found = -1;
    EXPECT_EQ(lookup(c.element, c.language, &found), c.expected);
    EXPECT_EQ(found, c.found);
  }
  EXPECT_TRUE(fake.fs.exists(kPath));
  EXPECT_TRUE(fake.debug.lines().empty());
}

TEST_F(ValueByLanguageTest, SearchesInsideElementsWithChildrenAndAfterThem) {
  struct Case {
    const char* name;
    std::u16string text;
    int found;
    std::u16string expected;
  };
  // Elements with children are searched inside, and elements after them are searched too. The
  // first match in document order wins. A match must be a leaf, and a missing end tag stops the
  // search.
  const Case cases[] = {
      {"two levels down", u"<r><g><m language=7>deep</m></g></r>", 1, u"deep"},
      {"after an element with children", u"<a><b>1</b></a><m language=7>next</m>", 1, u"next"},
      {"first match wins", u"<r><m language=7>one</m><m language=7>two</m></r>", 1, u"one"},
      {"an element with children is no match", u"<m language=7><b>x</b></m>", 0, u"untouched"},
      {"self-closing match is empty", u"<r><m language=7/></r>", 1, u""},
      {"no language attribute", u"<m lang=7>x</m>", 0, u"untouched"},
      {"cut short by a missing end tag", u"<r><x>1<m language=7>y</m></r>", 0, u"untouched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.fs.addFile(kPath, utf16leFile(c.text));
    int found = -1;
    EXPECT_EQ(lookup(u"m", 7, &found), c.expected);
    EXPECT_EQ(found, c.found);
  }
}

TEST_F(ValueByLanguageTest, FindsALeafUnderManyLevels) {
  // Builds 200 nested elements named e0 through e199 around a single match.
  std::u16string text;
  const int depth = 200;
  for (int i = 0; i < depth; ++i) text += u"<e" + utf16(std::to_string(i)) + u">";
  text += u"<m language=7>bottom</m>";
  for (int i = depth - 1; i >= 0; --i) text += u"</e" + utf16(std::to_string(i)) + u">";
  fake.fs.addFile(kPath, utf16leFile(text));
  int found = 0;
  EXPECT_EQ(lookup(u"m", 7, &found), u"bottom");
  EXPECT_EQ(found, 1);
}

TEST_F(ValueByLanguageTest, CutsTheValueToTheDestinationCapacity) {
  // U+1F600 as a surrogate pair after four units.
  fake.fs.addFile(kPath, utf16leFile(u"<m language=7>abcd\xD83D\xDE00zz</m>"));
  struct Case {
    std::size_t capacity;
    std::u16string expected;
  };
  // One unit of capacity is kept back, so capacity 4 yields three units. At 6 the five units would
  // end in a lone high surrogate, so four are kept. At 7 the whole pair fits.
  const Case cases[] = {
      {1, u""},
      {4, u"abc"},
      {6, u"abcd"},  // the high surrogate alone is left out
      {7, u"abcd\xD83D\xDE00"},
      {100, u"abcd\xD83D\xDE00zz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    int found = 0;
    EXPECT_EQ(lookup(u"m", 7, &found, c.capacity), c.expected);
    EXPECT_EQ(found, 1);
  }
}

TEST_F(ValueByLanguageTest, AnOddByteCountLosesOnlyTheLastByte) {
  // A trailing odd byte cannot form a unit and is dropped. The file is kept.
  fake.fs.addFile(kPath, utf16leFile(u"<m language=7>x</m>") + "\x01");
  int found = 0;
  EXPECT_EQ(lookup(u"m", 7, &found), u"x");
  EXPECT_EQ(found, 1);
  EXPECT_TRUE(fake.fs.exists(kPath));
}

TEST_F(ValueByLanguageTest, AShortReadDeletesTheFile) {
  fake.fs.addFile(kPath, utf16leFile(u"<m language=7>x</m>"));
  // The read returns fewer bytes than the file holds. The file is then deleted and a trace line is
  // written.
  fake.fs.shortRead(kPath, 10);
  int found = -1;
  EXPECT_EQ(lookup(u"m", 7, &found), u"untouched");
  EXPECT_EQ(found, 0);
  EXPECT_FALSE(fake.fs.exists(kPath));
  EXPECT_THAT(
      fake.debug.lines(),
      ElementsAre("network_utils--GetValueFromXMLByLanguage: Problem with message file.\n"));
}

TEST_F(ValueByLanguageTest, AMissingOrUnopenableFileGivesZeroAndIsLeftAlone) {
  int found = -1;
  // No file exists yet, so the call returns 0 without tracing.
  EXPECT_EQ(lookup(u"m", 7, &found), u"untouched");
  EXPECT_EQ(found, 0);

  fake.fs.addFile(kPath, utf16leFile(u"<m language=7>x</m>"));
  // An open failure returns 0 and does not delete the file.
  fake.fs.failOpen(kPath, platform::kErrSharingViolation);
  EXPECT_EQ(lookup(u"m", 7, &found), u"untouched");
  EXPECT_EQ(found, 0);
  EXPECT_TRUE(fake.fs.exists(kPath));

  std::u16string out;
  // An empty path also returns 0 without tracing.
  EXPECT_EQ(GetValueFromXMLByLanguage(fake.fs, trace, "", u"m", 7, &out, 10), 0);
  EXPECT_TRUE(fake.debug.lines().empty());
}

TEST_F(ValueByLanguageTest, AnEmptyFileFindsNothingAndIsKept) {
  // An empty file is neither read as a fault nor deleted.
  fake.fs.addFile(kPath, "");
  int found = -1;
  EXPECT_EQ(lookup(u"m", 7, &found), u"untouched");
  EXPECT_EQ(found, 0);
  EXPECT_TRUE(fake.fs.exists(kPath));
}

}  // namespace
}  // namespace kelva
