#include "common/util/text_file_write.h"

#include <string>

namespace kelva {

CTextFileException::CTextFileException(platform::SysError error)
    : std::runtime_error("text file write failed, system error " + std::to_string(error)),
      error_(error) {}

// ---------------------------------------------------------------------------
// CTextFileBase

CTextFileBase::CTextFileBase(platform::CodePage& codePage, TextEncoding encoding)
    : encoding_(encoding), codePage_(codePage) {}

CTextFileBase::~CTextFileBase() {
  try {
    CTextFileBase::Close();
  } catch (const CTextFileException&) {
    // Nothing to report to from a destructor.
  }
}

void CTextFileBase::Close() {
  if (!file_) return;
  platform::SysError flushed = file_->flush();
  platform::SysError closed = file_->close();
  file_.reset();
  lastIndex_ = -1;
  if (flushed != platform::kOk) throw CTextFileException(flushed);
  if (closed != platform::kOk) throw CTextFileException(closed);
}

void CTextFileBase::abandon() {
  if (file_) file_->close();
  file_.reset();
  lastIndex_ = -1;
}

// ---------------------------------------------------------------------------
// CTextFileWrite

CTextFileWrite::CTextFileWrite(platform::FileSystem& fs, platform::CodePage& codePage,
                               std::string_view fileName, TextEncoding encoding)
    : CTextFileBase(codePage, encoding) {
  platform::FileOptions options;
  options.exclusive = true;
  std::unique_ptr<platform::File> file;
  if (fs.open(fileName, platform::FileAccess::Write, platform::FileDisposition::CreateAlways,
              options, &file) != platform::kOk) {
    return;
  }
  file_ = std::move(file);
  // The mark goes through the buffer like any other byte; it cannot fail here.
  switch (encoding_) {
    case TextEncoding::Ansi:
      break;
    case TextEncoding::Utf16BigEndian:
      addByte(0xFE);
      addByte(0xFF);
      break;
    case TextEncoding::Utf16LittleEndian:
      addByte(0xFF);
      addByte(0xFE);
      break;
    case TextEncoding::Utf8:
      addByte(0xEF);
      addByte(0xBB);
      addByte(0xBF);
      break;
  }
}

CTextFileWrite::~CTextFileWrite() {
  try {
    CTextFileWrite::Close();
  } catch (const CTextFileException&) {
    // Nothing to report to from a destructor.
  }
}

void CTextFileWrite::Close() {
  if (!file_) return;
  flushBuffer();
  CTextFileBase::Close();
}

void CTextFileWrite::Write(std::u16string_view text) {
  requireOpen();
  if (encoding_ == TextEncoding::Ansi) {
    bool usedDefault = false;
    std::string bytes = codePage_.fromUtf16(text, &usedDefault);
    usedDefault_ = usedDefault;
    for (char c : bytes) addByte(static_cast<std::uint8_t>(c));
    return;
  }
  writeUnits(text);
}

void CTextFileWrite::Write(std::string_view text) {
  requireOpen();
  if (encoding_ == TextEncoding::Ansi) {
    for (char c : text) addByte(static_cast<std::uint8_t>(c));
    return;
  }
  writeUnits(codePage_.toUtf16(text));
}

void CTextFileWrite::writeUnits(std::u16string_view text) {
  if (encoding_ != TextEncoding::Utf8) {
    for (char16_t unit : text) writeUnit(unit);
    return;
  }
  // A surrogate pair is one character and becomes one four-byte sequence;
  // encoding its halves one by one would give bytes that are not UTF-8 and
  // that a browser shows as garbage. A lone half has no UTF-8 form at all
  // and becomes U+FFFD.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::uint32_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      const std::uint32_t cp = 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      addByte(static_cast<std::uint8_t>(0xF0 | (cp >> 18)));
      addByte(static_cast<std::uint8_t>(0x80 | ((cp >> 12) & 0x3F)));
      addByte(static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F)));
      addByte(static_cast<std::uint8_t>(0x80 | (cp & 0x3F)));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      writeUnit(0xFFFD);
    } else {
      writeUnit(static_cast<char16_t>(u));
    }
  }
}

void CTextFileWrite::WriteEndl() {
  requireOpen();
  writeUnit(u'\r');
  writeUnit(u'\n');
}

void CTextFileWrite::writeUnit(char16_t unit) {
  std::uint32_t u = unit;
  switch (encoding_) {
    case TextEncoding::Ansi:
      // Only line ends come here: both are single bytes in every code page.
      addByte(static_cast<std::uint8_t>(u));
      break;
    case TextEncoding::Utf16BigEndian:
      addByte(static_cast<std::uint8_t>(u >> 8));
      addByte(static_cast<std::uint8_t>(u & 0xFF));
      break;
    case TextEncoding::Utf16LittleEndian:
      addByte(static_cast<std::uint8_t>(u & 0xFF));
      addByte(static_cast<std::uint8_t>(u >> 8));
      break;
    case TextEncoding::Utf8:
      // Surrogates never get here (writeUnits).
      if (u < 0x80) {
        addByte(static_cast<std::uint8_t>(u));
      } else if (u < 0x800) {
        addByte(static_cast<std::uint8_t>(0xC0 | (u >> 6)));
        addByte(static_cast<std::uint8_t>(0x80 | (u & 0x3F)));
      } else {
        addByte(static_cast<std::uint8_t>(0xE0 | (u >> 12)));
        addByte(static_cast<std::uint8_t>(0x80 | ((u >> 6) & 0x3F)));
        addByte(static_cast<std::uint8_t>(0x80 | (u & 0x3F)));
      }
      break;
  }
}

void CTextFileWrite::addByte(std::uint8_t byte) {
  if (lastIndex_ == static_cast<int>(kBufferSize) - 1) flushBuffer();
  buffer_[++lastIndex_] = byte;
}

void CTextFileWrite::flushBuffer() {
  if (lastIndex_ < 0) return;
  requireOpen();
  std::size_t size = static_cast<std::size_t>(lastIndex_) + 1;
  std::size_t written = 0;
  platform::SysError error = file_->write(buffer_, size, &written);
  lastIndex_ = -1;
  if (error == platform::kOk && written == size) return;
  abandon();
  throw CTextFileException(error != platform::kOk ? error : platform::kErrWriteFault);
}

void CTextFileWrite::requireOpen() const {
  if (!file_) throw CTextFileException(platform::kErrInvalidHandle);
}

// ---------------------------------------------------------------------------

int WritePage(platform::FileSystem& fs, platform::CodePage& codePage, std::string_view fileName,
              std::u16string_view text) {
  CTextFileWrite file(fs, codePage, fileName, TextEncoding::Utf8);
  if (!file.IsOpen()) return 0;
  try {
    file.Write(text);
    file.Close();
  } catch (const CTextFileException&) {
    return 0;
  }
  return 1;
}

}  // namespace kelva
