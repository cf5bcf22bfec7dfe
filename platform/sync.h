// Unnamed events and waits on several of them (in-process).
//
// Windows: CreateEvent / SetEvent / ResetEvent / WaitForMultipleObjects.
// Posix: one eventfd per event; waits poll the descriptors.
// Named events (createNamedEvent) are shared between processes:
// Windows: CreateEventA with a name (the session's namespace).
// Posix: one POSIX shared-memory block per name, in a namespace per user and
// root, holding a process-shared mutex, condition variable and signalled
// flag; it lives while some process holds a handle (a killed holder does not
// count). See docs/platform.md.
// waitAny accepts named events on Windows only; on posix and in the fakes a
// named event in the list makes waitAny fail (-2).
//
// Events may be set, reset and waited on from any thread. An auto-reset event
// releases one wait per set; a manual-reset event stays signalled until reset.
// Setting an already signalled event leaves one signal.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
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
  // Creates the event `name`, or opens it when some process already made it
  // (then `manualReset` and `initiallySignaled` are ignored, as on Windows).
  // *alreadyExisted (optional) tells which. nullptr on failure or for an empty
  // name.
  virtual std::unique_ptr<Event> createNamedEvent(std::string_view name, bool manualReset, bool initiallySignaled,
                                                  bool* alreadyExisted) = 0;
  // Waits until one of the events (all made by this Sync) is signalled.
  // Returns its index, -1 on time-out, -2 on failure. The lowest index wins
  // when several are signalled; an auto-reset event is consumed by the wait.
  virtual int waitAny(const std::vector<Event*>& events, std::uint32_t timeoutMs) = 0;
};

}  // namespace kelva::platform
