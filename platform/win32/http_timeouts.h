// The WinINet backend's time limits for connecting and for each receive and
// send: 30 s each, set on every session, so that a server that stops
// answering ends the request with ERROR_INTERNET_TIMEOUT (12002) instead of
// leaving it to the WinINet in use (Wine's waits without end). Tests shorten
// them; 0 restores the program's own.
#pragma once

namespace kelva::platform::win32 {

void setHttpTimeoutsForTests(long connectMs, long receiveMs);

}  // namespace kelva::platform::win32
