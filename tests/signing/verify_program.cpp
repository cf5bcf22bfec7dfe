// Checks programs with this build's own program check, as the updater checks
// a download, after trusting a test root in the system's store:
//   kelva-verify-program <root.der> <program> [<program> ...]
// Prints "<verdict>: <program>" per program. Exit status: 0 when every
// program is our publisher's, 1 when one is refused, 2 when the root cannot
// be trusted.
#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "platform/program_signature.h"
#include "platform/testsupport/trust_store.h"

int main(int argc, char** argv) {
  using namespace kelva::platform;
  if (argc < 3) {
    std::fprintf(stderr, "usage: kelva-verify-program <root.der> <program>...\n");
    return 2;
  }
  if (!kelva::platform::testsupport::trustRootCertificate(argv[1])) {
    std::fprintf(stderr, "cannot trust the root %s\n", argv[1]);
    return 2;
  }
  std::unique_ptr<PlatformBackend> system = createSystemPlatform();
  int status = 0;
  for (int i = 2; i < argc; ++i) {
    const SignatureVerdict v = system->platform().signatures.verifyProgram(argv[i]);
    std::printf("%s: %s\n", signatureVerdictText(v), argv[i]);
    if (v != SignatureVerdict::Trusted) status = 1;
  }
  std::fflush(stdout);
  return status;
}
