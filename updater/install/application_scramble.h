// The updater's self-update file is published scrambled: every byte combined
// by exclusive-or with one key byte (a build setting shared with the
// publishing side). No header, no length, no check value: the unscrambled
// file has the size of the scrambled one, and unscrambling twice gives the
// original back.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/debug_output.h"
#include "platform/file_system.h"

namespace kelva::install {

// Writes `source` combined with `key` to `destination` (replacing it).
// A source or destination that cannot be opened is logged ("Error opening
// file.") and nothing is written. A read or write that fails half-way removes
// the destination, so that no half-made program is ever left to be put in
// place. True when the destination is complete.
bool XORTheApplication(platform::FileSystem& fs, platform::DebugOutput& debug, std::string_view source,
                       std::string_view destination, std::uint8_t key);

}  // namespace kelva::install
