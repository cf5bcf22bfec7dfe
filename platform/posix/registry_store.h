// The on-disk format of the posix registry store (docs/platform.md).
//
// A key is a folder; its name is the key's name folded to lower case (ASCII)
// and escaped (escapeKeyName). The folder holds the sub-keys' folders and:
//   "@key.reg"  the key's original spelling and its values (text, below)
//   "@lock"     the lock file writers flock around a read-modify-write
// Escaped names never contain "@", so these never clash with a sub-key, and
// anything else starting with "@" (a temp file left by a crash, a deleted
// key's folder being removed) is ignored.
//
// "@key.reg" is text, one item per line, "\n" line ends:
//   kelva-registry 1                   format marker, always the first line
//   ; comment
//   key "Kelva Updater"                the key's name as created
//   "Version"=dword:0000000a           REG_DWORD of exactly 4 bytes
//   "Big"=qword:00000000000000ff        REG_QWORD of exactly 8 bytes
//   "Path"="C:\\Program Files"          REG_SZ ending in one zero byte (not shown)
//   "Home"=expand:"%TEMP%\\x"          REG_EXPAND_SZ, the same rule
//   "Raw"=hex:00,ff                    REG_BINARY
//   "Other"=hex(7):61,00,00,00         anything else: type in hexadecimal, bytes
// Quoted texts are bytes with the escapes \\ \" \n \r \t and \xHH (always two
// hexadecimal digits); everything else stands for itself. A REG_SZ whose data
// does not end in a zero byte is written in the hex(1) form, so every value
// keeps its exact bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace kelva::platform::posix::regstore {

inline constexpr const char* kKeyFile = "@key.reg";
inline constexpr const char* kLockFile = "@lock";
inline constexpr const char* kFormatLine = "kelva-registry 1";

struct NamedValue {
  std::string name;
  RegValue value;
};

struct KeyFile {
  std::string name;                // the key's spelling at creation
  std::vector<NamedValue> values;  // in the order they were first set
  // Index of the value named `name` (without regard to case), or -1.
  int find(std::string_view name) const;
};

std::string encodeKeyFile(const KeyFile& key);
// False with a message naming the line when the text does not parse.
bool decodeKeyFile(std::string_view text, KeyFile* out, std::string* error);

// One value line, as in the key file (kelva-reg prints these).
std::string encodeValueLine(const NamedValue& value);
// A quoted text of any bytes, and its inverse; *used tells how many
// characters of `text` the quoted text took.
std::string quote(std::string_view bytes);
bool unquote(std::string_view text, std::string* bytes, std::size_t* used);

// The folder name of a key name: folded, then escaped with "%HH" for "%",
// "/", "@", control characters and a leading ".". Empty for an empty name.
std::string escapeKeyName(std::string_view name);
// The name a folder stands for (folded), for keys whose file is missing.
std::string unescapeKeyName(std::string_view folder);

}  // namespace kelva::platform::posix::regstore
