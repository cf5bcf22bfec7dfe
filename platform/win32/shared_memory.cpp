// Shared memory: a page-file-backed section (CreateFileMappingA /
// OpenFileMappingA) and one read-write view of it. The section lives while
// some process holds a handle to it, so the view keeps its own handle open.
//
// The 32-bit values go through the Interlocked functions: each one is a full
// barrier, which gives the sequentially consistent loads and stores the
// interface promises, between threads and between processes alike.
#include <string>

#include "platform/win32/support.h"

namespace kelva::platform::win32 {
namespace {

class Win32SharedMemory final : public SharedMemory {
 public:
  Win32SharedMemory(HANDLE mapping, void* view, std::size_t size) : mapping_(mapping), view_(view), size_(size) {}
  ~Win32SharedMemory() override { UnmapViewOfFile(view_); }
  Win32SharedMemory(const Win32SharedMemory&) = delete;
  Win32SharedMemory& operator=(const Win32SharedMemory&) = delete;

  std::size_t size() const override { return size_; }

  std::int32_t load32(std::size_t offset) override {
    volatile LONG* w = word(offset);
    if (w == nullptr) return 0;
    // Exchanging 0 for 0 changes nothing and reads the value with a barrier.
    return static_cast<std::int32_t>(InterlockedCompareExchange(w, 0, 0));
  }

  void store32(std::size_t offset, std::int32_t value) override {
    volatile LONG* w = word(offset);
    if (w != nullptr) InterlockedExchange(w, static_cast<LONG>(value));
  }

 private:
  // An offset outside the view or off the 4-byte grid reaches nothing: a
  // caller's slip must not touch memory past the view.
  volatile LONG* word(std::size_t offset) const {
    if (offset % 4 != 0 || offset > size_ || size_ - offset < 4) return nullptr;
    return reinterpret_cast<volatile LONG*>(static_cast<char*>(view_) + offset);
  }

  UniqueHandle mapping_;
  void* view_;
  std::size_t size_;
};

class Win32SharedMemories final : public SharedMemories {
 public:
  std::unique_ptr<SharedMemory> create(std::string_view name, std::size_t size, bool* alreadyExisted,
                                       SysError* error) override {
    if (alreadyExisted != nullptr) *alreadyExisted = false;
    // An empty name would make an unnamed section that no other process can
    // find; a size of 0 would map whatever an existing section holds.
    if (name.empty() || size == 0) return fail(error, kErrInvalidParameter);
    const std::string owned(name);
    const auto wide = static_cast<unsigned long long>(size);
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                        static_cast<DWORD>(wide >> 32), static_cast<DWORD>(wide & 0xFFFFFFFFu),
                                        owned.c_str());
    if (mapping == nullptr) return fail(error, static_cast<SysError>(GetLastError()));
    const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    auto block = map(mapping, size, error);
    if (block && alreadyExisted != nullptr) *alreadyExisted = existed;
    return block;
  }

  std::unique_ptr<SharedMemory> open(std::string_view name, std::size_t size, SysError* error) override {
    if (name.empty() || size == 0) return fail(error, kErrInvalidParameter);
    const std::string owned(name);
    HANDLE mapping = OpenFileMappingA(FILE_MAP_WRITE | FILE_MAP_READ, FALSE, owned.c_str());
    if (mapping == nullptr) return fail(error, static_cast<SysError>(GetLastError()));
    return map(mapping, size, error);
  }

 private:
  static std::unique_ptr<SharedMemory> fail(SysError* error, SysError code) {
    if (error != nullptr) *error = code;
    return nullptr;
  }

  // Maps `size` bytes of `mapping`; the block takes the handle, or it is
  // closed here when the view cannot be made.
  static std::unique_ptr<SharedMemory> map(HANDLE mapping, std::size_t size, SysError* error) {
    void* view = MapViewOfFile(mapping, FILE_MAP_WRITE | FILE_MAP_READ, 0, 0, size);
    if (view == nullptr) {
      // Read before CloseHandle, which may change it.
      const SysError code = static_cast<SysError>(GetLastError());
      CloseHandle(mapping);
      return fail(error, code);
    }
    if (error != nullptr) *error = kOk;
    return std::make_unique<Win32SharedMemory>(mapping, view, size);
  }
};

}  // namespace

std::unique_ptr<SharedMemories> createSharedMemories() { return std::make_unique<Win32SharedMemories>(); }

}  // namespace kelva::platform::win32
