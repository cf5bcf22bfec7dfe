/*
 * Tests CTextFileWrite and WritePage against a fake platform whose file system records each write
 * and can be made to fail at open, write, flush or close. Text is written as UTF-16 or narrow
 * strings and is encoded per TextEncoding, with a byte-order mark for the UTF encodings and CR LF
 * line ends. Output is buffered in 1024-byte blocks and the rest is written at Close or in the
 * destructor. While open, the file is shared with no other opener. A failure closes the file and
 * throws CTextFileException carrying the platform error, which WritePage turns into a return of 0.
 */
#include "common/util/text_file_write.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/fake/fake_platform.h"

namespace kelva {
namespace {

using ::testing::ElementsAre;

class TextFileWriteTest : public ::testing::Test {
 protected:
  // Lies in the folder that SetUp creates, so opening it for writing can succeed.
  static constexpr const char* kPath = "C:\\Temp\\KelvaUpdater\\page.htm";

  void SetUp() override { fake.fs.addDirectory("C:\\Temp\\KelvaUpdater"); }

  // A file that was never created reads as "<missing>", so it cannot be mistaken for an empty
  // file.
  std::string written() { return fake.fs.contents(kPath).value_or("<missing>"); }

  platform::fake::FakePlatform fake;
};

// Each encoding gets the same three characters plus a line end. UTF-16 big-endian gives FE FF,
// then 00 41, 00 E9, 20 AC, 00 0D, 00 0A, which is 12 bytes. Little-endian swaps each pair. The
// code-page case writes no mark.
TEST_F(TextFileWriteTest, EncodesTextAndLineEndsPerEncoding) {
  struct Case {
    const char* name;
    TextEncoding encoding;
    std::string expected;
  };
  // "A", e-acute, the euro sign, then a line end.
  const Case cases[] = {
      {"code page (UTF-8 here)", TextEncoding::Ansi, "A\xC3\xA9\xE2\x82\xAC\r\n"},
      {"UTF-16 big-endian", TextEncoding::Utf16BigEndian,
       std::string("\xFE\xFF\0A\0\xE9\x20\xAC\0\r\0\n", 12)},
      {"UTF-16 little-endian", TextEncoding::Utf16LittleEndian,
       std::string("\xFF\xFE"
                   "A\0\xE9\0\xAC\x20\r\0\n\0",
                   12)},
      {"UTF-8", TextEncoding::Utf8,
       "\xEF\xBB\xBF"
       "A\xC3\xA9\xE2\x82\xAC\r\n"},
  };
  // Every case reuses kPath, and each new writer replaces what the previous case left.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner scope ends this writer's life before the bytes are read back.
      CTextFileWrite file(fake.fs, fake.codePage, kPath, c.encoding);
      ASSERT_TRUE(file.IsOpen());
      EXPECT_EQ(file.encoding(), c.encoding);
      file.Write(u"A\u00E9\u20AC");
      file.WriteEndl();
      // Close must come first, because the file stays locked to other openers until then.
      file.Close();
      EXPECT_FALSE(file.IsOpen());
    }
    EXPECT_EQ(written(), c.expected);
  }
}

