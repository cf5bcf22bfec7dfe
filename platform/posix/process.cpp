// PLACEHOLDER: replaced by the real backend.
#include "platform/posix/posix_internal.h"
namespace kelva::platform::posix {
namespace {
class NoProcesses final : public Processes {
 public:
  std::unique_ptr<Process> start(std::string_view, SysError* e) override { if (e) *e = kErrNotSupported; return nullptr; }
};
}  // namespace
std::unique_ptr<Processes> makeProcesses(DriveTable&) { return std::make_unique<NoProcesses>(); }
}  // namespace kelva::platform::posix
