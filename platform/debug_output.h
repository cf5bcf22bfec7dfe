// The debugger output channel of the trace.
//
// Windows: OutputDebugStringA. Posix: one line per call to standard error, or
// appended to the file named by KELVA_TRACE_FILE when that is set.
// Thread-safe: concurrent writers never interleave within one call.
#pragma once

#include <string_view>

namespace kelva::platform {

class DebugOutput {
 public:
  virtual ~DebugOutput() = default;
  // Writes the text as it is (the trace formats its own line ends).
  virtual void write(std::string_view text) = 0;
};

}  // namespace kelva::platform
