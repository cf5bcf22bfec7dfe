// Unnamed events and waits on several of them (in-process).
//
// Windows: CreateEvent / SetEvent / ResetEvent / WaitForMultipleObjects.
// Posix: one eventfd per event; waits poll the descriptors.
// Named events shared between processes come with the process link; they will
// join this header as a second factory on Sync.
//
// Events may be set, reset and waited on from any thread. An auto-reset event
// releases one wait per set; a manual-reset event stays signalled until reset.
// Setting an already signalled event leaves one signal.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace kelva::platform {

inline constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

enum class WaitStatus { Signaled, Timeout, Failed };

class Event {
 public:
  virtual ~Event() = default;
  virtual bool set() = 0;
  virtual bool reset() = 0;
  virtual WaitStatus wait(std::uint32_t timeoutMs) = 0;
};

class Sync {
 public:
  virtual ~Sync() = default;
  // nullptr when the system cannot create one.
  virtual std::unique_ptr<Event> createEvent(bool manualReset, bool initiallySignaled) = 0;
  // Waits until one of the events (all made by this Sync) is signalled.
  // Returns its index, -1 on time-out, -2 on failure. The lowest index wins
  // when several are signalled; an auto-reset event is consumed by the wait.
  virtual int waitAny(const std::vector<Event*>& events, std::uint32_t timeoutMs) = 0;
};

}  // namespace kelva::platform
