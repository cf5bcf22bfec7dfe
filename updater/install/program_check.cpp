#include "updater/install/program_check.h"

namespace kelva::install {

bool AcceptDownloadedProgram(platform::Platform& p, Trace& trace, const char* unit, const char* function,
                             const std::string& path) {
  const platform::SignatureVerdict verdict = p.signatures.verifyProgram(path);
  if (verdict == platform::SignatureVerdict::CheckOff) {
    trace.debugTrace("%s - %s: Program accepted %s: %s\n", unit, function, platform::signatureVerdictText(verdict),
                     path.c_str());
    return true;
  }
  if (platform::signatureAccepted(verdict)) return true;
  trace.debugTrace("%s - %s: Refused the program (%s): %s\n", unit, function, platform::signatureVerdictText(verdict),
                   path.c_str());
  p.fs.deleteFile(path);
  const std::string signature = DetachedSignaturePath(p, path);
  if (!signature.empty()) p.fs.deleteFile(signature);
  return false;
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
  if (!fetch(url + suffix, path + suffix)) p.fs.deleteFile(path + suffix);
}

}  // namespace kelva::install
