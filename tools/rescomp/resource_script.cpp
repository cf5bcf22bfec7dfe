// The resource-script reader of kelva_rescomp (resource_script.h).
#include "tools/rescomp/resource_script.h"

#include <cctype>
#include <fstream>
#include <iterator>
#include <map>

#include "common/util/text_case.h"
#include "platform/resource_formats.h"

namespace kelva::rescomp {

using namespace platform::posix::res;
using platform::MenuItem;
namespace resfmt = platform::resfmt;

namespace {

struct Token {
  enum Kind { kWord, kString, kPunct, kEnd } kind = kEnd;
  std::string text;  // a word, the decoded UTF-8 of a string, or the punctuation
  int line = 0;
};

class Lexer {
 public:
  explicit Lexer(const std::string& text) : s_(text) {}

  // The next token; false with *why on a lexical error.
  bool next(Token* t, std::string* why) {
    for (;;) {
      skipBlanks();
      if (pos_ >= s_.size()) {
        *t = Token{Token::kEnd, std::string(), line_};
        return true;
      }
      const char c = s_[pos_];
      if (c == '#' && atLineStart()) {
        if (!directive(why)) return false;
        continue;
      }
      t->line = line_;
      if (c == '"') return quoted(t, why);
      if (c == ',' || c == '{' || c == '}') {
        t->kind = Token::kPunct;
        t->text = std::string(1, c);
        ++pos_;
        return true;
      }
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
        t->kind = Token::kWord;
        t->text.clear();
        while (pos_ < s_.size() &&
               (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_'))
          t->text += s_[pos_++];
        return true;
      }
      *why = std::string("unexpected character '") + c + "'";
      return false;
    }
  }

  int line() const { return line_; }

 private:
  bool atLineStart() const {
    for (std::size_t i = pos_; i > 0; --i) {
      const char p = s_[i - 1];
      if (p == '\n') return true;
      if (p != ' ' && p != '\t') return false;
    }
    return true;
  }

  void skipBlanks() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else if (s_.compare(pos_, 2, "//") == 0) {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else if (s_.compare(pos_, 2, "/*") == 0) {
        const std::size_t end = s_.find("*/", pos_ + 2);
        const std::size_t stop = end == std::string::npos ? s_.size() : end + 2;
        for (; pos_ < stop; ++pos_) {
          if (s_[pos_] == '\n') ++line_;
        }
      } else {
        return;
      }
    }
  }

  bool directive(std::string* why) {
    const std::size_t eol = s_.find('\n', pos_);
    std::string text = s_.substr(pos_, eol == std::string::npos ? std::string::npos : eol - pos_);
    pos_ = eol == std::string::npos ? s_.size() : eol;
    std::string compact;
    for (char c : text) {
      if (c != ' ' && c != '\t' && c != '\r') compact += c;
    }
    if (compact == "#pragmacode_page(65001)") return true;
    *why = "unsupported directive '" + text + "' (only #pragma code_page(65001))";
    return false;
  }

  bool quoted(Token* t, std::string* why) {
    t->kind = Token::kString;
    t->text.clear();
    ++pos_;
    for (;;) {
      if (pos_ >= s_.size() || s_[pos_] == '\n') {
        *why = "unterminated string";
        return false;
      }
      const char c = s_[pos_++];
      if (c == '"') {
        if (pos_ < s_.size() && s_[pos_] == '"') {
          t->text += '"';
          ++pos_;
          continue;
        }
        return true;
      }
      if (c != '\\') {
        t->text += c;
        continue;
      }
      if (pos_ >= s_.size()) continue;
      const char e = s_[pos_++];
      switch (e) {
        case 'n': t->text += '\n'; break;
        case 'r': t->text += '\r'; break;
        case 't': t->text += '\t'; break;
        case 'a': t->text += '\a'; break;
        case '\\': t->text += '\\'; break;
        case '"': t->text += '"'; break;
        case '0': t->text += '\0'; break;
        case 'x': {
          unsigned value = 0;
          int digits = 0;
          while (digits < 4 && pos_ < s_.size() && std::isxdigit(static_cast<unsigned char>(s_[pos_]))) {
            const char h = s_[pos_++];
            value = value * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(h))
                                                           ? h - '0'
                                                           : (lowerAscii(h) - 'a' + 10));
            ++digits;
          }
          if (digits == 0) {
            *why = "\\x needs hexadecimal digits";
            return false;
          }
          appendUtf8(&t->text, value);
          break;
        }
        default:
          *why = std::string("unknown escape \\") + e;
          return false;
      }
    }
  }

