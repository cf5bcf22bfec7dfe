// The firmware package: unpacking it with the 7-Zip command-line tool, reading
// its description file "header.txt", and deciding whether it fits the player.
//
// The unpacking tool. It lives in the application folder as "7za.exe"; when no
// file can be opened there it is fetched from the catalogue's "APPLICATION7ZA"
// item into a temporary file and written to that name. It runs as a separate
// process:
//     "<tool>" x "<package>" -y -o"<work folder>"
// and succeeds when it ends within 60 seconds with exit code 0 (a tool that
// does not end in time is ended). The package and the work folder are given
// as the system names them (FileSystem::nativePath), because the tool is not
// our program and knows nothing of drive letters on Linux.
//
// On Linux the catalogue serves a Linux build of 7-Zip (Debian's "7zip"
// package ships it as /usr/bin/7zz). It is stored under the same name
// "7za.exe": the name is only a file name, the posix backend starts any file
// by its path, and it creates files whose names end in ".exe" executable, as
// Windows treats them. So the code is the same on both systems, and the
// catalogue decides which program arrives.
//
// Everything in the package is outside input. Before anything is used, the
// unpacked tree is walked: a symbolic link (which could lead a later write or
// read out of the work folder) or a name the file-system layer could not
// address refuses the package. The names the header gives (FILENAME,
// NEW FILENAME, TARGET, MESSAGE FILE, NOTE FILE and the program of LAUNCH)
// must be plain names inside the package, resp. a folder below the player's
// root: "..", drive letters, rooted paths, stream names, device names (CON,
// NUL, COM1, ...) and separators inside a file name refuse the package.
//
// "header.txt": see ParseFirmwareHeader for the grammar. Header values come in
// upper case; the unpacked files keep the case of the archive, so an unpacked
// file is found by its name without regard to case (FindUnpackedFile), as a
// Windows file system finds it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/settings/settings_store.h"
#include "common/util/trace.h"
#include "platform/platform.h"
#include "updater/catalogue/net_access.h"
#include "updater/catalogue/update_selection.h"
#include "updater/device/device_identity.h"
#include "updater/install/install_state.h"

namespace kelva::install {

inline constexpr char kSevenZipToolName[] = "7za.exe";
inline constexpr char kHeaderFileName[] = "header.txt";
// The error code of the error page for a player without room for the package.
inline constexpr int kFirmwareErrorNoSpace = 8;
// Firmware item states this part hands back.
inline constexpr int kPackageUsable = 6;
inline constexpr int kPackageUnusable = 7;

// Source unit of the trace lines of the download and installation steps.
inline constexpr char kPackageUnit[] = "URLDownloadPackage";

// --- The header grammar -------------------------------------------------------

// Reads "header.txt" as a C text stream reads it line by line into a buffer of
// 1024 bytes: "\r\n" becomes "\n", a line is cut after 1023 characters (the
// rest is the next line), text after a zero byte is not seen, and a read at
// the end of the file leaves the previous line in the buffer.
class HeaderLineReader {
 public:
  static constexpr std::size_t kLineBuffer = 1024;

