// The built language libraries, loaded with the real loader of this build
// (LoadLibraryEx on Windows, our container reader on posix) out of the test
// program's own "BIN" resources, as the updater loads them: every library
// has every string and keeps the English text's placeholders, and its tray
// menu has the layout the tray expects.
#include <algorithm>

#include "contract_env.h"
#include "updater/lang/string_ids.h"

namespace kelva::contract {
namespace {

using platform::MenuItem;

struct Library {
  const char* name;
  std::uint32_t resource;
};
constexpr Library kLanguages[] = {{"english", 137}, {"japanese", 138}, {"french", 155},
                                  {"spanish", 156}, {"italian", 157},  {"german", 158}};

std::size_t count(const std::u16string& text, const std::u16string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::u16string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// What the pages and the message boxes replace or rely on.
const std::u16string kPlaceholders[] = {u"%s1", u"%s2", u"%s3", u"%d1", u"\n", u"<center>", u"</center>", u"<br>"};

class LanguageLibraries : public ContractTest {
 protected:
  void SetUp() override {
    ContractTest::SetUp();
  }

  // Written under its own name unless `fileName` is given: Windows refuses to
  // rewrite a file that is loaded (ERROR_USER_MAPPED_FILE).
  std::unique_ptr<platform::ResourceLibrary> load(const Library& library, const char* fileName = nullptr) {
    const std::string path = env().path(fileName != nullptr ? fileName : std::string(library.name) + ".dll");
    return extractProgramLibrary(p(), library.resource, path);
  }
};

TEST_P(LanguageLibraries, EveryLibraryHasEveryStringWithTheEnglishPlaceholders) {
  auto english = load(kLanguages[0], "reference.dll");
  ASSERT_NE(english, nullptr);
  for (const Library& language : kLanguages) {
    SCOPED_TRACE(language.name);
    auto library = load(language);
    ASSERT_NE(library, nullptr);
    for (std::uint16_t id : lang::kStringIds) {
      SCOPED_TRACE(id);
      std::u16string reference, text;
      ASSERT_TRUE(english->loadString(id, &reference));
      ASSERT_TRUE(library->loadString(id, &text));
      EXPECT_FALSE(text.empty());
      for (const std::u16string& placeholder : kPlaceholders) {
        EXPECT_EQ(count(text, placeholder), count(reference, placeholder));
      }
      if (language.resource != 137) {
        EXPECT_EQ(text.find(u'\\'), std::u16string::npos) << "an escape the resource compiler did not take";
      }
    }
  }
}

TEST_P(LanguageLibraries, TextsComeOutAsWritten) {
  struct Case {
    Library library;
    std::uint16_t id;
    std::u16string text;
  };
  const Case cases[] = {
      {kLanguages[0], 1070,
       u"\nYou need to \u201cFormat\u201d your device after updating the firmware.\nThis will erase all contents "
       u"from your device.\n\n          Do you want to continue with the update?\n"},
      {kLanguages[0], 4022,
       u"Failed to complete the update.%s3 If the problem persist, please contact tech support at %s1 with the "
       u"following error code #%s2"},
      {kLanguages[0], 1076, u"Supported Kelva devices: "},
      {kLanguages[0], 1101, u"\n Kelva Updater \n"},
      {kLanguages[1], 4027, u"\u8a00\u8a9e"},                  // 言語
      {kLanguages[1], 1080, u"\u306f\u3044"},                  // はい
      {kLanguages[2], 4036, u"Capacit\u00e9"},
      {kLanguages[3], 1080, u"S\u00ed"},
      {kLanguages[4], 4036, u"Capacit\u00e0"},
      {kLanguages[5], 4038, u"Gr\u00f6\u00dfe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.library.name) + " " + std::to_string(c.id));
    auto library = load(c.library);
    ASSERT_NE(library, nullptr);
    std::u16string text;
    ASSERT_TRUE(library->loadString(c.id, &text));
    EXPECT_EQ(text, c.text);
  }
}

TEST_P(LanguageLibraries, EveryTrayMenuHasTheTrayLayout) {
  const std::uint16_t top[] = {40005, 40006, 40007, 0, 0, 3500, 3501};
  const std::uint16_t languages[] = {40011, 40018, 40012, 40024, 40027, 40013};
  const std::u16string names[] = {u"English", u"Espa\u00f1ol", u"Fran\u00e7ais",
                                  u"Italiano", u"Deutsch", u"\u65e5\u672c\u8a9e"};
  for (const Library& language : kLanguages) {
    SCOPED_TRACE(language.name);
    auto library = load(language);
    ASSERT_NE(library, nullptr);
    std::vector<MenuItem> menu;
    ASSERT_TRUE(library->loadMenu(lang::kTrayMenu, &menu));
    ASSERT_EQ(menu.size(), 1u);
    ASSERT_TRUE(menu[0].popup());
    const std::vector<MenuItem>& items = menu[0].children;
    ASSERT_EQ(items.size(), 7u);
    for (std::size_t i = 0; i < items.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(items[i].id, top[i]);
      EXPECT_EQ(items[i].separator, i == 3);
      EXPECT_EQ(items[i].popup(), i == 4);
      if (i != 3) {
        EXPECT_FALSE(items[i].text.empty());
      }
      EXPECT_FALSE(items[i].checked());
      EXPECT_FALSE(items[i].grayed());
    }
    ASSERT_EQ(items[4].children.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(items[4].children[i].id, languages[i]);
      EXPECT_EQ(items[4].children[i].text, names[i]);
      EXPECT_FALSE(items[4].children[i].popup());
    }
    if (language.resource == 137) {
      EXPECT_EQ(items[0].text, u"Check for updates &automatically");
      EXPECT_EQ(items[1].text, u"Check for updates &now");
      EXPECT_EQ(items[2].text, u"&Never check for updates");
      EXPECT_EQ(items[4].text, u"Language");
      EXPECT_EQ(items[5].text, u"&About");
      EXPECT_EQ(items[6].text, u"E&xit");
    }
  }
}

TEST_P(LanguageLibraries, TheCommonLibraryHasEveryIconGroup) {
  auto common = load({"common", 150});
  ASSERT_NE(common, nullptr);
  for (std::uint16_t id : lang::kIconGroups) {
    SCOPED_TRACE(id);
    std::vector<std::uint8_t> ico;
    ASSERT_TRUE(common->loadIconGroup(id, &ico));
    ASSERT_GE(ico.size(), 6u);
    EXPECT_EQ(ico[4], 2);  // 16 x 16 and 32 x 32
  }
  for (std::uint16_t id : lang::kTrayFrames) {
    EXPECT_NE(std::find(std::begin(lang::kIconGroups), std::end(lang::kIconGroups), id), std::end(lang::kIconGroups));
  }
}

// Only the system backend: the libraries the build made are the subject here.
INSTANTIATE_TEST_SUITE_P(, LanguageLibraries, testing::Values(Backend::System), backendName);

}  // namespace
}  // namespace kelva::contract
