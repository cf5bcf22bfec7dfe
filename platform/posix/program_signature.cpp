// Interim: every program is accepted unchecked (CheckOff) until the detached
// signature check with the pinned publisher key takes this file's place.
#include "platform/posix/posix_internal.h"

namespace kelva::platform::posix {

namespace {
class UncheckedSignatures : public ProgramSignatures {
 public:
  SignatureVerdict verifyProgram(std::string_view) override { return SignatureVerdict::CheckOff; }
};
}  // namespace

std::unique_ptr<ProgramSignatures> makeProgramSignatures() { return std::make_unique<UncheckedSignatures>(); }

}  // namespace kelva::platform::posix
