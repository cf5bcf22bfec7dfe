// Named events shared between processes.
//
// One POSIX shared-memory object per name ("/kelva-<uid>-<name>", a '/' in
// the name becomes '_') holds a process-shared mutex, a condition variable,
// the signalled flag and a count of open handles in all processes. The
// creator initialises the block and publishes it with `ready`; openers wait
// for that. The last handle to close marks the block dead and unlinks the
// name, so a later create starts afresh, as a Windows event does once its
// last handle is gone; an opener that finds a dead block retries.
// A process that dies holding a handle leaves its count behind (the block then
// outlives it until the user's shared memory is cleared); the mutex is robust,
// so a death while holding it does not block the others.
#include <fcntl.h>
#include <pthread.h>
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
  pthread_mutex_t mu;
  pthread_cond_t cv;
  std::uint32_t refs;
  std::uint32_t dead;
  std::uint32_t manualReset;
  std::uint32_t signaled;
};

std::string shmName(std::string_view name) {
  std::string out = "/kelva-" + std::to_string(static_cast<unsigned long>(::getuid())) + "-";
  for (char c : name) out += c == '/' ? '_' : c;
  return out;
}

void sleepBriefly() {
  struct timespec ts {0, 1000000};
  ::nanosleep(&ts, nullptr);
}

bool lockBlock(Block* b) {
  int r = ::pthread_mutex_lock(&b->mu);
  if (r == EOWNERDEAD) r = ::pthread_mutex_consistent(&b->mu);
  return r == 0;
}

class NamedEvent : public Event {
 public:
  NamedEvent(Block* block, std::string shm) : block_(block), shm_(std::move(shm)) {}
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  ~NamedEvent() override {
    if (lockBlock(block_)) {
      if (--block_->refs == 0) {
        block_->dead = 1;
        ::shm_unlink(shm_.c_str());
      }
      ::pthread_mutex_unlock(&block_->mu);
    }
    ::munmap(block_, sizeof(Block));
  }

  bool set() override {
    if (!lockBlock(block_)) return false;
    block_->signaled = 1;
    ::pthread_cond_broadcast(&block_->cv);
    ::pthread_mutex_unlock(&block_->mu);
    return true;
  }

  bool reset() override {
    if (!lockBlock(block_)) return false;
    block_->signaled = 0;
    ::pthread_mutex_unlock(&block_->mu);
    return true;
  }

  WaitStatus wait(std::uint32_t timeoutMs) override {
    struct timespec deadline {};
    if (timeoutMs != kInfinite) {
      ::clock_gettime(CLOCK_MONOTONIC, &deadline);
      deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000u);
      deadline.tv_nsec += static_cast<long>(timeoutMs % 1000u) * 1000000L;
      if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
      }
    }
    if (!lockBlock(block_)) return WaitStatus::Failed;
    WaitStatus status = WaitStatus::Signaled;
    while (block_->signaled == 0) {
      const int r = timeoutMs == kInfinite ? ::pthread_cond_wait(&block_->cv, &block_->mu)
                                           : ::pthread_cond_timedwait(&block_->cv, &block_->mu, &deadline);
      if (r == EOWNERDEAD) {
        ::pthread_mutex_consistent(&block_->mu);
      } else if (r == ETIMEDOUT) {
        status = WaitStatus::Timeout;
        break;
      } else if (r != 0) {
        status = WaitStatus::Failed;
        break;
      }
    }
    if (status == WaitStatus::Signaled && block_->manualReset == 0) block_->signaled = 0;
    ::pthread_mutex_unlock(&block_->mu);
    return status;
  }

 private:
  Block* block_;
  std::string shm_;
};

Block* mapBlock(int fd) {
  void* p = ::mmap(nullptr, sizeof(Block), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<Block*>(p);
}

bool initBlock(Block* b, bool manualReset, bool signaled) {
  pthread_mutexattr_t ma;
  pthread_condattr_t ca;
  if (::pthread_mutexattr_init(&ma) != 0) return false;
  ::pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
  ::pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST);
  const bool mutexOk = ::pthread_mutex_init(&b->mu, &ma) == 0;
  ::pthread_mutexattr_destroy(&ma);
  if (!mutexOk || ::pthread_condattr_init(&ca) != 0) return false;
  ::pthread_condattr_setpshared(&ca, PTHREAD_PROCESS_SHARED);
  ::pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
  const bool condOk = ::pthread_cond_init(&b->cv, &ca) == 0;
  ::pthread_condattr_destroy(&ca);
  if (!condOk) return false;
  b->refs = 1;
  b->dead = 0;
  b->manualReset = manualReset ? 1 : 0;
  b->signaled = signaled ? 1 : 0;
  b->ready.store(kReady, std::memory_order_release);
  return true;
}

}  // namespace

std::unique_ptr<Event> makeNamedEvent(std::string_view name, bool manualReset, bool initiallySignaled,
                                      bool* alreadyExisted) {
  if (name.empty()) return nullptr;
  const std::string shm = shmName(name);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    UniqueFd fd(::shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.valid()) {
      Block* b = nullptr;
      if (::ftruncate(fd.get(), sizeof(Block)) != 0 || (b = mapBlock(fd.get())) == nullptr ||
          !initBlock(b, manualReset, initiallySignaled)) {
        if (b != nullptr) ::munmap(b, sizeof(Block));
        ::shm_unlink(shm.c_str());
        return nullptr;
      }
      if (alreadyExisted != nullptr) *alreadyExisted = false;
      return std::make_unique<NamedEvent>(b, shm);
    }
    if (errno != EEXIST) return nullptr;
    fd = UniqueFd(::shm_open(shm.c_str(), O_RDWR | O_CLOEXEC, 0600));
    if (!fd.valid()) {
      if (errno == ENOENT) continue;  // unlinked meanwhile: create it
      return nullptr;
    }
    // The creator may still be sizing and initialising the block.
    struct stat st {};
    int spins = 0;
    while (::fstat(fd.get(), &st) == 0 && st.st_size < static_cast<off_t>(sizeof(Block)) && spins++ < 1000) {
      sleepBriefly();
    }
    if (st.st_size < static_cast<off_t>(sizeof(Block))) return nullptr;
    Block* b = mapBlock(fd.get());
    if (b == nullptr) return nullptr;
    spins = 0;
    while (b->ready.load(std::memory_order_acquire) != kReady && spins++ < 1000) sleepBriefly();
    if (b->ready.load(std::memory_order_acquire) != kReady) {  // its creator never finished
      ::munmap(b, sizeof(Block));
      return nullptr;
    }
    bool opened = false;
    if (lockBlock(b)) {
      if (b->dead == 0) {
        ++b->refs;
        opened = true;
      }
      ::pthread_mutex_unlock(&b->mu);
    }
    if (opened) {
      if (alreadyExisted != nullptr) *alreadyExisted = true;
      return std::make_unique<NamedEvent>(b, shm);
    }
    ::munmap(b, sizeof(Block));  // dead: its last handle is closing; try again
  }
  return nullptr;
}

}  // namespace kelva::platform::posix
