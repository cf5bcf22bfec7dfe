// The updater's end of the dispatcher link: the listener thread that answers
// the dispatcher's requests, and the ready announcement of a new program.
//
// The listener waits for Exec until it comes and answers from the activity
// code: 18 announces the new program (value 2, NewAppReady), 23 answers busy
// (value 1, Done), anything else answers quitting (value 4, Done) and, 250 ms
// later, asks its owner to run the exit path; then it ends.
//
// The listener holds its own references to the shared memory and the events,
// so the exit path may release the owner's. stop() ends it: the listener
// waits for Exec in short waits and looks for the stop between them, so it
// ends within one of them without answering. It is never woken through Exec
// itself: that event is shared with the dispatcher and with any other
// updater, so a signal of the listener's own could cross a real request or
// wake someone else's listener. (Waiting on Exec and a private event at once
// is not offered for named events on every system.)
#pragma once

#include <atomic>
#include <memory>

#include "common/link/link.h"
#include "common/util/trace.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/shared_memory.h"
#include "platform/thread.h"

namespace kelva {

class LinkListener {
 public:
  static constexpr std::uint32_t kExitDelayMs = 250;
  // How long one wait for Exec lasts before the listener looks for stop().
  static constexpr std::uint32_t kStopCheckMs = 100;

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
  platform::Mutex mu_;
  Owner* owner_;
  std::atomic<bool> stopped_{false};
};

// The ready announcement: activity code 18 and Exec, which the updater's own
// listener picks up. False (nothing done) without the link.
bool announceNewProgram(bool linkAvailable, std::atomic<int>& activityCode, platform::Event* exec,
                        platform::DebugOutput& debug);

}  // namespace kelva
