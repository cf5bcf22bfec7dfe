// The whole seam, as one bundle of references.
//
// Programs get theirs from the backend chosen at build time
// (createSystemPlatform); unit tests from platform/fake. Objects take the
// interfaces they use through their constructors: nothing in the portable code
// reaches for a global.
#pragma once

#include <memory>

#include "platform/clock.h"
#include "platform/code_page.h"
#include "platform/debug_output.h"
#include "platform/devices.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/http.h"
#include "platform/main_window.h"
#include "platform/os_info.h"
#include "platform/process.h"
#include "platform/program_signature.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "platform/shared_memory.h"
#include "platform/shell.h"
#include "platform/sync.h"
#include "platform/task_scheduler.h"

namespace kelva::platform {

struct Platform {
  Clock& clock;
  CodePage& codePage;
  DebugOutput& debug;
  Environment& env;
  FileSystem& fs;
  Registry& registry;
  Resources& resources;
  Shell& shell;
  Sync& sync;
  Devices& devices;
  OsInfo& os;
  Http& http;
  Processes& processes;
  SharedMemories& sharedMemory;
  MainWindows& windows;
  TaskScheduler& tasks;
  ProgramSignatures& signatures;
};

// Owns the objects of one backend and hands them out as a Platform.
class PlatformBackend {
 public:
  virtual ~PlatformBackend() = default;
  virtual Platform& platform() = 0;
};

// The real backend of this build (Windows or posix).
std::unique_ptr<PlatformBackend> createSystemPlatform();

}  // namespace kelva::platform
