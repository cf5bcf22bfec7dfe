/*
 * Unpacks a downloaded firmware package with an external unpacking tool and checks it before
 * installation. UnpackAndCheck drives the steps in order: ProvideSevenZip makes the tool
 * available, ExtractPackage runs it and then checks the unpacked tree, and
 * IsFirmwarePackageCompatible reads the package's header text. The free functions before the class
 * split that header into lines and key/value pairs and judge every name and target it contains.
 * The check writes its results into the shared install state (the firmware file list, the launch
 * command and the free space) and into the chosen catalogue entry, and it reports a lack of space
 * through the shared error code.
 */
#include "updater/install/firmware_package.h"

#include <climits>
#include <cstring>
#include <memory>

#ifndef _WIN32
#include <filesystem>
#include <system_error>
#endif

#include "common/util/file_helper.h"
#include "common/util/temp_file_names.h"
#include "common/util/text_case.h"
#include "common/util/xml_reader.h"
#include "updater/device/disk_helpers.h"
#include "updater/install/program_check.h"

namespace kelva::install {

namespace {

// These names only label trace lines; they do not change what the code does.
constexpr char kUnpackFunction[] = "URLDownloadFirmware";
constexpr char kCheckFunction[] = "IsFirmwarePackageCompatible";
// A detached signature is four short lines.
constexpr std::uint64_t kMaxSignatureBytes = 4096;

// HeaderValue upper-cases the line before it searches, so every key must be upper case, including
// its colon and trailing blank.
constexpr char kKeyDevice[] = "DEVICE: ";
constexpr char kKeyVersion[] = "VERSION: ";
constexpr char kKeyRegion[] = "REGION: ";
constexpr char kKeyTotalFiles[] = "TOTAL FILES: ";
constexpr char kKeyFileName[] = "FILENAME: ";
constexpr char kKeySize[] = "SIZE: ";
constexpr char kKeyTarget[] = "TARGET: ";
constexpr char kKeyNewFileName[] = "NEW FILENAME: ";
constexpr char kKeyFromVersion[] = "FROM VERSION: ";
constexpr char kKeyMessageFile[] = "MESSAGE FILE: ";
constexpr char kKeyMessageVersion[] = "MESSAGE VERSION: ";
constexpr char kKeyNoteFile[] = "NOTE FILE: ";
constexpr char kKeyNoteVersion[] = "NOTE VERSION: ";
constexpr char kKeyLaunch[] = "LAUNCH: ";

// Reads a signed decimal number as atoi does, saturating at the int range.
int readInteger(std::string_view text) {
  // Skips a blank and the characters '\t' through '\r', the same set that isspace uses in the C
  // locale.
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Capping at INT_MAX+1 lets "-2147483648" negate to exactly INT_MIN. "99999999999" stops at
    // INT_MAX+1 and is then clamped to INT_MAX.
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// For example, "con.txt" gives the base "CON", and "Com1 .bin" gives "COM1" once the trailing
// blank is dropped, so both count as device names.
bool isDeviceName(std::string_view name) {
  // The part before the first dot, without trailing blanks, names the device.
  std::string base(name.substr(0, name.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  base = platform::upperAscii(base);
  static const char* const kPlain[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"};
  for (const char* d : kPlain) {
    if (base == d) return true;
  }
  // Only one digit is accepted after COM or LPT, so "COM1" is a device name but "COM10" is not.
  if (base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) && base[3] >= '0' &&
      base[3] <= '9') {
    return true;
  }
  return false;
}

}  // namespace

// --- The header grammar -------------------------------------------------------

bool HeaderLineReader::readLine() {
  // At the end of the bytes this returns false and leaves line_ as it was, so callers that ignore
  // the result see the previous line again.
  if (pos_ >= bytes_.size()) return false;
  std::string piece;
  // A line longer than kLineBuffer-1 characters comes back in pieces, and the remainder arrives on
  // the next call.
  while (pos_ < bytes_.size() && piece.size() < kLineBuffer - 1) {
    char c = bytes_[pos_];
    // A CRLF pair becomes one '\n' and counts as one character. A lone '\r' is kept as ordinary
    // text.
    if (c == '\r' && pos_ + 1 < bytes_.size() && bytes_[pos_ + 1] == '\n') {
      ++pos_;
      c = '\n';
    }
    ++pos_;
    piece.push_back(c);
    if (c == '\n') break;
  }
  // The buffer is a C string: a zero byte ends what is seen of it.
  const std::size_t zero = piece.find('\0');
  if (zero != std::string::npos) piece.resize(zero);
  line_ = std::move(piece);
  return true;
}

// Returns empty when the key is not in the line. Otherwise the value is the upper-cased line with
// its first key-length characters dropped and one trailing '\n' removed, so "version: 1.2\n" gives
// "1.2".
std::string HeaderValue(std::string_view line, std::string_view key) {
  const std::string upper = platform::upperAscii(line);
  if (upper.find(key) == std::string::npos) return std::string();
  std::string value = upper.substr(key.size());
  if (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

// Drops the dots and reads what remains as a number, so "1.2.3" gives 123, "1.10" gives 110 and
// "1.9" gives 19.
int VersionNumber(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c != '.') digits.push_back(c);
  }
  return readInteger(digits);
}

int DecimalValue(std::string_view text) { return readInteger(text); }

// Unlike readInteger, this accepts only blanks and '+' before the digits. It needs at least one
// digit, ignores any text after them, and fails on overflow instead of saturating. For example,
// "1024 bytes" gives 1024.
bool ByteCount(std::string_view text, std::uint64_t* bytes) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  if (i < text.size() && text[i] == '+') ++i;
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    const std::uint64_t d = static_cast<std::uint64_t>(text[i] - '0');
    // value*10+d fits in 64 bits exactly when value <= (UINT64_MAX-d)/10.
    if (value > (UINT64_MAX - d) / 10) return false;
    value = value * 10 + d;
  }
  // On failure *bytes is left untouched.
  if (digits == 0) return false;
  *bytes = value;
  return true;
}

// Reads the lines in a fixed order: device, version, region, total, then FILENAME, SIZE and TARGET
// for each file. A missing field sets fault and returns with the groups that were complete up to
// that point.
FirmwareHeader ParseFirmwareHeader(std::string_view bytes) {
  FirmwareHeader h;
  HeaderLineReader reader(bytes);
  // The result of readLine is ignored, so past the end of the text a key is looked for in the last
  // line again.
  auto next = [&reader](const char* key) {
    reader.readLine();
    return HeaderValue(reader.line(), key);
  };

  reader.readLine();
  h.deviceLine = reader.line();
  h.device = HeaderValue(h.deviceLine, kKeyDevice);
  h.version = next(kKeyVersion);
  // Only the first character of the region value is kept, so "EU" is stored as "E".
  h.region = next(kKeyRegion).substr(0, 1);
  const std::string total = next(kKeyTotalFiles);
  if (total.empty()) {
    h.fault = HeaderFault::TotalFilesMissing;
    return h;
  }
  h.fileCount = DecimalValue(total);
  // A negative count, or one above kMaxFirmwareFiles, stops parsing before any group is read.
  if (h.fileCount < 0 || h.fileCount > kMaxFirmwareFiles) {
    h.fault = HeaderFault::TotalFilesUnusable;
    return h;
  }

  // The optional NEW FILENAME/FROM VERSION pair is looked for only while every earlier group had
  // one. The first group without it switches the probe off for all later groups.
  bool probing = true;
  for (int i = 0; i < h.fileCount; ++i) {
    HeaderFileGroup g;
    g.fileName = next(kKeyFileName);
    if (g.fileName.empty()) {
      h.fault = HeaderFault::FileNameMissing;
      return h;
    }
    g.size = next(kKeySize);
    if (g.size.empty()) {
      h.fault = HeaderFault::FileSizeMissing;
      return h;
    }
    g.target = next(kKeyTarget);
    if (g.target.empty()) {
      h.fault = HeaderFault::TargetMissing;
      return h;
    }
    if (probing) {
      // seek(mark) un-reads the probed line, so the next group's FILENAME is read from it.
      const std::size_t mark = reader.tell();
      const std::string alternative = next(kKeyNewFileName);
      if (alternative.empty()) {
        reader.seek(mark);
        probing = false;
      } else {
        g.newFileName = alternative;
        g.fromVersion = next(kKeyFromVersion);
        if (g.fromVersion.empty()) {
          h.fault = HeaderFault::NewVersionMissing;
          return h;
        }
      }
    }
    h.groups.push_back(std::move(g));
  }

  // After the groups: an optional message, an optional note, and a launch
  // line looked for on the line read last.
  reader.readLine();
  // With no message line the note is looked for on this same line. With a message, the note comes
  // two lines later, after MESSAGE VERSION.
  if (!reader.line().empty()) {
    h.messageFile = HeaderValue(reader.line(), kKeyMessageFile);
    auto readNote = [&] {
      h.noteFile = HeaderValue(reader.line(), kKeyNoteFile);
      if (!h.noteFile.empty()) h.noteVersion = next(kKeyNoteVersion);
    };
    if (h.messageFile.empty()) {
      readNote();
    } else {
      h.messageVersion = next(kKeyMessageVersion);
      reader.readLine();
      readNote();
    }
    h.launch = HeaderValue(reader.line(), kKeyLaunch);
  }
  return h;
}

// Rejects control characters, DEL and the characters that Windows forbids in names. It also
// rejects names made only of dots and blanks, such as "." or "..", and device names such as
// "nul.bin".
bool IsSafePackageName(std::string_view name) {
  if (name.empty()) return false;
  bool onlyDotsAndBlanks = true;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || std::strchr("\\/:*?\"<>|", c) != nullptr) return false;
    if (c != '.' && c != ' ') onlyDotsAndBlanks = false;
  }
  if (onlyDotsAndBlanks) return false;
  return !isDeviceName(name);
}

