// The catalogue's key/value texts: input is "path \n text"; the path is used
// as a key path, a single key, and the whole input is URL-decoded.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/util/url_value.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelva;
  fuzz::NullOutput out;
  Trace trace(out);
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t split = input.find('\n');
  std::string_view path =
      split == std::string_view::npos ? std::string_view() : input.substr(0, split);
  std::string_view text = split == std::string_view::npos ? input : input.substr(split + 1);
  bool decode = size > 0 && (data[0] & 1) != 0;

  std::string decoded = urlDecode(trace, input);
  KELVA_FUZZ_CHECK(decoded.size() <= input.size());

  std::string raw = getValueFromUrl(trace, text, path, false);
  KELVA_FUZZ_CHECK(raw.empty() || text.find(raw) != std::string_view::npos);
  std::string value = getValueFromUrl(trace, text, path, true);
  KELVA_FUZZ_CHECK(value.size() <= raw.size());

  std::string nested = getValueFromUrlPath(trace, text, path, decode, '/');
  KELVA_FUZZ_CHECK(nested.size() <= text.size());
  return 0;
}
