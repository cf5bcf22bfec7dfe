// Shared bits of the fuzz targets.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/debug_output.h"

namespace kelva::fuzz {

// Trace lines go nowhere: a fuzzer runs millions of inputs.
class NullOutput : public platform::DebugOutput {
 public:
  void write(std::string_view) override {}
};

// A broken invariant is a finding like a crash.
#define KELVA_FUZZ_CHECK(cond)                                                      \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

// Little-endian UTF-16 units from bytes; an odd last byte is dropped, as the
// file readers do.
inline std::u16string unitsOf(const unsigned char* data, std::size_t size) {
  std::u16string text(size / 2, u'\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  return text;
}

}  // namespace kelva::fuzz
