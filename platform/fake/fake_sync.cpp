// Events of one FakeSync share one lock and one condition variable, so that
// waitAny can sleep on all of them at once.
#include <chrono>
#include <condition_variable>
#include <map>
#include <string>

#include "platform/fake/fake_platform.h"

namespace kelva::platform::fake {

struct FakeSync::Core {
  std::mutex mu;
  std::condition_variable cv;
  struct Named {
    bool manualReset = false;
    bool signaled = false;
  };
  // Kept while a handle holds them; a name whose handles are all gone is free
  // for a new event, as on Windows.
  std::map<std::string, std::weak_ptr<Named>> names;
};

namespace {

using SyncCore = FakeSync::Core;

class FakeEvent : public Event {
 public:
  FakeEvent(std::shared_ptr<SyncCore> core, bool manualReset, bool signaled)
      : core_(std::move(core)), manualReset_(manualReset), signaled_(signaled) {}

  bool set() override {
    std::lock_guard<std::mutex> lock(core_->mu);
    signaled_ = true;
    core_->cv.notify_all();
    return true;
  }

  bool reset() override {
    std::lock_guard<std::mutex> lock(core_->mu);
    signaled_ = false;
    return true;
  }

  WaitStatus wait(std::uint32_t timeoutMs) override {
    std::unique_lock<std::mutex> lock(core_->mu);
    auto ready = [this] { return signaled_; };
    if (timeoutMs == kInfinite) {
      core_->cv.wait(lock, ready);
    } else if (!core_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
      return WaitStatus::Timeout;
    }
    consumeLocked();
    return WaitStatus::Signaled;
  }

  // Callers hold core_->mu.
  bool signaledLocked() const { return signaled_; }
  void consumeLocked() {
    if (!manualReset_) signaled_ = false;
  }
  const SyncCore* core() const { return core_.get(); }

 private:
  std::shared_ptr<SyncCore> core_;
  const bool manualReset_;
  bool signaled_;
};

// A handle on a named event; the state lives in the shared Named record.
class FakeNamedEvent : public Event {
 public:
  FakeNamedEvent(std::shared_ptr<SyncCore> core, std::shared_ptr<SyncCore::Named> named)
      : core_(std::move(core)), named_(std::move(named)) {}

  bool set() override {
    std::lock_guard<std::mutex> lock(core_->mu);
    named_->signaled = true;
    core_->cv.notify_all();
    return true;
  }

  bool reset() override {
    std::lock_guard<std::mutex> lock(core_->mu);
    named_->signaled = false;
    return true;
  }

  WaitStatus wait(std::uint32_t timeoutMs) override {
    std::unique_lock<std::mutex> lock(core_->mu);
    auto ready = [this] { return named_->signaled; };
    if (timeoutMs == kInfinite) {
      core_->cv.wait(lock, ready);
    } else if (!core_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
      return WaitStatus::Timeout;
    }
    if (!named_->manualReset) named_->signaled = false;
    return WaitStatus::Signaled;
  }

 private:
  std::shared_ptr<SyncCore> core_;
  std::shared_ptr<SyncCore::Named> named_;
};

}  // namespace

std::unique_ptr<Event> FakeSync::createNamedEvent(std::string_view name, bool manualReset, bool initiallySignaled,
                                                  bool* alreadyExisted) {
  if (name.empty()) return nullptr;
  std::lock_guard<std::mutex> lock(core_->mu);
  std::weak_ptr<Core::Named>& slot = core_->names[std::string(name)];
  std::shared_ptr<Core::Named> named = slot.lock();
  if (alreadyExisted != nullptr) *alreadyExisted = named != nullptr;
  if (!named) {
    named = std::make_shared<Core::Named>();
    named->manualReset = manualReset;
    named->signaled = initiallySignaled;
    slot = named;
  }
  return std::make_unique<FakeNamedEvent>(core_, std::move(named));
}

FakeSync::FakeSync() : core_(std::make_shared<Core>()) {}
FakeSync::~FakeSync() = default;

std::unique_ptr<Event> FakeSync::createEvent(bool manualReset, bool initiallySignaled) {
  return std::make_unique<FakeEvent>(core_, manualReset, initiallySignaled);
}

int FakeSync::waitAny(const std::vector<Event*>& events, std::uint32_t timeoutMs) {
  if (events.empty()) return -2;
  std::vector<FakeEvent*> mine;
  mine.reserve(events.size());
  for (Event* e : events) {
    auto* fe = dynamic_cast<FakeEvent*>(e);
    if (fe == nullptr) return -2;
    mine.push_back(fe);
  }
  Core* core = core_.get();
  for (FakeEvent* fe : mine) {
    if (fe->core() != core) return -2;  // made by another FakeSync
  }
  std::unique_lock<std::mutex> lock(core->mu);
  int index = -1;
  auto ready = [&] {
    for (std::size_t i = 0; i < mine.size(); ++i) {
      if (mine[i]->signaledLocked()) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  };
  if (timeoutMs == kInfinite) {
    core->cv.wait(lock, ready);
  } else if (!core->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
    return -1;
  }
  mine[static_cast<std::size_t>(index)]->consumeLocked();
  return index;
}

}  // namespace kelva::platform::fake
