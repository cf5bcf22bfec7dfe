// PLACEHOLDER: replaced by the real backend.
#include "platform/posix/posix_internal.h"
namespace kelva::platform::posix {
namespace {
class NoTasks final : public TaskScheduler {
 public:
  HResult initialize() override { return kEFail; }
  void uninitialize() override {}
  std::unique_ptr<TaskService> createService(HResult* r) override { if (r) *r = kEFail; return nullptr; }
};
}  // namespace
std::unique_ptr<TaskScheduler> makeTaskScheduler(Environment&, DriveTable&) { return std::make_unique<NoTasks>(); }
}  // namespace kelva::platform::posix