  static void appendUtf8(std::string* out, unsigned cp) {
    if (cp < 0x80) {
      *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      *out += static_cast<char>(0xC0 | (cp >> 6));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *out += static_cast<char>(0xE0 | (cp >> 12));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  const std::string& s_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

// Strict UTF-8 to UTF-16; false on a malformed sequence.
bool toUtf16(const std::string& in, std::u16string* out) {
  out->clear();
  for (std::size_t i = 0; i < in.size();) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    unsigned cp = 0;
    int more = 0;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      more = 1;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      more = 2;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      more = 3;
    } else {
      return false;
    }
    if (i + static_cast<std::size_t>(more) >= in.size() && more > 0) return false;
    for (int k = 1; k <= more; ++k) {
      const unsigned char d = static_cast<unsigned char>(in[i + static_cast<std::size_t>(k)]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((more == 1 && cp < 0x80) || (more == 2 && cp < 0x800) || (more == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(cp));
    }
    i += static_cast<std::size_t>(more) + 1;
  }
  return true;
}

bool parseNumber(const std::string& text, std::uint32_t max, std::uint32_t* out) {
  if (text.empty()) return false;
  std::uint64_t v = 0;
  std::size_t i = 0;
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  }
  for (; i < text.size(); ++i) {
    const char c = lowerAscii(text[i]);
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (d < 0) return false;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    if (v > max) return false;
  }
  *out = static_cast<std::uint32_t>(v);
  return true;
}

std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

class Parser {
 public:
  Parser(const std::string& text, const std::string& fileName) : lex_(text), file_(fileName) {}

  bool run(std::vector<Entry>* out, std::string* error) {
    if (!parse()) {
      *error = file_ + ":" + std::to_string(errorLine_) + ": " + why_;
      return false;
    }
    // String tables go out as blocks of sixteen, per language.
    std::map<std::pair<std::uint16_t, std::uint32_t>, std::vector<std::u16string>> blocks;
    for (const auto& [key, text] : strings_) {
      auto& block = blocks[{key.first, resfmt::stringBlockId(key.second)}];
      block.resize(16);
      block[key.second & 15] = text;
    }
    for (const auto& [key, block] : blocks) {
      Entry e;
      e.type = ResourceId{resfmt::kTypeString, std::string()};
      e.id = ResourceId{key.second, std::string()};
      e.language = key.first;
      e.data = resfmt::encodeStringBlock(block);
      entries_.push_back(std::move(e));
    }
    out->insert(out->end(), std::make_move_iterator(entries_.begin()), std::make_move_iterator(entries_.end()));
    return true;
  }

 private:
  bool fail(const std::string& why, int line = 0) {
    why_ = why;
    errorLine_ = line != 0 ? line : tok_.line;
    return false;
  }
  bool advance() {
    std::string why;
    if (!lex_.next(&tok_, &why)) return fail(why, lex_.line());
    return true;
  }
  bool isWord(const char* w) const { return tok_.kind == Token::kWord && upperAscii(tok_.text) == w; }
  bool isBegin() const { return isWord("BEGIN") || (tok_.kind == Token::kPunct && tok_.text == "{"); }
  bool isEnd() const { return isWord("END") || (tok_.kind == Token::kPunct && tok_.text == "}"); }
  bool isComma() const { return tok_.kind == Token::kPunct && tok_.text == ","; }

  bool number(std::uint32_t max, std::uint32_t* out, const char* what) {
    if (tok_.kind != Token::kWord || !parseNumber(tok_.text, max, out)) return fail(std::string("expected ") + what);
    return advance();
  }
  bool text(std::u16string* out, const char* what) {
    if (tok_.kind != Token::kString) return fail(std::string("expected ") + what);
    if (!toUtf16(tok_.text, out)) return fail("the text is not valid UTF-8");
    return advance();
  }

  bool parse() {
    if (!advance()) return false;
    while (tok_.kind != Token::kEnd) {
      if (isWord("LANGUAGE")) {
        std::uint32_t primary = 0, sub = 0;
        if (!advance() || !number(0x3FF, &primary, "a primary language number")) return false;
        if (!isComma()) return fail("expected ','");
        if (!advance() || !number(0x3F, &sub, "a sublanguage number")) return false;
        language_ = static_cast<std::uint16_t>((sub << 10) | primary);
      } else if (isWord("STRINGTABLE")) {
        if (!advance() || !stringTable()) return false;
      } else if (tok_.kind == Token::kWord) {
        std::uint32_t id = 0;
        if (!number(0xFFFF, &id, "a resource id or statement") || id == 0) return fail("resource id 0");
        if (isWord("MENU")) {
          if (!advance() || !menu(id)) return false;
        } else if (isWord("ICON")) {
          if (!advance() || !icon(id)) return false;
        } else {
          return fail("unsupported resource type '" + tok_.text + "' (MENU or ICON)");
        }
      } else {
        return fail("expected a statement");
      }
    }
    return true;
  }

  bool stringTable() {
    if (!isBegin()) return fail("expected BEGIN after STRINGTABLE");
    if (!advance()) return false;
    while (!isEnd()) {
      std::uint32_t id = 0;
      if (!number(0xFFFF, &id, "a string id")) return false;
      if (isComma() && !advance()) return false;
      const int line = tok_.line;
      std::u16string value;
      if (!text(&value, "the string's text")) return false;
      if (value.empty()) return fail("empty string " + std::to_string(id), line);
      if (!strings_.emplace(std::make_pair(language_, id), value).second)
        return fail("string " + std::to_string(id) + " given twice", line);
    }
    return advance();
  }

  bool flagsTail(std::uint16_t* flags) {
    while (isComma()) {
      if (!advance()) return false;
      const std::string w = tok_.kind == Token::kWord ? upperAscii(tok_.text) : std::string();
      if (w == "CHECKED") *flags |= MenuItem::kChecked;
      else if (w == "GRAYED") *flags |= MenuItem::kGrayed;
      else if (w == "INACTIVE") *flags |= 0x0002;
      else if (w == "MENUBARBREAK") *flags |= 0x0020;
      else if (w == "MENUBREAK") *flags |= 0x0040;
      else if (w == "HELP") *flags |= 0x4000;
      else return fail("unknown menu option");
      if (!advance()) return false;
    }
    return true;
  }

  bool menuItems(std::vector<MenuItem>* items, int depth) {
    if (depth > resfmt::kMaxMenuDepth) return fail("menu nested too deeply");
    if (!isBegin()) return fail("expected BEGIN");
    if (!advance()) return false;
    while (!isEnd()) {
      MenuItem item;
      if (isWord("MENUITEM")) {
        if (!advance()) return false;
        if (isWord("SEPARATOR")) {
          item.separator = true;
          if (!advance()) return false;
        } else {
          std::uint32_t id = 0;
          if (!text(&item.text, "the item's text")) return false;
          if (!isComma()) return fail("expected ',' and the item's id");
          if (!advance() || !number(0xFFFF, &id, "the item's id")) return false;
          item.id = static_cast<std::uint16_t>(id);
          if (!flagsTail(&item.flags)) return false;
        }
      } else if (isWord("POPUP")) {
        const int line = tok_.line;
        if (!advance() || !text(&item.text, "the popup's text") || !flagsTail(&item.flags)) return false;
        item.flags |= MenuItem::kPopup;
        if (!menuItems(&item.children, depth + 1)) return false;
        // The MENU layout has no way to write a popup without items.
        if (item.children.empty()) return fail("empty popup", line);
      } else {
        return fail("expected MENUITEM, POPUP or END");
      }
      items->push_back(std::move(item));
    }
    return advance();
  }

  bool menu(std::uint32_t id) {
    std::vector<MenuItem> items;
    if (!menuItems(&items, 0)) return false;
    if (items.empty()) return fail("empty menu");
    Entry e;
    e.type = ResourceId{resfmt::kTypeMenu, std::string()};
    e.id = ResourceId{id, std::string()};
    e.language = language_;
    e.data = resfmt::encodeMenu(items);
    entries_.push_back(std::move(e));
    return true;
  }

  bool icon(std::uint32_t id) {
    if (tok_.kind != Token::kString || tok_.text.empty()) return fail("expected the icon file's path");
    std::string path = tok_.text;
    if (path.front() != '/') path = directoryOf(file_) + "/" + path;
    std::ifstream f(path, std::ios::binary);
    if (!f) return fail("cannot read '" + path + "'");
    const std::vector<std::uint8_t> ico((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<std::uint8_t> group;
    std::vector<std::vector<std::uint8_t>> images;
    // Image ids count up through the script, as resource compilers number them.
    if (!resfmt::splitIcoFile(ico, nextIconImage_, &group, &images)) return fail("'" + path + "' is no icon file");
    for (auto& image : images) {
      Entry e;
      e.type = ResourceId{resfmt::kTypeIcon, std::string()};
      e.id = ResourceId{nextIconImage_++, std::string()};
      e.language = language_;
      e.data = std::move(image);
      entries_.push_back(std::move(e));
    }
    Entry g;
    g.type = ResourceId{resfmt::kTypeIconGroup, std::string()};
    g.id = ResourceId{id, std::string()};
    g.language = language_;
    g.data = std::move(group);
    entries_.push_back(std::move(g));
    return advance();
  }

  Lexer lex_;
  std::string file_;
  Token tok_;
  std::string why_;
  int errorLine_ = 0;
  std::uint16_t language_ = 0;
  std::uint16_t nextIconImage_ = 1;
  std::map<std::pair<std::uint16_t, std::uint32_t>, std::u16string> strings_;
  std::vector<Entry> entries_;
};

}  // namespace

bool compileScript(const std::string& text, const std::string& fileName, std::vector<Entry>* out,
                   std::string* error) {
  Parser parser(text, fileName);
  return parser.run(out, error);
}

}  // namespace kelva::rescomp