// "/" stands for the drive's root. Any other target is relative: it has no leading separator and
// at most one trailing one, and each of its components must pass IsSafePackageName. So "a//b"
// fails on its empty middle component.
bool IsSafeTarget(std::string_view target) {
  if (target == "/") return true;
  if (target.empty() || isPathSeparator(target.front())) return false;
  std::string_view rest = target;
  if (isPathSeparator(rest.back())) rest.remove_suffix(1);
  while (!rest.empty()) {
    std::size_t end = 0;
    while (end < rest.size() && !isPathSeparator(rest[end])) ++end;
    if (!IsSafePackageName(rest.substr(0, end))) return false;
    if (end == rest.size()) return true;
    rest.remove_prefix(end + 1);
    if (rest.empty()) return false;  // two separators in a row at the end
  }
  return false;
}

// Returns the program part of a command line. "\"my tool.exe\" /s" gives "my tool.exe" (an
// unclosed quote runs to the end), and "run.exe /q" gives "run.exe".
std::string LaunchProgram(std::string_view command) {
  std::size_t i = 0;
  while (i < command.size() && command[i] == ' ') ++i;
  if (i < command.size() && command[i] == '"') {
    const std::size_t close = command.find('"', i + 1);
    return std::string(command.substr(i + 1, close == std::string_view::npos ? std::string_view::npos
                                                                               : close - i - 1));
  }
  const std::size_t blank = command.find_first_of(" \t", i);
  return std::string(command.substr(i, blank == std::string_view::npos ? std::string_view::npos : blank - i));
}

