// Registry: advapi32, always through the 32-bit view, so that the shipped
// 32-bit programs and the 64-bit test build see the same keys. The 32-bit
// build gets that view by default (also under WOW64) and passes no view flag,
// since Windows 2000 and NT 4 do not know KEY_WOW64_32KEY; the 64-bit build
// asks for it explicitly. Errors are the Win32 numbers as the API returns them.
//
// Change notification: on Windows before 8 the registration belongs to the
// calling thread and fires when that thread ends, so the caller that waits
// should also be the one that registers (or keep its thread alive).
#include <limits>
#include <string>
#include <vector>

#include "platform/win32/support.h"

namespace kelva::platform::win32 {
namespace {

#if defined(_WIN64)
constexpr REGSAM kView = KEY_WOW64_32KEY;
#else
constexpr REGSAM kView = 0;
#endif

REGSAM samFor(RegAccess access) {
  switch (access) {
    case RegAccess::Read: return KEY_READ | kView;
    case RegAccess::Write: return KEY_WRITE | kView;
    case RegAccess::ReadWrite: break;
  }
  return KEY_READ | KEY_WRITE | kView;
}

HKEY rootKey(RegRoot root) {
  return root == RegRoot::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
}

class Win32RegistryKey final : public RegistryKey {
 public:
  explicit Win32RegistryKey(HKEY key) : key_(key) {}
  ~Win32RegistryKey() override { RegCloseKey(key_); }
  Win32RegistryKey(const Win32RegistryKey&) = delete;
  Win32RegistryKey& operator=(const Win32RegistryKey&) = delete;

  static SysError open(HKEY parent, std::string_view path, RegAccess access,
                       std::unique_ptr<RegistryKey>* out) {
    HKEY key = nullptr;
    LONG r = RegOpenKeyExA(parent, std::string(path).c_str(), 0, samFor(access), &key);
    if (r != ERROR_SUCCESS) return static_cast<SysError>(r);
    *out = std::make_unique<Win32RegistryKey>(key);
    return kOk;
  }

  static SysError create(HKEY parent, std::string_view path, std::unique_ptr<RegistryKey>* out,
                         bool* created) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    LONG r = RegCreateKeyExA(parent, std::string(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                             samFor(RegAccess::ReadWrite), nullptr, &key, &disposition);
    if (r != ERROR_SUCCESS) return static_cast<SysError>(r);
    *out = std::make_unique<Win32RegistryKey>(key);
    if (created != nullptr) *created = disposition == REG_CREATED_NEW_KEY;
    return kOk;
  }

  SysError openSubKey(std::string_view path, RegAccess access,
                      std::unique_ptr<RegistryKey>* out) override {
    return open(key_, path, access, out);
  }

  SysError createSubKey(std::string_view path, std::unique_ptr<RegistryKey>* out,
                        bool* created) override {
    return create(key_, path, out, created);
  }

  SysError deleteSubKey(std::string_view name) override {
    std::string sub(name);
    // Windows 9x's RegDeleteKey takes the whole subtree along; the contract
    // is NT's (a key with sub-keys stays), so it is checked here first.
    HKEY key = nullptr;
    LONG r = RegOpenKeyExA(key_, sub.c_str(), 0, KEY_READ | kView, &key);
    if (r != ERROR_SUCCESS) return static_cast<SysError>(r);
    DWORD subKeys = 0;
    r = RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr);
    RegCloseKey(key);
    if (r != ERROR_SUCCESS) return static_cast<SysError>(r);
    if (subKeys != 0) return kErrAccessDenied;
    // Relative to a handle that already lies in the 32-bit view, so no view
    // flag is needed (RegDeleteKeyEx, which takes one, is not on XP).
    return static_cast<SysError>(RegDeleteKeyA(key_, sub.c_str()));
  }

  SysError queryValue(std::string_view name, RegValue* out) override {
    std::string valueName(name);
    DWORD type = REG_NONE;
    DWORD size = 0;
    LONG r = RegQueryValueExA(key_, valueName.c_str(), nullptr, &type, nullptr, &size);
    if (r != ERROR_SUCCESS) return static_cast<SysError>(r);
    // The value may grow between the two calls; a few rounds settle it.
    for (int attempt = 0; attempt < 8; ++attempt) {
      std::vector<std::uint8_t> data(size == 0 ? 1 : size);
      DWORD got = static_cast<DWORD>(data.size());
      r = RegQueryValueExA(key_, valueName.c_str(), nullptr, &type, data.data(), &got);
      if (r == ERROR_MORE_DATA) {
        size = got > size ? got : size * 2;
        continue;
      }
      if (r != ERROR_SUCCESS) return static_cast<SysError>(r);
      data.resize(got);
      out->type = type;
      out->data = std::move(data);
      return kOk;
    }
    return kErrMoreData;
  }

  SysError setValue(std::string_view name, std::uint32_t type, const void* data,
                    std::size_t size) override {
    if (size > std::numeric_limits<DWORD>::max() || (data == nullptr && size != 0)) {
      return kErrInvalidParameter;
    }
    return static_cast<SysError>(RegSetValueExA(key_, std::string(name).c_str(), 0, type,
                                                static_cast<const BYTE*>(data), static_cast<DWORD>(size)));
  }

  SysError deleteValue(std::string_view name) override {
    return static_cast<SysError>(RegDeleteValueA(key_, std::string(name).c_str()));
  }

  SysError enumSubKey(std::uint32_t index, std::string* name) override {
    // Key names are at most 255 characters.
    char buffer[256];
    DWORD length = sizeof buffer;
    LONG r = RegEnumKeyExA(key_, index, buffer, &length, nullptr, nullptr, nullptr, nullptr);
    if (r != ERROR_SUCCESS) return static_cast<SysError>(r);
    name->assign(buffer, length);
    return kOk;
  }

  SysError enumValue(std::uint32_t index, std::string* name) override {
    // Value names are at most 16383 characters.
    std::vector<char> buffer(16384);
    DWORD length = static_cast<DWORD>(buffer.size());
    LONG r = RegEnumValueA(key_, index, buffer.data(), &length, nullptr, nullptr, nullptr, nullptr);
    if (r != ERROR_SUCCESS) return static_cast<SysError>(r);
    name->assign(buffer.data(), length);
    return kOk;
  }

  SysError notifyChange(bool subtree, Event& event) override {
    auto* own = dynamic_cast<Win32Event*>(&event);
    if (own == nullptr) return kErrInvalidHandle;
    const DWORD filter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES | REG_NOTIFY_CHANGE_LAST_SET |
                         REG_NOTIFY_CHANGE_SECURITY;
    return static_cast<SysError>(
        RegNotifyChangeKeyValue(key_, subtree ? TRUE : FALSE, filter, own->handle(), TRUE));
  }

 private:
  HKEY key_;
};

class Win32Registry final : public Registry {
 public:
  SysError openKey(RegRoot root, std::string_view path, RegAccess access,
                   std::unique_ptr<RegistryKey>* out) override {
    return Win32RegistryKey::open(rootKey(root), path, access, out);
  }

  SysError createKey(RegRoot root, std::string_view path, std::unique_ptr<RegistryKey>* out,
                     bool* created) override {
    return Win32RegistryKey::create(rootKey(root), path, out, created);
  }
};

}  // namespace

std::unique_ptr<Registry> createRegistry() { return std::make_unique<Win32Registry>(); }

}  // namespace kelva::platform::win32
