// The gate every downloaded program passes before it runs or is put in place
// (the 7-Zip tool, the program a firmware package launches, the media
// converter): its signature must be our publisher's
// (platform::ProgramSignatures). A refused program is deleted together with
// its detached signature, so that nothing runs it later, and the trace names
// the reason and the file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/util/trace.h"
#include "platform/platform.h"

namespace kelva::install {

// True when the program may run or be put in place. Otherwise the program
// and its detached signature are gone and the trace has a line
// "<unit> - <function>: Refused the program (<reason>): <path>".
bool AcceptDownloadedProgram(platform::Platform& p, Trace& trace, const char* unit, const char* function,
                             const std::string& path);

// Whether a downloaded file that the updater treats as a document (the user
// manual, whose name and type come from the catalogue) is one by its name:
// its extension is ".pdf" or ".txt" (any case), or it has none. Anything
// else may be a program to the system that opens it from its shortcut
// (".exe", ".scr", ".bat", ".desktop", ...), and must then pass
// AcceptDownloadedProgram. Trailing points and blanks are ignored, as
// Windows drops them.
bool IsDocumentFileName(const std::string& path);

// Where the platform's signatures are detached files: their path beside
// `path`; empty when the signature is inside the program.
std::string DetachedSignaturePath(platform::Platform& p, const std::string& path);

// A download of `url` into `path`; true when the whole body arrived.
using FetchFile = std::function<bool(const std::string& url, const std::string& path)>;

// Fetches the detached signature that the catalogue serves beside a program
// (url + suffix) into its place beside the program (path + suffix). Nothing
// to do where signatures are embedded. A failed fetch leaves no signature
// file behind (the check then finds the program not signed).
void FetchDetachedSignature(platform::Platform& p, const FetchFile& fetch, const std::string& url,
                            const std::string& path);

// The kind of machine code a program file holds: its container (a Windows PE
// file or an ELF file) and the machine it is built for. A program of another
// kind does not start on this system, whoever signed it.
struct ProgramKind {
  enum Format : std::uint8_t { kPe = 1, kElf = 2 };
  std::uint8_t format = 0;
  std::uint16_t machine = 0;  // PE: the file header's Machine; ELF: e_machine
  std::uint8_t elfClass = 0;  // ELF: 1 for 32-bit, 2 for 64-bit
  std::uint8_t elfData = 0;   // ELF: 1 little endian, 2 big endian
  bool operator==(const ProgramKind& o) const {
    return format == o.format && machine == o.machine && elfClass == o.elfClass && elfData == o.elfData;
  }
  bool operator!=(const ProgramKind& o) const { return !(*this == o); }
};

// Reads the kind from the file's headers; false when it is neither a PE nor
// an ELF file (missing, too short, garbage).
bool ReadProgramKind(platform::FileSystem& fs, const std::string& path, ProgramKind* out);

// Whether the program at `path` is of the running program's kind. False with
// *why ("not a program", "wrong architecture") when it is not; true when the
// running program's own kind cannot be read (nothing to compare with).
bool RunsLikeThisProgram(platform::Platform& p, const std::string& path, std::string* why);

}  // namespace kelva::install
