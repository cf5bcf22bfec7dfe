// The Windows program check: the embedded Authenticode signature, verified
// by the system's trust verification (WinVerifyTrust, generic verify action,
// no user interface, no revocation fetches), then the signer's certificate
// compared with our publisher pinned in the build
// (KELVA_PUBLISHER_KEY_SHA1): the SHA-1 of the certificate's public key, so
// that a renewed certificate with the same key stays ours and a valid
// certificate of anybody else does not. A time-stamped signature stays valid
// after the certificate expired: the trust verification judges the chain at
// the time stamp. The program applies its own date rule on top
// (signature_time.h), since not every system's verification refuses an
// expired certificate: the signer's certificate must be valid now, or at the
// time of a time stamp that this file verifies itself (an RFC 3161 token
// whose signature, chain to a trusted root at its time, and imprint of our
// signature hold). Without a pin nobody is our publisher. The development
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

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/debug_output.h"
#include "platform/win32/signature_time.h"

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

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// The message, store and certificate calls the time stamp check needs, looked
// up at run time like the trust verification.
struct CryptCalls {
  decltype(&CryptMsgOpenToDecode) msgOpenToDecode =
      systemFunction<decltype(&CryptMsgOpenToDecode)>("crypt32.dll", "CryptMsgOpenToDecode");
  decltype(&CryptMsgUpdate) msgUpdate = systemFunction<decltype(&CryptMsgUpdate)>("crypt32.dll", "CryptMsgUpdate");
  decltype(&CryptMsgGetParam) msgGetParam =
      systemFunction<decltype(&CryptMsgGetParam)>("crypt32.dll", "CryptMsgGetParam");
  decltype(&CryptMsgControl) msgControl =
      systemFunction<decltype(&CryptMsgControl)>("crypt32.dll", "CryptMsgControl");
  decltype(&CryptMsgClose) msgClose = systemFunction<decltype(&CryptMsgClose)>("crypt32.dll", "CryptMsgClose");
  decltype(&CertOpenStore) openStore = systemFunction<decltype(&CertOpenStore)>("crypt32.dll", "CertOpenStore");
  decltype(&CertCloseStore) closeStore = systemFunction<decltype(&CertCloseStore)>("crypt32.dll", "CertCloseStore");
  decltype(&CertGetSubjectCertificateFromStore) subjectCertificate =
      systemFunction<decltype(&CertGetSubjectCertificateFromStore)>("crypt32.dll",
                                                                    "CertGetSubjectCertificateFromStore");
  decltype(&CertFreeCertificateContext) freeCertificate =
      systemFunction<decltype(&CertFreeCertificateContext)>("crypt32.dll", "CertFreeCertificateContext");
  decltype(&CertGetCertificateChain) getChain =
      systemFunction<decltype(&CertGetCertificateChain)>("crypt32.dll", "CertGetCertificateChain");
  decltype(&CertFreeCertificateChain) freeChain =
      systemFunction<decltype(&CertFreeCertificateChain)>("crypt32.dll", "CertFreeCertificateChain");
  decltype(&CertOIDToAlgId) oidToAlgId = systemFunction<decltype(&CertOIDToAlgId)>("crypt32.dll", "CertOIDToAlgId");
  decltype(&CryptHashCertificate) hash =
      systemFunction<decltype(&CryptHashCertificate)>("crypt32.dll", "CryptHashCertificate");
  decltype(&CryptAcquireContextA) acquireContext =
      systemFunction<decltype(&CryptAcquireContextA)>("advapi32.dll", "CryptAcquireContextA");
  decltype(&CryptReleaseContext) releaseContext =
      systemFunction<decltype(&CryptReleaseContext)>("advapi32.dll", "CryptReleaseContext");

  bool complete() const {
    return msgOpenToDecode && msgUpdate && msgGetParam && msgControl && msgClose && openStore && closeStore &&
           subjectCertificate && freeCertificate && getChain && freeChain && oidToAlgId && hash;
  }

