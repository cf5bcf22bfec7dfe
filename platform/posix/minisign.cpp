#include "platform/posix/minisign.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kelva::platform::minisign {

namespace {

constexpr char kUntrusted[] = "untrusted comment:";
constexpr char kTrusted[] = "trusted comment: ";

bool decode(std::string_view text, std::uint8_t* out, std::size_t size) {
  std::size_t got = 0;
  if (sodium_base642bin(out, size, text.data(), text.size(), nullptr, &got, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  return got == size;
}

std::string encode(const std::uint8_t* data, std::size_t size) {
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// The text's lines without their ends ("\n" or "\r\n").
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

bool ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

bool parsePublicKey(std::string_view text, PublicKey* out) {
  if (!ready()) return false;
  for (std::string_view line : lines(text)) {
    std::uint8_t raw[42];
    if (line.empty() || startsWith(line, kUntrusted) || !decode(line, raw, sizeof raw)) continue;
    if (raw[0] != 'E' || raw[1] != 'd') continue;
    std::memcpy(out->id.data(), raw + 2, 8);
    std::memcpy(out->key.data(), raw + 10, 32);
    return true;
  }
  return false;
}

std::string formatPublicKey(const PublicKey& key) {
  std::uint8_t raw[42] = {'E', 'd'};
  std::memcpy(raw + 2, key.id.data(), 8);
  std::memcpy(raw + 10, key.key.data(), 32);
  return encode(raw, sizeof raw);
}

bool parseSecretKey(std::string_view fileText, SecretKey* out) {
  if (!ready()) return false;
  const std::vector<std::string_view> ls = lines(fileText);
  if (ls.size() < 2 || !startsWith(ls[0], kUntrusted)) return false;
  std::uint8_t raw[158];
  if (!decode(ls[1], raw, sizeof raw)) return false;
  if (raw[0] != 'E' || raw[1] != 'd' || raw[2] != 0 || raw[3] != 0 || raw[4] != 'B' || raw[5] != '2') return false;
  std::memcpy(out->id.data(), raw + 54, 8);
  std::memcpy(out->key.data(), raw + 62, 64);
  sodium_memzero(raw, sizeof raw);
  return true;
}

std::string formatSecretKeyFile(const SecretKey& key) {
  std::uint8_t raw[158] = {'E', 'd', 0, 0, 'B', '2'};
  std::memcpy(raw + 54, key.id.data(), 8);
  std::memcpy(raw + 62, key.key.data(), 64);
  std::string text = std::string(kUntrusted) + " minisign encrypted secret key\n" + encode(raw, sizeof raw) + "\n";
  sodium_memzero(raw, sizeof raw);
  return text;
}

void generate(PublicKey* pub, SecretKey* sec) {
  ready();
  crypto_sign_keypair(pub->key.data(), sec->key.data());
  randombytes_buf(pub->id.data(), pub->id.size());
  sec->id = pub->id;
}

bool parseSignature(std::string_view fileText, Signature* out) {
  if (!ready()) return false;
  std::vector<std::string_view> ls = lines(fileText);
  while (!ls.empty() && ls.back().empty()) ls.pop_back();
  if (ls.size() != 4 || !startsWith(ls[0], kUntrusted) || !startsWith(ls[2], kTrusted)) return false;
  std::uint8_t raw[74];
  if (!decode(ls[1], raw, sizeof raw) || raw[0] != 'E') return false;
  if (raw[1] == 'D') {
    out->prehashed = true;
  } else if (raw[1] == 'd') {
    out->prehashed = false;
  } else {
    return false;
  }
  std::memcpy(out->id.data(), raw + 2, 8);
  std::memcpy(out->signature.data(), raw + 10, 64);
  out->trustedComment = std::string(ls[2].substr(std::strlen(kTrusted)));
  return decode(ls[3], out->globalSignature.data(), out->globalSignature.size());
}

std::string formatSignatureFile(const Signature& sig) {
  std::uint8_t raw[74] = {'E', static_cast<std::uint8_t>(sig.prehashed ? 'D' : 'd')};
  std::memcpy(raw + 2, sig.id.data(), 8);
  std::memcpy(raw + 10, sig.signature.data(), 64);
  return std::string(kUntrusted) + " signature from minisign secret key\n" + encode(raw, sizeof raw) + "\n" +
         kTrusted + sig.trustedComment + "\n" + encode(sig.globalSignature.data(), sig.globalSignature.size()) +
         "\n";
}

bool hashFile(const std::string& nativePath, std::array<std::uint8_t, 64>* out) {
  if (!ready()) return false;
  const int fd = ::open(nativePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, out->size());
  std::vector<unsigned char> buffer(1u << 16);
  bool ok = true;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ok = false;
      break;
    }
    if (got == 0) break;
    crypto_generichash_update(&state, buffer.data(), static_cast<unsigned long long>(got));
  }
  ::close(fd);
  crypto_generichash_final(&state, out->data(), out->size());
  return ok;
}

bool verify(const PublicKey& key, const Signature& sig, const std::array<std::uint8_t, 64>& fileHash,
            const std::string* fileBytes) {
  if (!ready() || sig.id != key.id) return false;
  if (sig.prehashed) {
    if (crypto_sign_verify_detached(sig.signature.data(), fileHash.data(), fileHash.size(), key.key.data()) != 0) {
      return false;
    }
  } else {
    if (fileBytes == nullptr ||
        crypto_sign_verify_detached(sig.signature.data(), reinterpret_cast<const unsigned char*>(fileBytes->data()),
                                    fileBytes->size(), key.key.data()) != 0) {
      return false;
    }
  }
  // The trusted comment is bound to the signature by the second one.
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global += sig.trustedComment;
  return crypto_sign_verify_detached(sig.globalSignature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                     global.size(), key.key.data()) == 0;
}

bool signFile(const SecretKey& key, const std::string& nativePath, const std::string& trustedComment,
              Signature* out) {
  std::array<std::uint8_t, 64> hash{};
  if (!hashFile(nativePath, &hash)) return false;
  out->prehashed = true;
  out->id = key.id;
  out->trustedComment = trustedComment;
  crypto_sign_detached(out->signature.data(), nullptr, hash.data(), hash.size(), key.key.data());
  std::string global(reinterpret_cast<const char*>(out->signature.data()), out->signature.size());
  global += trustedComment;
  crypto_sign_detached(out->globalSignature.data(), nullptr, reinterpret_cast<const unsigned char*>(global.data()),
                       global.size(), key.key.data());
  return true;
}

}  // namespace kelva::platform::minisign
