// Command lines between the Windows conventions and argv.
#include "platform/posix/posix_internal.h"

namespace kelva::platform::posix {

std::vector<std::string> splitCommandInterpreterLine(std::string_view line) {
  // The command interpreter treats backslashes as plain characters (unlike
  // the C runtime's argv rules); a quote toggles grouping and is dropped here
  // because each word becomes one argv element.
  std::vector<std::string> words;
  std::string word;
  bool inWord = false, quoted = false;
  for (const char c : line) {
    if (c == '"') {
      quoted = !quoted;
      inWord = true;  // "" is an empty word
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

std::string joinCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i != 0) line += ' ';
    const std::string& a = args[i];
    if (a.empty() || a.find_first_of(" \t") != std::string::npos) {
      line += '"' + a + '"';
    } else {
      line += a;
    }
  }
  return line;
}

}  // namespace kelva::platform::posix
