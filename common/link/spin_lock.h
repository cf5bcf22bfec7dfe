// TODO(remove): kept only for updater/ui/transfer_steps.h (helper workflow's
// file); new code takes platform::Mutex (platform/thread.h), which the
// dispatcher, the link listener and the updater's start-up now use. Delete
// this header once transfer_steps.h switches.
//
// A lock for the few words that the dispatcher's and the updater's threads
// share around the link (a process slot, a window pointer, a listener's
// owner). Every holder keeps it for a handful of instructions, never across a
// wait, so spinning costs nothing worth a system object; and the shipped
// 32-bit programs are built without std::mutex (mingw's win32 thread model).
#pragma once

#include <atomic>

namespace kelva {

class SpinLock {
 public:
  void lock() {
    while (flag_.test_and_set(std::memory_order_acquire)) {
    }
  }
  void unlock() { flag_.clear(std::memory_order_release); }

 private:
  std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

class SpinGuard {
 public:
  explicit SpinGuard(SpinLock& lock) : lock_(lock) { lock_.lock(); }
  ~SpinGuard() { lock_.unlock(); }
  SpinGuard(const SpinGuard&) = delete;
  SpinGuard& operator=(const SpinGuard&) = delete;

 private:
  SpinLock& lock_;
};

}  // namespace kelva
