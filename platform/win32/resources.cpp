// Resources: the program's path, version resources (version.dll) and the
// user's default language.
#include <cstring>
#include <vector>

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
};

}  // namespace

std::unique_ptr<Resources> createResources() { return std::make_unique<Win32Resources>(); }

}  // namespace kelva::platform::win32
