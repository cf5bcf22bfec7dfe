// PLACEHOLDER: replaced by the real backend.
#include "platform/posix/posix_internal.h"
namespace kelva::platform::posix {
namespace {
class NoShm final : public SharedMemories {
 public:
  std::unique_ptr<SharedMemory> create(std::string_view, std::size_t, bool*, SysError* e) override { if (e) *e = kErrNotSupported; return nullptr; }
  std::unique_ptr<SharedMemory> open(std::string_view, std::size_t, SysError* e) override { if (e) *e = kErrFileNotFound; return nullptr; }
};
}  // namespace
std::unique_ptr<SharedMemories> makeSharedMemories() { return std::make_unique<NoShm>(); }
}  // namespace kelva::platform::posix
