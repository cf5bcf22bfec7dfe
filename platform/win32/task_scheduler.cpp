// PLACEHOLDER: replaced by the real backend.
#include "platform/win32/support.h"
namespace kelva::platform::win32 {
namespace {
class NoTasks final : public TaskScheduler {
 public:
  HResult initialize() override { return kEFail; }
  void uninitialize() override {}
  std::unique_ptr<TaskService> createService(HResult* r) override { if (r) *r = kEFail; return nullptr; }
};
}  // namespace
std::unique_ptr<TaskScheduler> createTaskScheduler() { return std::make_unique<NoTasks>(); }
}  // namespace kelva::platform::win32
