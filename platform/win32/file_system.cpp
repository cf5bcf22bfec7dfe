// FileSystem: the Win32 file API. Every path goes through nativePath first.
//
// GetFileSizeEx and SetFilePointerEx (Windows 2000), CopyFileExA (NT only),
// GetFileAttributesExA (NT 4.0, Windows 98) and GetDiskFreeSpaceExA (NT 4.0,
// Windows 95 OSR2) are looked up at run time, so that the programs load on
// NT 4.0 and reach their own refusal on Windows 9x; without them the size,
// the seek, the copy, the attributes and the free space come from the older
// calls.
#include <algorithm>

#include "platform/win32/support.h"
#include "platform/win32/older_systems.h"

namespace kelva::platform::win32 {
namespace {

using GetFileSizeExFn = BOOL(WINAPI*)(HANDLE, PLARGE_INTEGER);
using SetFilePointerExFn = BOOL(WINAPI*)(HANDLE, LARGE_INTEGER, PLARGE_INTEGER, DWORD);
using CopyFileExAFn = BOOL(WINAPI*)(LPCSTR, LPCSTR, LPPROGRESS_ROUTINE, LPVOID, LPBOOL, DWORD);
using GetFileAttributesExAFn = BOOL(WINAPI*)(LPCSTR, GET_FILEEX_INFO_LEVELS, LPVOID);
using GetDiskFreeSpaceExAFn = BOOL(WINAPI*)(LPCSTR, PULARGE_INTEGER, PULARGE_INTEGER, PULARGE_INTEGER);

struct FileFunctions {
  GetFileSizeExFn getFileSizeEx = kernel32Function<GetFileSizeExFn>("GetFileSizeEx");
  SetFilePointerExFn setFilePointerEx = kernel32Function<SetFilePointerExFn>("SetFilePointerEx");
  CopyFileExAFn copyFileExA = kernel32Function<CopyFileExAFn>("CopyFileExA");
  GetFileAttributesExAFn getFileAttributesExA = kernel32Function<GetFileAttributesExAFn>("GetFileAttributesExA");
  GetDiskFreeSpaceExAFn getDiskFreeSpaceExA = kernel32Function<GetDiskFreeSpaceExAFn>("GetDiskFreeSpaceExA");
};

const FileFunctions& fileFunctions() {
  static const FileFunctions functions;
  return functions;
}

// What a system without any of them has.
const FileFunctions& noNewerFunctions() {
  static const FileFunctions none{nullptr, nullptr, nullptr, nullptr, nullptr};
  return none;
}

// Attributes and size of a file or folder. Without GetFileAttributesExA:
// the directory entry that FindFirstFileA finds, or for what it cannot find
// (a drive's root) GetFileAttributesA with size 0.
// FILETIME (100 ns since 1601) as seconds since 1970; 0 for no time.
std::int64_t unixSeconds(const FILETIME& t) {
  const std::uint64_t ticks = (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  if (ticks == 0) return 0;
  return static_cast<std::int64_t>(ticks / 10000000ull) - 11644473600ll;
}

bool attributesOf(const FileFunctions& f, const std::string& native, DWORD* attributes, std::uint64_t* size,
                  std::int64_t* lastWrite = nullptr) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (const auto fn = f.getFileAttributesExA) {
    if (!fn(native.c_str(), GetFileExInfoStandard, &data)) return false;
    *attributes = data.dwFileAttributes;
    *size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    if (lastWrite != nullptr) *lastWrite = unixSeconds(data.ftLastWriteTime);
    return true;
  }
  // A wildcard would make FindFirstFileA match something else.
  if (native.find_first_of("*?") == std::string::npos) {
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA(native.c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
      FindClose(find);
      *attributes = found.dwFileAttributes;
      *size = (static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
      if (lastWrite != nullptr) *lastWrite = unixSeconds(found.ftLastWriteTime);
      return true;
    }
  }
  const DWORD a = GetFileAttributesA(native.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return false;
  *attributes = a;
  *size = 0;
  return true;
}

SysError lastError() {
  DWORD e = GetLastError();
  return e == ERROR_SUCCESS ? kErrGeneric : static_cast<SysError>(e);
}

// ReadFile and WriteFile take a DWORD count; larger requests go in pieces.
constexpr std::size_t kMaxChunk = 1u << 30;

class Win32File final : public File {
 public:
  Win32File(HANDLE h, bool writable, const FileFunctions& f) : handle_(h), writable_(writable), f_(f) {}

  SysError read(void* buffer, std::size_t size, std::size_t* got) override {
    std::size_t done = 0;
    SysError result = kOk;
    if (!handle_) {
      result = kErrInvalidHandle;
    } else {
      auto* bytes = static_cast<char*>(buffer);
      while (done < size) {
        DWORD chunk = static_cast<DWORD>(std::min(size - done, kMaxChunk));
        DWORD n = 0;
        if (!ReadFile(handle_.get(), bytes + done, chunk, &n, nullptr)) {
          result = lastError();
          break;
        }
        if (n == 0) break;  // end of file
        done += n;
      }
    }
    if (got != nullptr) *got = done;
    return result;
  }

  SysError write(const void* data, std::size_t size, std::size_t* written) override {
    std::size_t done = 0;
    SysError result = kOk;
    if (!handle_) {
      result = kErrInvalidHandle;
    } else {
      const auto* bytes = static_cast<const char*>(data);
      while (done < size) {
        DWORD chunk = static_cast<DWORD>(std::min(size - done, kMaxChunk));
        DWORD n = 0;
        if (!WriteFile(handle_.get(), bytes + done, chunk, &n, nullptr)) {
          result = lastError();
          break;
        }
        if (n == 0) {  // no progress and no error: never spin on it
          result = kErrWriteFault;
          break;
        }
        done += n;
      }
    }
    if (written != nullptr) *written = done;
    return result;
  }

  SysError seek(std::int64_t offset, SeekFrom from, std::uint64_t* position) override {
    if (!handle_) return kErrInvalidHandle;
    DWORD method = from == SeekFrom::Begin ? FILE_BEGIN : from == SeekFrom::Current ? FILE_CURRENT : FILE_END;
    LARGE_INTEGER distance;
    distance.QuadPart = offset;
    LARGE_INTEGER now;
    now.QuadPart = 0;
    if (const auto fn = f_.setFilePointerEx) {
      if (!fn(handle_.get(), distance, &now, method)) return lastError();
    } else {
      // The older call returns the low word and takes and gives the high
      // word through a pointer; 0xFFFFFFFF is a valid low word, so only the
      // error code tells a failure.
      LONG high = distance.HighPart;
      SetLastError(NO_ERROR);
      const DWORD low = SetFilePointer(handle_.get(), static_cast<LONG>(distance.LowPart), &high, method);
      if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) return lastError();
      now.LowPart = low;
      now.HighPart = high;
    }
    if (position != nullptr) *position = static_cast<std::uint64_t>(now.QuadPart);
    return kOk;
  }

  SysError size(std::uint64_t* bytes) override {
    if (!handle_) return kErrInvalidHandle;
    LARGE_INTEGER s;
    if (const auto fn = f_.getFileSizeEx) {
      if (!fn(handle_.get(), &s)) return lastError();
    } else {
      DWORD high = 0;
      SetLastError(NO_ERROR);
      const DWORD low = GetFileSize(handle_.get(), &high);
      if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) return lastError();
      s.LowPart = low;
      s.HighPart = static_cast<LONG>(high);
    }
    if (bytes != nullptr) *bytes = static_cast<std::uint64_t>(s.QuadPart);
    return kOk;
  }

  SysError flush() override {
    if (!handle_) return kErrInvalidHandle;
    // A handle without write access has nothing to flush, and
    // FlushFileBuffers would refuse it.
    if (!writable_) return kOk;
    return FlushFileBuffers(handle_.get()) ? kOk : lastError();
  }

  SysError close() override {
    if (!handle_) return kOk;
    return handle_.reset() ? kOk : lastError();
  }

 private:
  UniqueHandle handle_;
  bool writable_;
  const FileFunctions& f_;
};

struct CopyContext {
  const CopyProgress* progress;
};

DWORD CALLBACK copyProgressRoutine(LARGE_INTEGER totalFileSize, LARGE_INTEGER totalBytesTransferred,
                                   LARGE_INTEGER, LARGE_INTEGER, DWORD, DWORD, HANDLE, HANDLE,
                                   LPVOID data) {
  auto* context = static_cast<CopyContext*>(data);
  // No exception may unwind through CopyFileEx's frames: one cancels the copy.
  try {
    bool goOn = (*context->progress)(static_cast<std::uint64_t>(totalBytesTransferred.QuadPart),
                                     static_cast<std::uint64_t>(totalFileSize.QuadPart));
    return goOn ? PROGRESS_CONTINUE : PROGRESS_CANCEL;
  } catch (...) {
    return PROGRESS_CANCEL;
  }
}

class Win32FileSystem final : public FileSystem {
 public:
  explicit Win32FileSystem(const FileFunctions& f) : f_(f) {}

