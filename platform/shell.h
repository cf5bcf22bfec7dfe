// The shell: special folders, shortcuts, starting a document or batch file,
// and message boxes.
//
// Windows: SHGetSpecialFolderLocation + SHGetPathFromIDListA, IShellLinkA +
// IPersistFile, ShellExecuteA, MessageBoxW (the texts converted from UTF-8).
// Posix: XDG folders, ".desktop" files, /bin/sh on the command runner's
// script (docs/platform.md); a message box is printed on standard error,
// written to the debug output as a trace line and answered with kIdOk at once
// (no window system is needed).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelva::platform {

// Shell folder identifiers (the Windows CSIDL numbers).
inline constexpr int kCsidlDesktop = 0x0000;
inline constexpr int kCsidlPrograms = 0x0002;
inline constexpr int kCsidlPersonal = 0x0005;
inline constexpr int kCsidlStartup = 0x0007;
inline constexpr int kCsidlRecent = 0x0008;
inline constexpr int kCsidlStartMenu = 0x000b;
inline constexpr int kCsidlDesktopDirectory = 0x0010;
inline constexpr int kCsidlCommonStartMenu = 0x0016;
inline constexpr int kCsidlCommonPrograms = 0x0017;
inline constexpr int kCsidlCommonDesktopDirectory = 0x0019;
inline constexpr int kCsidlAppData = 0x001a;
inline constexpr int kCsidlLocalAppData = 0x001c;
inline constexpr int kCsidlProgramFiles = 0x0026;

// Message box styles and answers (the MB_* and ID* numbers).
inline constexpr std::uint32_t kMbOk = 0x0;
inline constexpr std::uint32_t kMbIconError = 0x10;
inline constexpr std::uint32_t kMbIconWarning = 0x30;
inline constexpr std::uint32_t kMbIconInformation = 0x40;
inline constexpr int kIdOk = 1;

struct ShortcutSpec {
  std::string target;       // the program or document the shortcut opens
  std::string description;  // may be empty
  std::string iconPath;     // empty: none
  int iconIndex = 0;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // The folder's path, without a trailing separator. False when the system
  // has no such folder. The folder exists afterwards.
  virtual bool specialFolderPath(int csidl, std::string* path) = 0;

  // Writes a shortcut. `linkPath` is the Windows name of the link
  // ("<folder>\<name>.lnk"); the posix backend writes the ".desktop" file of
  // the same stem instead (see shortcutFile).
  virtual bool createShortcut(std::string_view linkPath, const ShortcutSpec& shortcut) = 0;
  // The file createShortcut writes for linkPath.
  virtual std::string shortcutFile(std::string_view linkPath) = 0;

  // ShellExecute: starts `file` with `verb` ("open") and `parameters` in
  // `directory`, without waiting. Returns a value above 32 on success, else
  // the shell's error number (32 or less).
  virtual std::intptr_t execute(std::string_view verb, std::string_view file,
                                std::string_view parameters, std::string_view directory,
                                bool showWindow) = 0;

  // The command runner's script, in this system's command language, with the
  // line ends the command interpreter expects. It runs its arguments as one
  // command (at most nine words), first deleting "~done.ok" and "~done.err" in
  // its working folder, then writes "~done.ok" when the command's exit level
  // is below 1 and "~done.err" otherwise. `pause` adds a final pause, for a
  // runner whose window is shown.
  virtual std::string commandRunnerScript(bool pause) = 0;

  // Shows a modal message box without owner window; returns the button the
  // user chose (kIdOk), 0 when the box could not be shown. Text and caption
  // are UTF-8 (not the ANSI code page), so that every language shows on
  // every system. May be called from any thread.
  virtual int messageBox(std::string_view text, std::string_view caption, std::uint32_t style) = 0;
};

}  // namespace kelva::platform
