// Code page contract: conversions never fail, and mark what they replace.
#include "contract_env.h"

namespace kelva::contract {
namespace {

using CodePageContract = ContractTest;

TEST_P(CodePageContract, TextTheCodePageHoldsRoundTrips) {
  struct Case {
    const char* name;
    std::u16string text;
  };
  const Case cases[] = {
      {"empty", u""},
      {"ascii", u"C:\\Program Files\\Kelva Updater\\KelvaUpdater.exe"},
      {"controls", std::u16string(u"a\tb\r\nc\0d", 8)},
      {"latin accents", u"Caf\u00e9 \u00fcber \u00c5"},  // in every Windows-125x and UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool usedDefault = true;
    const std::string narrow = p().codePage.fromUtf16(c.text, &usedDefault);
    EXPECT_FALSE(usedDefault);
    EXPECT_EQ(p().codePage.toUtf16(narrow), c.text);
  }
  bool usedDefault = true;
  EXPECT_EQ(p().codePage.fromUtf16(u"plain", &usedDefault), "plain");
  EXPECT_FALSE(usedDefault);
  EXPECT_EQ(p().codePage.toUtf16("plain"), u"plain");
  EXPECT_EQ(p().codePage.fromUtf16(u"no flag wanted", nullptr), "no flag wanted");
}

TEST_P(CodePageContract, AnUnencodableUnitBecomesAQuestionMark) {
  bool usedDefault = false;
  // A lone surrogate has no narrow form in any code page.
  const std::u16string text = {u'a', char16_t(0xD800), u'b'};
  EXPECT_EQ(p().codePage.fromUtf16(text, &usedDefault), "a?b");
  EXPECT_TRUE(usedDefault);
}

TEST_P(CodePageContract, UndecodableBytesBecomeReplacementCharacters) {
  if (env().isWin32()) GTEST_SKIP() << "a single-byte Windows code page decodes every byte";
  // UTF-8 systems: a stray continuation byte and a cut sequence.
  const std::u16string got = p().codePage.toUtf16(std::string("a\x80" "b\xe2\x82", 5));
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got.front(), u'a');
  EXPECT_EQ(got[1], u'\uFFFD');
  EXPECT_EQ(got[2], u'b');
  EXPECT_EQ(got.back(), u'\uFFFD');
  EXPECT_EQ(p().codePage.toUtf16("\xe2\x82\xac"), u"\u20ac");
}

KELVA_CONTRACT_SUITE(CodePageContract);

}  // namespace
}  // namespace kelva::contract
