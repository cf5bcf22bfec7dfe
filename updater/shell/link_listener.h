// The updater's end of the dispatcher link: the listener thread that answers
// the dispatcher's requests, and the ready announcement of a new program.
//
// The listener waits for Exec without time-out and answers from the activity
// code: 18 announces the new program (value 2, NewAppReady), 23 answers busy
// (value 1, Done), anything else answers quitting (value 4, Done) and, 250 ms
// later, asks its owner to run the exit path; then it ends.
//
// The listener holds its own references to the shared memory and the events,
// so the exit path may release the owner's. stop() ends it: a listener still
// waiting for Exec is woken once and ends without answering, so no thread is
// left blocked on a shared event when the process ends (on posix a waiter
// that vanishes with its process could leave the event unusable for the
// other side).
#pragma once

#include <atomic>
#include <memory>

#include "common/link/link.h"
#include "common/link/spin_lock.h"
#include "common/util/trace.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/shared_memory.h"

namespace kelva {

class LinkListener {
 public:
  static constexpr std::uint32_t kExitDelayMs = 250;

  class Owner {
   public:
    virtual ~Owner() = default;
    virtual std::atomic<int>& activityCode() = 0;
    // Runs the exit path (or has the main thread run it). Called with the
    // listener's lock held: quick, and must not wait for the listener.
    virtual void requestExit() = 0;
  };

  LinkListener(platform::Clock& clock, platform::DebugOutput& debug, std::shared_ptr<platform::SharedMemory> memory,
               link::LinkEvents events, Owner& owner);

  // The thread body: answers requests until it quits.
  void run();
  // One wait and its answer; false when the listener ends.
  bool step();
  // The owner lets go: the listener touches nothing of the owner's from now
  // on and its thread ends soon (join it). Not from the listener's thread.
  void stop();

 private:
  platform::Clock& clock_;
  Trace trace_;
  std::shared_ptr<platform::SharedMemory> memory_;
  link::LinkEvents events_;
  SpinLock mu_;
  Owner* owner_;
  bool waiting_ = false;  // past the last look at the owner, in or before the wait
};

// The ready announcement: activity code 18 and Exec, which the updater's own
// listener picks up. False (nothing done) without the link.
bool announceNewProgram(bool linkAvailable, std::atomic<int>& activityCode, platform::Event* exec,
                        platform::DebugOutput& debug);

}  // namespace kelva
