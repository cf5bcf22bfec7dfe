// Whether a program file comes from our publisher.
//
// Every program the updater fetches from the network is checked here before
// it is run or put in place: the new updater, the 7-Zip tool, the program a
// firmware package launches and the media converter. Windows: the embedded
// Authenticode signature, checked by the system's trust verification, and the
// signer's certificate against the publisher pinned in the build. Posix: a
// detached signature beside the file (path + ".sig") against the publisher's
// pinned public key.
#pragma once

#include <string_view>

namespace kelva::platform {

enum class SignatureVerdict : int {
  Trusted = 0,   // signed by the pinned publisher, and the signature covers this file
  NotSigned,     // no signature at all
  WrongSigner,   // a valid signature, by somebody else
  BadSignature,  // a signature that does not match the file, is malformed or truncated
  FileChanged,   // the file is not the one that was checked before
  Unreadable,    // the file (or its signature) cannot be read
  CheckOff,      // accepted unchecked: the development switch of the build is on
};

// The reason as trace lines name it.
inline const char* signatureVerdictText(SignatureVerdict v) {
  switch (v) {
    case SignatureVerdict::Trusted: return "signed by the publisher";
    case SignatureVerdict::NotSigned: return "not signed";
    case SignatureVerdict::WrongSigner: return "wrong signer";
    case SignatureVerdict::BadSignature: return "bad signature";
    case SignatureVerdict::FileChanged: return "file changed";
    case SignatureVerdict::Unreadable: return "unreadable";
    case SignatureVerdict::CheckOff: return "unchecked (signature check switched off)";
  }
  return "unknown";
}

inline bool signatureAccepted(SignatureVerdict v) {
  return v == SignatureVerdict::Trusted || v == SignatureVerdict::CheckOff;
}

class ProgramSignatures {
 public:
  virtual ~ProgramSignatures() = default;
  // Checks the program file at `path`. Any thread.
  virtual SignatureVerdict verifyProgram(std::string_view path) = 0;
  // What a downloaded program's detached signature is called: the program's
  // path (and its download address) followed by this, e.g. ".sig". Empty
  // when the signature is carried inside the program (Windows).
  virtual const char* detachedSignatureSuffix() const { return ""; }
};

// The detached signature's suffix of the posix check.
inline constexpr char kDetachedSignatureSuffix[] = ".sig";

}  // namespace kelva::platform
