// PLACEHOLDER: replaced by the real fakes.
#pragma once
#include "platform/main_window.h"
#include "platform/process.h"
#include "platform/shared_memory.h"
#include "platform/task_scheduler.h"
namespace kelva::platform::fake {
class FakeProcesses : public Processes {
 public:
  std::unique_ptr<Process> start(std::string_view, SysError* e) override { if (e) *e = kErrNotSupported; return nullptr; }
};
class FakeSharedMemories : public SharedMemories {
 public:
  std::unique_ptr<SharedMemory> create(std::string_view, std::size_t, bool*, SysError* e) override { if (e) *e = kErrNotSupported; return nullptr; }
  std::unique_ptr<SharedMemory> open(std::string_view, std::size_t, SysError* e) override { if (e) *e = kErrFileNotFound; return nullptr; }
};
class FakeMainWindows : public MainWindows {
 public:
  std::unique_ptr<MainWindow> create(std::string_view, SysError* e) override { if (e) *e = kErrNotSupported; return nullptr; }
};
class FakeTaskScheduler : public TaskScheduler {
 public:
  HResult initialize() override { return kEFail; }
  void uninitialize() override {}
  std::unique_ptr<TaskService> createService(HResult* r) override { if (r) *r = kEFail; return nullptr; }
};
}  // namespace kelva::platform::fake
