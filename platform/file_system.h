// Files, folders and drives.
//
// Paths are narrow text. The portable code builds Windows-style paths
// ("C:\Program Files\...", "E:\", "%TEMP%/KelvaUpdater/x.htm"); both backends
// accept "\" and "/" as separators. The posix backend maps a drive letter to a
// folder through its drive table (docs/platform.md) and takes any other path as
// a posix path. Every call returns 0 or a system error (platform/error.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace kelva::platform {

enum class FileAccess { Read, Write, ReadWrite };

enum class FileDisposition {
  OpenExisting,  // fails with kErrFileNotFound when missing
  CreateAlways,  // creates, or replaces (truncates) an existing file
  CreateNew,     // fails with kErrFileExists when present
  OpenAlways,    // opens, or creates when missing
};

struct FileOptions {
  bool writeThrough = false;  // commit writes to the disk (flush() also syncs)
  bool exclusive = false;     // no sharing with other openers while open
};

enum class SeekFrom { Begin, Current, End };

// An open file. One thread at a time. The destructor closes it.
class File {
 public:
  virtual ~File() = default;
  // Reads up to `size` bytes; *got < size only at the end of the file.
  virtual SysError read(void* buffer, std::size_t size, std::size_t* got) = 0;
  // Writes all bytes or fails; *written tells how many went out.
  virtual SysError write(const void* data, std::size_t size, std::size_t* written) = 0;
  virtual SysError seek(std::int64_t offset, SeekFrom from, std::uint64_t* position) = 0;
  virtual SysError size(std::uint64_t* bytes) = 0;
  // Writes the system's buffers out; with writeThrough also to the disk.
  virtual SysError flush() = 0;
  // Idempotent; the first failure to close is reported once.
  virtual SysError close() = 0;
};

inline constexpr std::uint32_t kAttrReadOnly = 0x1;
inline constexpr std::uint32_t kAttrHidden = 0x2;
inline constexpr std::uint32_t kAttrSystem = 0x4;
inline constexpr std::uint32_t kAttrDirectory = 0x10;

struct FileInfo {
  std::uint32_t attributes = 0;  // kAttr* bits
  std::uint64_t size = 0;
  // Last write, seconds since 1970-01-01 UTC; 0 when the system gave none.
  std::int64_t lastWriteUnix = 0;
  bool isDirectory() const { return (attributes & kAttrDirectory) != 0; }
};

struct DirEntry {
  std::string name;
  bool isDirectory = false;
  std::uint64_t size = 0;
};

struct DiskSpace {
  std::uint64_t freeBytesAvailable = 0;  // to the caller
  std::uint64_t totalBytes = 0;
  std::uint64_t totalFreeBytes = 0;
};

// Called during a copy with bytes done and total; returning false cancels it.
using CopyProgress = std::function<bool(std::uint64_t done, std::uint64_t total)>;

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual SysError open(std::string_view path, FileAccess access, FileDisposition disposition,
                        FileOptions options, std::unique_ptr<File>* out) = 0;
  virtual SysError getInfo(std::string_view path, FileInfo* out) = 0;
  // Sets the read-only, hidden and system bits (others are ignored).
  virtual SysError setAttributes(std::string_view path, std::uint32_t attributes) = 0;
  // kErrAlreadyExists when the folder (or a file of that name) is there.
  virtual SysError createDirectory(std::string_view path) = 0;
  // Removes an empty folder.
  virtual SysError removeDirectory(std::string_view path) = 0;
  virtual SysError deleteFile(std::string_view path) = 0;
  virtual SysError moveFile(std::string_view from, std::string_view to, bool replaceExisting) = 0;
  virtual SysError copyFile(std::string_view from, std::string_view to, bool failIfExists,
                            const CopyProgress& progress) = 0;
  virtual SysError listDirectory(std::string_view path, std::vector<DirEntry>* out) = 0;
  virtual SysError diskSpace(std::string_view path, DiskSpace* out) = 0;
  // The path as this system names it (the posix backend resolves drive
  // letters); for messages and for handing paths to other programs.
  virtual std::string nativePath(std::string_view path) = 0;
};

}  // namespace kelva::platform