  // The digest of `data` by the hash algorithm `oid`. The default provider
  // of older systems has no SHA-2: the AES provider is asked next.
  bool digest(const char* oid, const BYTE* data, DWORD size, std::vector<BYTE>* out) const {
    const ALG_ID alg = oidToAlgId(oid);
    if (alg == 0) return false;
    BYTE buffer[64];
    DWORD length = sizeof buffer;
    if (!hash(0, alg, 0, data, size, buffer, &length)) {
      HCRYPTPROV provider = 0;
      if (acquireContext == nullptr || releaseContext == nullptr ||
          !acquireContext(&provider, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) {
        return false;
      }
      length = sizeof buffer;
      const BOOL hashed = hash(provider, alg, 0, data, size, buffer, &length);
      releaseContext(provider, 0);
      if (!hashed) return false;
    }
    out->assign(buffer, buffer + length);
    return true;
  }

  // A message parameter in a buffer of its own.
  bool param(HCRYPTMSG msg, DWORD type, std::vector<BYTE>* out) const {
    DWORD size = 0;
    if (!msgGetParam(msg, type, 0, nullptr, &size) || size == 0) return false;
    out->resize(size);
    if (!msgGetParam(msg, type, 0, out->data(), &size)) return false;
    out->resize(size);
    return true;
  }
};

Ticks ticksOf(const FILETIME& t) {
  return static_cast<Ticks>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

FILETIME fileTimeOf(Ticks t) {
  FILETIME f;
  f.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(t) & 0xffffffffu);
  f.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(t) >> 32);
  return f;
}

const CRYPT_ATTRIBUTE* findAttribute(const CRYPT_ATTRIBUTES& attributes, const char* oid) {
  for (DWORD i = 0; i < attributes.cAttr; ++i) {
    const CRYPT_ATTRIBUTE& a = attributes.rgAttr[i];
    if (a.pszObjId != nullptr && std::strcmp(a.pszObjId, oid) == 0 && a.cValue > 0) return &a;
  }
  return nullptr;
}

// The TSTInfo inside an RFC 3161 token. Some systems hand the content of a
// signed message whose type is not "data" over still wrapped in its OCTET
// STRING: it is unwrapped here.
bool tokenContent(const CryptCalls& c, HCRYPTMSG msg, std::vector<BYTE>* out) {
  if (!c.param(msg, CMSG_CONTENT_PARAM, out)) return false;
  if (!out->empty() && (*out)[0] == 0x04) {
    der::Reader r{out->data(), out->data() + out->size()};
    unsigned char tag = 0;
    const unsigned char* body = nullptr;
    std::size_t size = 0;
    if (!r.next(&tag, &body, &size) || r.p != r.end) return false;
    *out = std::vector<BYTE>(body, body + size);
  }
  return true;
}

