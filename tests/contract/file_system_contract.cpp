// File system contract: files, folders, attributes, moves and copies.
#include <algorithm>
#include <string>

#include "contract_env.h"

namespace kelva::contract {
namespace {

using platform::DirEntry;
using platform::File;
using platform::FileAccess;
using platform::FileDisposition;
using platform::FileInfo;
using platform::FileOptions;
using platform::kErrAlreadyExists;
using platform::kErrDirNotEmpty;
using platform::kErrFileExists;
using platform::kErrFileNotFound;
using platform::kErrPathNotFound;
using platform::kErrSharingViolation;
using platform::kOk;
using platform::SeekFrom;
using platform::SysError;

class FileSystemContract : public ContractTest {
 protected:
  SysError writeFile(const std::string& path, std::string_view text,
                     FileDisposition how = FileDisposition::CreateAlways) {
    std::unique_ptr<File> f;
    SysError e = p().fs.open(path, FileAccess::Write, how, FileOptions{}, &f);
    if (e != kOk) return e;
    std::size_t written = 0;
    e = f->write(text.data(), text.size(), &written);
    if (e != kOk) return e;
    if (written != text.size()) return platform::kErrWriteFault;
    return f->close();
  }
  // The whole file, or nullopt when it cannot be opened.
  std::optional<std::string> readFile(const std::string& path) {
    std::unique_ptr<File> f;
    if (p().fs.open(path, FileAccess::Read, FileDisposition::OpenExisting, FileOptions{}, &f) != kOk) {
      return std::nullopt;
    }
    std::string all;
    char buffer[4096];
    for (;;) {
      std::size_t got = 0;
      if (f->read(buffer, sizeof buffer, &got) != kOk) return std::nullopt;
      if (got == 0) return all;
      all.append(buffer, got);
    }
  }
  // 300 KiB and a bit, so that a copy takes several chunks.
  static std::string bigData() {
    std::string data(300 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 1024);
    return data;
  }
  bool exists(const std::string& path) {
    FileInfo info;
    return p().fs.getInfo(path, &info) == kOk;
  }
  std::vector<DirEntry> list(const std::string& path) {
    std::vector<DirEntry> entries;
    EXPECT_EQ(p().fs.listDirectory(path, &entries), kOk) << path;
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return entries;
  }
};

TEST_P(FileSystemContract, WrittenBytesReadBackAndEndOfFileReadsNothing) {
  const std::string path = env().path("data.bin");
  const std::string data("line one\r\n\0\xff" "end", 15);
  ASSERT_EQ(writeFile(path, data, FileDisposition::CreateNew), kOk);

  std::unique_ptr<File> f;
  ASSERT_EQ(p().fs.open(path, FileAccess::Read, FileDisposition::OpenExisting, FileOptions{}, &f), kOk);
  std::uint64_t size = 0;
  ASSERT_EQ(f->size(&size), kOk);
  EXPECT_EQ(size, data.size());
  char buffer[64];
  std::size_t got = 0;
  ASSERT_EQ(f->read(buffer, sizeof buffer, &got), kOk);
  EXPECT_EQ(std::string(buffer, got), data);
  got = 99;
  EXPECT_EQ(f->read(buffer, sizeof buffer, &got), kOk);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(f->close(), kOk);
  EXPECT_EQ(f->close(), kOk) << "close is idempotent";
}

TEST_P(FileSystemContract, DispositionsCreateReplaceAndRefuseAsTheySay) {
  const std::string path = env().path("disp.txt");
  std::unique_ptr<File> f;
  EXPECT_EQ(p().fs.open(path, FileAccess::Read, FileDisposition::OpenExisting, FileOptions{}, &f),
            kErrFileNotFound);
  EXPECT_EQ(f, nullptr);

  ASSERT_EQ(writeFile(path, "0123456789", FileDisposition::CreateNew), kOk);
  EXPECT_EQ(writeFile(path, "x", FileDisposition::CreateNew), kErrFileExists);
  EXPECT_EQ(readFile(path), "0123456789") << "a refused CreateNew leaves the file alone";

  // OpenAlways keeps what is there and writes from the start.
  ASSERT_EQ(writeFile(path, "ab", FileDisposition::OpenAlways), kOk);
  EXPECT_EQ(readFile(path), "ab23456789");
  // CreateAlways truncates.
  ASSERT_EQ(writeFile(path, "xyz", FileDisposition::CreateAlways), kOk);
  EXPECT_EQ(readFile(path), "xyz");
  // OpenAlways creates a missing file.
  ASSERT_EQ(writeFile(env().path("fresh.txt"), "new", FileDisposition::OpenAlways), kOk);
  EXPECT_EQ(readFile(env().path("fresh.txt")), "new");
}

TEST_P(FileSystemContract, HandlesDoOnlyWhatTheirAccessAllows) {
  const std::string path = env().path("access.txt");
  ASSERT_EQ(writeFile(path, "content"), kOk);
  char buffer[16];
  std::size_t n = 99;

  std::unique_ptr<File> reader;
  ASSERT_EQ(p().fs.open(path, FileAccess::Read, FileDisposition::OpenExisting, {}, &reader), kOk);
  EXPECT_NE(reader->write("x", 1, &n), kOk);
  EXPECT_EQ(n, 0u);
  reader.reset();

  std::unique_ptr<File> writer;
  ASSERT_EQ(p().fs.open(path, FileAccess::Write, FileDisposition::OpenExisting, {}, &writer), kOk);
  n = 99;
  const SysError readResult = writer->read(buffer, sizeof buffer, &n);
  EXPECT_TRUE(readResult != kOk || n == 0) << "a write-only handle read " << n << " bytes";
  writer.reset();
  EXPECT_EQ(readFile(path), "content");
}

TEST_P(FileSystemContract, SeekMovesTheOffsetForReadsAndWrites) {
  const std::string path = env().path("seek.txt");
  std::unique_ptr<File> f;
  ASSERT_EQ(p().fs.open(path, FileAccess::ReadWrite, FileDisposition::CreateNew,
                        FileOptions{true, false}, &f),
            kOk);
  std::size_t n = 0;
  ASSERT_EQ(f->write("0123456789", 10, &n), kOk);
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(f->flush(), kOk);

  struct Case {
    std::int64_t offset;
    SeekFrom from;
    std::uint64_t position;
    std::size_t readSize;
    std::string expected;
  };
  const Case cases[] = {
      {3, SeekFrom::Begin, 3, 2, "34"},
      {2, SeekFrom::Current, 7, 1, "7"},
      {-1, SeekFrom::End, 9, 5, "9"},  // short read at the end
      {-10, SeekFrom::End, 0, 3, "012"},
      {20, SeekFrom::Begin, 20, 4, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.position);
    std::uint64_t pos = 12345;
    ASSERT_EQ(f->seek(c.offset, c.from, &pos), kOk);
    EXPECT_EQ(pos, c.position);
    char buffer[8];
    std::size_t got = 0;
    ASSERT_EQ(f->read(buffer, c.readSize, &got), kOk);
    EXPECT_EQ(std::string(buffer, got), c.expected);
  }

  // A write at an offset overwrites in place.
  std::uint64_t pos = 0;
  ASSERT_EQ(f->seek(4, SeekFrom::Begin, &pos), kOk);
  ASSERT_EQ(f->write("AB", 2, &n), kOk);
  std::uint64_t size = 0;
  ASSERT_EQ(f->size(&size), kOk);
  EXPECT_EQ(size, 10u);
  ASSERT_EQ(f->close(), kOk);
  EXPECT_EQ(readFile(path), "0123AB6789");
}

TEST_P(FileSystemContract, MissingPathsAndParentsGiveTheirErrors) {
  ASSERT_EQ(writeFile(env().path("here.txt"), "x"), kOk);
  const std::string missing = env().path("missing.txt");
  const std::string noParent = env().path(std::string("nodir") + env().separator() + "x.txt");
  const std::string noParentDir = env().path(std::string("nodir") + env().separator() + "sub");

  struct Case {
    const char* what;
    SysError got;
    SysError expected;
  };
  std::unique_ptr<File> f;
  FileInfo info;
  const Case cases[] = {
      {"open missing", p().fs.open(missing, FileAccess::Read, FileDisposition::OpenExisting, {}, &f),
       kErrFileNotFound},
      {"create below a missing folder",
       p().fs.open(noParent, FileAccess::Write, FileDisposition::CreateAlways, {}, &f), kErrPathNotFound},
      {"open below a missing folder",
       p().fs.open(noParent, FileAccess::Read, FileDisposition::OpenExisting, {}, &f), kErrPathNotFound},
      {"info of missing", p().fs.getInfo(missing, &info), kErrFileNotFound},
      {"info below a missing folder", p().fs.getInfo(noParent, &info), kErrPathNotFound},
      {"delete missing", p().fs.deleteFile(missing), kErrFileNotFound},
      {"attributes of missing", p().fs.setAttributes(missing, 0), kErrFileNotFound},
      {"folder below a missing folder", p().fs.createDirectory(noParentDir), kErrPathNotFound},
      {"remove missing folder", p().fs.removeDirectory(env().path("nodir")), kErrFileNotFound},
      {"move missing", p().fs.moveFile(missing, env().path("to.txt"), false), kErrFileNotFound},
      {"move into a missing folder", p().fs.moveFile(env().path("here.txt"), noParent, false),
       kErrPathNotFound},
      {"copy missing", p().fs.copyFile(missing, env().path("to.txt"), false, nullptr), kErrFileNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.expected);
  }
  EXPECT_EQ(f, nullptr);
  EXPECT_TRUE(exists(env().path("here.txt")));
  EXPECT_FALSE(exists(env().path("to.txt")));

  // A missing folder cannot be listed (Windows says path not found, a posix
  // system file not found; either is an honest answer).
  std::vector<DirEntry> entries;
  const SysError listed = p().fs.listDirectory(env().path("nodir"), &entries);
  EXPECT_TRUE(listed == kErrPathNotFound || listed == kErrFileNotFound) << listed;
}

TEST_P(FileSystemContract, BothSeparatorsNameTheSamePlaces) {
  const std::string dir = env().scratch() + "/Mixed";
  ASSERT_EQ(p().fs.createDirectory(dir), kOk);
  ASSERT_EQ(writeFile(env().scratch() + "\\Mixed\\a.txt", "via backslash"), kOk);
  EXPECT_EQ(readFile(env().scratch() + "/Mixed/a.txt"), "via backslash");
  ASSERT_EQ(writeFile(env().scratch() + "/Mixed/b.txt", "via slash"), kOk);
  EXPECT_EQ(readFile(env().scratch() + "\\Mixed\\b.txt"), "via slash");
  EXPECT_EQ(list(env().scratch() + "\\Mixed").size(), 2u);

  // nativePath names the same file for other programs (and for us).
  EXPECT_EQ(readFile(p().fs.nativePath(env().scratch() + "\\Mixed/b.txt")), "via slash");
}

TEST_P(FileSystemContract, FoldersAreMadeListedAndRemoved) {
  const std::string top = env().path("Top");
  ASSERT_EQ(p().fs.createDirectory(top), kOk);
  EXPECT_EQ(p().fs.createDirectory(top), kErrAlreadyExists);
  ASSERT_EQ(writeFile(env().path("Top") + env().separator() + "File.txt", "abc"), kOk);
  EXPECT_EQ(p().fs.createDirectory(env().path("Top") + env().separator() + "File.txt"),
            kErrAlreadyExists);
  ASSERT_EQ(p().fs.createDirectory(top + env().separator() + "Sub"), kOk);

  const auto entries = list(top);
  ASSERT_EQ(entries.size(), 2u) << "no '.' or '..'";
  EXPECT_EQ(entries[0].name, "File.txt");
  EXPECT_FALSE(entries[0].isDirectory);
  EXPECT_EQ(entries[0].size, 3u);
  EXPECT_EQ(entries[1].name, "Sub");
  EXPECT_TRUE(entries[1].isDirectory);

  FileInfo info;
  ASSERT_EQ(p().fs.getInfo(top, &info), kOk);
  EXPECT_TRUE(info.isDirectory());
  ASSERT_EQ(p().fs.getInfo(top + env().separator() + "File.txt", &info), kOk);
  EXPECT_FALSE(info.isDirectory());
  EXPECT_EQ(info.size, 3u);

  EXPECT_EQ(p().fs.removeDirectory(top), kErrDirNotEmpty);
  ASSERT_EQ(p().fs.removeDirectory(top + env().separator() + "Sub"), kOk);
  ASSERT_EQ(p().fs.deleteFile(top + env().separator() + "File.txt"), kOk);
  EXPECT_TRUE(list(top).empty());
  ASSERT_EQ(p().fs.removeDirectory(top), kOk);
  EXPECT_EQ(p().fs.getInfo(top, &info), kErrFileNotFound);
}

TEST_P(FileSystemContract, AttributesRoundTrip) {
  const std::string path = env().path("attr.txt");
  ASSERT_EQ(writeFile(path, "a"), kOk);
  constexpr std::uint32_t kSettable = platform::kAttrReadOnly | platform::kAttrHidden | platform::kAttrSystem;
  for (std::uint32_t bits : {platform::kAttrReadOnly, platform::kAttrHidden,
                             platform::kAttrReadOnly | platform::kAttrHidden | platform::kAttrSystem, 0u}) {
    SCOPED_TRACE(bits);
    ASSERT_EQ(p().fs.setAttributes(path, bits), kOk);
    FileInfo info;
    ASSERT_EQ(p().fs.getInfo(path, &info), kOk);
    EXPECT_EQ(info.attributes & (kSettable | platform::kAttrDirectory), bits);
    EXPECT_EQ(info.size, 1u);
  }

  // Bits other than read-only, hidden and system are ignored.
  ASSERT_EQ(p().fs.setAttributes(path, platform::kAttrDirectory | platform::kAttrReadOnly), kOk);
  FileInfo file;
  ASSERT_EQ(p().fs.getInfo(path, &file), kOk);
  EXPECT_FALSE(file.isDirectory());
  EXPECT_EQ(file.attributes & kSettable, platform::kAttrReadOnly);
  ASSERT_EQ(p().fs.setAttributes(path, 0), kOk);

  const std::string dir = env().path("HiddenDir");
  ASSERT_EQ(p().fs.createDirectory(dir), kOk);
  ASSERT_EQ(p().fs.setAttributes(dir, platform::kAttrHidden), kOk);
  FileInfo info;
  ASSERT_EQ(p().fs.getInfo(dir, &info), kOk);
  EXPECT_EQ(info.attributes & (kSettable | platform::kAttrDirectory),
            platform::kAttrHidden | platform::kAttrDirectory);
  ASSERT_EQ(p().fs.setAttributes(dir, 0), kOk);
}

TEST_P(FileSystemContract, ExclusiveOpenSharesWithNobody) {
  const std::string path = env().path("locked.txt");
  ASSERT_EQ(writeFile(path, "data"), kOk);
  FileOptions exclusive;
  exclusive.exclusive = true;

  std::unique_ptr<File> holder, other;
  ASSERT_EQ(p().fs.open(path, FileAccess::ReadWrite, FileDisposition::OpenExisting, exclusive, &holder), kOk);
  EXPECT_EQ(p().fs.open(path, FileAccess::Read, FileDisposition::OpenExisting, {}, &other),
            kErrSharingViolation);
  EXPECT_EQ(p().fs.open(path, FileAccess::Read, FileDisposition::OpenExisting, exclusive, &other),
            kErrSharingViolation);
  ASSERT_EQ(holder->close(), kOk);
  ASSERT_EQ(p().fs.open(path, FileAccess::Read, FileDisposition::OpenExisting, {}, &other), kOk);

  // Plain openers share with each other, but not with an exclusive one.
  std::unique_ptr<File> second;
  EXPECT_EQ(p().fs.open(path, FileAccess::Read, FileDisposition::OpenExisting, {}, &second), kOk);
  EXPECT_EQ(p().fs.open(path, FileAccess::Write, FileDisposition::OpenExisting, exclusive, &holder),
            kErrSharingViolation);
}

TEST_P(FileSystemContract, MoveRenamesAndReplacesOnlyWhenAsked) {
  const std::string a = env().path("a.txt");
  const std::string b = env().path("b.txt");
  const std::string c = env().path("c.txt");
  ASSERT_EQ(writeFile(a, "A"), kOk);
  ASSERT_EQ(writeFile(b, "B"), kOk);

  EXPECT_EQ(p().fs.moveFile(a, b, false), kErrAlreadyExists);
  EXPECT_EQ(readFile(a), "A");
  EXPECT_EQ(readFile(b), "B");

  ASSERT_EQ(p().fs.moveFile(a, b, true), kOk);
  EXPECT_FALSE(exists(a));
  EXPECT_EQ(readFile(b), "A");

  ASSERT_EQ(p().fs.moveFile(b, c, false), kOk);
  EXPECT_FALSE(exists(b));
  EXPECT_EQ(readFile(c), "A");

  // Folders move with what is in them.
  const std::string from = env().path("FromDir");
  const std::string to = env().path("ToDir");
  ASSERT_EQ(p().fs.createDirectory(from), kOk);
  ASSERT_EQ(writeFile(from + env().separator() + "inside.txt", "in"), kOk);
  ASSERT_EQ(p().fs.moveFile(from, to, false), kOk);
  EXPECT_FALSE(exists(from));
  EXPECT_EQ(readFile(to + env().separator() + "inside.txt"), "in");
}

TEST_P(FileSystemContract, CopyCopiesAndReportsProgress) {
  const std::string src = env().path("big.bin");
  const std::string data = bigData();
  ASSERT_EQ(writeFile(src, data), kOk);

  const std::string dst = env().path("copy.bin");
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  ASSERT_EQ(p().fs.copyFile(src, dst, true,
                            [&](std::uint64_t done, std::uint64_t total) {
                              calls.emplace_back(done, total);
                              return true;
                            }),
            kOk);
  EXPECT_EQ(readFile(dst), data);
  // Wine 8's CopyFileEx never calls the progress routine.
  if (!(calls.empty() && env().underWine())) {
    ASSERT_FALSE(calls.empty());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(calls[i].second, data.size());
      EXPECT_LE(calls[i].first, calls[i].second);
      if (i > 0) {
        EXPECT_GE(calls[i].first, calls[i - 1].first);
      }
    }
    EXPECT_EQ(calls.back().first, data.size());
  }

