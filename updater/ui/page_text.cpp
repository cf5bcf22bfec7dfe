/*
 * Implements the page helpers: literal tag replacement in one pass, markup escaping of text,
 * filtering of addresses by scheme, and widening of bytes to UTF-16 units.
 */
#include "updater/ui/page_text.h"

namespace kelva::ui {

int ReplaceTag(std::u16string& page, std::u16string_view tag, std::u16string_view value) {
  if (tag.empty()) return 0;
  int count = 0;
  std::u16string out;
  std::size_t from = 0;
  // Copies the text between matches into a new string and searches on after each match, so a tag
  // inside a value is never replaced. Example: page "a<T>b<T>", tag "<T>", value "x" gives "axbx"
  // and 2.
  for (std::size_t at = page.find(tag); at != std::u16string::npos; at = page.find(tag, from)) {
    out.append(page, from, at - from);
    out.append(value);
    from = at + tag.size();
    ++count;
  }
  // With no match the page is left as it is, uncopied.
  if (count == 0) return 0;
  out.append(page, from, std::u16string::npos);
  page.swap(out);
  return count;
}

std::u16string EscapeText(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    switch (c) {
      case u'&': out += u"&amp;"; break;
      case u'<': out += u"&lt;"; break;
      case u'>': out += u"&gt;"; break;
      case u'"': out += u"&quot;"; break;
      case u'\'': out += u"&#39;"; break;
      default:
        if (c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r') break;
        out += c;
    }
  }
  return out;
}

std::u16string EscapeUrl(std::u16string_view url) {
  auto startsNoCase = [&url](std::u16string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char16_t c = url[i];
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  if (!startsNoCase(u"http://") && !startsNoCase(u"https://")) return u"about:blank";
  return EscapeText(url);
}

std::u16string Ascii16(std::string_view ascii) {
  std::u16string out;
  out.reserve(ascii.size());
  // Each byte becomes one unit of the same value, so byte 0xE9 becomes U+00E9.
  for (unsigned char c : ascii) out += static_cast<char16_t>(c);
  return out;
}

}  // namespace kelva::ui
