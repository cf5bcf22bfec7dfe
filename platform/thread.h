// Threads of the portable code that the programs link.
//
// Windows: CreateThread (the shipped 32-bit programs use mingw's win32 thread
// model, which has no std::thread). Posix: std::thread.
#pragma once

#include <functional>
#include <memory>

namespace kelva::platform {

class Thread {
 public:
  // Joins when not joined yet.
  virtual ~Thread() = default;
  // Waits for the body to return (no time limit).
  virtual void join() = 0;
};

// Starts `body` on a new thread; nullptr when the system cannot.
std::unique_ptr<Thread> startThread(std::function<void()> body);

}  // namespace kelva::platform