// Adds a backslash only when the folder is non-empty and does not already end in a separator, so
// "work" and "a.bin" give "work\a.bin".
std::string JoinPath(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (!path.empty() && !isPathSeparator(path.back())) path += '\\';
  path.append(name);
  return path;
}

// A target "FW/" loses its trailing separator before joining, so drive, "FW" and the file name are
// joined with exactly one separator between each.
std::string FirmwareTargetPath(std::string_view drive, std::string_view target, std::string_view fileName) {
  if (target == "/") return JoinPath(drive, fileName);
  std::string folder(target);
  while (!folder.empty() && isPathSeparator(folder.back())) folder.pop_back();
  return JoinPath(JoinPath(drive, folder), fileName);
}

// Falls back to a case-insensitive match from the folder listing, because unpacked names may
// differ in case from the header's upper-cased names.
std::string FindUnpackedFile(platform::FileSystem& fs, std::string_view folder, std::string_view name) {
  const std::string exact = JoinPath(folder, name);
  platform::FileInfo info;
  if (fs.getInfo(exact, &info) == platform::kOk) return exact;
  std::vector<platform::DirEntry> entries;
  if (fs.listDirectory(folder, &entries) == platform::kOk) {
    for (const platform::DirEntry& e : entries) {
      if (platform::equalsNoCase(e.name, name)) return JoinPath(folder, e.name);
    }
  }
  // With no match the exact path is returned anyway, so a later size or open check on it fails.
  return exact;
}

