// The registry: keys below HKEY_LOCAL_MACHINE / HKEY_CURRENT_USER, their
// values, and change notification on a key and its subtree.
//
// Key and value names compare without regard to case and keep the spelling
// they were created with. Paths use "\" between keys. Every call returns 0 or a
// system error (platform/error.h): a missing key or value is kErrFileNotFound.
// Out-parameters are left untouched on failure.
//
// Windows: the real registry, always the 32-bit view (the 64-bit build asks
// for it with KEY_WOW64_32KEY), so that the 32- and 64-bit builds see the
// same keys.
// Posix: a persistent store under the backend's root folder (docs/platform.md),
// written by write-and-rename; notifications cross processes (inotify).
//
// A key object may be used from one thread at a time; distinct key objects
// may be used concurrently, also from several processes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace kelva::platform {

class Event;

enum class RegRoot { LocalMachine, CurrentUser };

// Registry value types (the Windows REG_* numbers).
inline constexpr std::uint32_t kRegNone = 0;
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegMultiSz = 7;
inline constexpr std::uint32_t kRegQword = 11;

enum class RegAccess {
  Read,       // query values, enumerate, notify
  Write,      // set and delete values, create sub-keys
  ReadWrite,  // both
};

struct RegValue {
  std::uint32_t type = kRegNone;
  std::vector<std::uint8_t> data;  // the raw bytes, as stored
};

class RegistryKey {
 public:
  virtual ~RegistryKey() = default;  // closes the key

  virtual SysError openSubKey(std::string_view path, RegAccess access,
                              std::unique_ptr<RegistryKey>* out) = 0;
  // Opens or creates (with every missing key on the way); *created tells which.
  virtual SysError createSubKey(std::string_view path, std::unique_ptr<RegistryKey>* out,
                                bool* created) = 0;
  // Deletes a sub-key without sub-keys of its own (kErrAccessDenied otherwise).
  virtual SysError deleteSubKey(std::string_view name) = 0;

  virtual SysError queryValue(std::string_view name, RegValue* out) = 0;
  virtual SysError setValue(std::string_view name, std::uint32_t type, const void* data,
                            std::size_t size) = 0;
  virtual SysError deleteValue(std::string_view name) = 0;

  // Enumeration by index, in no particular order; kErrNoMoreItems past the end.
  virtual SysError enumSubKey(std::uint32_t index, std::string* name) = 0;
  virtual SysError enumValue(std::uint32_t index, std::string* name) = 0;

  // One-shot, asynchronous: signals `event` at the first change after this call
  // to this key (values set or deleted, sub-keys created or deleted) and, with
  // `subtree`, to any key below it. The registration ends when it fires or the
  // key is closed (closing may signal the event). The event must outlive the
  // registration.
  virtual SysError notifyChange(bool subtree, Event& event) = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;
  virtual SysError openKey(RegRoot root, std::string_view path, RegAccess access,
                           std::unique_ptr<RegistryKey>* out) = 0;
  virtual SysError createKey(RegRoot root, std::string_view path, std::unique_ptr<RegistryKey>* out,
                             bool* created) = 0;
};

}  // namespace kelva::platform
