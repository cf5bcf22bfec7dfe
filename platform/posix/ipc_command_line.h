// How the posix backend starts the programs that Windows command lines and
// logon tasks name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelva::platform::posix {

// Splits a command line as a Windows program's C runtime does: the program
// name runs to its closing quote or the first blank (backslashes are plain
// there); in the arguments blanks separate, quotes group, 2n backslashes
// before a quote give n and the quote groups, 2n+1 give n and a literal
// quote, other backslashes are plain, and "" inside quotes is a literal quote.
// The first element is always the program name (empty for an empty line).
std::vector<std::string> splitWindowsCommandLine(std::string_view line);

// Windows programs are named "X.exe", their posix builds plain "X": a native
// path ending in ".exe" (any case) that names no file, while the same path
// without the extension does, gives that one. Any other path is returned as
// it is.
std::string programFile(const std::string& nativePath);

}  // namespace kelva::platform::posix