  SysError open(std::string_view path, FileAccess access, FileDisposition disposition, FileOptions options,
                std::unique_ptr<File>* out) override {
    DWORD desired = access == FileAccess::Read    ? GENERIC_READ
                    : access == FileAccess::Write ? GENERIC_WRITE
                                                  : GENERIC_READ | GENERIC_WRITE;
    DWORD share = options.exclusive ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    DWORD create = OPEN_EXISTING;
    switch (disposition) {
      case FileDisposition::OpenExisting: create = OPEN_EXISTING; break;
      case FileDisposition::CreateAlways: create = CREATE_ALWAYS; break;
      case FileDisposition::CreateNew: create = CREATE_NEW; break;
      case FileDisposition::OpenAlways: create = OPEN_ALWAYS; break;
    }
    DWORD flags = FILE_ATTRIBUTE_NORMAL | (options.writeThrough ? FILE_FLAG_WRITE_THROUGH : 0);
    HANDLE h = CreateFileA(nativePath(path).c_str(), desired, share, nullptr, create, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return lastError();
    *out = std::make_unique<Win32File>(h, access != FileAccess::Read, f_);
    return kOk;
  }

  SysError getInfo(std::string_view path, FileInfo* out) override {
    DWORD attributes = 0;
    std::uint64_t size = 0;
    std::int64_t lastWrite = 0;
    if (!attributesOf(f_, nativePath(path), &attributes, &size, &lastWrite)) return lastError();
    out->attributes = attributes & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrDirectory);
    out->size = out->isDirectory() ? 0 : size;
    out->lastWriteUnix = lastWrite;
    return kOk;
  }