// Narrow text is written unchanged under Ansi. Under UTF-16 and UTF-8 it is decoded through the
// code page first, so C3 A9 becomes U+00E9 and is written as E9 00 in little-endian.
TEST_F(TextFileWriteTest, NarrowTextIsConvertedForTheUtfEncodings) {
  struct Case {
    const char* name;
    TextEncoding encoding;
    std::string expected;
  };
  const Case cases[] = {
      {"code page bytes as they are", TextEncoding::Ansi, "x\xC3\xA9\xFF"},
      {"UTF-16 little-endian", TextEncoding::Utf16LittleEndian,
       std::string("\xFF\xFEx\0\xE9\0\xFD\xFF", 8)},
      {"UTF-8", TextEncoding::Utf8, "\xEF\xBB\xBFx\xC3\xA9\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The writer has no inner scope here, but Close has already released the file before it is
    // read.
    CTextFileWrite file(fake.fs, fake.codePage, kPath, c.encoding);
    // A byte the code page cannot decode arrives as U+FFFD.
    file.Write(std::string_view("x\xC3\xA9\xFF"));
    file.Close();
    EXPECT_EQ(written(), c.expected);
  }
}

// Each boundary of the UTF-8 lengths is checked. 7F is the last one-byte form, 80 and 7FF bound
// the two-byte forms, and 800 and FFFF bound the three-byte forms. D83D DE00 joins into U+1F600,
// which is F0 9F 98 80.
TEST_F(TextFileWriteTest, Utf8EncodesEachCharacterAsValidUtf8) {
  struct Case {
    std::u16string text;
    std::string bytes;
  };
  const Case cases[] = {
      {u"\u007F", "\x7F"},
      {u"\u0080", "\xC2\x80"},
      {u"\u07FF", "\xDF\xBF"},
      {u"\u0800", "\xE0\xA0\x80"},
      {u"\uFFFF", "\xEF\xBF\xBF"},
      // U+1F600: the pair is one character, one four-byte sequence.
      {u"a\xD83D\xDE00z", "a\xF0\x9F\x98\x80z"},
      // Lone halves have no UTF-8 form.
      {u"\xD83Dz", "\xEF\xBF\xBDz"},
      {u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // WritePage returns 1 on success and always writes UTF-8 with its three-byte mark.
    ASSERT_EQ(WritePage(fake.fs, fake.codePage, kPath, c.text), 1);
    EXPECT_EQ(written(), "\xEF\xBB\xBF" + c.bytes);
  }
}

// The code page puts '?' in place of a character it cannot encode.
TEST_F(TextFileWriteTest, CodePageConversionReportsASubstitutedCharacter) {
  CTextFileWrite file(fake.fs, fake.codePage, kPath, TextEncoding::Ansi);
  file.Write(u"a\xD800");  // a lone surrogate has no code page form
  EXPECT_TRUE(file.UsedDefaultChar());
  file.Write(u"b");
  // The flag reflects only the latest Write, so a clean write clears it.
  EXPECT_FALSE(file.UsedDefaultChar());
  file.Close();
  EXPECT_EQ(written(), "a?b");
}

// The older, longer contents must not survive behind the new bytes. An empty text still leaves the
// mark.
TEST_F(TextFileWriteTest, WritePageWritesUtf8WithItsMarkAndReplacesTheFile) {
  fake.fs.addFile(kPath, "an older and much longer page than the new one");
  ASSERT_EQ(WritePage(fake.fs, fake.codePage, kPath, u"\u00E9"), 1);
  EXPECT_EQ(written(), "\xEF\xBB\xBF\xC3\xA9");
  ASSERT_EQ(WritePage(fake.fs, fake.codePage, kPath, u""), 1);
  EXPECT_EQ(written(), "\xEF\xBB\xBF");
}

// The mark counts toward the buffer. For 5000 bytes, four full blocks of 1024 go out and the last
// 904 go out at close, since 4096 + 904 = 5000.
TEST_F(TextFileWriteTest, WritesInFullBuffersAndTheRestAtClose) {
  struct Case {
    const char* name;
    std::size_t fileBytes;
    std::vector<std::size_t> writes;
  };
  const Case cases[] = {
      {"5000 bytes", 5000, {1024, 1024, 1024, 1024, 904}},
      // A full buffer waits for the next byte, so it goes out once, at close.
      {"exactly one buffer", 1024, {1024}},
      {"one byte more", 1025, {1024, 1}},
      {"the mark only", 3, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case a file of its own, so its write sizes and contents are not mixed with an
    // earlier case's.
    std::string path = std::string("C:\\Temp\\KelvaUpdater\\") + c.name + ".htm";
    // Each 'a' is one UTF-8 byte, so fileBytes - 3 characters plus the mark make exactly
    // fileBytes.
    ASSERT_EQ(WritePage(fake.fs, fake.codePage, path, std::u16string(c.fileBytes - 3, u'a')), 1);
    EXPECT_EQ(fake.fs.writeSizes(path), c.writes);
    EXPECT_EQ(fake.fs.contents(path).value_or("").size(), c.fileBytes);
  }
}

// The writer opens the file with no sharing, so a second open is refused until Close.
TEST_F(TextFileWriteTest, TheFileIsSharedWithNoOneWhileOpen) {
  CTextFileWrite file(fake.fs, fake.codePage, kPath, TextEncoding::Utf8);
  ASSERT_TRUE(file.IsOpen());
  std::unique_ptr<platform::File> other;
  EXPECT_EQ(fake.fs.open(kPath, platform::FileAccess::Read, platform::FileDisposition::OpenExisting,
                         {}, &other),
            platform::kErrSharingViolation);
  file.Close();
  EXPECT_EQ(fake.fs.open(kPath, platform::FileAccess::Read, platform::FileDisposition::OpenExisting,
                         {}, &other),
            platform::kOk);
}

// A failed create leaves an existing file as it was and issues no writes. A missing folder is not
// created.
TEST_F(TextFileWriteTest, AFileThatCannotBeCreatedIsNotWritten) {
  fake.fs.addFile(kPath, "old");
  fake.fs.failOpen(kPath, platform::kErrAccessDenied);
  EXPECT_EQ(WritePage(fake.fs, fake.codePage, kPath, u"new"), 0);
  EXPECT_EQ(written(), "old");
  EXPECT_TRUE(fake.fs.writeSizes(kPath).empty());

  const char* noFolder = "C:\\Missing\\page.htm";
  EXPECT_EQ(WritePage(fake.fs, fake.codePage, noFolder, u"new"), 0);
  EXPECT_FALSE(fake.fs.exists(noFolder));

  // A writer whose open failed stays usable as an object, but any Write throws kErrInvalidHandle.
  CTextFileWrite file(fake.fs, fake.codePage, noFolder, TextEncoding::Utf8);
  EXPECT_FALSE(file.IsOpen());
  try {
    file.Write(u"x");
    ADD_FAILURE() << "writing to a writer that is not open must throw";
  } catch (const CTextFileException& e) {
    EXPECT_EQ(e.error(), platform::kErrInvalidHandle);
  }
}

TEST_F(TextFileWriteTest, AFailedWriteClosesTheFileAndThrowsItsError) {
  // The first block (mark plus 1021 'a') ends at byte 1024. The second block would reach 2048,
  // which crosses 2000, so the second flush is where the failure happens.
  fake.fs.failWriteAfter(kPath, 2000, platform::kErrDiskFull);
  CTextFileWrite file(fake.fs, fake.codePage, kPath, TextEncoding::Utf8);
  ASSERT_TRUE(file.IsOpen());
  try {
    file.Write(std::u16string(5000, u'a'));
    ADD_FAILURE() << "the second buffer crosses the fault and must throw";
  } catch (const CTextFileException& e) {
    EXPECT_EQ(e.error(), platform::kErrDiskFull);
  }
  EXPECT_FALSE(file.IsOpen());
  // The failing write is still recorded, at its full size.
  EXPECT_THAT(fake.fs.writeSizes(kPath), ElementsAre(1024, 1024));
  // Closed by then: another opener is no longer shut out.
  std::unique_ptr<platform::File> other;
  EXPECT_EQ(fake.fs.open(kPath, platform::FileAccess::Read, platform::FileDisposition::OpenExisting,
                         {}, &other),
            platform::kOk);
  // Once closed by a failure, the writer throws on further writes, while Close does nothing more.
  EXPECT_THROW(file.Write(u"more"), CTextFileException);
  EXPECT_NO_THROW(file.Close());
}

// 3500 'a' plus the mark is 3503 bytes. Blocks end at 1024, 2048 and 3072, and the last 431 bytes
// go out at close, which is why a limit of 3200 first fails at close.
TEST_F(TextFileWriteTest, WritePageReportsEveryFailureOnTheWayOut) {
  struct Case {
    const char* name;
    void (*inject)(platform::fake::FakeFileSystem& fs, const char* path);
  };
  const Case cases[] = {
      {"write fails while writing",
       [](platform::fake::FakeFileSystem& fs, const char* path) {
         fs.failWriteAfter(path, 100, platform::kErrDiskFull);
       }},
      {"write fails at close",
       [](platform::fake::FakeFileSystem& fs, const char* path) {
         fs.failWriteAfter(path, 3200, platform::kErrWriteFault);
       }},
      {"flush fails", [](platform::fake::FakeFileSystem& fs,
                         const char* path) { fs.failFlush(path, platform::kErrWriteFault); }},
      {"close fails", [](platform::fake::FakeFileSystem& fs,
                         const char* path) { fs.failClose(path, platform::kErrDiskFull); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = std::string("C:\\Temp\\KelvaUpdater\\") + c.name + ".htm";
    c.inject(fake.fs, path.c_str());
    // WritePage reports 0 whichever step failed.
    EXPECT_EQ(WritePage(fake.fs, fake.codePage, path, std::u16string(3500, u'a')), 0);
    // Whatever failed, the file is not left open.
    std::unique_ptr<platform::File> other;
    EXPECT_EQ(fake.fs.open(path, platform::FileAccess::Read,
                           platform::FileDisposition::OpenExisting, {}, &other),
              platform::kOk);
  }
}

// Going out of scope without Close still writes the buffered bytes, here FF FE 6F 00 6B 00.
TEST_F(TextFileWriteTest, TheDestructorWritesWhatIsBuffered) {
  {
    CTextFileWrite file(fake.fs, fake.codePage, kPath, TextEncoding::Utf16LittleEndian);
    file.Write(u"ok");
  }
  EXPECT_EQ(written(), std::string("\xFF\xFEo\0k\0", 6));

  // The next writer replaces the file, and only one byte may be written before the error.
  fake.fs.failWriteAfter(kPath, 1, platform::kErrDiskFull);
  {
    CTextFileWrite file(fake.fs, fake.codePage, kPath, TextEncoding::Utf8);
    file.Write(u"lost");
  }  // the failure cannot be reported from here, and must not escape
  // The fake keeps the single byte that fit under the limit, the first byte of the UTF-8 mark.
  EXPECT_EQ(written(), "\xEF");
}

}  // namespace
}  // namespace kelva
