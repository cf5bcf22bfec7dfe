// The Windows program check: the embedded Authenticode signature, verified
// by the system's trust verification (WinVerifyTrust, generic verify action,
// no user interface, no revocation fetches), then the signer's certificate
// compared with our publisher pinned in the build
// (KELVA_PUBLISHER_KEY_SHA1): the SHA-1 of the certificate's public key, so
// that a renewed certificate with the same key stays ours and a valid
// certificate of anybody else does not. A time-stamped signature stays valid
// after the certificate expired: the trust verification judges the chain at
// the time stamp. Without a pin nobody is our publisher. The development
// switch (KELVA_ACCEPT_UNSIGNED) lets a refused program through as CheckOff
// and is announced in the trace when the platform starts.
//
// wintrust.dll and crypt32.dll are looked up at run time from the system
// folder: the programs must still start (and refuse) where they are missing.
// support.h brings <windows.h>, which the trust headers need first.
#include "platform/win32/support.h"

#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cstring>
#include <vector>

#include "platform/debug_output.h"

#ifndef KELVA_PUBLISHER_KEY_SHA1
#define KELVA_PUBLISHER_KEY_SHA1 ""
#endif
#ifndef KELVA_ACCEPT_UNSIGNED
#define KELVA_ACCEPT_UNSIGNED 0
#endif

namespace kelva::platform::win32 {

namespace {

using WinVerifyTrustFn = LONG(WINAPI*)(HWND, GUID*, LPVOID);
using ProvDataFn = CRYPT_PROVIDER_DATA*(WINAPI*)(HANDLE);
using ProvSignerFn = CRYPT_PROVIDER_SGNR*(WINAPI*)(CRYPT_PROVIDER_DATA*, DWORD, BOOL, DWORD);
using ProvCertFn = CRYPT_PROVIDER_CERT*(WINAPI*)(CRYPT_PROVIDER_SGNR*, DWORD);
using HashFn = BOOL(WINAPI*)(HCRYPTPROV_LEGACY, ALG_ID, DWORD, const BYTE*, DWORD, BYTE*, DWORD*);

template <typename Fn>
Fn systemFunction(const char* library, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(libraryFunction(library, name)));
}

bool parseHex(const char* text, std::vector<unsigned char>* out) {
  out->clear();
  const std::size_t n = std::strlen(text);
  if (n == 0 || n % 2 != 0) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < n; i += 2) {
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return true;
}

// What the trust verification's answer means for us.
SignatureVerdict verdictOf(LONG status) {
  switch (static_cast<DWORD>(status)) {
    case static_cast<DWORD>(TRUST_E_NOSIGNATURE):
    case static_cast<DWORD>(TRUST_E_SUBJECT_FORM_UNKNOWN):
    case static_cast<DWORD>(TRUST_E_PROVIDER_UNKNOWN):
      return SignatureVerdict::NotSigned;
    // A signature that holds, by a certificate that is no trusted
    // publisher's (unknown root, expired without a time stamp, revoked,
    // not for code signing, distrusted).
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
    case static_cast<DWORD>(CERT_E_CHAINING):
    case static_cast<DWORD>(CERT_E_EXPIRED):
    case static_cast<DWORD>(CERT_E_VALIDITYPERIODNESTING):
    case static_cast<DWORD>(CERT_E_REVOKED):
    case static_cast<DWORD>(CERT_E_WRONG_USAGE):
    case static_cast<DWORD>(CERT_E_UNTRUSTEDTESTROOT):
    case static_cast<DWORD>(TRUST_E_EXPLICIT_DISTRUST):
    case static_cast<DWORD>(TRUST_E_SUBJECT_NOT_TRUSTED):
    case static_cast<DWORD>(TRUST_E_BASIC_CONSTRAINTS):
    case static_cast<DWORD>(TRUST_E_FINANCIAL_CRITERIA):
      return SignatureVerdict::WrongSigner;
    default:
      return SignatureVerdict::BadSignature;
  }
}

class AuthenticodeSignatures : public ProgramSignatures {
 public:
  AuthenticodeSignatures(const char* pinHex, bool acceptUnsigned) : acceptUnsigned_(acceptUnsigned) {
    pinned_ = parseHex(pinHex, &pin_) && pin_.size() == 20;
  }

