// Resources contract: the program's own version resource, and files without;
// the program's "BIN" resources and the resource-only libraries they hold
// (the test program carries the language libraries as the updater does).
#include <cstring>

#include "contract_env.h"
#include "platform/resource_formats.h"
#include "platform/testsupport/child_process.h"

namespace kelva::contract {
namespace {

using platform::fake::FakeResources;

// Assembles four bytes starting at `at` as a little-endian 32-bit value, so bytes {0xBD, 0x04,
// 0xEF, 0xFE} give 0xFEEF04BD; the caller must keep at + 3 inside b, since operator[] does no
// bounds check.
std::uint32_t u32At(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

// Copies the characters of s as bytes with no terminating zero, so bytesOf("ab") has size 2; the
// fake's string values and the expected query results are both built this way, which lets them
// compare equal.
std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// Packs two version parts as the fixed version block holds them, the first in the high 16 bits:
// major 1 and minor 2 give 0x00010002; kVersionLs packs patch and tweak the same way.
constexpr std::uint32_t kVersionMs = (KELVA_VERSION_MAJOR << 16) | KELVA_VERSION_MINOR;
constexpr std::uint32_t kVersionLs = (KELVA_VERSION_PATCH << 16) | KELVA_VERSION_TWEAK;

// Fixture for version resources: on the fake backend it sets the program path and a version
// resource stored under that path, so the fake answers the same queries the real program's
// resource does.
class ResourcesContract : public ContractTest {
 protected:
  void SetUp() override {
    ContractTest::SetUp();
    // A fatal failure in the base setup leaves no usable environment, so the fake is not touched.
    if (HasFatalFailure()) return;
    if (auto* fake = env().fake()) {
      // What the build gives the real test program.
      fake->resources.program = "C:\\Tests\\kelva_contract_tests.exe";
      // Each key is a sub-block path that query() is asked for, mapped to the bytes it must
      // return; the keys keep the letter case the first lookups use.
      fake->resources.versions[fake->resources.program] = {
          {"\\", FakeResources::fixedInfo(KELVA_VERSION_MAJOR, KELVA_VERSION_MINOR, KELVA_VERSION_PATCH,
                                          KELVA_VERSION_TWEAK)},
          {"\\VarFileInfo\\Translation", FakeResources::translations({{0x0409, 0x04B0}})},
          {"\\StringFileInfo\\040904B0\\CompanyName", bytesOf("Dorvane")},
          {"\\StringFileInfo\\040904B0\\ProductVersion", bytesOf(KELVA_VERSION_TEXT)},
      };
    }
  }
};

// Reads the running program's own version resource: its fixed block, its translation table and its
// string values, then checks that failed queries return false and leave their output alone.
TEST_P(ResourcesContract, TheProgramsOwnVersionResourceAnswersTheUsualBlocks) {
  const std::string program = p().resources.programPath();
  // Only the system backend can be compared with the real executable; the fake reports the path
  // set in SetUp.
  if (env().isSystem()) {
    EXPECT_EQ(program, platform::testsupport::ownProgramPath());
  }
  auto version = p().resources.loadVersion(program);
  ASSERT_NE(version, nullptr);

  std::vector<std::uint8_t> fixed;
  ASSERT_TRUE(version->query("\\", &fixed));
  // The fixed block is thirteen 32-bit fields, 52 bytes, which the offset reads below rely on.
  ASSERT_EQ(fixed.size(), 52u);
  EXPECT_EQ(u32At(fixed, 0), 0xFEEF04BDu);  // signature
  // Offsets 8 and 12 hold the file version's high and low words and 16 and 20 the product
  // version's; both must equal the build's version.
  EXPECT_EQ(u32At(fixed, 8), kVersionMs);   // file version
  EXPECT_EQ(u32At(fixed, 12), kVersionLs);
  EXPECT_EQ(u32At(fixed, 16), kVersionMs);  // product version
  EXPECT_EQ(u32At(fixed, 20), kVersionLs);

  std::vector<std::uint8_t> translation;
  ASSERT_TRUE(version->query("\\VarFileInfo\\Translation", &translation));
  // The entry is two little-endian 16-bit values, language then code page, so each value set in
  // SetUp shows up with its two bytes swapped.
  EXPECT_EQ(translation, (std::vector<std::uint8_t>{0x09, 0x04, 0xB0, 0x04}));

  struct Case {
    const char* subBlock;
    const char* text;
  };
  // The second case differs from the first only in letter case, so sub-block lookup must ignore
  // case.
  const Case cases[] = {
      {"\\StringFileInfo\\040904B0\\CompanyName", "Dorvane"},
      {"\\stringfileinfo\\040904b0\\COMPANYNAME", "Dorvane"},
      {"\\StringFileInfo\\040904B0\\ProductVersion", KELVA_VERSION_TEXT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subBlock);
    std::vector<std::uint8_t> text;
    ASSERT_TRUE(version->query(c.subBlock, &text));
    EXPECT_EQ(text, bytesOf(c.text));
  }

  // Seeded with a known value so the last check can show that failed queries wrote nothing.
  std::vector<std::uint8_t> untouched = {7};
  EXPECT_FALSE(version->query("\\StringFileInfo\\040904B0\\NoSuchName", &untouched));
  // The name exists, but not under this translation block, so the lookup must still fail.
  EXPECT_FALSE(version->query("\\StringFileInfo\\041104B0\\CompanyName", &untouched));
  EXPECT_EQ(untouched, std::vector<std::uint8_t>{7});

  // Only requires that some language is reported, not which one.
  EXPECT_NE(p().resources.userDefaultLanguage(), 0);
}

// Neither a plain text file nor a path that does not exist may give a version resource; both must
// return null.
TEST_P(ResourcesContract, FilesWithoutAResourceGiveNothing) {
  const std::string plain = env().path("plain.txt");
  {
    std::unique_ptr<platform::File> f;
    ASSERT_EQ(p().fs.open(plain, platform::FileAccess::Write, platform::FileDisposition::CreateNew, {}, &f),
              platform::kOk);
    std::size_t n = 0;
    const std::string text(4096, 'k');
    ASSERT_EQ(f->write(text.data(), text.size(), &n), platform::kOk);
  }
  EXPECT_EQ(p().resources.loadVersion(plain), nullptr);
  EXPECT_EQ(p().resources.loadVersion(env().path("missing.exe")), nullptr);
}

// --- Program resources and resource-only libraries ---------------------------

// The tray menu of the English library, as the fake holds it.
std::vector<platform::MenuItem> englishTrayMenu() {
  // Builds a plain command item; the separator and the popups are built by hand below.
  auto item = [](std::uint16_t id, std::u16string text) {
    platform::MenuItem m;
    m.id = id;
    m.text = std::move(text);
    return m;
  };
  platform::MenuItem separator;
  separator.separator = true;
  platform::MenuItem language;
  language.text = u"Language";
  language.flags = platform::MenuItem::kPopup;
  // Six language items; the menu test checks only how many there are.
  language.children = {item(40011, u"English"),  item(40018, u"Espa\u00f1ol"), item(40012, u"Fran\u00e7ais"),
                       item(40024, u"Italiano"), item(40027, u"Deutsch"),        item(40013, u"\u65e5\u672c\u8a9e")};
  platform::MenuItem tray;
  tray.text = u"Tray";
  tray.flags = platform::MenuItem::kPopup;
  // Seven items, with the separator at index 3, the Language popup at 4 and Exit at 6: the
  // positions the menu test checks.
  tray.children = {item(40005, u"Check for updates &automatically"), item(40006, u"Check for updates &now"),
                   item(40007, u"&Never check for updates"), separator, language, item(3500, u"&About"),
                   item(3501, u"E&xit")};
  // The menu is one top-level popup that holds everything.
  return {tray};
}

// A .ico with a 16 x 16 and a 32 x 32 image (contents do not matter here).
std::vector<std::uint8_t> twoSizeIco() {
  // A six-byte group header whose fields at offsets 2 and 4 hold 1 and 2, the values the icon test
  // reads back as "an icon" and "two images".
  std::vector<std::uint8_t> group = {0, 0, 1, 0, 2, 0};
  std::vector<std::vector<std::uint8_t>> images = {std::vector<std::uint8_t>(40, 1), std::vector<std::uint8_t>(60, 2)};
  for (std::uint8_t k = 0; k < 2; ++k) {
    const std::uint8_t size = k == 0 ? 16 : 32;
    const std::uint8_t bytes = k == 0 ? 40 : 60;
    // Group entry for one image: width and height first, the image's byte size at offset 8, and a
    // 16-bit image id k + 1 in the last two bytes, which buildIcoFile passes to the callback.
    const std::uint8_t entry[14] = {size, size, 0, 0, 1, 0, 32, 0, bytes, 0, 0, 0, static_cast<std::uint8_t>(k + 1), 0};
    group.insert(group.end(), entry, entry + 14);
  }
  std::vector<std::uint8_t> ico;
  platform::resfmt::buildIcoFile(
      group, [&](std::uint16_t id, std::vector<std::uint8_t>* out) { *out = images[id - 1]; return true; }, &ico);
  return ico;
}

// Fixture for the program's BIN resources and the libraries in them: on the fake, two resource ids
// hold short placeholder texts, and a library registered under the same text says what that
// resource loads as once written to disk.
class LibraryContract : public ContractTest {
 protected:
  void SetUp() override {
    ContractTest::SetUp();
    if (HasFatalFailure()) return;
    if (auto* fake = env().fake()) {
      // What the build gives the real test program: the libraries as BIN
      // resources, each loading as the tables it holds.
      const std::string english = "english library", common = "common library";
      // Stored with a lower-case type name while the tests also ask for "BIN", so the lookup must
      // ignore case.
      fake->resources.programResources[{"bin", 137}] = bytesOf(english);
      fake->resources.programResources[{"bin", 150}] = bytesOf(common);
      // Keyed by the same text the BIN resource 137 holds.
      auto& en = fake->resources.libraries[english];
      en.strings = {{1080, u"Yes"}, {1094, u"There is no internet connection.\nFix the problem and try again."}};
      en.menus[143] = englishTrayMenu();
      // The sixteen ids the icon-group test walks, each getting the same two-size icon.
      for (std::uint16_t id : {331, 338, 340, 341, 342, 343, 344, 345, 346, 347, 354, 357, 358, 359, 361, 362})
        fake->resources.libraries[common].iconGroups[id] = twoSizeIco();
    }
  }

  // The program's resource BIN `id`, written to the scratch folder as `name`
  // and loaded from there, the way the updater does it at start.
  std::unique_ptr<platform::ResourceLibrary> extract(std::uint32_t id, const char* name) {
    return extractProgramLibrary(p(), id, env().path(name));
  }
};

// Finds a BIN resource by type name in either letter case, checks that the id selects which
// resource is returned, and that failed lookups leave their output alone.
TEST_P(LibraryContract, ProgramResourcesAreFoundByTypeNameWithoutCaseAndNumber) {
  std::vector<std::uint8_t> upper, lower;
  ASSERT_TRUE(p().resources.loadProgramResource("BIN", 137, &upper));
  ASSERT_TRUE(p().resources.loadProgramResource("bin", 137, &lower));
  EXPECT_FALSE(upper.empty());
  EXPECT_EQ(upper, lower);
  std::vector<std::uint8_t> other;
  ASSERT_TRUE(p().resources.loadProgramResource("BIN", 150, &other));
  // The two ids must give different bytes, so the id really selects the resource.
  EXPECT_NE(other, upper);

  std::vector<std::uint8_t> untouched = {7};
  EXPECT_FALSE(p().resources.loadProgramResource("BIN", 4242, &untouched));
  // The id exists, but only under another type name.
  EXPECT_FALSE(p().resources.loadProgramResource("NOTBIN", 137, &untouched));
  EXPECT_EQ(untouched, std::vector<std::uint8_t>{7});
}

// Loads the English library from the program's resources, then checks its string table and its
// tray menu, and that missing strings, menus and icon groups fail.
TEST_P(LibraryContract, ALanguageLibraryGivesItsStringsAndMenu) {
  auto library = extract(137, "english.dll");
  ASSERT_NE(library, nullptr);
  std::u16string text;
  ASSERT_TRUE(library->loadString(1080, &text));
  EXPECT_EQ(text, u"Yes");
  ASSERT_TRUE(library->loadString(1094, &text));
  EXPECT_EQ(text, u"There is no internet connection.\nFix the problem and try again.");
  // Seeded so the failed lookups below can be seen to leave the text unchanged.
  text = u"kept";
  EXPECT_FALSE(library->loadString(1, &text));      // a block that does not exist
  EXPECT_FALSE(library->loadString(1083, &text));   // a gap in a block that does
  EXPECT_EQ(text, u"kept");

  std::vector<platform::MenuItem> menu;
  ASSERT_TRUE(library->loadMenu(143, &menu));
  ASSERT_EQ(menu.size(), 1u);
  ASSERT_TRUE(menu[0].popup());
  ASSERT_EQ(menu[0].children.size(), 7u);
  EXPECT_EQ(menu[0].children[0].id, 40005);
  EXPECT_EQ(menu[0].children[0].text, u"Check for updates &automatically");
  // The fake's item sets no flags, so it must not come back checked.
  EXPECT_FALSE(menu[0].children[0].checked());
  EXPECT_TRUE(menu[0].children[3].separator);
  EXPECT_TRUE(menu[0].children[4].popup());
  EXPECT_EQ(menu[0].children[4].children.size(), 6u);
  EXPECT_EQ(menu[0].children[6].id, 3501);
  EXPECT_FALSE(library->loadMenu(144, &menu));
  // This library holds no icon groups; a null output pointer only asks whether the group is there.
  EXPECT_FALSE(library->loadIconGroup(331, nullptr));
}

TEST_P(LibraryContract, TheCommonLibraryGivesItsIconGroupsAsIcoFiles) {
  auto library = extract(150, "common.dll");
  ASSERT_NE(library, nullptr);
  // Each group must answer both the existence check with a null output and a full load as an .ico
  // file.
  for (std::uint16_t id : {331, 338, 340, 341, 342, 343, 344, 345, 346, 347, 354, 357, 358, 359, 361, 362}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(library->loadIconGroup(id, nullptr));
    std::vector<std::uint8_t> ico;
    ASSERT_TRUE(library->loadIconGroup(id, &ico));
    // At least the 6-byte header and two 16-byte directory entries, so every read below stays in
    // range.
    ASSERT_GE(ico.size(), 6u + 2 * 16u);
    EXPECT_EQ(ico[2], 1);  // an icon
    ASSERT_EQ(ico[4], 2);  // two images: 16 and 32 pixels
    // Offset 6 is the first entry's width and 6 + 16 the second's: the entries keep the group's
    // order, 16 then 32.
    EXPECT_EQ(ico[6], 16);
    EXPECT_EQ(ico[6 + 16], 32);
    for (int k = 0; k < 2; ++k) {
      // In each 16-byte entry, the image size is at offset 8 and its position in the file at 12;
      // for k = 1 they are read at 30 and 34.
      const std::uint32_t size = u32At(ico, 6 + 16 * k + 8), offset = u32At(ico, 6 + 16 * k + 12);
      // Widened to 64 bits so offset + size cannot wrap before the comparison.
      EXPECT_LE(std::uint64_t{offset} + size, ico.size());
    }
  }
  EXPECT_FALSE(library->loadIconGroup(330, nullptr));
  std::u16string text;
  // The common library has no string table, so an id the English library holds is not found here.
  EXPECT_FALSE(library->loadString(1080, &text));
}

// Neither a missing path nor a file of plain text may load as a library.
TEST_P(LibraryContract, WhatIsNoLibraryDoesNotLoad) {
  EXPECT_EQ(p().resources.loadLibrary(env().path("missing.dll")), nullptr);
  const std::string plain = env().path("plain.dll");
  std::unique_ptr<platform::File> f;
  ASSERT_EQ(p().fs.open(plain, platform::FileAccess::Write, platform::FileDisposition::CreateNew, {}, &f),
            platform::kOk);
  std::size_t n = 0;
  const std::string text(4096, 'k');
  ASSERT_EQ(f->write(text.data(), text.size(), &n), platform::kOk);
  // Closed before loadLibrary so the whole 4096 bytes are on disk when it reads the file.
  ASSERT_EQ(f->close(), platform::kOk);
  EXPECT_EQ(p().resources.loadLibrary(plain), nullptr);
}

KELVA_CONTRACT_SUITE(ResourcesContract);
KELVA_CONTRACT_SUITE(LibraryContract);

}  // namespace
}  // namespace kelva::contract
