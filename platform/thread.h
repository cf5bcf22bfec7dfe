// Threads of the portable code that the programs link.
//
// Windows: CreateThread (the shipped 32-bit programs use mingw's win32 thread
// model, which has no std::thread). Posix: std::thread.
#pragma once

#include <functional>
#include <memory>

namespace kelva::platform {

enum class ThreadPriority { Normal, Highest };

class Thread {
 public:
  // Joins when neither joined nor detached yet.
  virtual ~Thread() = default;
  // Waits for the body to return (no time limit).
  virtual void join() = 0;
  // Lets the thread run on by itself; it is abandoned at process exit.
  virtual void detach() = 0;
};

// Starts `body` on a new thread; nullptr when the system cannot.
// Highest: THREAD_PRIORITY_HIGHEST on Windows; on posix the thread asks for
// the lowest nice value it is allowed (an ordinary user usually keeps the
// normal one).
std::unique_ptr<Thread> startThread(std::function<void()> body, ThreadPriority priority = ThreadPriority::Normal);

}  // namespace kelva::platform