// --- The package check ----------------------------------------------------------

FirmwarePackage::FirmwarePackage(platform::Platform& platform, NetAccess& net, SettingsStore& settings,
                                 const DeviceState& device, CatalogueResults& results, InstallState& install,
                                 std::atomic<int>& errorCode, FirmwarePackageHooks hooks)
    : p_(platform),
      net_(net),
      settings_(settings),
      device_(device),
      results_(results),
      install_(install),
      errorCode_(errorCode),
      hooks_(std::move(hooks)),
      trace_(platform.debug) {}

// Returns kPackageUsable only when extraction succeeded and the check in mode 0 (compare with the
// chosen entry, renaming files) returned 1.
int FirmwarePackage::UnpackAndCheck() {
  const std::string tool = ProvideSevenZip();
  if (!ExtractPackage(tool)) {
    trace_.debugTrace("%s - %s: Failed to extract package: %s\n", kPackageUnit, kUnpackFunction,
                      install_.packageFile.c_str());
    return kPackageUnusable;
  }
  trace_.debugTrace("%s - %s: Extract package successfuly into: %s\n", kPackageUnit, kUnpackFunction,
                    install_.packageWorkFolder.c_str());
  // errorCode_ decides only which trace line is written. The check sets it when the player lacks
  // space.
  if (IsFirmwarePackageCompatible(0) == 1) return kPackageUsable;
  if (errorCode_ == kFirmwareErrorNoSpace) {
    trace_.debugTrace("%s - %s: Not enough space on device.\n", kPackageUnit, kUnpackFunction);
  } else {
    trace_.debugTrace("%s - %s: Firmware package is not compatible.\n", kPackageUnit, kUnpackFunction);
  }
  return kPackageUnusable;
}

// Always returns the tool's path, even when nothing could be stored there; a missing or bad tool
// is caught later by AcceptDownloadedProgram or by the unpacking itself.
std::string FirmwarePackage::ProvideSevenZip() {
  const std::string toolPath = install_.applicationFolder + kSevenZipToolName;
  std::unique_ptr<platform::File> file;
  // A tool that can already be opened for reading is reused without downloading it again.
  if (p_.fs.open(toolPath, platform::FileAccess::Read, platform::FileDisposition::OpenExisting, {}, &file) ==
      platform::kOk) {
    return toolPath;
  }
  const std::string& url = results_.records.sevenZip.url;
  if (url.empty()) {
    trace_.debugTrace("%s - %s: No unpacking tool offered by the catalogue\n", kPackageUnit, kUnpackFunction);
    return toolPath;
  }
  TempFileNames names(p_.env, p_.clock, p_.debug);
  const std::string temp = names.makeTempFileName();
  // The download's own result is not needed: a missing or broken tool shows
  // up as a failed unpacking.
  net_.downloadUrlToFile(url, temp, kMaxStoredFileBytes);
  // The download goes to a temporary name first and is deleted afterwards, so only a complete copy
  // reaches the tool's path.
  if (!copyFileContents(temp, toolPath)) {
    trace_.debugTrace("%s - %s: Could not store the unpacking tool: %s\n", kPackageUnit, kUnpackFunction,
                      toolPath.c_str());
  }
  p_.fs.deleteFile(temp);
  // Fetches the detached signature that belongs to the tool's URL, limited to kMaxSignatureBytes,
  // for the check made before each run.
  FetchDetachedSignature(
      p_, [this](const std::string& from, const std::string& to) {
        return net_.downloadUrlToFile(from, to, kMaxSignatureBytes);
      },
      url, toolPath);
  return toolPath;
}

