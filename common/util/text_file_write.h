// The buffered text file writer behind the generated page files.
//
// A writer creates its file (replacing any file of that name, shared with no
// other opener), writes the byte-order mark of its encoding and then encodes
// text into a 1024-byte buffer that goes to the file each time it is full and
// at Close. Text is either UTF-16 or narrow text in the system code page;
// conversions between the two go through the code page seam.
//
// Failures: a file that cannot be created leaves the writer not open
// (IsOpen false). A failed write, or a failed flush or close at Close, closes
// the file and throws CTextFileException carrying the system error; so does
// any write to a writer that is not open. The rest of the system writes
// through WritePage, which catches it and returns 0, so no exception crosses
// a module boundary. The destructor closes an open writer and swallows a
// failure there (call Close to see it).
//
// One thread at a time per writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "platform/code_page.h"
#include "platform/error.h"
#include "platform/file_system.h"

namespace kelva {

enum class TextEncoding : int {
  Ansi = 0,               // narrow text in the code page, no byte-order mark
  Utf16BigEndian = 1,     // FE FF
  Utf16LittleEndian = 2,  // FF FE
  Utf8 = 3,               // EF BB BF
};

class CTextFileException : public std::runtime_error {
 public:
  explicit CTextFileException(platform::SysError error);
  platform::SysError error() const { return error_; }

 private:
  platform::SysError error_;
};

class CTextFileBase {
 public:
  static constexpr std::size_t kBufferSize = 1024;

  CTextFileBase(const CTextFileBase&) = delete;
  CTextFileBase& operator=(const CTextFileBase&) = delete;
  virtual ~CTextFileBase();

  // Flushes the system's buffers and releases the file; does nothing when not
  // open. Throws CTextFileException when either fails (the file is released
  // all the same).
  virtual void Close();

  bool IsOpen() const { return file_ != nullptr; }
  TextEncoding encoding() const { return encoding_; }
  // Whether the last conversion to the code page had to substitute a default
  // character for a unit it cannot represent.
  bool UsedDefaultChar() const { return usedDefault_; }

 protected:
  CTextFileBase(platform::CodePage& codePage, TextEncoding encoding);

  // Releases the file without reporting anything (after a failure).
  void abandon();

  TextEncoding encoding_;
  std::unique_ptr<platform::File> file_;
  std::uint8_t buffer_[kBufferSize] = {};
  int lastIndex_ = -1;  // index of the last buffered byte, -1 when empty
  bool usedDefault_ = false;
  platform::CodePage& codePage_;
};

class CTextFileWrite : public CTextFileBase {
 public:
  CTextFileWrite(platform::FileSystem& fs, platform::CodePage& codePage, std::string_view fileName,
                 TextEncoding encoding);
  ~CTextFileWrite() override;

  // UTF-16 text: converted to the code page for Ansi, else each unit encoded.
  void Write(std::u16string_view text);
  // Narrow text: its bytes as they are for Ansi, else converted to UTF-16.
  void Write(std::string_view text);
  // CR and LF, each as one encoded unit.
  void WriteEndl();
  // Writes the buffered bytes, then closes as the base does.
  void Close() override;

 private:
  void writeUnits(std::u16string_view text);
  void writeUnit(char16_t unit);
  void addByte(std::uint8_t byte);
  void flushBuffer();
  void requireOpen() const;
};

// Writes a page file: UTF-8 with its byte-order mark, replacing the previous
// content. 1 when the file was created and written completely, else 0.
int WritePage(platform::FileSystem& fs, platform::CodePage& codePage, std::string_view fileName,
              std::u16string_view text);

}  // namespace kelva
