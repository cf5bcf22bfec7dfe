// The debug trace: formatted lines on the debugger output channel.
//
// Always on. A line is formatted printf-style into a 4096-byte buffer (longer
// output is cut to fit) and handed to the platform's debugger output. Most
// lines begin "%s--%s: " with the source unit and the function name.
// Thread-safe: the buffer is per call.
#pragma once

#include <cstdarg>

#include "platform/debug_output.h"

namespace kelva {

#if defined(__GNUC__)
#define KELVA_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define KELVA_PRINTF(fmt, args)
#endif

class Trace {
 public:
  static constexpr int kBufferSize = 4096;

  explicit Trace(platform::DebugOutput& out) : out_(out) {}

  // Returns the number of characters written (at most kBufferSize - 1).
  int debugTrace(const char* format, ...) KELVA_PRINTF(2, 3);
  int debugTraceV(const char* format, va_list args);

 private:
  platform::DebugOutput& out_;
};

}  // namespace kelva
