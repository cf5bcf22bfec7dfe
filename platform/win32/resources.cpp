// Resources: the program's path, version resources (version.dll), the
// program's own resources, resource-only libraries and the user's default
// language.
#include <cstring>
#include <vector>

#include "platform/resource_formats.h"
#include "platform/win32/support.h"

namespace kelva::platform::win32 {
namespace {

class Win32VersionResource final : public VersionResource {
 public:
  explicit Win32VersionResource(std::vector<std::uint8_t> block) : block_(std::move(block)) {}

  bool query(std::string_view subBlock, std::vector<std::uint8_t>* out) override {
    std::string name(subBlock);
    void* value = nullptr;
    UINT length = 0;
    // VerQueryValueA may convert strings into spare room of the block, so
    // the block is ours and writable.
    if (!VerQueryValueA(block_.data(), name.c_str(), &value, &length)) return false;
    if (value == nullptr) length = 0;
    const auto* bytes = static_cast<const std::uint8_t*>(value);
    std::size_t size = length;
    if (startsWithNoCase(name, "\\StringFileInfo")) {
      // The length of a string counts characters, and on some systems the
      // terminator too: the text ends at its first zero.
      size = value == nullptr ? 0 : strnlen(static_cast<const char*>(value), length);
    }
    out->assign(bytes, bytes + size);
    return true;
  }

 private:
  std::vector<std::uint8_t> block_;
};

// The bytes of resource (type, id) of a module; nullptr module = the program.
bool moduleResource(HMODULE module, LPCSTR type, std::uint32_t id, std::vector<std::uint8_t>* out) {
  if (id == 0 || id > 0xFFFF) return false;
  HRSRC found = FindResourceA(module, MAKEINTRESOURCEA(id), type);
  if (found == nullptr) return false;
  const DWORD size = SizeofResource(module, found);
  HGLOBAL loaded = LoadResource(module, found);
  const void* data = loaded == nullptr ? nullptr : LockResource(loaded);
  if (data == nullptr) return false;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out->assign(bytes, bytes + size);
  return true;
}

// A library loaded as a data file: the loader maps its resource section and
// runs nothing, which is all a resource-only library needs and works the
// same from Windows NT 4 on.
class Win32ResourceLibrary final : public ResourceLibrary {
 public:
  explicit Win32ResourceLibrary(HMODULE module) : module_(module) {}
  ~Win32ResourceLibrary() override { FreeLibrary(module_); }
  Win32ResourceLibrary(const Win32ResourceLibrary&) = delete;
  Win32ResourceLibrary& operator=(const Win32ResourceLibrary&) = delete;

  // The string table is read from the block itself rather than through
  // LoadStringW, which cannot tell a missing string from an empty one.
  bool loadString(std::uint32_t id, std::u16string* out) override {
    std::vector<std::uint8_t> block;
    if (id > 0xFFFF || !moduleResource(module_, MAKEINTRESOURCEA(resfmt::kTypeString), resfmt::stringBlockId(id), &block))
      return false;
    return resfmt::decodeString(block, id, out);
  }

  bool loadMenu(std::uint32_t id, std::vector<MenuItem>* out) override {
    std::vector<std::uint8_t> bytes;
    if (!moduleResource(module_, MAKEINTRESOURCEA(resfmt::kTypeMenu), id, &bytes)) return false;
    return resfmt::decodeMenu(bytes, out);
  }

  bool loadIconGroup(std::uint32_t id, std::vector<std::uint8_t>* icoFile) override {
    std::vector<std::uint8_t> group;
    if (!moduleResource(module_, MAKEINTRESOURCEA(resfmt::kTypeIconGroup), id, &group)) return false;
    std::vector<std::uint8_t> ico;
    const bool ok = resfmt::buildIcoFile(
        group,
        [this](std::uint16_t imageId, std::vector<std::uint8_t>* image) {
          return moduleResource(module_, MAKEINTRESOURCEA(resfmt::kTypeIcon), imageId, image);
        },
        &ico);
    if (ok && icoFile != nullptr) *icoFile = std::move(ico);
    return ok;
  }

 private:
  HMODULE module_;
};

class Win32Resources final : public Resources {
 public:
  std::string programPath() override {
    std::vector<char> buffer(MAX_PATH + 1);
    for (;;) {
      DWORD size = static_cast<DWORD>(buffer.size());
      DWORD n = GetModuleFileNameA(nullptr, buffer.data(), size);
      if (n == 0) return std::string();
      // XP returns a full buffer without terminator when the path is cut.
      if (n < size - 1 || buffer.size() >= 32768) return std::string(buffer.data(), n);
      buffer.resize(buffer.size() * 2);
    }
  }

  std::unique_ptr<VersionResource> loadVersion(std::string_view filePath) override {
    std::string path = filePath.empty() ? programPath() : nativePath(filePath);
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
    if (size == 0) return nullptr;
    std::vector<std::uint8_t> block(size);
    if (!GetFileVersionInfoA(path.c_str(), 0, size, block.data())) return nullptr;
    return std::make_unique<Win32VersionResource>(std::move(block));
  }

  std::uint16_t userDefaultLanguage() override { return GetUserDefaultLangID(); }

  bool loadProgramResource(std::string_view type, std::uint32_t id, std::vector<std::uint8_t>* out) override {
    const std::string typeName(type);
    return moduleResource(nullptr, typeName.c_str(), id, out);
  }

  std::unique_ptr<ResourceLibrary> loadLibrary(std::string_view path) override {
    const std::string native = nativePath(path);
    HMODULE module = LoadLibraryExA(native.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (module == nullptr) return nullptr;
    return std::make_unique<Win32ResourceLibrary>(module);
  }
};

}  // namespace

std::unique_ptr<Resources> createResources() { return std::make_unique<Win32Resources>(); }

}  // namespace kelva::platform::win32
