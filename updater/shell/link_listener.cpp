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
  {
    SpinGuard lock(mu_);
    if (owner_ == nullptr) return false;
    waiting_ = true;
  }
  trace_.debugTrace("WAIT ----- Exec %d\n", link::traceHandle(events_.exec.get()));
  const platform::WaitStatus status = events_.exec->wait(platform::kInfinite);
  {
    SpinGuard lock(mu_);
    waiting_ = false;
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
  SpinGuard lock(mu_);
  // An owner that let go meanwhile is already on its way out.
  if (owner_ != nullptr) owner_->requestExit();
  owner_ = nullptr;
  return false;
}

void LinkListener::stop() {
  bool wake = false;
  {
    SpinGuard lock(mu_);
    owner_ = nullptr;
    wake = waiting_;
  }
  // Only this process's listener waits for Exec, so the one signal reaches
  // it (a quit request crossing it is answered by nobody, as by an updater
  // that has gone).
  if (wake) events_.exec->set();
}

bool announceNewProgram(bool linkAvailable, std::atomic<int>& activityCode, platform::Event* exec,
                        platform::DebugOutput& debug) {
  if (!linkAvailable || exec == nullptr) return false;
  activityCode = link::kActivityNewProgramReady;
  Trace(debug).debugTrace("SET ----- Exec %d\n", link::traceHandle(exec));
  return exec->set();
}

}  // namespace kelva
