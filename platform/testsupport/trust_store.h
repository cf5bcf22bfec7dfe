// Test support: trusting a test root certificate on the test system.
#pragma once

#include <string>

namespace kelva::platform::testsupport {

// Adds the DER certificate in the file at `derPath` to the system's root
// store of trusted authorities (Windows; meant for a throw-away test
// prefix). False when it cannot, and always on other systems.
bool trustRootCertificate(const std::string& derPath);

}  // namespace kelva::platform::testsupport
