// Named shared memory on posix, with the Windows life cycle.
//
// A block is the POSIX shared-memory object "<prefix>shm-<name>" (a '/' in
// the name becomes '_'; the prefix names the user and the root, see
// ipcNamePrefix). Every holder keeps a shared flock on its own
// descriptor of the object for as long as it has the block open, and the
// kernel drops that lock when the holder dies, however it dies. So a block
// whose object exists but on which an exclusive lock can be taken has no
// live holder: it is what a crashed process left behind, and create and open
// treat it as absent (and remove it). The last holder to close removes the
// object itself.
// Creating, opening and closing take one guard lock per namespace
// ("<prefix>shm-guard", held for microseconds), so no one attaches to a
// block while another decides that it is dead. See docs/platform.md.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/posix/posix_internal.h"

namespace kelva::platform::posix {

namespace {

std::string shmName(const std::string& prefix, std::string_view name) {
  std::string out = prefix + "shm-";
  for (char c : name) out += c == '/' ? '_' : c;
  return out;
}

// True when no process holds a shared lock on the object behind `fd`.
// Callers hold the guard, so no holder can come or go meanwhile (except by
// dying, which only makes the answer truer).
bool unheld(int fd) {
  if (flockRetrying(fd, LOCK_EX | LOCK_NB) != 0) return false;
  ::flock(fd, LOCK_UN);
  return true;
}

class PosixSharedMemory : public SharedMemory {
 public:
  PosixSharedMemory(UniqueFd fd, void* view, std::size_t size, std::string shm, std::string prefix)
      : fd_(std::move(fd)),
        view_(static_cast<char*>(view)),
        size_(size),
        shm_(std::move(shm)),
        prefix_(std::move(prefix)) {}
  PosixSharedMemory(const PosixSharedMemory&) = delete;
  PosixSharedMemory& operator=(const PosixSharedMemory&) = delete;

  ~PosixSharedMemory() override {
    ::munmap(view_, size_);
    ShmGuard guard(prefix_ + "shm-guard");
    if (guard.error() != kOk) return;  // the next create will find it stale
    // Trading our shared lock for an exclusive one works only when we are
    // the last holder; then the block goes with us.
    if (flockRetrying(fd_.get(), LOCK_EX | LOCK_NB) == 0) ::shm_unlink(shm_.c_str());
    fd_.reset();
  }

  std::size_t size() const override { return size_; }

  std::int32_t load32(std::size_t offset) override {
    if (!valid(offset)) return 0;
    return __atomic_load_n(reinterpret_cast<std::int32_t*>(view_ + offset), __ATOMIC_SEQ_CST);
  }

  void store32(std::size_t offset, std::int32_t value) override {
    if (!valid(offset)) return;
    __atomic_store_n(reinterpret_cast<std::int32_t*>(view_ + offset), value, __ATOMIC_SEQ_CST);
  }

 private:
  bool valid(std::size_t offset) const { return offset % 4 == 0 && offset + 4 <= size_; }

  UniqueFd fd_;
  char* view_;
  std::size_t size_;
  std::string shm_;
  std::string prefix_;
};

// Takes the holder's lock and maps `size` bytes of a live object. The guard
// is held.
std::unique_ptr<SharedMemory> attach(UniqueFd fd, std::size_t size, const std::string& shm,
                                     const std::string& prefix, SysError* error) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    *error = sysErrorFromErrno(errno);
    return nullptr;
  }
  if (static_cast<std::size_t>(st.st_size) < size) {
    *error = kErrInvalidParameter;
    return nullptr;
  }
  if (flockRetrying(fd.get(), LOCK_SH) != 0) {
    *error = sysErrorFromErrno(errno);
    return nullptr;
  }
  void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (view == MAP_FAILED) {
    *error = sysErrorFromErrno(errno);
    return nullptr;
  }
  return std::make_unique<PosixSharedMemory>(std::move(fd), view, size, shm, prefix);
}

class PosixSharedMemories : public SharedMemories {
 public:
  explicit PosixSharedMemories(std::string prefix) : prefix_(std::move(prefix)) {}

  std::unique_ptr<SharedMemory> create(std::string_view name, std::size_t size, bool* alreadyExisted,
                                       SysError* error) override {
    SysError e = kOk;
    bool existed = false;
    auto block = createOrOpen(name, size, true, &existed, &e);
    if (block == nullptr) {
      if (error != nullptr) *error = e;
      return nullptr;
    }
    if (alreadyExisted != nullptr) *alreadyExisted = existed;
    return block;
  }

  std::unique_ptr<SharedMemory> open(std::string_view name, std::size_t size, SysError* error) override {
    SysError e = kOk;
    bool existed = false;
    auto block = createOrOpen(name, size, false, &existed, &e);
    if (block == nullptr && error != nullptr) *error = e;
    return block;
  }

 private:
  std::unique_ptr<SharedMemory> createOrOpen(std::string_view name, std::size_t size, bool mayCreate,
                                             bool* existed, SysError* error) {
    if (name.empty() || size == 0) {
      *error = kErrInvalidParameter;
      return nullptr;
    }
    const std::string shm = shmName(prefix_, name);
    ShmGuard guard(prefix_ + "shm-guard");
    if (guard.error() != kOk) {
      *error = guard.error();
      return nullptr;
    }
    UniqueFd fd(::shm_open(shm.c_str(), O_RDWR | O_CLOEXEC, 0600));
    if (fd.valid() && unheld(fd.get())) {
      // Left by a holder that died: gone, as on Windows.
      ::shm_unlink(shm.c_str());
      fd.reset();
    } else if (!fd.valid() && errno != ENOENT) {
      *error = sysErrorFromErrno(errno);
      return nullptr;
    }
    if (fd.valid()) {
      *existed = true;
      return attach(std::move(fd), size, shm, prefix_, error);
    }
    if (!mayCreate) {
      *error = kErrFileNotFound;
      return nullptr;
    }
    fd = UniqueFd(::shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid()) {
      *error = sysErrorFromErrno(errno);
      return nullptr;
    }
    // A new object is empty; growing it fills it with zeros.
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
      *error = sysErrorFromErrno(errno);
      ::shm_unlink(shm.c_str());
      return nullptr;
    }
    *existed = false;
    auto block = attach(std::move(fd), size, shm, prefix_, error);
    if (block == nullptr) ::shm_unlink(shm.c_str());
    return block;
  }

  std::string prefix_;
};

}  // namespace

std::unique_ptr<SharedMemories> makeSharedMemories(const std::string& ipcPrefix) {
  return std::make_unique<PosixSharedMemories>(ipcPrefix);
}

}  // namespace kelva::platform::posix
