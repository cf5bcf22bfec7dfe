// The programs' entry point: builds the Windows platform and runs kelvaMain.
// Nothing may escape WinMain: an exception becomes a trace line and exit
// code 1.
#include <windows.h>

#include <exception>
#include <memory>
#include <string>

#include "platform/entry.h"

namespace {

void traceUncaught(kelva::platform::PlatformBackend* backend, const char* what) {
  try {
    std::string line = std::string("Entry--WinMain: uncaught exception: ") + what + "\n";
    if (backend != nullptr) {
      backend->platform().debug.write(line);
    } else {
      OutputDebugStringA(line.c_str());
    }
  } catch (...) {
    OutputDebugStringA("Entry--WinMain: uncaught exception\n");
  }
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR commandLine, int) {
  std::unique_ptr<kelva::platform::PlatformBackend> backend;
  try {
    backend = kelva::platform::createSystemPlatform();
    return kelva::kelvaMain(backend->platform(), commandLine != nullptr ? commandLine : "");
  } catch (const std::exception& e) {
    traceUncaught(backend.get(), e.what());
  } catch (...) {
    traceUncaught(backend.get(), "not a std::exception");
  }
  return 1;
}
