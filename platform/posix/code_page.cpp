// The system code page of the posix backend is UTF-8.
#include "platform/posix/posix_internal.h"
#include "platform/utf8.h"

namespace kelva::platform::posix {

namespace {

class Utf8CodePage : public CodePage {
 public:
  std::u16string toUtf16(std::string_view narrow) override { return utf8::toUtf16(narrow); }
  std::string fromUtf16(std::u16string_view text, bool* usedDefault) override {
    return utf8::fromUtf16(text, usedDefault);
  }
};

}  // namespace

std::unique_ptr<CodePage> makeCodePage() { return std::make_unique<Utf8CodePage>(); }

}  // namespace kelva::platform::posix
