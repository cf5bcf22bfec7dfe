// The Windows browser host's translation of the addresses the browser is
// about to open: an "app:" address becomes the command for its window and
// "about:blank" instead; everything else is opened as it is. Pure, so it is
// checked on every build; the Windows build also drives it through the host
// object (browser_windows_win32_test.cpp).
#include <gtest/gtest.h>

#include "platform/win32/browser_url.h"

namespace kelva {
namespace {

TEST(BrowserUrl, AppAddressesBecomeCommandsAndABlankPage) {
  struct Case {
    const wchar_t* url;
    bool translated;
    int command;
  };
  const Case cases[] = {
      {L"APP:5", true, 5},       {L"app:", true, 0},          {L"app: 12x", true, 12},
      {L"app:\t\t73", true, 73}, {L"aPp:86", true, 86},       {L"app:99999999999", true, INT_MAX},
      {L"app", false, 0},        {L"about:blank", false, 0},  {L"http://host/app:5", false, 0},
      {L"file:///C:/Temp/KelvaUpdater/tmp.htm", false, 0},   {L"", false, 0},
  };
  for (const Case& c : cases) {
    const std::wstring url(c.url);
    SCOPED_TRACE(std::string(url.begin(), url.end()));
    const platform::win32::UrlTranslation t = platform::win32::translateBrowserUrl(url);
    EXPECT_EQ(t.translated, c.translated);
    EXPECT_EQ(t.command, c.command);
    EXPECT_EQ(t.address, c.translated ? L"about:blank" : L"");
  }
}

}  // namespace
}  // namespace kelva
