/*
 * Tests the query-string helpers: getValueFromUrl finds a value by key in '&' or '?' separated
 * text, urlDecode turns '+' and %XX escapes into bytes, and hexTodDec reads one hexadecimal digit.
 * getValueFromUrlPath follows a separated key path through records nested one inside another's
 * value. Invalid digits are reported through a Trace, which writes to a fake debug output whose
 * lines the tests inspect.
 */
#include "common/util/url_value.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/fake/fake_platform.h"

namespace kelva {
namespace {

class UrlValueTest : public ::testing::Test {
 protected:
  platform::fake::FakeDebugOutput debug;
  // Members are built in declaration order, so debug already exists when trace binds to it.
  Trace trace{debug};
};

// A key counts only when it follows '?' or '&' and is matched whole. In "&a=b&ab=c", key "a" does
// not match "ab=" and key "ab" does not match "a=". A match after '?' is chosen over one after '&'
// even when it comes later. Text, key and value are trimmed of blanks, tabs and line ends.
TEST_F(UrlValueTest, GetValueFromUrlFindsWholeKeysAfterQuestionMarkOrAmpersand) {
  struct Case {
    const char* name;
    std::string text;
    std::string key;
    bool decode;
    std::string expected;
  };
  const Case cases[] = {
      {"after question mark", "?status=ok&x=1", "status", false, "ok"},
      {"no leading separator", "status=ok", "status", false, ""},
      {"no prefix match", "&a=b&ab=c", "ab", false, "c"},
      {"shorter key", "&a=b&ab=c", "a", false, "b"},
      {"value runs to the end", "&x=1&last=tail", "last", false, "tail"},
      {"question mark wins over ampersand", "&k=amp?k=query", "k", false, "query"},
      {"missing key", "&a=b", "c", false, ""},
      {"key without equals sign", "&a&b=2", "a", false, ""},
      {"empty value", "&a=&b=2", "a", false, ""},
      {"text, key and value trimmed", " \t?k= v v \r\n", " k\n", false, "v v"},
      {"empty key", "&a=b", "", false, ""},
      {"blank key", "&a=b", " \t", false, ""},
      {"blank text", " \r\n", "a", false, ""},
      {"decoded", "&k=a+b%41&z=1", "k", true, "a bA"},
      {"not decoded", "&k=a+b%41&z=1", "k", false, "a+b%41"},
      {"nested record kept encoded", "&p=%26q%3D1", "p", false, "%26q%3D1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(getValueFromUrl(trace, c.text, c.key, c.decode), c.expected);
  }
}

// '+' becomes a space and a complete escape becomes one byte. An escape that runs past the end of
// the text is kept as written, so "%4" stays "%4".
TEST_F(UrlValueTest, UrlDecodeTurnsPlusAndCompleteEscapesIntoBytes) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"incomplete escape stays", "a+b%41%4", "a bA%4"},
      {"percent before percent stays", "%%41", "%A"},
      {"escape ending the text", "ab%41", "abA"},
      {"lone percent", "%", "%"},
      {"percent and one digit", "%4", "%4"},
      {"lower-case digits", "%e9%C3", "\xE9\xC3"},
      {"nul byte kept", "a%00b", std::string("a\0b", 3)},
      {"empty", "", ""},
      {"plain text", "abc/def", "abc/def"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(urlDecode(trace, c.text), c.expected);
  }
  // Valid input and kept escapes trace nothing.
  EXPECT_TRUE(debug.lines().empty());
}

TEST_F(UrlValueTest, UrlDecodeOfAnInvalidDigitTracesAndKeepsTheByteArithmetic) {
  // "g" counts as -1: (-1 * 16 + 1) kept to 8 bits is 0xF1.
  EXPECT_EQ(urlDecode(trace, "x%g1y"), "x\xF1y");
  ASSERT_EQ(debug.lines().size(), 1u);
  // The trace names the upper-cased character's code and the character as passed.
  EXPECT_EQ(debug.lines()[0], "hexTodDec(71) (=G) invalid char. (orig was (103)='g')");
}

// Each invalid case sits just outside a digit range, for example '/' before '0', ':' after '9',
// '@' before 'A' and '`' before 'a'. Each invalid character returns -1 and traces exactly one
// line.
TEST_F(UrlValueTest, HexTodDecAcceptsHexadecimalDigitsOnly) {
  struct Case {
    char c;
    int expected;
  };
  const Case cases[] = {
      {'0', 0},  {'9', 9},  {'A', 10}, {'F', 15}, {'a', 10}, {'f', 15}, {'/', -1},
      {':', -1}, {'@', -1}, {'G', -1}, {'`', -1}, {'g', -1}, {' ', -1}, {'\xE9', -1},
  };
  for (const Case& c : cases) {
    // The trace uses the unsigned code, so 0xE9 shows as 233 rather than a negative number.
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c.c)));
    // Cleared so that each case counts only its own trace lines.
    debug.clear();
    EXPECT_EQ(hexTodDec(trace, c.c), c.expected);
    EXPECT_EQ(debug.lines().size(), c.expected < 0 ? 1u : 0u);
  }
}

TEST_F(UrlValueTest, HexTodDecTracesTheUpperCasedAndTheOriginalCharacter) {
  // Upper-casing turns 'z' into 'Z' (90) before the check. '#' has no upper case, so both of its
  // codes are 35.
  EXPECT_EQ(hexTodDec(trace, 'z'), -1);
  EXPECT_EQ(hexTodDec(trace, '#'), -1);
  ASSERT_EQ(debug.lines().size(), 2u);
  EXPECT_EQ(debug.lines()[0], "hexTodDec(90) (=Z) invalid char. (orig was (122)='z')");
  EXPECT_EQ(debug.lines()[1], "hexTodDec(35) (=#) invalid char. (orig was (35)='#')");
}

TEST_F(UrlValueTest, GetValueFromUrlPathDecodesEachNestedRecordOnce) {
  // The project value is a record encoded once. Decoding it gives
  // "&project-server-prefix=abc%2520d", and the inner value "abc%2520d" then decodes to "abc%20d".
  // The decode flag decides whether that last value gets one more decode, to "abc d".
  const std::string answer = "&status=ok&project=%26project-server-prefix%3Dabc%2520d";
  struct Case {
    const char* name;
    std::string path;
    bool decode;
    std::string expected;
  };
  const Case cases[] = {
      {"nested, decoded", "/project/project-server-prefix", true, "abc d"},
      {"nested, last value raw", "/project/project-server-prefix", false, "abc%20d"},
      {"no leading separator", "project/project-server-prefix", true, "abc d"},
      {"doubled separators", "//project//project-server-prefix", true, "abc d"},
      {"top-level key", "/status", true, "ok"},
      {"key without separator", "status", false, "ok"},
      {"missing outer key", "/nothing/project-server-prefix", true, ""},
      {"missing inner key", "/project/other", true, ""},
      {"trailing separator leaves no key", "/project/", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(getValueFromUrlPath(trace, answer, c.path, c.decode), c.expected);
  }
}

TEST_F(UrlValueTest, GetValueFromUrlPathTakesAnySeparator) {
  // The separator defaults to '/' but any character can split the path.
  EXPECT_EQ(getValueFromUrlPath(trace, "&a=%26b%3D7", "a|b", false, '|'), "7");
}

}  // namespace
}  // namespace kelva
