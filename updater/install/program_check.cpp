/*
 * Decides whether a downloaded file may be run. AcceptDownloadedProgram asks the platform's
 * signature check and, on refusal, deletes the program and any detached signature beside it.
 * DetachedSignaturePath and FetchDetachedSignature derive that signature's path from the same
 * platform suffix. IsDocumentFileName judges a file by its extension alone. ReadProgramKind reads
 * the container and machine from the first header bytes of a PE or ELF file through readAt, and
 * RunsLikeThisProgram compares a candidate's kind with that of the running program.
 */
#include "updater/install/program_check.h"

#include <memory>

namespace kelva::install {

bool AcceptDownloadedProgram(platform::Platform& p, Trace& trace, const char* unit, const char* function,
                             const std::string& path) {
  const platform::SignatureVerdict verdict = p.signatures.verifyProgram(path);
  // A switched-off check accepts every program but leaves a trace line naming the verdict; an
  // accepted verdict returns below without any trace.
  if (verdict == platform::SignatureVerdict::CheckOff) {
    trace.debugTrace("%s - %s: Program accepted %s: %s\n", unit, function, platform::signatureVerdictText(verdict),
                     path.c_str());
    return true;
  }
  if (platform::signatureAccepted(verdict)) return true;
  trace.debugTrace("%s - %s: Refused the program (%s): %s\n", unit, function, platform::signatureVerdictText(verdict),
                   path.c_str());
  // Deleted so that no later step runs the refused file; the signature goes too, but only where
  // the platform keeps it in a separate file.
  p.fs.deleteFile(path);
  const std::string signature = DetachedSignaturePath(p, path);
  if (!signature.empty()) p.fs.deleteFile(signature);
  return false;
}

bool IsDocumentFileName(const std::string& path) {
  // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is the
  // name.
  std::string name = path.substr(path.find_last_of("\\/") + 1);
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  const std::size_t dot = name.find_last_of('.');
  // A name left without a point, such as "README", or one made only of points and blanks (empty
  // after trimming), counts as a document.
  if (dot == std::string::npos) return true;
  std::string extension = name.substr(dot + 1);
  for (char& c : extension) {
    // ASCII-only lowercasing: "Manual.PDF " trims to "Manual.PDF", giving extension "pdf", which
    // is accepted.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension == "pdf" || extension == "txt";
}

std::string DetachedSignaturePath(platform::Platform& p, const std::string& path) {
  const std::string suffix = p.signatures.detachedSignatureSuffix();
  return suffix.empty() ? std::string() : path + suffix;
}

void FetchDetachedSignature(platform::Platform& p, const FetchFile& fetch, const std::string& url,
                            const std::string& path) {
  const std::string suffix = p.signatures.detachedSignatureSuffix();
  if (suffix.empty()) return;
  // An old signature must not stand beside a new program.
  p.fs.deleteFile(path + suffix);
  // A failed fetch may have left part of a file; removing it makes the check see no signature
  // rather than a broken one.
  if (!fetch(url + suffix, path + suffix)) p.fs.deleteFile(path + suffix);
}

namespace {

bool readAt(platform::File& file, std::uint64_t offset, unsigned char* buffer, std::size_t size) {
  std::uint64_t at = 0;
  // The position actually reached is compared too, so a seek that lands elsewhere counts as a
  // failure.
  if (file.seek(static_cast<std::int64_t>(offset), platform::SeekFrom::Begin, &at) != platform::kOk || at != offset) {
    return false;
  }
  std::size_t got = 0;
  // A short read, as at the end of a small file, fails the whole call.
  return file.read(buffer, size, &got) == platform::kOk && got == size;
}

}  // namespace

bool ReadProgramKind(platform::FileSystem& fs, const std::string& path, ProgramKind* out) {
  std::unique_ptr<platform::File> file;
  if (fs.open(path, platform::FileAccess::Read, platform::FileDisposition::OpenExisting, {}, &file) != platform::kOk) {
    return false;
  }
  // Enough for both: the DOS header's e_lfanew ends at 0x40, the ELF
  // identification and e_machine at 20.
  unsigned char head[0x40];
  // Files shorter than 64 bytes are rejected here, whatever their format.
  if (!readAt(*file, 0, head, sizeof head)) return false;
  ProgramKind kind;
  if (head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') {
    kind.format = ProgramKind::kElf;
    kind.elfClass = head[4];
    kind.elfData = head[5];
    // Class and data must each be 1 or 2; any other value means no kind is reported.
    if ((kind.elfClass != 1 && kind.elfClass != 2) || (kind.elfData != 1 && kind.elfData != 2)) return false;
    // e_machine is read in the file's own byte order: bytes 0x3E, 0x00 give 0x003E when little
    // endian and 0x3E00 when big endian.
    kind.machine = kind.elfData == 1 ? static_cast<std::uint16_t>(head[18] | head[19] << 8)
                                     : static_cast<std::uint16_t>(head[18] << 8 | head[19]);
  } else if (head[0] == 'M' && head[1] == 'Z') {
    // e_lfanew, the little-endian 32-bit offset of the PE signature, stored at 0x3C.
    const std::uint32_t peAt = static_cast<std::uint32_t>(head[0x3C]) | static_cast<std::uint32_t>(head[0x3D]) << 8 |
                               static_cast<std::uint32_t>(head[0x3E]) << 16 |
                               static_cast<std::uint32_t>(head[0x3F]) << 24;
    unsigned char pe[6];
    // Four signature bytes "PE\0\0", then the two-byte little-endian Machine field.
    if (!readAt(*file, peAt, pe, sizeof pe) || pe[0] != 'P' || pe[1] != 'E' || pe[2] != 0 || pe[3] != 0) return false;
    // elfClass and elfData stay 0 for PE, so two PE kinds compare on machine alone.
    kind.format = ProgramKind::kPe;
    kind.machine = static_cast<std::uint16_t>(pe[4] | pe[5] << 8);
  } else {
    return false;
  }
  *out = kind;
  return true;
}

bool RunsLikeThisProgram(platform::Platform& p, const std::string& path, std::string* why) {
  ProgramKind running;
  // The running program's file is read again at each call; nothing is cached.
  if (!ReadProgramKind(p.fs, p.resources.programPath(), &running)) return true;
  ProgramKind candidate;
  if (!ReadProgramKind(p.fs, path, &candidate)) {
    *why = "not a program";
    return false;
  }
  // Compares format, machine, class and byte order, so a 32-bit ELF for the same machine differs
  // from a 64-bit one.
  if (candidate != running) {
    *why = "wrong architecture";
    return false;
  }
  return true;
}

}  // namespace kelva::install
