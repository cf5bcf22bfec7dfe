// ASCII case folding of narrow text: the comparisons of command lines,
// device instance paths and catalogue fields ignore the case of A-Z only,
// whatever the locale.
#pragma once

#include <string>
#include <string_view>

namespace kelva {

inline std::string upperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

inline std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace kelva
