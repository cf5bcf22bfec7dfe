#include "platform/testsupport/trust_store.h"

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>

#include <fstream>
#include <iterator>
#endif

namespace kelva::platform::testsupport {

bool trustRootCertificate(const std::string& derPath) {
#ifdef _WIN32
  std::ifstream in(derPath, std::ios::binary);
  const std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (der.empty()) return false;
  return CertAddEncodedCertificateToSystemStoreA("Root", reinterpret_cast<const BYTE*>(der.data()),
                                                 static_cast<DWORD>(der.size())) != FALSE;
#else
  (void)derPath;
  return false;
#endif
}

}  // namespace kelva::platform::testsupport
