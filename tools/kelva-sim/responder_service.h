// Serves a simulated MTP responder (mtp/sim) as a USB device on a unix
// socket, in the framing of platform/posix/sim_usb.h, so that the posix
// backend of the real programs opens it as "\\.\wpdusbN".
//
// Each client connection is one USB connection to the responder (the
// initiator uses two: transfers and events). The service runs until a Quit
// request, SIGTERM or SIGINT, or until its socket file is removed or
// replaced; then the responder disconnects (what is pending ends with "device
// not connected") and the socket file goes.
//
// When an object appears, is complete or goes, the objects are written into
// `mirrorFolder` (one file per object under its name, made safe: characters
// other than letters, digits, '.', '-' and '_' become '_', no leading dot; an
// object still missing data as "<name>.partial"), so that tests and people
// can read back what an initiator sent.
#pragma once

#include <string>

#include "mtp/sim/sim_responder.h"

namespace kelva::sim {

// 0 after a stop; 1 with *error set when the socket cannot be made.
// `ready` (optional) is called once the socket listens.
int serveResponder(mtp::sim::SimResponder& responder, const std::string& socketPath, const std::string& mirrorFolder,
                   std::string* error);

// Asks the service at `socketPath` to stop and waits up to `timeoutMs` for it
// to close the connection. False when nothing answered there.
bool stopResponder(const std::string& socketPath, int timeoutMs);

}  // namespace kelva::sim
