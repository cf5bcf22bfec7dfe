// Shell: special folders, shell links, ShellExecute, the command runner's
// batch file and MessageBoxW.
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include "platform/win32/com_ptr.h"
#include "platform/utf8.h"
#include "platform/win32/support.h"

namespace kelva::platform::win32 {
namespace {

class Win32Shell final : public Shell {
 public:
  bool specialFolderPath(int csidl, std::string* path) override {
    LPITEMIDLIST pidl = nullptr;
    if (FAILED(SHGetSpecialFolderLocation(nullptr, csidl, &pidl)) || pidl == nullptr) return false;
    char buffer[MAX_PATH + 1] = {};
    BOOL ok = SHGetPathFromIDListA(pidl, buffer);
    CoTaskMemFree(pidl);
    if (!ok || buffer[0] == '\0') return false;
    std::string folder = buffer;
    while (folder.size() > 1 && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
    // SHCreateDirectory is missing from older shells; making each level is
    // enough for a folder the system has just named.
    if (!createDirectories(folder)) return false;
    *path = std::move(folder);
    return true;
  }

  bool createShortcut(std::string_view linkPath, const ShortcutSpec& shortcut) override {
    wchar_t wideLink[MAX_PATH];
    std::string link = nativePath(linkPath);
    if (MultiByteToWideChar(CP_ACP, 0, link.c_str(), -1, wideLink, MAX_PATH) == 0) return false;

    ComScope com;
    if (!com.usable()) return false;
    ComPtr<IShellLinkA> shellLink;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                                shellLink.outVoid()))) {
      return false;
    }
    if (FAILED(shellLink->SetPath(nativePath(shortcut.target).c_str()))) return false;
    if (FAILED(shellLink->SetDescription(shortcut.description.c_str()))) return false;
    if (!shortcut.iconPath.empty() &&
        FAILED(shellLink->SetIconLocation(nativePath(shortcut.iconPath).c_str(), shortcut.iconIndex))) {
      return false;
    }
    ComPtr<IPersistFile> file;
    if (FAILED(shellLink->QueryInterface(IID_IPersistFile, file.outVoid()))) return false;
    return SUCCEEDED(file->Save(wideLink, TRUE));
  }

  std::string shortcutFile(std::string_view linkPath) override { return std::string(linkPath); }

  std::intptr_t execute(std::string_view verb, std::string_view file, std::string_view parameters,
                        std::string_view directory, bool showWindow) override {
    // The shell may hand the start to an extension that needs COM.
    ComScope com;
    std::string verbText(verb), fileText(file), parameterText(parameters), folder = nativePath(directory);
    HINSTANCE result = ShellExecuteA(nullptr, verbText.empty() ? nullptr : verbText.c_str(), fileText.c_str(),
                                     parameterText.empty() ? nullptr : parameterText.c_str(),
                                     folder.empty() ? nullptr : folder.c_str(),
                                     showWindow ? SW_SHOWNORMAL : SW_HIDE);
    return reinterpret_cast<std::intptr_t>(result);
  }

  std::string commandRunnerScript(bool pause) override {
    std::string text =
        "attrib -h -r -s ~done.ok\nattrib -h -r -s ~done.err\ndel /F ~done.ok\ndel /F ~done.err\n"
        "%1 %2 %3 %4 %5 %6 %7 %8 %9\nif ERRORLEVEL 1 goto error\n\n:done\necho done>~done.ok\ngoto end\n\n"
        ":error\necho error>~done.err\ngoto end\n\n:end\n";
    if (pause) text += "pause\n";
    // The caller writes the bytes as they are; cmd.exe expects CRLF.
    std::string out;
    out.reserve(text.size() * 2);
    for (char c : text) {
      if (c == '\n') out += '\r';
      out += c;
    }
    return out;
  }

  // The texts come as UTF-8 and go to the wide call, so that they show
  // whatever the system's ANSI code page is (Windows 9x has MessageBoxW too).
  int messageBox(std::string_view text, std::string_view caption, std::uint32_t style) override {
    const std::wstring wideText = wide(text);
    const std::wstring wideCaption = wide(caption);
    return MessageBoxW(nullptr, wideText.c_str(), wideCaption.c_str(), style);
  }

 private:
  static std::wstring wide(std::string_view utf8Text) {
    const std::u16string text = utf8::toUtf16(utf8Text);
    return std::wstring(text.begin(), text.end());
  }
};

}  // namespace

std::unique_ptr<Shell> createShell() { return std::make_unique<Win32Shell>(); }

}  // namespace kelva::platform::win32
