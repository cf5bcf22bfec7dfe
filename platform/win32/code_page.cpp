// CodePage: MultiByteToWideChar / WideCharToMultiByte with CP_ACP.
//
// Neither direction fails on bad input: bytes the code page cannot decode
// become U+FFFD, and units it cannot encode become '?' (no best-fit
// look-alikes, so that a caller who is told *usedDefault knows the text
// changed).
#include <vector>

#include "platform/win32/support.h"

namespace kelva::platform::win32 {
namespace {

constexpr wchar_t kReplacement = 0xFFFD;

// Strict conversion of the whole input; false when a byte is undecodable.
bool decodeStrict(const char* bytes, int count, std::wstring* out) {
  if (count == 0) {
    out->clear();
    return true;
  }
  int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes, count, nullptr, 0);
  if (n <= 0) return false;
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes, count, &wide[0], n);
  if (n <= 0) return false;
  wide.resize(static_cast<std::size_t>(n));
  *out = std::move(wide);
  return true;
}

bool isHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

class Win32CodePage final : public CodePage {
 public:
  std::u16string toUtf16(std::string_view narrow) override {
    if (narrow.size() > 0x7FFFFFFF) narrow = narrow.substr(0, 0x7FFFFFFF);
    std::wstring wide;
    if (!decodeStrict(narrow.data(), static_cast<int>(narrow.size()), &wide)) {
      // Character by character: at each position the shortest sequence that
      // decodes wins; a byte that starts none becomes U+FFFD.
      CPINFO info;
      int longest = GetCPInfo(CP_ACP, &info) ? static_cast<int>(info.MaxCharSize) : 2;
      if (longest < 1) longest = 1;
      wide.clear();
      std::size_t i = 0;
      while (i < narrow.size()) {
        std::wstring piece;
        int taken = 0;
        for (int k = 1; k <= longest && i + static_cast<std::size_t>(k) <= narrow.size(); ++k) {
          if (decodeStrict(narrow.data() + i, k, &piece) && !piece.empty()) {
            taken = k;
            break;
          }
        }
        if (taken == 0) {
          wide += kReplacement;
          ++i;
        } else {
          wide += piece;
          i += static_cast<std::size_t>(taken);
        }
      }
    }
    return std::u16string(wide.begin(), wide.end());
  }

  std::string fromUtf16(std::u16string_view text, bool* usedDefault) override {
    if (usedDefault != nullptr) *usedDefault = false;
    if (text.empty()) return std::string();
    if (text.size() > 0x7FFFFFFF) text = text.substr(0, 0x7FFFFFFF);
    std::wstring wide(text.begin(), text.end());
    const int count = static_cast<int>(wide.size());
    const UINT codePage = GetACP();
    BOOL defaulted = FALSE;
    std::string out;
    if (codePage == CP_UTF8) {
      // UTF-8 takes no default character; only lone surrogates cannot be
      // encoded, so they are replaced here.
      for (std::size_t i = 0; i < wide.size(); ++i) {
        char16_t c = static_cast<char16_t>(wide[i]);
        if (isHighSurrogate(c) && i + 1 < wide.size() && isLowSurrogate(static_cast<char16_t>(wide[i + 1]))) {
          ++i;
        } else if (isHighSurrogate(c) || isLowSurrogate(c)) {
          wide[i] = L'?';
          defaulted = TRUE;
        }
      }
      int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), count, nullptr, 0, nullptr, nullptr);
      if (n <= 0) return std::string();
      out.resize(static_cast<std::size_t>(n));
      n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), count, &out[0], n, nullptr, nullptr);
      out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    } else {
      const DWORD flags = WC_NO_BEST_FIT_CHARS;
      const char defaultChar[] = "?";
      BOOL used = FALSE;
      int n = WideCharToMultiByte(codePage, flags, wide.data(), count, nullptr, 0, defaultChar, &used);
      if (n <= 0) return std::string();
      out.resize(static_cast<std::size_t>(n));
      n = WideCharToMultiByte(codePage, flags, wide.data(), count, &out[0], n, defaultChar, &used);
      out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      defaulted = used;
    }
    if (usedDefault != nullptr) *usedDefault = defaulted != FALSE;
    return out;
  }
};

}  // namespace

std::unique_ptr<CodePage> createCodePage() { return std::make_unique<Win32CodePage>(); }

}  // namespace kelva::platform::win32