  // failIfExists refuses and keeps the target; otherwise it is replaced.
  ASSERT_EQ(writeFile(dst, "old"), kOk);
  EXPECT_EQ(p().fs.copyFile(src, dst, true, nullptr), kErrFileExists);
  EXPECT_EQ(readFile(dst), "old");
  ASSERT_EQ(p().fs.copyFile(src, dst, false, nullptr), kOk);
  EXPECT_EQ(readFile(dst), data);

}

TEST_P(FileSystemContract, ACancelledCopyLeavesNoTarget) {
  if (env().underWine()) GTEST_SKIP() << "Wine 8's CopyFileEx never calls the progress routine";
  const std::string src = env().path("big.bin");
  ASSERT_EQ(writeFile(src, bigData()), kOk);
  // Cancelled from the first report: an error, and no target left behind.
  const std::string cancelled = env().path("cancelled.bin");
  int reports = 0;
  EXPECT_NE(p().fs.copyFile(src, cancelled, false,
                            [&](std::uint64_t, std::uint64_t) {
                              ++reports;
                              return false;
                            }),
            kOk);
  EXPECT_EQ(reports, 1);
  EXPECT_FALSE(exists(cancelled));
}

TEST_P(FileSystemContract, DiskSpaceIsConsistent) {
  platform::DiskSpace space;
  ASSERT_EQ(p().fs.diskSpace(env().scratch(), &space), kOk);
  EXPECT_GT(space.totalBytes, 0u);
  EXPECT_LE(space.totalFreeBytes, space.totalBytes);
  EXPECT_LE(space.freeBytesAvailable, space.totalBytes);
}

TEST_P(FileSystemContract, WindowsNamesIgnoreCase) {
  if (env().isPosix()) GTEST_SKIP() << "posix file names keep their case";
  ASSERT_EQ(writeFile(env().path("CaseFile.TXT"), "x"), kOk);
  EXPECT_EQ(readFile(env().path("casefile.txt")), "x");
  EXPECT_EQ(writeFile(env().path("CASEFILE.txt"), "y", FileDisposition::CreateNew), kErrFileExists);
  const auto entries = list(env().scratch());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "CaseFile.TXT");
}

KELVA_CONTRACT_SUITE(FileSystemContract);

}  // namespace
}  // namespace kelva::contract
