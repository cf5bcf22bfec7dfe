// Conversions between narrow text in the system code page and UTF-16.
//
// Windows: MultiByteToWideChar / WideCharToMultiByte with CP_ACP.
// Posix: the system code page is UTF-8.
// Invalid input never fails: an undecodable byte becomes U+FFFD (to UTF-16),
// an unencodable unit becomes '?' (to narrow) and sets *usedDefault.
#pragma once

#include <string>
#include <string_view>

namespace kelva::platform {

class CodePage {
 public:
  virtual ~CodePage() = default;
  virtual std::u16string toUtf16(std::string_view narrow) = 0;
  virtual std::string fromUtf16(std::u16string_view text, bool* usedDefault) = 0;
};

}  // namespace kelva::platform