// Written through open/write rather than copied, so that the new file is made
// as a program is (see the header comment).
bool FirmwarePackage::copyFileContents(const std::string& from, const std::string& to) {
  // Reads and writes in 64 KiB chunks.
  std::unique_ptr<platform::File> in, out;
  if (p_.fs.open(from, platform::FileAccess::Read, platform::FileDisposition::OpenExisting, {}, &in) !=
      platform::kOk) {
    return false;
  }
  if (p_.fs.open(to, platform::FileAccess::Write, platform::FileDisposition::CreateAlways, {}, &out) !=
      platform::kOk) {
    return false;
  }
  std::vector<char> buffer(1u << 16);
  for (;;) {
    std::size_t got = 0;
    if (in->read(buffer.data(), buffer.size(), &got) != platform::kOk) break;
    // A zero-byte read means the end of the input. Success also requires the output to close
    // without error.
    if (got == 0) return out->close() == platform::kOk;
    std::size_t written = 0;
    if (out->write(buffer.data(), got, &written) != platform::kOk) break;
  }
  // After any read or write error the partly written output is closed and deleted, so no partial
  // program is left at the target.
  out->close();
  p_.fs.deleteFile(to);
  return false;
}

// Any path containing a quote is refused, because it would end its quoted argument early and
// change the command line.
bool FirmwarePackage::ExtractPackage(const std::string& toolPath) {
  std::string work = p_.fs.nativePath(install_.packageWorkFolder);
  // A separator before the closing quote would escape the quote.
  while (work.size() > 1 && isPathSeparator(work.back())) work.pop_back();
  const std::string package = p_.fs.nativePath(install_.packageFile);
  if (toolPath.find('"') != std::string::npos || work.find('"') != std::string::npos ||
      package.find('"') != std::string::npos) {
    return false;
  }
  // Every path is quoted, and -o is joined to the output folder with no blank between them.
  const std::string command = "\"" + toolPath + "\" x \"" + package + "\" -y -o\"" + work + "\"";
  // Checked before every run: the tool stays in the application folder
  // between runs, where anything may have replaced it.
  if (!AcceptDownloadedProgram(p_, trace_, kPackageUnit, kUnpackFunction, toolPath)) return false;
  platform::SysError error = platform::kOk;
  // On failure error holds the system code for the trace line.
  std::unique_ptr<platform::Process> process = p_.processes.start(command, &error);
  if (!process) {
    trace_.debugTrace("%s - %s: Could not start the unpacking tool (%u): %s\n", kPackageUnit, kUnpackFunction,
                      static_cast<unsigned>(error), command.c_str());
    return false;
  }
  // There is one check per slice plus one more, so N seconds at M ms per slice gives N*1000/M
  // sleeps and N*1000/M+1 checks. The last check does not sleep after it.
  const int polls = kUnpackTimeoutSeconds * static_cast<int>(1000 / kPollMs);
  bool ended = false;
  for (int i = 0; i <= polls; ++i) {
    if (process->wait(0) == platform::WaitStatus::Signaled) {
      ended = true;
      break;
    }
    if (i < polls) p_.clock.sleepMs(kPollMs);
  }
  // A tool that runs too long is ended, and up to 5 seconds are allowed for it to go.
  if (!ended) {
    trace_.debugTrace("%s - %s: The unpacking tool did not end within %d seconds\n", kPackageUnit,
                      kUnpackFunction, kUnpackTimeoutSeconds);
    process->terminate(1);
    process->wait(5000);
    return false;
  }
  std::uint32_t code = platform::kStillActive;
  // exitCode may fail, in which case code keeps kStillActive. Either that or any non-zero code
  // counts as a failed unpacking.
  if (!process->exitCode(&code) || code != 0) {
    trace_.debugTrace("%s - %s: The unpacking tool ended with %u\n", kPackageUnit, kUnpackFunction,
                      static_cast<unsigned>(code));
    return false;
  }
  // The tool's success alone is not enough: the unpacked files must also pass the tree check.
  return CheckUnpackedTree();
}

