// The publisher's signatures on every program the publishing tool puts in a
// catalogue (the 7-Zip tool, the media converter, the updater, the program a
// firmware package launches):
//   - every program gets a detached Ed25519 signature in the minisign format
//     beside it (path + ".sig"); the catalogue server serves it at the
//     program's address + ".sig", and the posix updater checks it;
//   - a Windows program (a PE file) also gets an embedded Authenticode
//     signature, made with osslsigncode, which the Windows updater checks.
// The keys are the build's test publisher unless the environment names
// others (a real publisher's): KELVA_PUBLISH_MINISIGN_KEY (an unencrypted
// minisign secret key file), KELVA_PUBLISH_CERT and KELVA_PUBLISH_CERT_KEY
// (PEM certificate and key for Authenticode).
#pragma once

#include <string>

namespace kelva::publish {

struct SigningKeys {
  std::string minisignKey;  // secret key file; empty: no detached signatures can be made
  std::string certificate;  // PEM; empty: Windows programs cannot be signed
  std::string certificateKey;
  // Authenticode time stamp by a local authority (tests): its certificate
  // and key, and the time it states (Unix seconds; 0: now).
  std::string timestampCertificate, timestampKey;
  long long timestampTime = 0;
  long long signingTime = 0;  // the signing time stated (0: now)
};

// The environment's keys, else the build's test publisher.
SigningKeys DefaultSigningKeys();

// Whether the file is a Windows program (a PE file: "MZ", then "PE\0\0"
// where its header says).
bool IsWindowsProgram(const std::string& path);

// Signs the program at `path` in place (Authenticode, for a Windows program)
// and writes its detached signature to path + ".sig". False with *error when
// a key is missing or a signer fails; the program is then left unsigned.
bool SignProgram(const SigningKeys& keys, const std::string& path, std::string* error);

}  // namespace kelva::publish