// The time of the RFC 3161 token `token` that stamps `signature` (the signed
// hash of the program's signer): only when the token's signature holds, its
// signed digest is of this TSTInfo, the TSTInfo's imprint is of `signature`,
// and its signer's chain reaches a trusted root as a time-stamping
// authority valid at that time.
bool rfc3161Time(const CryptCalls& c, const CRYPT_ATTR_BLOB& token, const CRYPT_DATA_BLOB& signature, Ticks* at) {
  HCRYPTMSG msg = c.msgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr);
  if (msg == nullptr) return false;
  bool ok = false;
  HCERTSTORE store = nullptr;
  PCCERT_CONTEXT tsa = nullptr;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  std::vector<BYTE> content, signerCertInfo, signerInfo, computed;
  TimeStampInfo info;
  do {
    if (!c.msgUpdate(msg, token.pbData, token.cbData, TRUE)) break;
    if (!tokenContent(c, msg, &content) || !parseTimeStampInfo(content.data(), content.size(), &info)) break;
    // The imprint: the hash of the signature the token stamps.
    if (!c.digest(info.hashOid.c_str(), signature.pbData, signature.cbData, &computed) || computed != info.imprint) {
      break;
    }
    // The token's signer and its signature.
    if (!c.param(msg, CMSG_SIGNER_CERT_INFO_PARAM, &signerCertInfo)) break;
    store = c.openStore(CERT_STORE_PROV_MSG, kEncoding, 0, 0, msg);
    if (store == nullptr) break;
    tsa = c.subjectCertificate(store, kEncoding, reinterpret_cast<CERT_INFO*>(signerCertInfo.data()));
    if (tsa == nullptr || !c.msgControl(msg, 0, CMSG_CTRL_VERIFY_SIGNATURE, tsa->pCertInfo)) break;
    // The signed digest must be of this TSTInfo (not every system's message
    // check compares it).
    if (!c.param(msg, CMSG_SIGNER_INFO_PARAM, &signerInfo)) break;
    const auto* si = reinterpret_cast<const CMSG_SIGNER_INFO*>(signerInfo.data());
    const CRYPT_ATTRIBUTE* digestAttribute = findAttribute(si->AuthAttrs, szOID_PKCS_9_MESSAGE_DIGEST);
    if (digestAttribute == nullptr || si->HashAlgorithm.pszObjId == nullptr) break;
    der::Reader value{digestAttribute->rgValue[0].pbData,
                      digestAttribute->rgValue[0].pbData + digestAttribute->rgValue[0].cbData};
    der::Reader octets{nullptr, nullptr};
    if (!value.expect(0x04, &octets)) break;
    if (!c.digest(si->HashAlgorithm.pszObjId, content.data(), static_cast<DWORD>(content.size()), &computed) ||
        computed != std::vector<BYTE>(octets.p, octets.end)) {
      break;
    }
    // The authority: trusted for time stamping, valid when it stamped.
    CERT_CHAIN_PARA para;
    std::memset(&para, 0, sizeof para);
    para.cbSize = sizeof para;
    char usage[] = szOID_PKIX_KP_TIMESTAMP_SIGNING;
    LPSTR usages[] = {usage};
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    FILETIME when = fileTimeOf(info.genTime);
    if (!c.getChain(nullptr, tsa, &when, store, &para, 0, nullptr, &chain) || chain == nullptr) break;
    if (chain->TrustStatus.dwErrorStatus != CERT_TRUST_NO_ERROR) break;
    *at = info.genTime;
    ok = true;
  } while (false);
  if (chain != nullptr) c.freeChain(chain);
  if (tsa != nullptr) c.freeCertificate(tsa);
  if (store != nullptr) c.closeStore(store, 0);
  c.msgClose(msg);
  return ok;
}

// The signer's certificate dates and, when a time stamp of the signature
// holds, its time.
SignerDates signerDates(const CryptCalls& c, const CRYPT_PROVIDER_SGNR& signer, const CERT_INFO& certificate) {
  SignerDates dates;
  dates.notBefore = ticksOf(certificate.NotBefore);
  dates.notAfter = ticksOf(certificate.NotAfter);
  const CMSG_SIGNER_INFO* si = signer.psSigner;
  if (si == nullptr || !c.complete()) return dates;
  const CRYPT_ATTRIBUTE* token = findAttribute(si->UnauthAttrs, szOID_RFC3161_counterSign);
  if (token != nullptr) dates.timestamped = rfc3161Time(c, token->rgValue[0], si->EncryptedHash, &dates.timestamp);
  return dates;
}

Ticks now() {
  FILETIME t;
  GetSystemTimeAsFileTime(&t);
  return ticksOf(t);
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
            std::memcmp(digest, pin_.data(), sizeof digest) == 0 &&
            signerCertificateInDate(signerDates(CryptCalls(), *signer, *cert->pCert->pCertInfo), now())) {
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
