// The message and note lookup, reading its file through the in-memory file
// system. Input: a flags byte (bit 0: the read stops short), the short-read
// length, the destination capacity, then the file's bytes; the lookup is for
// element "message", language 1033 (0x0409).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/util/xml_reader.h"
#include "platform/fake/fake_platform.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelva;
  if (size < 3) return 0;
  constexpr const char* kPath = "C:\\Work\\message.xml";
  fuzz::NullOutput out;
  Trace trace(out);
  platform::fake::FakeFileSystem fs;
  std::string_view file(reinterpret_cast<const char*>(data + 3), size - 3);
  fs.addFile(kPath, file);
  if (data[0] & 1) fs.shortRead(kPath, data[1]);
  std::size_t capacity = data[2];

  std::u16string destination = u"untouched";
  int found = GetValueFromXMLByLanguage(fs, trace, kPath, u"message", 1033, &destination, capacity);
  KELVA_FUZZ_CHECK(found == 0 || found == 1);
  if (found == 1) {
    KELVA_FUZZ_CHECK(destination.size() < (capacity == 0 ? 1 : capacity));
  } else {
    KELVA_FUZZ_CHECK(destination == u"untouched");
  }
  // Only a file that could not be read whole is deleted.
  bool shortened = (data[0] & 1) != 0 && data[1] < file.size() / 2 * 2;
  KELVA_FUZZ_CHECK(fs.exists(kPath) == !shortened);
  return 0;
}
