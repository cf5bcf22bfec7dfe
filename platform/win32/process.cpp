// PLACEHOLDER: replaced by the real backend.
#include "platform/win32/support.h"
namespace kelva::platform::win32 {
namespace {
class NoProcesses final : public Processes {
 public:
  std::unique_ptr<Process> start(std::string_view, SysError* e) override { if (e) *e = kErrNotSupported; return nullptr; }
};
}  // namespace
std::unique_ptr<Processes> createProcesses() { return std::make_unique<NoProcesses>(); }
}  // namespace kelva::platform::win32