  explicit HeaderLineReader(std::string_view bytes) : bytes_(bytes) {}
  // Reads the next line into line(); false at the end (line() unchanged).
  bool readLine();
  const std::string& line() const { return line_; }
  std::size_t tell() const { return pos_; }
  void seek(std::size_t position) { pos_ = position; }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
  std::string line_;
};

// The value of `key` in `line`: empty when the line (in upper case) lacks the
// key; otherwise the upper-cased line's last (length - key length)
// characters without a final line feed, which is the text after the key when
// the line starts with it.
std::string HeaderValue(std::string_view line, std::string_view key);

// A version text as a number: "." removed, then read as a decimal integer
// (leading blanks and a sign allowed, reading stops at the first non-digit,
// no digits give 0; too large values stop at the int range).
int VersionNumber(std::string_view text);
// A decimal integer as C's atoi reads it, kept within the int range.
int DecimalValue(std::string_view text);
// A byte count: leading blanks, then digits; false for anything else before
// the digits, for no digits, or for a value past 64 bits.
bool ByteCount(std::string_view text, std::uint64_t* bytes);

// One file group of the header.
struct HeaderFileGroup {
  std::string fileName;     // FILENAME
  std::string size;         // SIZE
  std::string target;       // TARGET
  std::string newFileName;  // NEW FILENAME, empty without an alternative
  std::string fromVersion;  // FROM VERSION (with NEW FILENAME)
};

// Why a header cannot be used, in reading order.
enum class HeaderFault {
  None,
  TotalFilesMissing,   // empty TOTAL FILES value
  TotalFilesUnusable,  // negative, or more than kMaxFirmwareFiles
  FileNameMissing,
  FileSizeMissing,
  TargetMissing,
  NewVersionMissing,
};

inline constexpr int kMaxFirmwareFiles = 1024;

// Everything "header.txt" says, read in the order of the grammar:
//   DEVICE: / VERSION: / REGION: / TOTAL FILES: N, then N groups of
//   FILENAME: / SIZE: / TARGET: [/ NEW FILENAME: / FROM VERSION:]
//   (alternatives are probed from the first group on and no longer after the
//   first group without one), then optionally MESSAGE FILE: / MESSAGE
//   VERSION:, NOTE FILE: / NOTE VERSION:, and LAUNCH: on the line read last.
// Keys are found anywhere in a line without regard to case (HeaderValue).
struct FirmwareHeader {
  std::string deviceLine;  // the first line as read
  std::string device;
  std::string version;
  std::string region;  // the first character of the value
  int fileCount = 0;
  std::vector<HeaderFileGroup> groups;  // complete groups, in order
  std::string messageFile, messageVersion;
  std::string noteFile, noteVersion;
  std::string launch;
  HeaderFault fault = HeaderFault::None;  // where the reading stopped
};

// Pure: reads the header's text. Any byte string is accepted.
FirmwareHeader ParseFirmwareHeader(std::string_view bytes);

// A plain file name inside the package: not empty, no separator, drive or
// stream colon, wildcard or control character, not only dots and blanks, and
// not a device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, CONIN$, CONOUT$,
// with or without an extension).
bool IsSafePackageName(std::string_view name);
// A TARGET value: "/" (the player's root) or a relative folder path whose
// parts are safe names ("/" or "\" between them, one trailing separator
// allowed).
bool IsSafeTarget(std::string_view target);
// The program of a LAUNCH command line: its first word (quoted or up to the
// first blank).
std::string LaunchProgram(std::string_view command);

// `folder` and `name` joined with one "\".
// Either path separator ("\\" or "/"): the program's paths use both.
inline bool isPathSeparator(char c) { return c == '\\' || c == '/'; }

std::string JoinPath(std::string_view folder, std::string_view name);
// The player path of a file: the drive root and the name for "/", else the
// root, the target folder and the name.
std::string FirmwareTargetPath(std::string_view drive, std::string_view target, std::string_view fileName);

// The path of `name` in `folder`: the name as given when such a file opens,
// else the first entry of the folder whose name equals it without regard to
// case, else the name as given.
std::string FindUnpackedFile(platform::FileSystem& fs, std::string_view folder, std::string_view name);

// --- The package check ----------------------------------------------------------

struct FirmwarePackageHooks {
  // The user-interface language id for the message and note (1033 when empty).
  std::function<int()> languageId;
};

class FirmwarePackage {
 public:
  // The unpacking tool gets this long.
  static constexpr int kUnpackTimeoutSeconds = 60;
  static constexpr std::uint32_t kPollMs = 50;
  // A header longer than this is not a header.
  static constexpr std::uint64_t kMaxHeaderBytes = 1u << 20;
  // Bounds of the walk over the unpacked tree.
  static constexpr int kMaxTreeDepth = 32;
  static constexpr std::size_t kMaxTreeEntries = 100000;

  FirmwarePackage(platform::Platform& platform, NetAccess& net, SettingsStore& settings, const DeviceState& device,
                  CatalogueResults& results, InstallState& install, std::atomic<int>& errorCode,
                  FirmwarePackageHooks hooks = {});

  // The unpacking step of the firmware download: provides the tool, unpacks
  // the package into the work folder and checks it. kPackageUsable (6) or
  // kPackageUnusable (7). The caller deletes the package file and signals.
  int UnpackAndCheck();

  // Reads "header.txt" of the work folder into the selected firmware entry
  // and the file table. Mode 0 checks the package against the player and the
  // entry; mode 1 rebuilds the entry after a restart. 1 usable, 0 not.
  int IsFirmwarePackageCompatible(int mode);

  // The tool in the application folder, fetched when missing; its path.
  std::string ProvideSevenZip();
  // Runs the tool; true when it unpacked and the tree stays in the folder.
  bool ExtractPackage(const std::string& toolPath);
  // True when nothing in the unpacked tree is a link or an unaddressable name.
  bool CheckUnpackedTree();

 private:
  FirmwareEntry* selectedEntry();
  bool copyFileContents(const std::string& from, const std::string& to);

  platform::Platform& p_;
  NetAccess& net_;
  SettingsStore& settings_;
  const DeviceState& device_;
  CatalogueResults& results_;
  InstallState& install_;
  std::atomic<int>& errorCode_;
  FirmwarePackageHooks hooks_;
  Trace trace_;
};

}  // namespace kelva::install
