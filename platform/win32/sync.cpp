// Sync: unnamed Win32 events and WaitForMultipleObjects.
#include <string>
#include <vector>

#include "platform/win32/support.h"

namespace kelva::platform::win32 {
namespace {

class Win32Sync final : public Sync {
 public:
  // Returns nullptr when CreateEventA fails; otherwise the Win32Event takes the handle.
  std::unique_ptr<Event> createEvent(bool manualReset, bool initiallySignaled) override {
    HANDLE h = CreateEventA(nullptr, manualReset ? TRUE : FALSE, initiallySignaled ? TRUE : FALSE, nullptr);
    if (h == nullptr) return nullptr;
    return std::make_unique<Win32Event>(h);
  }

  std::unique_ptr<Event> createNamedEvent(std::string_view name, bool manualReset, bool initiallySignaled,
                                          bool* alreadyExisted) override {
    // An empty name gives nullptr, not an event.
    if (name.empty()) return nullptr;
    const std::string owned(name);
    HANDLE h = CreateEventA(nullptr, manualReset ? TRUE : FALSE, initiallySignaled ? TRUE : FALSE, owned.c_str());
    if (h == nullptr) return nullptr;
    // GetLastError is read straight after success: ERROR_ALREADY_EXISTS means an existing event
    // was opened, and its reset mode and state were kept rather than taken from the arguments.
    if (alreadyExisted != nullptr) *alreadyExisted = GetLastError() == ERROR_ALREADY_EXISTS;
    return std::make_unique<Win32Event>(h);
  }

  int waitAny(const std::vector<Event*>& events, std::uint32_t timeoutMs) override {
    // No events, or more than MAXIMUM_WAIT_OBJECTS (64), gives -2 without waiting.
    if (events.empty() || events.size() > MAXIMUM_WAIT_OBJECTS) return -2;
    std::vector<HANDLE> handles;
    handles.reserve(events.size());
    for (Event* event : events) {
      // An event not made by this backend has no handle to wait on, so the whole call gives -2.
      auto* own = dynamic_cast<Win32Event*>(event);
      if (own == nullptr) return -2;
      handles.push_back(own->handle());
    }
    // With several signalled, WaitForMultipleObjects reports (and, for an
    // auto-reset event, consumes) the lowest index only.
    DWORD r = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, timeoutMs);
    if (r == WAIT_TIMEOUT) return -1;
    // Signalled index, e.g. WAIT_OBJECT_0 + 2 returns 2; -1 is a timeout, and anything else
    // (WAIT_FAILED) is -2.
    if (r < WAIT_OBJECT_0 + handles.size()) return static_cast<int>(r - WAIT_OBJECT_0);
    return -2;
  }
};

}  // namespace

std::unique_ptr<Sync> createSync() { return std::make_unique<Win32Sync>(); }

}  // namespace kelva::platform::win32