// Walks the unpacked folder depth-first with an explicit stack. The count of entries is kept over
// the whole tree, not per folder. Any folder that cannot be listed fails the whole check.
bool FirmwarePackage::CheckUnpackedTree() {
  struct Pending {
    std::string path;
    int depth;
  };
  std::vector<Pending> folders{{install_.packageWorkFolder, 0}};
  std::size_t seen = 0;
  while (!folders.empty()) {
    Pending folder = std::move(folders.back());
    folders.pop_back();
    std::vector<platform::DirEntry> entries;
    if (p_.fs.listDirectory(folder.path, &entries) != platform::kOk) {
      trace_.debugTrace("%s - %s: Cannot list the unpacked folder: %s\n", kPackageUnit, kUnpackFunction,
                        folder.path.c_str());
      return false;
    }
    for (const platform::DirEntry& e : entries) {
      const std::string path = JoinPath(folder.path, e.name);
      // The entry counter rises before the name test, so exceeding kMaxTreeEntries fails even when
      // every name is fine.
      if (++seen > kMaxTreeEntries || e.name.find_first_of("\\/:") != std::string::npos) {
        trace_.debugTrace("%s - %s: Unusable name in the package: %s\n", kPackageUnit, kUnpackFunction,
                          path.c_str());
        return false;
      }
#ifndef _WIN32
      // The seam has no notion of links; ask the system about the file it
      // names (a path the system does not know, as in the fakes, is no link).
      std::error_code ec;
      if (std::filesystem::is_symlink(std::filesystem::symlink_status(p_.fs.nativePath(path), ec))) {
        trace_.debugTrace("%s - %s: Link in the package: %s\n", kPackageUnit, kUnpackFunction, path.c_str());
        return false;
      }
#endif
      // The work folder is depth 0, so a folder nested kMaxTreeDepth+1 levels down fails.
      if (e.isDirectory) {
        if (folder.depth + 1 > kMaxTreeDepth) {
          trace_.debugTrace("%s - %s: Package folders nest too deep: %s\n", kPackageUnit, kUnpackFunction,
                            path.c_str());
          return false;
        }
        folders.push_back({path, folder.depth + 1});
      }
    }
  }
  return true;
}

// Returns null for a negative index or one past the end, so every caller must test for null first.
FirmwareEntry* FirmwarePackage::selectedEntry() {
  const int index = results_.chosenFirmware;
  if (index < 0 || static_cast<std::size_t>(index) >= results_.records.firmware.size()) return nullptr;
  return &results_.records.firmware[static_cast<std::size_t>(index)];
}

