#include "updater/catalogue/content_list.h"

#include <gtest/gtest.h>

#include "common/util/url_value.h"
#include "tests/unit/updater/catalogue/catalogue_test_support.h"
#include "updater/catalogue/catalogue_text.h"

namespace kelva {
namespace {

using namespace testing_catalogue;

TEST(CatalogueTextTest, DisplaySize) {
  struct Case {
    const char* size;
    const char* shown;
  } cases[] = {
      {"1048576", " 1.0 MB"},   // 7 characters: megabytes, decimal units
      {"999999", "1000.0 KB"},  // 6 characters: kilobytes
      {"", " 0.0 KB"},          // missing size
      {"2345678", " 2.3 MB"},
      {"512", " 0.5 KB"},
      {"12abc", " 0.0 KB"},            // 5 characters, number 12
      {"12 MB new", " 0.0 MB"},        // longer than 6: megabytes of the number 12
      {"0000001", " 0.0 MB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(displaySize(c.size), c.shown);
  }
  // Sizes past any integer type do not overflow; thousands of digits are
  // still only text.
  const std::string huge = displaySize("99999999999999999999999999");
  EXPECT_EQ(huge.substr(0, 6), "100000");
  EXPECT_EQ(huge.substr(huge.size() - 5), ".0 MB");
  EXPECT_EQ(displaySize(std::string(5000, '9')), " inf MB");
}

TEST(CatalogueTextTest, VersionNumber) {
  struct Case {
    const char* version;
    int number;
  } cases[] = {
      {"1.602", 1602}, {"1.603", 1603}, {"1.61", 161},  {"01.02.05", 10205}, {"1.01.10", 10110},
      {"", 0},         {"v1.0", 0},     {"1.2a3", 12}, {"..7..", 7},         {"99999999999", 2147483647},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(versionNumber(c.version), c.number);
  }
}

TEST(ContentListTest, ScanSkipsIneligibleEntriesAndStopsAtTheFirstGap) {
  platform::fake::FakeDebugOutput out;
  Trace trace(out);
  Entry none = application("1.0", "http://x/a");
  none.eligibility = "none";
  Entry a = application("1.0", "http://x/a");
  a.meta[0].second = "user_manual";  // lower case counts as USER_MANUAL
  // Entries 0..3, then a gap at 4, then 5 which must never be seen.
  std::string text = contentList({a, none, firmware("E", "1.0", "http://x/f"), sevenZip("http://x/7")});
  text += "&content_5=" + encode(entryRecord(application("9.9", "http://x/late")));

  ContentList list(trace, text);
  std::vector<std::pair<int, std::string>> seen;
  list.scan([&](int n, const ContentEntry&, const std::string& title) {
    seen.emplace_back(n, title);
    return true;
  });
  const std::vector<std::pair<int, std::string>> expected = {
      {0, "USER_MANUAL"}, {2, "FIRMWARE_PACKAGE"}, {3, "APPLICATION7ZA"}};
  EXPECT_EQ(seen, expected);
}

TEST(ContentListTest, EntryWithoutEligibilityEndsTheList) {
  platform::fake::FakeDebugOutput out;
  Trace trace(out);
  Entry noStatus = application("1.0", "http://x/a");
  noStatus.eligibility = "";
  const std::string text = contentList({application("1.0", "http://x/a"), noStatus, sevenZip("http://x/7")});
  ContentList list(trace, text);
  int visits = 0;
  list.scan([&](int, const ContentEntry&, const std::string&) { return ++visits > 0; });
  EXPECT_EQ(visits, 1);
}

TEST(ContentListTest, VisitorEndsTheScanEarly) {
  platform::fake::FakeDebugOutput out;
  Trace trace(out);
  const std::string text = contentList({sevenZip("a"), sevenZip("b"), sevenZip("c")});
  ContentList list(trace, text);
  int visits = 0;
  list.scan([&](int, const ContentEntry&, const std::string&) { return ++visits < 2; });
  EXPECT_EQ(visits, 2);
}

// The index must hand out exactly what the plain path lookup finds, including
// its rules: "?key=" anywhere wins over "&key=", the first occurrence wins,
// keys match whole, and a key needs "?" or "&" before it.
TEST(ContentListTest, EntriesMatchThePathLookup) {
  platform::fake::FakeDebugOutput out;
  Trace trace(out);
  const std::string r0 = encode(entryRecord(sevenZip("http://x/zero")));
  const std::string r1 = encode(entryRecord(sevenZip("http://x/one")));
  const std::string r2 = encode(entryRecord(sevenZip("http://x/two")));
  const std::string texts[] = {
      "&status=ok&content_0=" + r0 + "&content_1=" + r1,
      "&content_0=" + r0 + "?content_0=" + r1,                    // "?" later in the text still wins
      "&content_0=" + r0 + "&content_0=" + r1,                    // first "&" wins
      "content_0=" + r0 + "&content_1=" + r1,                     // no "?" or "&" before content_0
      "&content_00=" + r0 + "&content_1x=" + r1 + "&content_2=" + r2,
      "&content_1=" + r1 + "&content_10=" + r0,                   // 1 is not a prefix of 10
      "  ?content_0=" + r0 + "  \t",                              // white space around the text and value
      "&content_0=&content_1=" + r1,                              // empty value
      "&content_0=" + r0 + "%26content_1%3D" + r1,                // encoded "&" is part of the value
      "&content_0",
      "&content_99999999999=" + r0 + "&content_2147483647=" + r1,
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    ContentList list(trace, text);
    for (int n : {0, 1, 2, 10, 2147483647}) {
      SCOPED_TRACE(n);
      const std::string key = "/content_" + std::to_string(n);
      EXPECT_EQ(list.entry(n).record(), getValueFromUrlPath(trace, text, key, true));
      EXPECT_EQ(list.entry(n).download("content-url"), getValueFromUrlPath(trace, text, key + "/download/content-url", true));
    }
  }
}

TEST(ContentListTest, ManualExtension) {
  EXPECT_EQ(manualExtension("application/pdf"), ".pdf");
  EXPECT_EQ(manualExtension("text/plain"), ".txt");
  EXPECT_EQ(manualExtension("application/PDF"), "application/PDF");
  EXPECT_EQ(manualExtension(""), "");
}

}  // namespace
}  // namespace kelva
