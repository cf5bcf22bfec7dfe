// Tag substitution and escaping for the generated pages.
//
// Pages are templates with "<TAG_...>" placeholders replaced literally
// (ReplaceTag); a value is never searched again for tags. Texts of our own
// language libraries may carry markup on purpose and go in as they are;
// every value from outside (the catalogue, the player, a firmware package,
// the region configuration) goes through the escape that fits its place,
// so that it cannot bring markup, script or a foreign "app:" command into a
// page that runs with local rights.
#pragma once

#include <string>
#include <string_view>

namespace kelva::ui {

// Replaces every occurrence of `tag` in `page` by `value`; the number of
// replacements (0 for an empty or absent tag).
int ReplaceTag(std::u16string& page, std::u16string_view tag, std::u16string_view value);

// For element text and for quoted attribute values: & < > " ' become
// character references; control characters other than tab and line breaks
// are dropped.
std::u16string EscapeText(std::u16string_view text);

// For an address in href or src: only "http://" and "https://" addresses
// (letters of the scheme in any case) are kept, escaped as attribute text;
// anything else ("javascript:", "app:", "file:", relative paths) becomes
// "about:blank".
std::u16string EscapeUrl(std::u16string_view url);

// ASCII text as UTF-16 (bytes above 0x7F pass through as single units; use
// the code page for real text).
std::u16string Ascii16(std::string_view ascii);

}  // namespace kelva::ui
