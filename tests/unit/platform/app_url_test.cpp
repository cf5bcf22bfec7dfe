// The "app:" address rule that both browser hosts apply to every navigation.
#include <gtest/gtest.h>

#include <string>

#include "platform/app_url.h"

namespace kelva {
namespace {

struct Case {
  const char* url;
  bool isApp;
  int command;  // when isApp
};

const Case kCases[] = {
    {"app:73", true, 73},
    {"APP:5", true, 5},
    {"App:81", true, 81},
    {"app:", true, 0},
    {"app:x", true, 0},
    {"app: 12x", true, 12},
    {"app:\t\t 7", true, 7},
    {"app: \t", true, 0},
    {"app:00089", true, 89},
    {"app:5 6", true, 5},
    {"app:-3", true, 0},
    {"app:99999999999999999999", true, INT_MAX},  // kept out of the real commands
    {"app:2147483647", true, INT_MAX},
    {"app:2147483648", true, INT_MAX},
    {"app", false, 0},
    {"ap:5", false, 0},
    {" app:5", false, 0},
    {"http://app:5/", false, 0},
    {"https://example.test/app:5", false, 0},
    {"about:blank", false, 0},
    {"file:///tmp/app:5", false, 0},
    {"", false, 0},
};

TEST(AppUrl, CommandNumbersOfAddresses) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    int command = -12345;
    EXPECT_EQ(platform::AppUrlCommand(std::string_view(c.url), &command), c.isApp);
    EXPECT_EQ(command, c.isApp ? c.command : -12345);
    // The same rule on the 16-bit addresses a Windows browser reports.
    const std::string narrow(c.url);
    const std::wstring wide(narrow.begin(), narrow.end());
    int wideCommand = -12345;
    EXPECT_EQ(platform::AppUrlCommand(std::wstring_view(wide), &wideCommand), c.isApp);
    EXPECT_EQ(wideCommand, command);
  }
}

}  // namespace
}  // namespace kelva
