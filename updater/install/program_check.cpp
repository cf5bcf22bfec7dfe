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

bool IsDocumentFileName(const std::string& path) {
  std::string name = path.substr(path.find_last_of("\\/") + 1);
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  const std::size_t dot = name.find_last_of('.');
  if (dot == std::string::npos) return true;
  std::string extension = name.substr(dot + 1);
  for (char& c : extension) {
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
  if (!fetch(url + suffix, path + suffix)) p.fs.deleteFile(path + suffix);
}

}  // namespace kelva::install
