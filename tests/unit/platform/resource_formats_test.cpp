// The Windows layouts of string tables, menus and icon groups: what windres
// writes decodes to what the script says, and malformed bytes (they come from
// files on disk) are refused whole, never read past.
#include "platform/resource_formats.h"

#include <gtest/gtest.h>

namespace kelva::platform::resfmt {
namespace {

using Bytes = std::vector<std::uint8_t>;

// windres's bytes for:
//   143 MENU BEGIN POPUP "Tray" BEGIN
//     MENUITEM "Check &now", 40006, CHECKED
//     MENUITEM SEPARATOR
//     POPUP "L" BEGIN MENUITEM "E", 40013 END
//     MENUITEM "X", 3501, GRAYED
//   END END
Bytes windresMenu() {
  Bytes b = {0, 0, 0, 0, 0x90, 0};  // header; POPUP | END
  for (char c : std::string("Tray")) b.insert(b.end(), {static_cast<std::uint8_t>(c), 0});
  b.insert(b.end(), {0, 0, 0x08, 0, 0x46, 0x9C});  // CHECKED, 40006
  for (char c : std::string("Check &now")) b.insert(b.end(), {static_cast<std::uint8_t>(c), 0});
  b.insert(b.end(), {0, 0, 0, 0, 0, 0, 0, 0});  // separator
  b.insert(b.end(), {0x10, 0, 'L', 0, 0, 0});   // POPUP "L"
  b.insert(b.end(), {0x80, 0, 0x4D, 0x9C, 'E', 0, 0, 0});  // END, 40013 "E"
  b.insert(b.end(), {0x81, 0, 0xAD, 0x0D, 'X', 0, 0, 0});  // END | GRAYED, 3501 "X"
  return b;
}

TEST(ResourceFormats, AMenuTemplateDecodesToItsTreeAndEncodesBackTheSame) {
  std::vector<MenuItem> menu;
  ASSERT_TRUE(decodeMenu(windresMenu(), &menu));
  ASSERT_EQ(menu.size(), 1u);
  EXPECT_EQ(menu[0].text, u"Tray");
  ASSERT_TRUE(menu[0].popup());
  const auto& items = menu[0].children;
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].id, 40006);
  EXPECT_EQ(items[0].text, u"Check &now");
  EXPECT_TRUE(items[0].checked());
  EXPECT_TRUE(items[1].separator);
  ASSERT_EQ(items[2].children.size(), 1u);
  EXPECT_EQ(items[2].children[0].id, 40013);
  EXPECT_TRUE(items[3].grayed());
  EXPECT_EQ(items[3].id, 3501);
  EXPECT_EQ(encodeMenu(menu), windresMenu());
}

TEST(ResourceFormats, MalformedMenusAreRefused) {
  const Bytes good = windresMenu();
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::vector<MenuItem> menu;
    EXPECT_FALSE(decodeMenu(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut)), &menu));
  }
  Bytes menuEx = good;
  menuEx[0] = 1;  // MENUEX templates are not read
  std::vector<MenuItem> menu;
  EXPECT_FALSE(decodeMenu(menuEx, &menu));
  Bytes offset = good;
  offset[2] = 0xFF;  // header offset past the end
  EXPECT_FALSE(decodeMenu(offset, &menu));
  // Popups nested without end: refused at the depth limit, not by the stack.
  Bytes deep = {0, 0, 0, 0};
  for (int i = 0; i < 10000; ++i) deep.insert(deep.end(), {0x10, 0, 'p', 0, 0, 0});
  EXPECT_FALSE(decodeMenu(deep, &menu));
}

TEST(ResourceFormats, StringBlocksGiveTheirStringsAndNothingPastTheBytes) {
  std::vector<std::u16string> sixteen(16);
  sixteen[0] = u"first";
  sixteen[11] = u"Yes";  // id 16 * k + 11
  sixteen[15] = u"last";
  const Bytes block = encodeStringBlock(sixteen);
  std::u16string text;
  ASSERT_TRUE(decodeString(block, 1072, &text));  // 1072 = 67 * 16
  EXPECT_EQ(text, u"first");
  ASSERT_TRUE(decodeString(block, 1083, &text));
  EXPECT_EQ(text, u"Yes");
  ASSERT_TRUE(decodeString(block, 1087, &text));
  EXPECT_EQ(text, u"last");
  text = u"kept";
  EXPECT_FALSE(decodeString(block, 1073, &text));
  EXPECT_EQ(text, u"kept");
  EXPECT_EQ(stringBlockId(1080), 68u);
  EXPECT_EQ(stringBlockId(15), 1u);

  for (std::size_t cut = 0; cut < block.size(); ++cut) {
    Bytes shorter(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(cut));
    std::u16string last;
    EXPECT_FALSE(decodeString(shorter, 1087, &last)) << cut;
  }
  Bytes lying = {0xFF, 0xFF, 'a', 0};  // a length far past the end
  EXPECT_FALSE(decodeString(lying, 0, &text));
}

TEST(ResourceFormats, IconFilesSplitIntoGroupsAndComeBackWhole) {
  // A .ico of two images.
  Bytes ico = {0, 0, 1, 0, 2, 0};
  const Bytes a(40, 0xAA), b(72, 0xBB);
  const std::uint8_t entries[2][16] = {{16, 16, 0, 0, 1, 0, 32, 0, 40, 0, 0, 0, 38, 0, 0, 0},
                                       {32, 32, 0, 0, 1, 0, 32, 0, 72, 0, 0, 0, 78, 0, 0, 0}};
  for (const auto& e : entries) ico.insert(ico.end(), e, e + 16);
  ico.insert(ico.end(), a.begin(), a.end());
  ico.insert(ico.end(), b.begin(), b.end());

  Bytes group;
  std::vector<Bytes> images;
  ASSERT_TRUE(splitIcoFile(ico, 5, &group, &images));
  ASSERT_EQ(group.size(), 6u + 2 * 14u);
  EXPECT_EQ(group[6 + 12], 5);   // first image id
  EXPECT_EQ(group[20 + 12], 6);  // second
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0], a);
  EXPECT_EQ(images[1], b);

  Bytes rebuilt;
  auto fetch = [&](std::uint16_t id, Bytes* out) {
    if (id < 5 || id > 6) return false;
    *out = images[id - 5u];
    return true;
  };
  ASSERT_TRUE(buildIcoFile(group, fetch, &rebuilt));
  EXPECT_EQ(rebuilt, ico);

  // A missing image, a short group, an image running past the file.
  EXPECT_FALSE(buildIcoFile(group, [](std::uint16_t, Bytes*) { return false; }, &rebuilt));
  EXPECT_FALSE(buildIcoFile(Bytes(group.begin(), group.end() - 1), fetch, &rebuilt));
  Bytes overrun = ico;
  overrun[6 + 16 + 8] = 0xFF;
  EXPECT_FALSE(splitIcoFile(overrun, 1, &group, &images));
  EXPECT_FALSE(splitIcoFile(Bytes(ico.begin(), ico.begin() + 20), 1, &group, &images));
}

}  // namespace
}  // namespace kelva::platform::resfmt
