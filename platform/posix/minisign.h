// Ed25519 detached signatures in the minisign text format, with libsodium.
//
// A public key is the base64 text of "Ed" + key id (8 bytes) + key (32
// bytes). A signature file has four lines:
//   untrusted comment: <anything>
//   base64("ED" + key id + signature of the file's BLAKE2b-512 hash)
//        ("Ed": the signature covers the file itself; older signers)
//   trusted comment: <text>
//   base64(signature of the first signature followed by <text>)
// A secret key file (unencrypted, as made by "minisign -G -W") holds "Ed",
// the key derivation ("\0\0": none), "B2", salt, limits, the key id and the
// 64-byte libsodium secret key.
//
// Shared by the posix program check and the publishing tool, which makes
// the signatures the check accepts.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelva::platform::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId id{};
  std::array<std::uint8_t, 32> key{};
};

struct SecretKey {
  KeyId id{};
  std::array<std::uint8_t, 64> key{};  // libsodium's: seed followed by the public key
};

struct Signature {
  bool prehashed = true;  // "ED": over the BLAKE2b-512 hash of the file
  KeyId id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trustedComment;
  std::array<std::uint8_t, 64> globalSignature{};
};

// libsodium's one-time set-up; false when the library cannot be used.
bool ready();

// The key line alone or a whole key file (the first line that parses).
bool parsePublicKey(std::string_view text, PublicKey* out);
std::string formatPublicKey(const PublicKey& key);  // the base64 line
// Files from "minisign -G -W"; an encrypted key is refused.
bool parseSecretKey(std::string_view fileText, SecretKey* out);
std::string formatSecretKeyFile(const SecretKey& key);
// A fresh key pair (tests and throw-away keys).
void generate(PublicKey* pub, SecretKey* sec);

// The whole four-line text; false on anything but that shape.
bool parseSignature(std::string_view fileText, Signature* out);
std::string formatSignatureFile(const Signature& sig);

// The BLAKE2b-512 hash of a file, read in blocks; false when it cannot be read.
bool hashFile(const std::string& nativePath, std::array<std::uint8_t, 64>* out);

// Whether `sig` was made by `key` over the file whose hash is `fileHash`
// (prehashed signatures) or whose bytes are `fileBytes` (the older kind).
bool verify(const PublicKey& key, const Signature& sig, const std::array<std::uint8_t, 64>& fileHash,
            const std::string* fileBytes);

// A prehashed signature of the file with `key`; false when the file cannot be read.
bool signFile(const SecretKey& key, const std::string& nativePath, const std::string& trustedComment,
              Signature* out);

}  // namespace kelva::platform::minisign
