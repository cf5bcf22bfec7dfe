// The posix program check: a detached minisign signature at path + ".sig",
// made with the publisher's Ed25519 key that the build pins
// (KELVA_PUBLISHER_PUBLIC_KEY). Without a pinned key nobody is our
// publisher and every program is refused. The development switch
// (KELVA_ACCEPT_UNSIGNED) still checks, but lets a refused program through
// as CheckOff; it is announced in the trace when the platform starts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/debug_output.h"
#include "platform/posix/minisign.h"
#include "platform/posix/posix_internal.h"

#ifndef KELVA_PUBLISHER_PUBLIC_KEY
#define KELVA_PUBLISHER_PUBLIC_KEY ""
#endif
#ifndef KELVA_ACCEPT_UNSIGNED
#define KELVA_ACCEPT_UNSIGNED 0
#endif

namespace kelva::platform::posix {

namespace {

// A signature file is four short lines; anything much larger is no signature.
constexpr off_t kMaxSignatureBytes = 4096;

enum class ReadResult { Ok, Missing, Failed };

ReadResult readSmallFile(const std::string& path, std::string* out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? ReadResult::Missing : ReadResult::Failed;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxSignatureBytes) {
    ::close(fd);
    return ReadResult::Failed;
  }
  out->assign(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < out->size()) {
    const ssize_t got = ::read(fd, out->data() + done, out->size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  ::close(fd);
  out->resize(done);
  return ReadResult::Ok;
}

bool readWholeFile(const std::string& path, std::string* out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return false;
    }
    if (got == 0) break;
    out->append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return true;
}

class DetachedSignatures : public ProgramSignatures {
 public:
  DetachedSignatures(DriveTable& drives, std::string_view publisherKey, bool acceptUnsigned)
      : drives_(drives), acceptUnsigned_(acceptUnsigned) {
    pinned_ = !publisherKey.empty() && minisign::parsePublicKey(publisherKey, &key_);
  }

  SignatureVerdict verifyProgram(std::string_view path) override {
    const SignatureVerdict v = check(path);
    if (acceptUnsigned_ && v != SignatureVerdict::Trusted) return SignatureVerdict::CheckOff;
    return v;
  }

  const char* detachedSignatureSuffix() const override { return kDetachedSignatureSuffix; }

 private:
  SignatureVerdict check(std::string_view path) {
    std::string native;
    if (drives_.map(path, &native) != kOk) return SignatureVerdict::Unreadable;
    struct stat st {};
    if (::stat(native.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return SignatureVerdict::Unreadable;
    std::string text;
    switch (readSmallFile(native + kDetachedSignatureSuffix, &text)) {
      case ReadResult::Missing: return SignatureVerdict::NotSigned;
      case ReadResult::Failed: return SignatureVerdict::Unreadable;
      case ReadResult::Ok: break;
    }
    minisign::Signature sig;
    if (!minisign::parseSignature(text, &sig)) return SignatureVerdict::BadSignature;
    if (!pinned_ || sig.id != key_.id) return SignatureVerdict::WrongSigner;
    std::array<std::uint8_t, 64> hash{};
    std::string bytes;
    if (sig.prehashed) {
      if (!minisign::hashFile(native, &hash)) return SignatureVerdict::Unreadable;
    } else if (!readWholeFile(native, &bytes)) {
      return SignatureVerdict::Unreadable;
    }
    return minisign::verify(key_, sig, hash, sig.prehashed ? nullptr : &bytes) ? SignatureVerdict::Trusted
                                                                               : SignatureVerdict::BadSignature;
  }

  DriveTable& drives_;
  const bool acceptUnsigned_;
  bool pinned_ = false;
  minisign::PublicKey key_;
};

}  // namespace

std::unique_ptr<ProgramSignatures> makeProgramSignatures(DriveTable& drives, DebugOutput& debug,
                                                         std::string_view publisherKey, bool acceptUnsigned) {
  if (acceptUnsigned) {
    debug.write(
        "*** WARNING: the program signature check is switched off (development build): "
        "unsigned programs are accepted ***\n");
  }
  return std::make_unique<DetachedSignatures>(drives, publisherKey, acceptUnsigned);
}

std::unique_ptr<ProgramSignatures> makeProgramSignatures(DriveTable& drives, DebugOutput& debug) {
  return makeProgramSignatures(drives, debug, KELVA_PUBLISHER_PUBLIC_KEY, KELVA_ACCEPT_UNSIGNED != 0);
}

}  // namespace kelva::platform::posix
