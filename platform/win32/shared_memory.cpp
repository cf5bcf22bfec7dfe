// PLACEHOLDER: replaced by the real backend.
#include "platform/win32/support.h"
namespace kelva::platform::win32 {
namespace {
class NoShm final : public SharedMemories {
 public:
  std::unique_ptr<SharedMemory> create(std::string_view, std::size_t, bool*, SysError* e) override { if (e) *e = kErrNotSupported; return nullptr; }
  std::unique_ptr<SharedMemory> open(std::string_view, std::size_t, SysError* e) override { if (e) *e = kErrFileNotFound; return nullptr; }
};
}  // namespace
std::unique_ptr<SharedMemories> createSharedMemories() { return std::make_unique<NoShm>(); }
}  // namespace kelva::platform::win32
