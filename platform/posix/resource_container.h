// Our resource container (docs/resources.md): the build writes it with
// kelva_rescomp, the posix backend reads it from a program's ELF section
// ".kelvares" or from a standalone resource file.
//
// Layout, little-endian throughout:
//   header (32 bytes)
//     0  char[8] magic "KELVARES"
//     8  u32     format version (1)
//    12  u32     header size (32; readers skip what they do not know)
//    16  u32     entry count
//    20  u32     entry size (32; the same rule)
//    24  u32     container size in bytes, header included
//    28  u32     reserved, 0
//   entry table at the header size, entry count x entry size
//     0  u32 type number      4  u32 type name offset (0: numbered)
//     8  u32 id number       12  u32 id name offset   (0: numbered)
//    16  u16 language        18  u16 flags (0)
//    20  u32 data offset     24  u32 data size        28  u32 reserved, 0
//   names: u16 length + UTF-8 bytes; data: anywhere inside the container.
// Offsets count from the container's first byte.
//
// Everything read here is untrusted: every offset and size is checked against
// the bytes at hand, and a container that fails a check is refused whole.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelva::platform::posix::res {

inline constexpr char kMagic[8] = {'K', 'E', 'L', 'V', 'A', 'R', 'E', 'S'};
inline constexpr std::uint32_t kFormatVersion = 1;
inline constexpr std::uint32_t kHeaderSize = 32;
inline constexpr std::uint32_t kEntrySize = 32;
inline constexpr const char* kElfSection = ".kelvares";

// Resource types use the Windows numbers where Windows has one.
inline constexpr std::uint32_t kTypeRcData = 10;
inline constexpr std::uint32_t kTypeVersion = 16;

// A type or id: a number, or a name when `name` is not empty.
struct ResourceId {
  std::uint32_t number = 0;
  std::string name;
  bool operator==(const ResourceId& o) const;
};

struct Entry {
  ResourceId type;
  ResourceId id;
  std::uint16_t language = 0;
  std::vector<std::uint8_t> data;
};

std::vector<std::uint8_t> buildContainer(const std::vector<Entry>& entries);
// Parses a container that starts at bytes[0]; bytes past its size are
// ignored. False with a reason on any inconsistency.
bool parseContainer(const std::uint8_t* bytes, std::size_t size, std::vector<Entry>* out, std::string* error);

// --- Where containers live --------------------------------------------------

// Random access to untrusted bytes.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t size() const = 0;
  // False unless all `n` bytes at `offset` could be read.
  virtual bool read(std::uint64_t offset, void* out, std::size_t n) const = 0;
};

class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t size() const override { return bytes_.size(); }
  bool read(std::uint64_t offset, void* out, std::size_t n) const override;

 private:
  std::vector<std::uint8_t> bytes_;
};

// The container of a standalone resource file (starting with the magic) or
// of an ELF program's ".kelvares" section, as raw bytes. False when there is
// none or the file is malformed.
bool extractContainer(const ByteSource& source, std::vector<std::uint8_t>* out, std::string* error);
// The entries of the container in the file at `path`.
bool loadContainerFile(const std::string& path, std::vector<Entry>* out, std::string* error);

// --- The version resource ---------------------------------------------------
//
// Payload of the entry of type 16 (id 1):
//    0  the 52-byte fixed block (FixedFileInfo, as VS_FIXEDFILEINFO)
//   52  u32 translation count, then count x (u16 language, u16 code page)
//   ..  u32 string count, then count x (u16 block length, block,
//       u16 name length, name, u32 value length, value)   (UTF-8, no zeros)

struct FixedFileInfo {
  std::uint32_t signature = 0xFEEF04BD;
  std::uint32_t strucVersion = 0x00010000;
  std::uint32_t fileVersionMS = 0, fileVersionLS = 0;
  std::uint32_t productVersionMS = 0, productVersionLS = 0;
  std::uint32_t flagsMask = 0, flags = 0, os = 0, type = 0, subtype = 0;
  std::uint32_t dateMS = 0, dateLS = 0;
};

struct VersionString {
  std::string block;  // "040904B0"
  std::string name;   // "CompanyName"
  std::string value;
};

struct VersionInfo {
  FixedFileInfo fixed;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> translations;
  std::vector<VersionString> strings;
};

std::array<std::uint8_t, 52> encodeFixed(const FixedFileInfo& fixed);
std::vector<std::uint8_t> encodeVersion(const VersionInfo& info);
bool decodeVersion(const std::vector<std::uint8_t>& payload, VersionInfo* out, std::string* error);

// VerQueryValue over a decoded version resource: "\", "\VarFileInfo\Translation",
// "\StringFileInfo\<block>\<name>"; names compare without regard to case.
bool queryVersion(const VersionInfo& info, std::string_view subBlock, std::vector<std::uint8_t>* out);

}  // namespace kelva::platform::posix::res
