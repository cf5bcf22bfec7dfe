// Threads of the portable code that the programs link, and a lock for what
// they share.
//
// Windows: CreateThread and a critical section (the shipped 32-bit programs
// use mingw's win32 thread model, which has no std::thread or std::mutex).
// Posix: std::thread and std::mutex.
#pragma once

#include <cstddef>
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

// A lock between the threads of one process; not recursive (a thread that
// holds it must not take it again). Construction cannot fail. Hold it for a
// few instructions, never across a wait on another thread or process. Take it
// with MutexGuard.
class Mutex {
 public:
  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock();
  void unlock();

 private:
  // The system's lock object (CRITICAL_SECTION, std::mutex), made in place by
  // the backend so that this header names neither.
  alignas(std::max_align_t) unsigned char storage_[64];
};

// Holds a Mutex for its scope.
class MutexGuard {
 public:
  explicit MutexGuard(Mutex& mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexGuard() { mutex_.unlock(); }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace kelva::platform