  SignatureVerdict verifyProgram(std::string_view path) override {
    const SignatureVerdict v = check(std::string(path));
    if (acceptUnsigned_ && v != SignatureVerdict::Trusted) return SignatureVerdict::CheckOff;
    return v;
  }

 private:
  SignatureVerdict check(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return SignatureVerdict::Unreadable;
    }
    auto verifyTrust = systemFunction<WinVerifyTrustFn>("wintrust.dll", "WinVerifyTrust");
    auto provData = systemFunction<ProvDataFn>("wintrust.dll", "WTHelperProvDataFromStateData");
    auto provSigner = systemFunction<ProvSignerFn>("wintrust.dll", "WTHelperGetProvSignerFromChain");
    auto provCert = systemFunction<ProvCertFn>("wintrust.dll", "WTHelperGetProvCertFromChain");
    auto hash = systemFunction<HashFn>("crypt32.dll", "CryptHashCertificate");
    // A system without the trust verification cannot tell our programs.
    if (verifyTrust == nullptr || provData == nullptr || provSigner == nullptr || provCert == nullptr ||
        hash == nullptr) {
      return SignatureVerdict::Unreadable;
    }

    const int wideLength = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
    if (wideLength <= 0) return SignatureVerdict::Unreadable;
    std::vector<wchar_t> wide(static_cast<std::size_t>(wideLength));
    MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide.data(), wideLength);

    WINTRUST_FILE_INFO file;
    std::memset(&file, 0, sizeof file);
    file.cbStruct = sizeof file;
    file.pcwszFilePath = wide.data();
    WINTRUST_DATA data;
    std::memset(&data, 0, sizeof data);
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    // No network: revocation is not fetched (older systems ignore the flag
    // they do not know).
    data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL | 0x00000010 /* WTD_REVOCATION_CHECK_NONE */;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG status = verifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

    SignatureVerdict verdict = verdictOf(status);
    if (status == ERROR_SUCCESS) {
      verdict = SignatureVerdict::WrongSigner;
      CRYPT_PROVIDER_DATA* prov = provData(data.hWVTStateData);
      CRYPT_PROVIDER_SGNR* signer = prov != nullptr ? provSigner(prov, 0, FALSE, 0) : nullptr;
      CRYPT_PROVIDER_CERT* cert = signer != nullptr ? provCert(signer, 0) : nullptr;
      if (cert != nullptr && cert->pCert != nullptr && cert->pCert->pCertInfo != nullptr && pinned_) {
        const CRYPT_BIT_BLOB& key = cert->pCert->pCertInfo->SubjectPublicKeyInfo.PublicKey;
        BYTE digest[20];
        DWORD size = sizeof digest;
        if (hash(0, CALG_SHA1, 0, key.pbData, key.cbData, digest, &size) && size == sizeof digest &&
            std::memcmp(digest, pin_.data(), sizeof digest) == 0) {
          verdict = SignatureVerdict::Trusted;
        }
      }
    }
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    verifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    return verdict;
  }

  const bool acceptUnsigned_;
  bool pinned_ = false;
  std::vector<unsigned char> pin_;
};

}  // namespace

std::unique_ptr<ProgramSignatures> createProgramSignatures(DebugOutput& debug, const char* publisherKeySha1,
                                                           bool acceptUnsigned) {
  if (acceptUnsigned) {
    debug.write(
        "*** WARNING: the program signature check is switched off (development build): "
        "unsigned programs are accepted ***\n");
  }
  return std::make_unique<AuthenticodeSignatures>(publisherKeySha1, acceptUnsigned);
}

std::unique_ptr<ProgramSignatures> createProgramSignatures(DebugOutput& debug) {
  return createProgramSignatures(debug, KELVA_PUBLISHER_KEY_SHA1, KELVA_ACCEPT_UNSIGNED != 0);
}

}  // namespace kelva::platform::win32