// Mode 0 compares the header with the chosen catalogue entry and renames unpacked files to their
// alternative names. Any other mode copies the header's version and region into the entry, along
// with size and date from the settings, and renames nothing. Returns 1 for usable and 0 otherwise.
int FirmwarePackage::IsFirmwarePackageCompatible(int mode) {
  const bool check = mode == 0;
  const DeviceIdentity& id = device_.identity;
  const int playerVersion = VersionNumber(id.version);
  const std::string& work = install_.packageWorkFolder;
  // Cleared first, so any return of 0 leaves no file list behind; the list is stored only at the
  // end.
  install_.firmwareFiles.clear();

  FirmwareEntry* entry = selectedEntry();
  if (entry == nullptr) {
    trace_.debugTrace("%s - %s: No firmware entry selected\n", kPackageUnit, kCheckFunction);
    return 0;
  }

  const std::string headerPath = JoinPath(work, kHeaderFileName);
  FileHelper files(p_.fs, p_.debug);
  // A size of 0 (an empty or missing file) and anything above kMaxHeaderBytes are refused before
  // the text is read.
  const std::uint64_t headerSize = files.GetFileSize(headerPath);
  if (headerSize == 0) {
    trace_.debugTrace("%s - %s: header file is empty: %s\n", kPackageUnit, kCheckFunction, headerPath.c_str());
    return 0;
  }
  if (headerSize > kMaxHeaderBytes) {
    trace_.debugTrace("%s - %s: header file is too large: %s\n", kPackageUnit, kCheckFunction, headerPath.c_str());
    return 0;
  }
  const std::string text = files.readFileToString(headerPath);
  const FirmwareHeader h = ParseFirmwareHeader(text);

  // Only the first two characters are compared, so "AB12" matches a player of type "AB34".
  if (h.device.substr(0, 2) != id.type.substr(0, 2)) {
    trace_.debugTrace("%s - %s: Device Series do not match: %s\n", kPackageUnit, kCheckFunction,
                      h.deviceLine.c_str());
    return 0;
  }
  // In mode 0 the version and region must equal the chosen entry's exactly, as upper-cased
  // strings.
  if (check) {
    if (h.version != entry->version) {
      trace_.debugTrace("%s - %s: Firmware version does not match: %s\n", kPackageUnit, kCheckFunction,
                        h.version.c_str());
      return 0;
    }
    if (h.region != entry->region) {
      trace_.debugTrace("%s - %s: Device region does not match: %s\n", kPackageUnit, kCheckFunction,
                        h.region.c_str());
      return 0;
    }
  } else {
    entry->version = h.version;
    entry->sizeText = settings_.RegGetStringValueFromKey(settings::kSettingsKey, settings::kFirmwareSize);
    entry->date = settings_.RegGetStringValueFromKey(settings::kSettingsKey, settings::kFirmwareDate);
    entry->region = h.region;
  }

  // Count faults are reported here, before entry->fileCount is overwritten. Group faults wait
  // until the complete groups have passed the name checks.
  switch (h.fault) {
    case HeaderFault::TotalFilesMissing:
      trace_.debugTrace("%s - %s: Total file not found: ", kPackageUnit, kCheckFunction);
      return 0;
    case HeaderFault::TotalFilesUnusable:
      trace_.debugTrace("%s - %s: Total file count is not usable: %d\n", kPackageUnit, kCheckFunction, h.fileCount);
      return 0;
    default:
      break;
  }
  entry->fileCount = h.fileCount;

  // The groups in order; a group that could not be read ends the check at
  // its place.
  auto unsafe = [this](const char* what, const std::string& value) {
    trace_.debugTrace("%s - %s: Unsafe %s in package header: %s\n", kPackageUnit, kCheckFunction, what,
                      value.c_str());
    return 0;
  };
  // Collects the files in header order before any of them is stored in the install state.
  std::vector<FirmwareFile> table;
  // Only groups that were read completely are checked, so an unsafe name before a missing field is
  // reported instead of that field.
  for (const HeaderFileGroup& g : h.groups) {
    if (!IsSafePackageName(g.fileName)) return unsafe("file name", g.fileName);
    if (!IsSafeTarget(g.target)) return unsafe("target", g.target);
    if (!g.newFileName.empty() && !IsSafePackageName(g.newFileName)) return unsafe("file name", g.newFileName);
  }
  if (h.fault != HeaderFault::None) {
    switch (h.fault) {
      case HeaderFault::FileNameMissing:
        trace_.debugTrace("%s - %s: Filename not found: ", kPackageUnit, kCheckFunction);
        break;
      case HeaderFault::FileSizeMissing:
        trace_.debugTrace("%s - %s: File size not found: ", kPackageUnit, kCheckFunction);
        break;
      case HeaderFault::TargetMissing:
        trace_.debugTrace("%s - %s: Firmware target not found: ", kPackageUnit, kCheckFunction);
        break;
      default:
        trace_.debugTrace("%s - %s: New version not found: ", kPackageUnit, kCheckFunction);
        break;
    }
    return 0;
  }
  if (!h.messageFile.empty() && !IsSafePackageName(h.messageFile)) return unsafe("message file", h.messageFile);
  if (!h.noteFile.empty() && !IsSafePackageName(h.noteFile)) return unsafe("note file", h.noteFile);
  // Only the program part of the launch line is checked, using the same rules as a plain file
  // name.
  if (!h.launch.empty() && !IsSafePackageName(LaunchProgram(h.launch))) return unsafe("program", h.launch);

  for (const HeaderFileGroup& g : h.groups) {
    FirmwareFile f{g.fileName, g.size, FirmwareTargetPath(id.drive, g.target, g.fileName)};
    // An alternative name applies when the player's version is at least FROM VERSION. For example,
    // player "1.2" (12) and from "1.0" (10) apply.
    if (!g.newFileName.empty() && playerVersion >= VersionNumber(g.fromVersion)) {
      // The rename happens only in mode 0 and does not overwrite an existing file. In the other
      // mode the table still names the alternative file without renaming anything.
      if (check) {
        const std::string from = FindUnpackedFile(p_.fs, work, g.fileName);
        if (p_.fs.moveFile(from, JoinPath(work, g.newFileName), false) != platform::kOk) {
          trace_.debugTrace("%s - %s: Failed to rename file: ", kPackageUnit, kCheckFunction);
          return 0;
        }
      }
      f.fileName = g.newFileName;
      f.targetPath = FirmwareTargetPath(id.drive, g.target, g.newFileName);
    }
    table.push_back(std::move(f));
  }

  bool messageApplies = false;
  bool noteApplies = false;
  // A message or note applies when its version is at least the player's. For example, message
  // "1.3" (13) applies to player "1.2" (12).
  if (!h.messageFile.empty() && !h.messageVersion.empty()) {
    entry->messageVersion = VersionNumber(h.messageVersion);
    messageApplies = entry->messageVersion >= playerVersion;
  }
  if (!h.noteFile.empty() && !h.noteVersion.empty()) {
    entry->noteVersion = VersionNumber(h.noteVersion);
    noteApplies = entry->noteVersion >= playerVersion;
  }
  // The command is kept whole, with its arguments, for the installation to run later.
  if (!h.launch.empty()) {
    install_.launch = true;
    install_.launchCommand = h.launch;
  }

  // Sizes: every file as the header says, the total from what is on disk.
  std::uint64_t total = 0;
  // Each file's size on disk must match its SIZE field. The total of the actual sizes is what the
  // free-space test uses.
  for (const FirmwareFile& f : table) {
    const std::uint64_t actual = files.GetFileSize(FindUnpackedFile(p_.fs, work, f.fileName));
    total += actual;
    std::uint64_t expected = 0;
    // A SIZE that ByteCount cannot read counts as a mismatch.
    if (!ByteCount(f.size, &expected) || expected != actual) {
      trace_.debugTrace("%s - %s: Firmware file size is not correct: ", kPackageUnit, kCheckFunction);
      return 0;
    }
  }

  entry->messageFound = 0;
  entry->noteFound = 0;
  // With no hook, a fixed language id is used for the message and note lookup.
  const int language = hooks_.languageId ? hooks_.languageId() : 1033;
  if (messageApplies) {
    trace_.debugTrace("%s - %s: Message found.", kPackageUnit, kCheckFunction);
    entry->messageFound = GetValueFromXMLByLanguage(p_.fs, trace_, FindUnpackedFile(p_.fs, work, h.messageFile),
                                                    u"message", language, &entry->messageText,
                                                    kFirmwareMessageUnits);
  }
  if (noteApplies) {
    trace_.debugTrace("%s - %s: Note found.", kPackageUnit, kCheckFunction);
    entry->noteFound = GetValueFromXMLByLanguage(p_.fs, trace_, FindUnpackedFile(p_.fs, work, h.noteFile), u"note",
                                                 language, &entry->noteText, kFirmwareMessageUnits);
  }

  // The free space is stored even when the check then fails.
  install_.playerFreeBytes = AvailableBytes(device_, p_.fs);
  // The space must be strictly greater than the total, so 100 bytes free for 100 bytes of files
  // fails. errorCode_ lets UnpackAndCheck report the reason.
  if (install_.playerFreeBytes <= total) {
    trace_.debugTrace("%s: Not enough space on device: %llu Bytes \n", kCheckFunction,
                      static_cast<unsigned long long>(install_.playerFreeBytes));
    errorCode_ = kFirmwareErrorNoSpace;
    return 0;
  }
  install_.firmwareFiles = std::move(table);
  return 1;
}

}  // namespace kelva::install