  SysError setAttributes(std::string_view path, std::uint32_t attributes) override {
    std::string native = nativePath(path);
    DWORD current = GetFileAttributesA(native.c_str());
    if (current == INVALID_FILE_ATTRIBUTES) return lastError();
    // Keep the settable bits this interface does not speak of (archive, ...).
    DWORD wanted = (current & (FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED |
                               FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_TEMPORARY)) |
                   (attributes & (kAttrReadOnly | kAttrHidden | kAttrSystem));
    if (wanted == 0) wanted = FILE_ATTRIBUTE_NORMAL;
    return SetFileAttributesA(native.c_str(), wanted) ? kOk : lastError();
  }

  SysError createDirectory(std::string_view path) override {
    return CreateDirectoryA(nativePath(path).c_str(), nullptr) ? kOk : lastError();
  }

  SysError removeDirectory(std::string_view path) override {
    return RemoveDirectoryA(nativePath(path).c_str()) ? kOk : lastError();
  }

  SysError deleteFile(std::string_view path) override {
    return DeleteFileA(nativePath(path).c_str()) ? kOk : lastError();
  }

  SysError moveFile(std::string_view from, std::string_view to, bool replaceExisting) override {
    // Write-through: the move is on the disk when the call returns (a program
    // put in place by a handover must survive a power cut right after).
    DWORD flags = MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH | (replaceExisting ? MOVEFILE_REPLACE_EXISTING : 0);
    return MoveFileExA(nativePath(from).c_str(), nativePath(to).c_str(), flags) ? kOk : lastError();
  }

