/*
 * Formats a trace line printf-style into a per-call stack buffer and sends it to the debugger
 * output.
 */
#include "common/util/trace.h"

#include <cstdio>
#include <string_view>

namespace kelva {

int Trace::debugTrace(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = debugTraceV(format, args);
  va_end(args);
  return n;
}

int Trace::debugTraceV(const char* format, va_list args) {
  if (format == nullptr) return 0;
  char buffer[kBufferSize];
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  if (n < 0) return 0;
  // vsnprintf reports the untruncated length, so 5000 becomes 4095, which is what the buffer
  // holds.
  if (n >= kBufferSize) n = kBufferSize - 1;  // cut to fit
  out_.write(std::string_view(buffer, static_cast<std::size_t>(n)));
  return n;
}

}  // namespace kelva
