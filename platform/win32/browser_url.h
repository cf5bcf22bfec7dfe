// What the browser host does with an address the browser is about to open
// (IDocHostUIHandler::TranslateUrl): an "app:" address becomes the page
// command for the host window and the browser goes to "about:blank" instead;
// every other address is left untranslated. Pure, so that it is tested on
// every build; the rule itself is AppUrlCommand's (platform/app_url.h).
// No Windows header here: tests include this.
#pragma once

#include <string>
#include <string_view>

#include "platform/app_url.h"

namespace kelva::platform::win32 {

struct UrlTranslation {
  bool translated = false;  // false: the browser opens the address as it is
  int command = 0;          // the page command to post, when translated
  std::wstring address;     // the address to open instead, when translated
};

inline UrlTranslation translateBrowserUrl(std::wstring_view url) {
  UrlTranslation out;
  if (AppUrlCommand(url, &out.command)) {
    out.translated = true;
    out.address = L"about:blank";
  }
  return out;
}

}  // namespace kelva::platform::win32
