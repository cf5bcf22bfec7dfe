// Interim: every program is accepted unchecked (CheckOff) until the Authenticode
// signature check with the pinned publisher key takes this file's place.
#include "platform/win32/support.h"

namespace kelva::platform::win32 {

namespace {
class UncheckedSignatures : public ProgramSignatures {
 public:
  SignatureVerdict verifyProgram(std::string_view) override { return SignatureVerdict::CheckOff; }
};
}  // namespace

std::unique_ptr<ProgramSignatures> createProgramSignatures() { return std::make_unique<UncheckedSignatures>(); }

}  // namespace kelva::platform::win32
