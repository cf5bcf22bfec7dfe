// The shell and resource fakes, and FakePlatform.
#include "platform/fake/fake_platform.h"
#include "platform/fake/fake_text.h"

namespace kelva::platform::fake {

// --- FakeShell -------------------------------------------------------------

bool FakeShell::specialFolderPath(int csidl, std::string* path) {
  auto it = folders.find(csidl);
  if (it == folders.end()) return false;
  if (fs != nullptr) fs->addDirectory(it->second);
  *path = it->second;
  return true;
}

bool FakeShell::createShortcut(std::string_view linkPath, const ShortcutSpec& shortcut) {
  if (failShortcuts) return false;
  shortcuts[std::string(linkPath)] = shortcut;
  if (fs != nullptr) fs->addFile(shortcutFile(linkPath), shortcut.target);
  return true;
}

std::string FakeShell::shortcutFile(std::string_view linkPath) { return std::string(linkPath); }

std::intptr_t FakeShell::execute(std::string_view verb, std::string_view file,
                                 std::string_view parameters, std::string_view directory,
                                 bool showWindow) {
  executions.push_back(Execution{std::string(verb), std::string(file), std::string(parameters),
                                 std::string(directory), showWindow});
  if (onExecute) onExecute(executions.back());
  return executeResult;
}

// The Windows batch form, like the system that the fakes stand in for.
std::string FakeShell::commandRunnerScript(bool pause) {
  std::string s =
      "@echo off\r\n"
      "if exist ~done.ok del ~done.ok\r\n"
      "if exist ~done.err del ~done.err\r\n"
      "%1 %2 %3 %4 %5 %6 %7 %8 %9\r\n"
      "if errorlevel 1 goto failed\r\n"
      "echo ok> ~done.ok\r\n"
      "goto end\r\n"
      ":failed\r\n"
      "echo err> ~done.err\r\n"
      ":end\r\n";
  if (pause) s += "pause\r\n";
  return s;
}

int FakeShell::messageBox(std::string_view text, std::string_view caption, std::uint32_t style) {
  std::lock_guard<std::mutex> lock(boxesMu_);
  boxes_.push_back(Box{std::string(text), std::string(caption), style});
  return answer;
}

std::vector<FakeShell::Box> FakeShell::boxes() {
  std::lock_guard<std::mutex> lock(boxesMu_);
  return boxes_;
}

// --- FakeResources ---------------------------------------------------------

namespace {

class FakeVersionResource : public VersionResource {
 public:
  explicit FakeVersionResource(FakeResources::VersionData data) : data_(std::move(data)) {}

  bool query(std::string_view subBlock, std::vector<std::uint8_t>* out) override {
    for (const auto& [name, bytes] : data_) {
      if (equalsNoCase(name, subBlock)) {
        *out = bytes;
        return true;
      }
    }
    return false;
  }

 private:
  FakeResources::VersionData data_;
};

void putU32(std::vector<std::uint8_t>* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void putU16(std::vector<std::uint8_t>* out, std::uint16_t v) {
  out->push_back(static_cast<std::uint8_t>(v));
  out->push_back(static_cast<std::uint8_t>(v >> 8));
}

// Paths compare like Windows paths.
bool samePath(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] == '/' ? '\\' : lowerAscii(a[i]);
    char y = b[i] == '/' ? '\\' : lowerAscii(b[i]);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string FakeResources::programPath() { return program; }

std::unique_ptr<VersionResource> FakeResources::loadVersion(std::string_view filePath) {
  ++loadCount;
  for (const auto& [path, data] : versions) {
    if (samePath(path, filePath)) return std::make_unique<FakeVersionResource>(data);
  }
  return nullptr;
}

std::uint16_t FakeResources::userDefaultLanguage() { return language; }

std::vector<std::uint8_t> FakeResources::fixedInfo(std::uint16_t a, std::uint16_t b,
                                                   std::uint16_t c, std::uint16_t d) {
  // VS_FIXEDFILEINFO, little-endian.
  std::vector<std::uint8_t> out;
  out.reserve(52);
  const std::uint32_t ms = (std::uint32_t{a} << 16) | b;
  const std::uint32_t ls = (std::uint32_t{c} << 16) | d;
  putU32(&out, 0xFEEF04BDu);  // signature
  putU32(&out, 0x00010000u);  // structure version
  putU32(&out, ms);           // file version
  putU32(&out, ls);
  putU32(&out, ms);  // product version
  putU32(&out, ls);
  putU32(&out, 0x3F);     // flags mask
  putU32(&out, 0);        // flags
  putU32(&out, 0x40004);  // VOS_NT_WINDOWS32
  putU32(&out, 1);        // VFT_APP
  putU32(&out, 0);        // subtype
  putU32(&out, 0);        // date
  putU32(&out, 0);
  return out;
}

std::vector<std::uint8_t> FakeResources::translations(
    const std::vector<std::pair<std::uint16_t, std::uint16_t>>& pairs) {
  std::vector<std::uint8_t> out;
  for (const auto& [language, codePage] : pairs) {
    putU16(&out, language);
    putU16(&out, codePage);
  }
  return out;
}

// --- FakePlatform ----------------------------------------------------------

FakePlatform::FakePlatform()
    : platform_{clock, codePage, debug,   env,       fs,    registry, resources,    shell,
                sync,  devices,  os,      http, processes, sharedMemory, windows, tasks, signatures} {
  shell.fs = &fs;
  resources.fs = &fs;
}

}  // namespace kelva::platform::fake
