/*
 * Looks up values in URL-encoded key/value texts by plain substring search. getValueFromUrl trims
 * the text and key, finds the value with findValue and decodes it on request. getValueFromUrlPath
 * repeats that lookup along a key path, decoding each nested record before searching inside it.
 * urlDecode turns each escape's two digits into a byte through hexTodDec. Running out of memory
 * during a lookup is traced and gives an empty text.
 */
#include "common/util/url_value.h"

#include <new>

#include "common/util/text_case.h"

namespace kelva {

namespace {

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

// A text of only white space gives an empty view, so a blank text or key is treated like a missing
// one.
std::string_view trim(std::string_view s) {
  std::size_t first = s.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  std::size_t last = s.find_last_not_of(kWhiteSpace);
  return s.substr(first, last - first + 1);
}

// A "?" match is preferred over an "&" match anywhere in the text. For example, "&a=1&b=2" with
// key "b" finds "&b=" at 4, and the value "2" runs to the end of the text.
std::string_view findValue(std::string_view text, std::string_view key) {
  std::string marker;
  marker.reserve(key.size() + 2);
  marker.append(1, '?').append(key).append(1, '=');
  std::size_t at = text.find(marker);
  if (at == std::string_view::npos) {
    marker[0] = '&';
    at = text.find(marker);
    if (at == std::string_view::npos) return {};
  }
  std::size_t begin = at + marker.size();
  std::size_t end = text.find('&', begin);
  if (end == std::string_view::npos) end = text.size();
  return text.substr(begin, end - begin);
}

void copyTerminated(std::string_view from, char* to, std::size_t capacity) {
  // Copying at most capacity - 1 characters leaves room for the terminator, so a 2000-character
  // text yields 1023 characters in the 1024-byte buffer.
  std::size_t n = from.copy(to, capacity - 1);
  to[n] = '\0';
}

}  // namespace

std::string getValueFromUrl(Trace& trace, std::string_view text, std::string_view key,
                            bool decode) {
  std::string_view trimmedText = trim(text);
  std::string_view trimmedKey = trim(key);
  if (trimmedText.empty() || trimmedKey.empty()) return {};
  try {
    std::string_view value = trim(findValue(trimmedText, trimmedKey));
    if (decode) return urlDecode(trace, value);
    return std::string(value);
  } catch (const std::bad_alloc&) {
    // Answers are untrusted; an absurd one must not take the program down.
    // The trace line needs terminated copies, made without allocating.
    char t[1024];
    char k[256];
    copyTerminated(text, t, sizeof t);
    copyTerminated(key, k, sizeof k);
    trace.debugTrace("CMemoryException in getValueFromUrl ('%s','%s')", t, k);
    return {};
  }
}

std::string getValueFromUrlPath(Trace& trace, std::string_view text, std::string_view path,
                                bool decode, char separator) {
  std::string current(text);
  std::size_t at;
  while ((at = path.find(separator)) != std::string_view::npos) {
    // Leading or doubled separators are dropped, so "/project/prefix" first loses its "/" and then
    // looks up "project".
    if (at == 0) {
      path.remove_prefix(1);
      continue;
    }
    // Intermediate records are always decoded. An empty result makes every later lookup empty.
    current = getValueFromUrl(trace, current, path.substr(0, at), true);
    path.remove_prefix(at + 1);
  }
  return getValueFromUrl(trace, current, path, decode);
}

std::string urlDecode(Trace& trace, std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
      ++i;
    } else if (c == '%' && i + 2 < text.size() && text[i + 1] != '%') {
      int high = hexTodDec(trace, text[i + 1]);
      int low = hexTodDec(trace, text[i + 2]);
      // A bad digit counts as -1, so "%4G" gives 4*16-1 = 63.
      out.push_back(static_cast<char>(static_cast<unsigned>(high * 16 + low) & 0xFFu));
      i += 3;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

int hexTodDec(Trace& trace, char c) {
  unsigned char original = static_cast<unsigned char>(c);
  const unsigned char upper = static_cast<unsigned char>(upperAscii(c));
  if (upper >= '0' && upper <= '9') return upper - '0';
  if (upper >= 'A' && upper <= 'F') return upper - 'A' + 10;
  trace.debugTrace("hexTodDec(%d) (=%c) invalid char. (orig was (%d)='%c')", upper, upper, original,
                   original);
  return -1;
}

}  // namespace kelva
