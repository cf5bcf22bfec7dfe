// PLACEHOLDER: replaced by the real backend.
#include "platform/win32/support.h"
namespace kelva::platform::win32 {
namespace {
class NoWindows final : public MainWindows {
 public:
  std::unique_ptr<MainWindow> create(std::string_view, SysError* e) override { if (e) *e = kErrNotSupported; return nullptr; }
};
}  // namespace
std::unique_ptr<MainWindows> createMainWindows() { return std::make_unique<NoWindows>(); }
}  // namespace kelva::platform::win32
