// Program signature contract: the real check of this build against programs
// signed by the build's test publisher, by somebody else, not at all, and
// signatures that do not fit the file. The fake answers what a test tells
// it, so the table runs on the system backend only.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "contract_env.h"
#include "platform/program_signature.h"

#ifdef _WIN32
#include "platform/testsupport/trust_store.h"
#else
#include "platform/posix/minisign.h"
#include "platform/posix/posix_internal.h"
#endif

namespace kelva::contract {
namespace {

using platform::SignatureVerdict;

class ProgramSignatureContract : public ContractTest {};

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

#ifndef _WIN32

#ifndef KELVA_TEST_MINISIGN_KEY
#define KELVA_TEST_MINISIGN_KEY ""
#endif

// How the file and its ".sig" are made from a signed program.
enum class Make {
  Signed,            // signed by our publisher
  SignedByTool,      // signed by the minisign tool with our publisher's key
  Unsigned,          // no ".sig"
  OtherKey,          // a valid signature by another key
  OtherKeyOurId,     // another key's signature that claims our key id
  OtherFile,         // our signature of a different file
  ChangedAfter,      // the file changed after it was signed
  Truncated,         // the ".sig" cut short
  CommentChanged,    // the trusted comment altered
  EmptySignature,    // an empty ".sig"
};

struct Case {
  const char* name;
  Make make;
  SignatureVerdict expected;
};

const Case kCases[] = {
    {"signed by our publisher", Make::Signed, SignatureVerdict::Trusted},
    {"signed by the minisign tool", Make::SignedByTool, SignatureVerdict::Trusted},
    {"unsigned", Make::Unsigned, SignatureVerdict::NotSigned},
    {"another key", Make::OtherKey, SignatureVerdict::WrongSigner},
    {"another key claiming our key id", Make::OtherKeyOurId, SignatureVerdict::BadSignature},
    {"signature of another file", Make::OtherFile, SignatureVerdict::BadSignature},
    {"file changed after signing", Make::ChangedAfter, SignatureVerdict::BadSignature},
    {"truncated signature", Make::Truncated, SignatureVerdict::BadSignature},
    {"trusted comment changed", Make::CommentChanged, SignatureVerdict::BadSignature},
    {"empty signature", Make::EmptySignature, SignatureVerdict::BadSignature},
};

bool publisherKey(platform::minisign::SecretKey* key) {
  return platform::minisign::parseSecretKey(readAll(KELVA_TEST_MINISIGN_KEY), key);
}

void signWith(const platform::minisign::SecretKey& key, const std::string& program) {
  platform::minisign::Signature sig;
  ASSERT_TRUE(platform::minisign::signFile(key, program, "file:program", &sig));
  writeAll(program + ".sig", platform::minisign::formatSignatureFile(sig));
}

void make(const Case& c, const std::string& program) {
  using namespace platform::minisign;
  SecretKey ours;
  ASSERT_TRUE(publisherKey(&ours)) << "the build's test key: " << KELVA_TEST_MINISIGN_KEY;
  PublicKey otherPub;
  SecretKey other;
  generate(&otherPub, &other);
  writeAll(program, "#!/bin/sh\necho a program\n");
  const std::string sigPath = program + ".sig";
  switch (c.make) {
    case Make::Signed: signWith(ours, program); break;
    case Make::SignedByTool: {
      const std::string command = "timeout 60 minisign -S -s '" + std::string(KELVA_TEST_MINISIGN_KEY) + "' -m '" +
                                  program + "' -x '" + sigPath + "' </dev/null >/dev/null 2>&1";
      ASSERT_EQ(std::system(command.c_str()), 0) << command;
      break;
    }
    case Make::Unsigned: break;
    case Make::OtherKey: signWith(other, program); break;
    case Make::OtherKeyOurId: {
      other.id = ours.id;
      signWith(other, program);
      break;
    }
    case Make::OtherFile: {
      writeAll(program + ".other", "#!/bin/sh\necho another program\n");
      signWith(ours, program + ".other");
      std::rename((program + ".other.sig").c_str(), sigPath.c_str());
      break;
    }
    case Make::ChangedAfter:
      signWith(ours, program);
      writeAll(program, "#!/bin/sh\necho a changed program\n");
      break;
    case Make::Truncated: {
      signWith(ours, program);
      const std::string text = readAll(sigPath);
      writeAll(sigPath, text.substr(0, text.size() * 2 / 3));
      break;
    }
    case Make::CommentChanged: {
      signWith(ours, program);
      std::string text = readAll(sigPath);
      const std::size_t at = text.find("file:program");
      ASSERT_NE(at, std::string::npos);
      text.replace(at, 12, "file:another");
      writeAll(sigPath, text);
      break;
    }
    case Make::EmptySignature: writeAll(sigPath, ""); break;
  }
}

TEST_P(ProgramSignatureContract, DetachedSignaturesOfTheTable) {
  ASSERT_TRUE(ready());
  ASSERT_STRNE(KELVA_TEST_MINISIGN_KEY, "") << "the build made no test publisher";
  EXPECT_STREQ(p().signatures.detachedSignatureSuffix(), ".sig");
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string program = env().path("program" + std::to_string(n++));
    make(c, program);
    EXPECT_EQ(p().signatures.verifyProgram(program), c.expected)
        << platform::signatureVerdictText(p().signatures.verifyProgram(program));
  }
}

TEST_P(ProgramSignatureContract, AMissingProgramIsUnreadable) {
  ASSERT_TRUE(ready());
  EXPECT_EQ(p().signatures.verifyProgram(env().path("no-such-program")), SignatureVerdict::Unreadable);
}

// A program named by its drive path is checked where the drive table puts it.
TEST_P(ProgramSignatureContract, ProgramsOnADriveAreFoundThroughTheDriveTable) {
  ASSERT_TRUE(ready());
  std::unique_ptr<platform::File> file;
  const std::string folder = "C:\\SignedPrograms";
  p().fs.createDirectory(folder);
  ASSERT_EQ(p().fs.open(folder + "\\tool.exe", platform::FileAccess::Write, platform::FileDisposition::CreateAlways,
                        {}, &file),
            platform::kOk);
  std::size_t written = 0;
  ASSERT_EQ(file->write("a program", 9, &written), platform::kOk);
  ASSERT_EQ(file->close(), platform::kOk);
  EXPECT_EQ(p().signatures.verifyProgram(folder + "\\tool.exe"), SignatureVerdict::NotSigned);
  const std::string native = p().fs.nativePath(folder + "\\tool.exe");
  platform::minisign::SecretKey ours;
  ASSERT_TRUE(publisherKey(&ours));
  signWith(ours, native);
  EXPECT_EQ(p().signatures.verifyProgram(folder + "\\tool.exe"), SignatureVerdict::Trusted);
  p().fs.deleteFile(folder + "\\tool.exe");
  std::remove((native + ".sig").c_str());
  p().fs.removeDirectory(folder);
}

// Without a pinned key nobody is the publisher; the development switch lets
// what fails through as CheckOff and says so once, when it is made.
TEST_P(ProgramSignatureContract, NoPinRefusesAndTheSwitchAcceptsLoudly) {
  ASSERT_TRUE(ready());
  struct Recorder : platform::DebugOutput {
    std::string text;
    void write(std::string_view t) override { text += t; }
  } debug;
  platform::posix::DriveTable drives(env().scratch());
  const std::string program = env().path("signed");
  make(kCases[0], program);
  const std::string unsignedProgram = env().path("unsigned");
  writeAll(unsignedProgram, "a program");

  auto unpinned = platform::posix::makeProgramSignatures(drives, debug, "", false);
  EXPECT_EQ(unpinned->verifyProgram(program), SignatureVerdict::WrongSigner);
  EXPECT_EQ(unpinned->verifyProgram(unsignedProgram), SignatureVerdict::NotSigned);
  EXPECT_EQ(debug.text, "");

  platform::minisign::SecretKey ours;
  ASSERT_TRUE(publisherKey(&ours));
  platform::minisign::PublicKey pub;
  pub.id = ours.id;
  std::copy(ours.key.begin() + 32, ours.key.end(), pub.key.begin());
  auto lax = platform::posix::makeProgramSignatures(drives, debug, platform::minisign::formatPublicKey(pub), true);
  EXPECT_NE(debug.text.find("signature check is switched off"), std::string::npos) << debug.text;
  EXPECT_EQ(lax->verifyProgram(program), SignatureVerdict::Trusted);
  EXPECT_EQ(lax->verifyProgram(unsignedProgram), SignatureVerdict::CheckOff);
}

#else  // _WIN32

#ifndef KELVA_SIGNED_SAMPLES
#define KELVA_SIGNED_SAMPLES ""
#endif

// Trusts the build's test root in this (throw-away) system's root store, as
// a publisher's real root is trusted on users' systems.
bool trustTestRoot() {
  return platform::testsupport::trustRootCertificate(std::string(KELVA_SIGNED_SAMPLES) + "\\root.der");
}

struct Sample {
  const char* file;  // made by cmake/make-signed-samples.sh
  SignatureVerdict expected;
};

const Sample kSamples[] = {
    {"signed.exe", SignatureVerdict::Trusted},
    {"unsigned.exe", SignatureVerdict::NotSigned},
    {"other.exe", SignatureVerdict::WrongSigner},               // valid, under the same root, another key
    {"changed.exe", SignatureVerdict::BadSignature},            // a byte of the code changed after signing
    {"truncated.exe", SignatureVerdict::BadSignature},          // the signature's end cut off
    {"expired.exe", SignatureVerdict::WrongSigner},             // our key, certificate expired, no time stamp
    {"expired-timestamped.exe", SignatureVerdict::Trusted},     // the same, time-stamped while it was valid
    {"expired-stamped-late.exe", SignatureVerdict::WrongSigner},        // time-stamped after it expired
    {"expired-stamped-untrusted.exe", SignatureVerdict::WrongSigner},   // by an authority no root vouches for
};

TEST_P(ProgramSignatureContract, AuthenticodeSignaturesOfTheTable) {
  ASSERT_TRUE(ready());
#if KELVA_ACCEPT_UNSIGNED
  GTEST_SKIP() << "this build accepts unsigned programs (KELVA_ACCEPT_UNSIGNED): the table needs a build without it";
#endif
  ASSERT_STRNE(KELVA_SIGNED_SAMPLES, "") << "the build made no signed samples";
  ASSERT_TRUE(trustTestRoot());
  EXPECT_STREQ(p().signatures.detachedSignatureSuffix(), "");
  for (const Sample& s : kSamples) {
    SCOPED_TRACE(s.file);
    // A copy in the scratch folder, as a download would be.
    const std::string copy = env().path(s.file);
    writeAll(copy, readAll(std::string(KELVA_SIGNED_SAMPLES) + "\\" + s.file));
    const SignatureVerdict v = p().signatures.verifyProgram(copy);
    EXPECT_EQ(v, s.expected) << platform::signatureVerdictText(v);
  }
}

TEST_P(ProgramSignatureContract, AMissingProgramIsUnreadable) {
  ASSERT_TRUE(ready());
  // A build that accepts unsigned programs accepts this one too, loudly.
  const SignatureVerdict expected = KELVA_ACCEPT_UNSIGNED ? SignatureVerdict::CheckOff : SignatureVerdict::Unreadable;
  EXPECT_EQ(p().signatures.verifyProgram(env().path("no-such-program.exe")), expected);
}

#endif  // _WIN32

INSTANTIATE_TEST_SUITE_P(, ProgramSignatureContract, testing::Values(Backend::System), backendName);

}  // namespace
}  // namespace kelva::contract
