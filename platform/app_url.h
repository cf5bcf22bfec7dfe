// "app:" addresses: how the pages of the user interface send their commands.
//
// Every control of a page navigates to "app:" followed by a command number.
// The browser host of each backend hands every address the browser is about
// to open to AppUrlCommand; an "app:" address becomes the page command for
// the window (and the browser is sent to "about:blank" instead), every other
// address is left alone. The rule is written once here, for the Windows host
// (16-bit addresses) and the posix host (8-bit) alike:
//   - the prefix "app:" is matched without regard to case;
//   - blanks and tabs after the colon are skipped;
//   - the decimal digits that follow are the number, reading stops at the
//     first other character, and no digits give command 0;
//   - a number too large for an int is kept at INT_MAX, an unknown command,
//     rather than wrapping round onto a real one.
#pragma once

#include <climits>
#include <string_view>

namespace kelva::platform {

namespace detail {

template <typename Char>
bool appUrlCommand(std::basic_string_view<Char> url, int* command) {
  constexpr char kPrefix[] = "app:";
  if (url.size() < 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    Char c = url[i];
    if (c >= Char('A') && c <= Char('Z')) c = static_cast<Char>(c - Char('A') + Char('a'));
    if (c != static_cast<Char>(kPrefix[i])) return false;
  }
  std::size_t at = 4;
  while (at < url.size() && (url[at] == Char(' ') || url[at] == Char('\t'))) ++at;
  int n = 0;
  for (; at < url.size() && url[at] >= Char('0') && url[at] <= Char('9'); ++at) {
    const int digit = static_cast<int>(url[at] - Char('0'));
    n = n > (INT_MAX - digit) / 10 ? INT_MAX : n * 10 + digit;
  }
  *command = n;
  return true;
}

}  // namespace detail

// True when `url` is an "app:" address; then `*command` is its number.
// `*command` is left untouched otherwise.
inline bool AppUrlCommand(std::string_view url, int* command) { return detail::appUrlCommand(url, command); }
inline bool AppUrlCommand(std::wstring_view url, int* command) { return detail::appUrlCommand(url, command); }
inline bool AppUrlCommand(std::u16string_view url, int* command) { return detail::appUrlCommand(url, command); }

}  // namespace kelva::platform
