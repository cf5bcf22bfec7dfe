// PLACEHOLDER: replaced by the real backend.
#include "platform/posix/posix_internal.h"
namespace kelva::platform::posix {
namespace {
class NoWindows final : public MainWindows {
 public:
  std::unique_ptr<MainWindow> create(std::string_view, SysError* e) override { if (e) *e = kErrNotSupported; return nullptr; }
};
}  // namespace
std::unique_ptr<MainWindows> makeMainWindows() { return std::make_unique<NoWindows>(); }
}  // namespace kelva::platform::posix
