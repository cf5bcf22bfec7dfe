// The link between the dispatcher and the updater: one shared 32-bit value
// and four named auto-reset events, plus the names both programs agree on.
//
// Who makes what:
// - "ApplicationSpecificSharedMem" (4 bytes): created by the dispatcher at
//   start and never closed while it runs; its existence is the dispatcher's
//   single-instance guard. The updater opens it at start-up and runs without
//   the link when it is missing.
// - The four events are created by name on both sides (the second creator
//   gets the first one's event):
//     Exec         set by the dispatcher's quit request (and by the updater's
//                  own ready announcement); waited for by the updater's
//                  listener without time-out.
//     Done         set by the listener when it answers busy or quitting;
//                  waited for by the dispatcher, at most 1000 ms.
//     NewAppReady  set by the listener when a new updater program is ready;
//                  waited for by the dispatcher's handover thread.
//     Attached     set by an updater that finds the link value 3 when it
//                  attaches at start-up (it was started by a handover and is
//                  up); the dispatcher's handover thread waits for it, with
//                  a time limit, before it lets go of the previous program.
//                  An event rather than a link value: the value 3 has to stay
//                  until the next quit request, and an updater built before
//                  the event existed simply never sets it.
// The events order the accesses to the value: the writer stores before it
// sets an event, the reader loads after the wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/sync.h"

namespace kelva::link {

inline constexpr char kSharedMemoryName[] = "ApplicationSpecificSharedMem";
inline constexpr std::size_t kSharedMemorySize = 4;
inline constexpr std::size_t kLinkValueOffset = 0;

inline constexpr char kExecEventName[] = "ApplicationSpecificExec";
inline constexpr char kDoneEventName[] = "ApplicationSpecificDone";
inline constexpr char kNewAppReadyEventName[] = "ApplicationSpecificNewAppReady";
inline constexpr char kAttachedEventName[] = "ApplicationSpecificAttached";

// The link value.
inline constexpr std::int32_t kValueRequest = 0;    // dispatcher: quit request pending (still 0: no answer)
inline constexpr std::int32_t kValueBusy = 1;       // updater: busy, stays running
inline constexpr std::int32_t kValueNewProgram = 2; // updater: a new updater program is ready
inline constexpr std::int32_t kValueHandedOver = 3; // dispatcher: this updater was started by a handover
inline constexpr std::int32_t kValueQuitting = 4;   // updater: quitting
// dispatcher: the handover did not complete (the new program was refused, or
// did not start and attach) and the previous updater was started again. A
// plain start for that updater: it must not take the after-update path, and
// what was saved as pending for the handover belongs to nobody. Stays, like
// 3, until the next quit request.
inline constexpr std::int32_t kValueHandoverUndone = 5;

// The updater's activity code: what its listener answers to a request.
inline constexpr int kActivityIdle = 0;             // answer quitting and quit
inline constexpr int kActivityNewProgramReady = 18; // announce the new program
inline constexpr int kActivityFirmwareProgram = 23; // a firmware installer runs: answer busy

// The new updater program, written by the updater into its installation
// folder before the handover and deleted by the dispatcher after it.
inline constexpr char kNewProgramFile[] = "KelvaUpdater.tmp";

// The four events of one side. Shared pointers, so a thread that waits on
// one keeps it alive while its owner lets go of its own reference.
struct LinkEvents {
  std::shared_ptr<platform::Event> exec;
  std::shared_ptr<platform::Event> done;
  std::shared_ptr<platform::Event> newAppReady;
  std::shared_ptr<platform::Event> attached;

  // Creates or opens all four (auto-reset, not signalled). False, with
  // nothing held, when any of them cannot be had.
  bool create(platform::Sync& sync);
  void release();
};

// The number a trace line shows for an event. The seam hands out no system
// handles; this number identifies the object for as long as it lives.
int traceHandle(const platform::Event* event);

}  // namespace kelva::link
