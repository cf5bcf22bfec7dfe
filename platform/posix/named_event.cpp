// Named events shared between processes.
//
// One POSIX shared-memory object per name ("<prefix>ev-<name>", a '/' in the
// name becomes '_'; the prefix names the user and the root, see
// ipcNamePrefix) holds the reset kind and the signalled word. Waiters sleep on
// the word with a shared futex; an auto-reset wait takes the signal with a
// compare-and-swap, so only one waiter wins it. No lock lives in the object:
// a process that dies at any point (a waiter killed mid-wait included) leaves
// nothing that could block the others, which a process-shared condition
// variable cannot promise. Every handle keeps a shared flock on its own descriptor of
// the object while it is open; the kernel drops that lock however the holder
// ends. So an object on which an exclusive lock can be taken has no live
// handle: a create then starts it afresh (as a Windows event starts afresh
// once its last handle is gone), whether the last holder closed it or died
// holding it, signalled or not. The last handle to close removes the object.
// Creating, opening and closing take the namespace's guard lock
// ("<prefix>ev-guard", held for microseconds), so no one attaches to an
// object while another decides that it has no holder.
#include <fcntl.h>
#include <sys/file.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <string>

#include "platform/posix/posix_internal.h"

namespace kelva::platform::posix {

namespace {

constexpr std::uint32_t kReady = 0x4B45564Eu;

struct Block {
  std::atomic<std::uint32_t> ready;
  std::uint32_t manualReset;
  std::atomic<std::uint32_t> signaled;  // the futex word: 1 signalled, 0 not
};
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t), "futex word");

// The word's address as the futex call takes it.
std::uint32_t* word(Block* b) { return reinterpret_cast<std::uint32_t*>(&b->signaled); }

void futexWakeAll(Block* b) { ::syscall(SYS_futex, word(b), FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0); }

// Sleeps while the word is 0, at most `relative` (nullptr: no limit); spurious
// and early returns are fine, the caller looks again.
void futexWait(Block* b, const struct timespec* relative) {
  ::syscall(SYS_futex, word(b), FUTEX_WAIT, 0, relative, nullptr, 0);
}

std::string shmName(const std::string& prefix, std::string_view name) {
  std::string out = prefix + "ev-";
  for (char c : name) out += c == '/' ? '_' : c;
  return out;
}


class NamedEvent : public Event {
 public:
  NamedEvent(UniqueFd fd, Block* block, std::string shm, std::string prefix)
      : fd_(std::move(fd)), block_(block), shm_(std::move(shm)), prefix_(std::move(prefix)) {}
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  ~NamedEvent() override {
    ::munmap(block_, sizeof(Block));
    ShmGuard guard(prefix_ + "ev-guard");
    if (!guard.held()) return;  // the next create will find it without holders
    // Trading our shared lock for an exclusive one works only when we are
    // the last holder; then the object goes with us.
    if (flockRetrying(fd_.get(), LOCK_EX | LOCK_NB) == 0) ::shm_unlink(shm_.c_str());
    fd_.reset();
  }

  bool set() override {
    block_->signaled.store(1, std::memory_order_seq_cst);
    futexWakeAll(block_);
    return true;
  }

  bool reset() override {
    block_->signaled.store(0, std::memory_order_seq_cst);
    return true;
  }

  WaitStatus wait(std::uint32_t timeoutMs) override {
    struct timespec start {};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
      if (block_->manualReset != 0) {
        if (block_->signaled.load(std::memory_order_seq_cst) != 0) return WaitStatus::Signaled;
      } else {
        std::uint32_t expected = 1;
        if (block_->signaled.compare_exchange_strong(expected, 0, std::memory_order_seq_cst)) {
          return WaitStatus::Signaled;
        }
      }
      if (timeoutMs == kInfinite) {
        futexWait(block_, nullptr);
        continue;
      }
      struct timespec now {};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      const std::int64_t elapsedMs = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000L;
      if (elapsedMs >= static_cast<std::int64_t>(timeoutMs)) return WaitStatus::Timeout;
      const std::int64_t leftMs = static_cast<std::int64_t>(timeoutMs) - elapsedMs;
      struct timespec relative {static_cast<time_t>(leftMs / 1000), static_cast<long>(leftMs % 1000) * 1000000L};
      futexWait(block_, &relative);
    }
  }

 private:
  UniqueFd fd_;
  Block* block_;
  std::string shm_;
  std::string prefix_;
};

Block* mapBlock(int fd) {
  void* p = ::mmap(nullptr, sizeof(Block), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<Block*>(p);
}

void initBlock(Block* b, bool manualReset, bool signaled) {
  b->manualReset = manualReset ? 1 : 0;
  b->signaled.store(signaled ? 1 : 0, std::memory_order_relaxed);
  b->ready.store(kReady, std::memory_order_release);
}

}  // namespace

std::unique_ptr<Event> makeNamedEvent(const std::string& prefix, std::string_view name, bool manualReset,
                                      bool initiallySignaled, bool* alreadyExisted) {
  if (name.empty()) return nullptr;
  const std::string shm = shmName(prefix, name);
  ShmGuard guard(prefix + "ev-guard");
  if (!guard.held()) return nullptr;
  UniqueFd fd(::shm_open(shm.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return nullptr;
  // Under the guard no holder comes or goes (except by dying), so an
  // exclusive lock tells that the object is new or has no live handle.
  const bool fresh = flockRetrying(fd.get(), LOCK_EX | LOCK_NB) == 0;
  if (fresh && ::ftruncate(fd.get(), 0) != 0) return nullptr;  // forget what a dead holder left
  if (fresh && ::ftruncate(fd.get(), sizeof(Block)) != 0) return nullptr;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_size < static_cast<off_t>(sizeof(Block))) return nullptr;
  Block* b = mapBlock(fd.get());
  if (b == nullptr) return nullptr;
  if (fresh) {
    initBlock(b, manualReset, initiallySignaled);
  } else if (b->ready.load(std::memory_order_acquire) != kReady) {
    ::munmap(b, sizeof(Block));
    return nullptr;
  }
  // Converting the exclusive lock to a shared one, or taking the shared one.
  if (flockRetrying(fd.get(), LOCK_SH) != 0) {
    ::munmap(b, sizeof(Block));
    return nullptr;
  }
  if (alreadyExisted != nullptr) *alreadyExisted = !fresh;
  return std::make_unique<NamedEvent>(std::move(fd), b, shm, prefix);
}

}  // namespace kelva::platform::posix