  SysError copyFile(std::string_view from, std::string_view to, bool failIfExists,
                    const CopyProgress& progress) override {
    const std::string source = nativePath(from);
    const std::string target = nativePath(to);
    if (const auto fn = f_.copyFileExA) {
      CopyContext context{&progress};
      BOOL ok = fn(source.c_str(), target.c_str(), progress ? copyProgressRoutine : nullptr,
                   progress ? &context : nullptr, nullptr, failIfExists ? COPY_FILE_FAIL_IF_EXISTS : 0);
      return ok ? kOk : lastError();
    }
    // Without progress reports: the caller hears of the whole file once it
    // is there (and cannot cancel a copy that is already done).
    if (!CopyFileA(source.c_str(), target.c_str(), failIfExists)) return lastError();
    DWORD attributes = 0;
    std::uint64_t size = 0;
    if (progress && attributesOf(f_, target, &attributes, &size)) progress(size, size);
    return kOk;
  }

  SysError listDirectory(std::string_view path, std::vector<DirEntry>* out) override {
    std::string folder = nativePath(path);
    std::string pattern = folder;
    if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != ':') pattern += '\\';
    pattern += '*';
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA(pattern.c_str(), &data);
    std::vector<DirEntry> entries;
    if (find == INVALID_HANDLE_VALUE) {
      SysError e = lastError();
      // An empty drive root has no "." and "..", so nothing at all matches.
      if (e != kErrFileNotFound) return e;
      DWORD attributes = GetFileAttributesA(folder.c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return e;
      *out = std::move(entries);
      return kOk;
    }
    SysError result = kOk;
    do {
      std::string name = data.cFileName;
      if (name == "." || name == "..") continue;
      DirEntry entry;
      entry.name = std::move(name);
      entry.isDirectory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      entry.size = entry.isDirectory
                       ? 0
                       : (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
      entries.push_back(std::move(entry));
    } while (FindNextFileA(find, &data));
    DWORD e = GetLastError();
    if (e != ERROR_NO_MORE_FILES) result = e == ERROR_SUCCESS ? kErrGeneric : static_cast<SysError>(e);
    FindClose(find);
    if (result != kOk) return result;
    *out = std::move(entries);
    return kOk;
  }

  SysError diskSpace(std::string_view path, DiskSpace* out) override {
    const std::string native = nativePath(path);
    if (const auto fn = f_.getDiskFreeSpaceExA) {
      ULARGE_INTEGER available, total, free;
      if (!fn(native.c_str(), &available, &total, &free)) return lastError();
      out->freeBytesAvailable = available.QuadPart;
      out->totalBytes = total.QuadPart;
      out->totalFreeBytes = free.QuadPart;
      return kOk;
    }
    // The older call takes a drive's root only ("C:\\", or "\\\\server\\share\\")
    // and knows no per-user quota; the folder itself must exist, as for the
    // newer call.
    if (!native.empty() && GetFileAttributesA(native.c_str()) == INVALID_FILE_ATTRIBUTES) return lastError();
    std::string root = native;
    if (root.size() >= 2 && root[1] == ':') {
      root = root.substr(0, 2) + "\\";
    } else if (root.rfind("\\\\", 0) == 0) {
      std::size_t share = root.find('\\', 2);
      std::size_t end = share == std::string::npos ? share : root.find('\\', share + 1);
      root = (end == std::string::npos ? root : root.substr(0, end)) + "\\";
    } else {
      root.clear();  // relative: the current drive
    }
    DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
    if (!GetDiskFreeSpaceA(root.empty() ? nullptr : root.c_str(), &sectorsPerCluster, &bytesPerSector,
                           &freeClusters, &clusters)) {
      return lastError();
    }
    const std::uint64_t cluster = static_cast<std::uint64_t>(sectorsPerCluster) * bytesPerSector;
    out->freeBytesAvailable = cluster * freeClusters;
    out->totalBytes = cluster * clusters;
    out->totalFreeBytes = out->freeBytesAvailable;
    return kOk;
  }

  std::string nativePath(std::string_view path) override { return win32::nativePath(path); }

 private:
  const FileFunctions& f_;
};

}  // namespace

std::unique_ptr<FileSystem> createFileSystem() { return std::make_unique<Win32FileSystem>(fileFunctions()); }

std::unique_ptr<FileSystem> createFileSystemWithoutNewerCalls() {
  return std::make_unique<Win32FileSystem>(noNewerFunctions());
}

}  // namespace kelva::platform::win32
