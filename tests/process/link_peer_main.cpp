// kelva_link_peer: a stand-in for the updater in the dispatcher's process
// tests. The dispatcher starts it as it starts the updater (its path is the
// UPDATERAPP of the sandbox); it attaches to the link as the updater does
// and plays one part, chosen by KELVA_PEER_MODE:
//   idle       answers quitting and ends with 18 (the updater's listener)
//   busy       answers busy to every request (a firmware program runs)
//   silent     never answers
//   vanish     takes the first quit request and ends with 0 at once, without
//              an answer (an updater that ends while a request is open)
//   exit-soon  ends with 18 by itself after 1.5 s (the user chose Exit)
//   announce   makes the ready announcement after 1.5 s, then behaves as
//              idle; a peer started by a handover (link value 3) or put
//              back after one (value 5) is idle
//   announce-broken
//              as announce, but the program copy marked NEW, started by a
//              handover, ends with 3 at once without attaching (a newer
//              updater that does not start)
// Like the updater, a peer that finds the link value 3 tells the dispatcher
// that it is up (Attached) as soon as it has attached.
// Every peer ends with 0 when the test sets the named event "KelvaPeerEnd",
// and by itself after KELVA_PEER_LIFETIME_MS (default 20 s), so no test
// leaves one behind holding the link. It traces what it does
// ("PEER ..." lines) on the debug output, and the marker found at the end of
// its own program file (the tests append one to tell program copies apart).
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/link/link.h"
#include "common/util/trace.h"
#include "platform/entry.h"
#include "platform/thread.h"
#include "updater/shell/link_listener.h"

namespace kelva {

namespace {

std::string programMarker(platform::Platform& p) {
  std::unique_ptr<platform::File> file;
  if (p.fs.open(p.resources.programPath(), platform::FileAccess::Read, platform::FileDisposition::OpenExisting,
                platform::FileOptions{}, &file) != platform::kOk) {
    return "unreadable";
  }
  std::uint64_t position = 0;
  std::string tail(12, '\0');
  std::size_t got = 0;
  if (file->seek(-12, platform::SeekFrom::End, &position) != platform::kOk ||
      file->read(tail.data(), tail.size(), &got) != platform::kOk) {
    return "unreadable";
  }
  tail.resize(got);
  if (tail.find("NEW-PROGRAM") != std::string::npos) return "NEW";
  if (tail.find("OLD-PROGRAM") != std::string::npos) return "OLD";
  return "none";
}

class Peer : public LinkListener::Owner {
 public:
  explicit Peer(platform::Platform& p) : p_(p), trace_(p.debug) {}

  int run(const std::string& commandLine) {
    const std::string mode = p_.env.get("KELVA_PEER_MODE").value_or("idle");
    std::uint32_t lifetime = 20000;
    if (auto text = p_.env.get("KELVA_PEER_LIFETIME_MS")) lifetime = static_cast<std::uint32_t>(std::stoul(*text));
    quit_ = p_.sync.createEvent(true, false);

    platform::SysError error = platform::kOk;
    std::shared_ptr<platform::SharedMemory> memory =
        p_.sharedMemory.open(link::kSharedMemoryName, link::kSharedMemorySize, &error);
    link::LinkEvents events;
    const std::int32_t value = memory ? memory->load32(0) : -1;
    const std::string marker = programMarker(p_);
    trace_.debugTrace("PEER start mode=%s value=%d marker=%s command='%s'\n", mode.c_str(), static_cast<int>(value),
                      marker.c_str(), commandLine.c_str());
    if (!memory || !events.create(p_.sync)) {
      trace_.debugTrace("PEER exit 1 (no link, error %d)\n", static_cast<int>(error));
      return 1;
    }
    if (value == link::kValueHandedOver) {
      if (mode == "announce-broken" && marker == "NEW") {
        trace_.debugTrace("PEER exit 3 (does not start)\n");
        return 3;
      }
      trace_.debugTrace("PEER attached\n");
      events.attached->set();
    }

    std::shared_ptr<LinkListener> listener;
    std::unique_ptr<platform::Thread> thread;
    if (mode != "silent" && mode != "vanish") {
      activity_ = mode == "busy" ? link::kActivityFirmwareProgram : link::kActivityIdle;
      listener = std::make_shared<LinkListener>(p_.clock, p_.debug, memory, events, *this);
      thread = platform::startThread([listener] { listener->run(); });
    }

    int code = 0;
    if (mode == "silent") {
      code = waitForEnd(lifetime);
    } else if (mode == "vanish") {
      if (events.exec->wait(lifetime) == platform::WaitStatus::Signaled) {
        trace_.debugTrace("PEER request taken, ending without an answer\n");
      }
    } else if (mode == "exit-soon") {
      quit_->wait(1500);
      code = 18;
    } else {
      if ((mode == "announce" || mode == "announce-broken") && value != link::kValueHandedOver &&
          value != link::kValueHandoverUndone &&
          quit_->wait(1500) == platform::WaitStatus::Timeout) {
        announceNewProgram(true, activity_, events.exec.get(), p_.debug);
      }
      code = waitForEnd(lifetime);
    }
    trace_.debugTrace("PEER exit %d\n", code);
    if (listener) {
      listener->stop();
      thread->join();
    }
    return code;
  }

  // Until the listener's exit request (18), the test's "KelvaPeerEnd" or the
  // lifetime (both 0). The named event cannot be waited for together with
  // the unnamed one everywhere, so both are looked at in turn.
  int waitForEnd(std::uint32_t lifetime) {
    std::unique_ptr<platform::Event> end = p_.sync.createNamedEvent("KelvaPeerEnd", false, false, nullptr);
    const std::uint32_t start = p_.clock.tickCount();
    while (p_.clock.tickCount() - start < lifetime) {
      if (quit_->wait(50) == platform::WaitStatus::Signaled) return 18;
      if (end && end->wait(0) == platform::WaitStatus::Signaled) return 0;
    }
    return 0;
  }

  std::atomic<int>& activityCode() override { return activity_; }
  void requestExit() override { quit_->set(); }

 private:
  platform::Platform& p_;
  Trace trace_;
  std::atomic<int> activity_{0};
  std::unique_ptr<platform::Event> quit_;
};

}  // namespace

int kelvaMain(platform::Platform& p, const std::string& commandLine) {
  Peer peer(p);
  return peer.run(commandLine);
}

}  // namespace kelva
