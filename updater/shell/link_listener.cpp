#include "updater/shell/link_listener.h"

#include <utility>

namespace kelva {

LinkListener::LinkListener(platform::Clock& clock, platform::DebugOutput& debug,
                           std::shared_ptr<platform::SharedMemory> memory, link::LinkEvents events, Owner& owner)
    : clock_(clock), trace_(debug), memory_(std::move(memory)), events_(std::move(events)), owner_(&owner) {}

void LinkListener::run() {
  while (step()) {
  }
}

bool LinkListener::step() {
  if (stopped_) return false;
  trace_.debugTrace("WAIT ----- Exec %d\n", link::traceHandle(events_.exec.get()));
  // Exec is shared with the dispatcher and every other updater: the listener
  // is never woken through it, it looks for its stop between short waits.
  platform::WaitStatus status = platform::WaitStatus::Timeout;
  while (status == platform::WaitStatus::Timeout) {
    if (stopped_) return false;
    status = events_.exec->wait(kStopCheckMs);
  }
  {
    platform::MutexGuard lock(mu_);
    // A request taken after the owner let go is left unanswered, as by an
    // updater that has gone.
    if (owner_ == nullptr || status != platform::WaitStatus::Signaled) return false;
    std::atomic<int>& activity = owner_->activityCode();
    if (activity == link::kActivityNewProgramReady) {
      memory_->store32(link::kLinkValueOffset, link::kValueNewProgram);
      activity = link::kActivityIdle;
      trace_.debugTrace("SET ----- NewAppReady %d\n", link::traceHandle(events_.newAppReady.get()));
      events_.newAppReady->set();
      return true;
    }
    if (activity == link::kActivityFirmwareProgram) {
      memory_->store32(link::kLinkValueOffset, link::kValueBusy);
      trace_.debugTrace("SET ----- Done %d\n", link::traceHandle(events_.done.get()));
      events_.done->set();
      return true;
    }
    memory_->store32(link::kLinkValueOffset, link::kValueQuitting);
    trace_.debugTrace("SET ----- Done %d\n", link::traceHandle(events_.done.get()));
    events_.done->set();
  }
  clock_.sleepMs(kExitDelayMs);
  platform::MutexGuard lock(mu_);
  // An owner that let go meanwhile is already on its way out.
  if (owner_ != nullptr) owner_->requestExit();
  owner_ = nullptr;
  return false;
}

void LinkListener::stop() {
  platform::MutexGuard lock(mu_);
  owner_ = nullptr;
  stopped_ = true;
}

bool announceNewProgram(bool linkAvailable, std::atomic<int>& activityCode, platform::Event* exec,
                        platform::DebugOutput& debug) {
  if (!linkAvailable || exec == nullptr) return false;
  activityCode = link::kActivityNewProgramReady;
  Trace(debug).debugTrace("SET ----- Exec %d\n", link::traceHandle(exec));
  return exec->set();
}

}  // namespace kelva
