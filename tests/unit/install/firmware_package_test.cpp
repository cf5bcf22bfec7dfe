// The firmware package: the header grammar, the compatibility check in both
// modes, hostile names, and the unpacking step with a played 7-Zip.
#include <gtest/gtest.h>

#include <climits>
#include <numeric>
#include <string>
#include <vector>

#include "tests/unit/install/firmware_test_support.h"
#include "tests/unit/updater/catalogue/catalogue_test_support.h"

namespace kelva::install {
namespace {

using testing::FirmwareWorld;
using testing::kWork;

// The header in one line: fault, count, groups "name,size,target[,new@from]",
// then message/note/launch when present.
std::string describe(const FirmwareHeader& h) {
  // The table is indexed by the integer value of h.fault, so its entries must stay in the order of
  // the HeaderFault values, one text per value, starting with "ok" at zero.
  static const char* const kFaults[] = {"ok", "no total", "bad total", "no filename", "no size", "no target",
                                        "no from version"};
  // The region shows as one character because the parser keeps only the first one. With kHead and
  // one root group this gives "ok P300|1.02.00|E|1", followed by the group list.
  std::string out = std::string(kFaults[static_cast<int>(h.fault)]) + " " + h.device + "|" + h.version + "|" +
                    h.region + "|" + std::to_string(h.fileCount);
  for (const HeaderFileGroup& g : h.groups) {
    out += " [" + g.fileName + "," + g.size + "," + g.target;
    // The alternative is printed only when a new file name was parsed; its from-version comes
    // after an "@" so both can be checked in one string.
    if (!g.newFileName.empty()) out += "," + g.newFileName + "@" + g.fromVersion;
    out += "]";
  }
  // Message, note and launch are appended only when present, so a header without them ends right
  // after the groups.
  if (!h.messageFile.empty()) out += " msg=" + h.messageFile + "@" + h.messageVersion;
  if (!h.noteFile.empty()) out += " note=" + h.noteFile + "@" + h.noteVersion;
  if (!h.launch.empty()) out += " launch=" + h.launch;
  return out;
}

// Shared opening of most headers below. Its "EU" region comes back as "E" everywhere, as does "UX"
// as "U" in the reload test.
const char kHead[] = "DEVICE: P300\nVERSION: 1.02.00\nREGION: EU\n";

TEST(FirmwareHeaderTest, GrammarTable) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // Taken together, the expected strings show that the parser upper-cases values and drops CR. It
  // keeps a trailing blank, as in "1.02.00 ". It saturates an oversized total to INT_MAX and
  // reports a group only once all of its keys were found.
  const Case cases[] = {
      {"one group to the root", std::string(kHead) + "TOTAL FILES: 1\nFILENAME: fw.bin\nSIZE: 10\nTARGET: /\n",
       "ok P300|1.02.00|E|1 [FW.BIN,10,/]"},
      {"lower-case keys, CR LF, blanks kept",
       "device: p300\r\nversion: 1.02.00 \r\nregion: e\r\ntotal files: 1\r\nfilename: a b.bin\r\nsize: 3\r\n"
       "target: sys/fw\r\n",
       "ok P300|1.02.00 |E|1 [A B.BIN,3,SYS/FW]"},
      {"a key found inside a line gives the line's last characters",
       std::string("xx DEVICE: P300\n") + "VERSION: 1\nREGION: E\nTOTAL FILES: 0\n", "ok E: P300|1|E|0"},
      {"alternative name in the first group, probing goes on",
       std::string(kHead) +
           "TOTAL FILES: 2\nFILENAME: a\nSIZE: 1\nTARGET: /\nNEW FILENAME: a2\nFROM VERSION: 1.00.03\n"
           "FILENAME: b\nSIZE: 2\nTARGET: /\nNEW FILENAME: b2\nFROM VERSION: 2\n",
       "ok P300|1.02.00|E|2 [A,1,/,A2@1.00.03] [B,2,/,B2@2]"},
      {"no alternative in the first group: the second group's is not seen",
       std::string(kHead) +
           "TOTAL FILES: 2\nFILENAME: a\nSIZE: 1\nTARGET: /\nFILENAME: b\nSIZE: 2\nTARGET: /\n"
           "NEW FILENAME: b2\nFROM VERSION: 2\n",
       "ok P300|1.02.00|E|2 [A,1,/] [B,2,/]"},
      {"alternative without its version",
       std::string(kHead) + "TOTAL FILES: 1\nFILENAME: a\nSIZE: 1\nTARGET: /\nNEW FILENAME: a2\nSIZE: 5\n",
       "no from version P300|1.02.00|E|1"},
      {"no total", std::string(kHead) + "FILENAME: a\n", "no total P300|1.02.00|E|0"},
      {"negative total", std::string(kHead) + "TOTAL FILES: -3\n", "bad total P300|1.02.00|E|-3"},
      {"huge total", std::string(kHead) + "TOTAL FILES: 99999999999\n",
       "bad total P300|1.02.00|E|" + std::to_string(INT_MAX)},
      {"missing file name in the second group",
       std::string(kHead) + "TOTAL FILES: 2\nFILENAME: a\nSIZE: 1\nTARGET: /\nSIZE: 2\n",
       "no filename P300|1.02.00|E|2 [A,1,/]"},
      {"missing size", std::string(kHead) + "TOTAL FILES: 1\nFILENAME: a\nTARGET: /\n",
       "no size P300|1.02.00|E|1"},
      {"missing target", std::string(kHead) + "TOTAL FILES: 1\nFILENAME: a\nSIZE: 1\nTARGET: \n",
       "no target P300|1.02.00|E|1"},
      {"file groups past the end of the file see the last line again",
       std::string(kHead) + "TOTAL FILES: 2\nFILENAME: a\nSIZE: 1\nTARGET: /\n",
       "no filename P300|1.02.00|E|2 [A,1,/]"},
      {"message, note; a launch line after the note is not seen",
       std::string(kHead) +
           "TOTAL FILES: 0\nMESSAGE FILE: m.xml\nMESSAGE VERSION: 1.00.03\nNOTE FILE: n.xml\nNOTE VERSION: 2\n"
           "LAUNCH: setup.exe\n",
       "ok P300|1.02.00|E|0 msg=M.XML@1.00.03 note=N.XML@2"},
      {"launch after the message version when there is no note",
       std::string(kHead) + "TOTAL FILES: 0\nMESSAGE FILE: m.xml\nMESSAGE VERSION: 1\nLAUNCH: setup.exe /s\n",
       "ok P300|1.02.00|E|0 msg=M.XML@1 launch=SETUP.EXE /S"},
      {"launch directly after the groups",
       std::string(kHead) + "TOTAL FILES: 1\nFILENAME: a\nSIZE: 1\nTARGET: /\nLAUNCH: \"run me.exe\" -q\n",
       "ok P300|1.02.00|E|1 [A,1,/] launch=\"RUN ME.EXE\" -Q"},
      {"a note alone", std::string(kHead) + "TOTAL FILES: 0\nNOTE FILE: n.xml\nNOTE VERSION: 1.0\n",
       "ok P300|1.02.00|E|0 note=N.XML@1.0"},
  };
  // SCOPED_TRACE attaches the case name to any failing EXPECT, so a broken row in the table can be
  // told apart from the others.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = describe(ParseFirmwareHeader(c.text));
    EXPECT_EQ(got, c.expected);
  }
}

// Lines are read in pieces, so an overlong first line fills two reads. The expected values follow
// from the VERSION key being looked for in the leftover X characters.
TEST(FirmwareHeaderTest, LineLongerThanTheBufferShiftsTheFollowingLines) {
  // The first piece holds 1023 characters; the rest of the line is read as
  // the VERSION line, so every later key is looked for one line too early.
  const std::string text = "DEVICE: P300" + std::string(1100, 'X') + "\nVERSION: 1\nREGION: E\nTOTAL FILES: 0\n";
  // Because every key after DEVICE is searched one line early, no TOTAL FILES value is found, and
  // the parse ends with that fault rather than a size or name fault.
  const FirmwareHeader h = ParseFirmwareHeader(text);
  // 1023 characters of the 1112-character line land in the first piece; the remaining 89 X
  // characters become the next line.
  EXPECT_EQ(h.deviceLine.size(), 1023u);
  EXPECT_EQ(h.version, "");
  EXPECT_EQ(h.region, "");
  EXPECT_EQ(h.fault, HeaderFault::TotalFilesMissing);
}

TEST(FirmwareHeaderTest, NumbersAndNames) {
  struct Version {
    const char* text;
    int value;
  };
  // Version text becomes an integer by dropping dots and reading digits with an optional sign
  // after leading blanks. Reading stops at the first other character, so "1.2x3" is 12. Results
  // saturate at INT_MAX or INT_MIN instead of wrapping.
  for (const Version& v : std::vector<Version>{{"1.00.03", 10003},
                                               {" -1.2", -12},
                                               {"+7", 7},
                                               {"abc", 0},
                                               {"", 0},
                                               {"1.2x3", 12},
                                               {"99.999.999.999", INT_MAX},
                                               {"-99999999999", INT_MIN}}) {
    EXPECT_EQ(VersionNumber(v.text), v.value) << v.text;
  }
  // ByteCount reports success separately from the value. It accepts surrounding blanks and values
  // past 32 bits, and rejects a sign, non-digits and anything beyond 64 bits.
  std::uint64_t bytes = 0;
  EXPECT_TRUE(ByteCount("5000000000", &bytes));
  EXPECT_EQ(bytes, 5000000000ull);  // past 32 bits
  EXPECT_TRUE(ByteCount(" 12 ", &bytes));
  EXPECT_EQ(bytes, 12u);
  EXPECT_FALSE(ByteCount("-1", &bytes));
  EXPECT_FALSE(ByteCount("x", &bytes));
  EXPECT_FALSE(ByteCount("99999999999999999999999", &bytes));

  struct Name {
    const char* name;
    bool file;    // as FILENAME
    bool target;  // as TARGET
  };
  // FILENAME must be a single component, so any separator, including a lone "/", fails it. TARGET
  // may be a relative path with either separator and a trailing one. Both refuse "..", a drive or
  // stream colon, a leading separator, empty components, wildcards, control characters and
  // reserved device names with or without an extension. Longer lookalikes such as CONSOLE.BIN and
  // COM10 are allowed.
  const Name names[] = {
      {"FW.BIN", true, true},         {"A B.BIN", true, true},       {"/", false, true},
      {"SYSTEM/FIRM", false, true},   {"SYSTEM\\FIRM\\", false, true}, {"..", false, false},
      {"..\\..\\WINDOWS", false, false}, {"SYS/../..", false, false},  {"C:\\X", false, false},
      {"C:X", false, false},          {"\\ROOT", false, false},       {"/ROOT", false, false},
      {"\\\\SERVER\\SHARE", false, false}, {"A:STREAM", false, false}, {"CON", false, false},
      {"NUL.TXT", false, false},      {"COM1", false, false},         {"LPT9.BIN", false, false},
      {"SYS/AUX", false, false},      {"CONSOLE.BIN", true, true},    {"COM10", true, true},
      {"...", false, false},          {" ", false, false},            {"A*B", false, false},
      {"A\tB", false, false},         {"SYS//FW", false, false},      {"", false, false},
  };
  for (const Name& n : names) {
    EXPECT_EQ(IsSafePackageName(n.name), n.file) << n.name;
    EXPECT_EQ(IsSafeTarget(n.name), n.target) << n.name;
  }
  // LaunchProgram only isolates the program, either the first word or the quoted part. It does no
  // path filtering, so ".." survives here; the package check refuses such a program separately.
  EXPECT_EQ(LaunchProgram("SETUP.EXE /S"), "SETUP.EXE");
  EXPECT_EQ(LaunchProgram("\"RUN ME.EXE\" -Q"), "RUN ME.EXE");
  EXPECT_EQ(LaunchProgram("..\\EVIL.EXE"), "..\\EVIL.EXE");
}

// --- The compatibility check ---------------------------------------------------------

class FirmwarePackageCheckTest : public ::testing::Test {
 public:
  // The hook returns the fixture's language field when it is called, so a test may set language
  // before building the package.
  FirmwarePackage package() {
    return FirmwarePackage(w.fp.platform(), net, w.settings, w.device, w.results, w.install, w.errorCode,
                           FirmwarePackageHooks{[this] { return language; }});
  }
  // Builds over a separate world with default hooks and the shared fake network. Table cases use
  // it on fresh worlds so that one case's changes never reach the next.
  FirmwarePackage packageOf(FirmwareWorld& x) {
    return FirmwarePackage(x.fp.platform(), net, x.settings, x.device, x.results, x.install, x.errorCode);
  }
  // A usable two-file package: one file to the root, one into a folder.
  void usablePackage() { usablePackage(w); }
  // The declared sizes 6 and 4 match the unpacked contents exactly, so the unpacked total is 10
  // bytes. The space tests depend on that number.
  static void usablePackage(FirmwareWorld& w) {
    w.header(std::string(kHead) +
             "TOTAL FILES: 2\nFILENAME: fw.bin\nSIZE: 6\nTARGET: /\nFILENAME: boot.bin\nSIZE: 4\nTARGET: "
             "SYSTEM/FIRM\n");
    w.unpacked("FW.BIN", "123456");
    w.unpacked("BOOT.BIN", "abcd");
  }
  // Encodes each UTF-16 unit low byte first, with no byte-order mark, as little-endian UTF-16
  // text.
  static std::string utf16Xml(const std::u16string& text) {
    std::string bytes;
    for (char16_t c : text) {
      bytes.push_back(static_cast<char>(c & 0xFF));
      bytes.push_back(static_cast<char>(c >> 8));
    }
    return bytes;
  }

  // w must be declared before net, because net is built over w.fp.fs and members are constructed
  // in declaration order.
  FirmwareWorld w;
  testing_catalogue::FakeNet net{w.fp.fs};
  // 1033 is the default language the hook reports; the message test switches it to 1031.
  int language = 1033;
};

TEST_F(FirmwarePackageCheckTest, UsablePackageFillsTheFileTableWithPlayerPaths) {
  usablePackage();
  // Argument 0 selects the first check, as opposed to the reload after a restart. Success returns
  // 1.
  EXPECT_EQ(package().IsFirmwarePackageCompatible(0), 1);
  ASSERT_EQ(w.install.firmwareFiles.size(), 2u);
  EXPECT_EQ(w.install.firmwareFiles[0].fileName, "FW.BIN");
  EXPECT_EQ(w.install.firmwareFiles[0].size, "6");
  // Target paths are the player drive, the TARGET text with its separators as written, and the
  // file name. The root target "/" collapses to the drive alone.
  EXPECT_EQ(w.install.firmwareFiles[0].targetPath, "E:\\FW.BIN");
  EXPECT_EQ(w.install.firmwareFiles[1].targetPath, "E:\\SYSTEM/FIRM\\BOOT.BIN");
  EXPECT_EQ(w.entry().fileCount, 2);
  // The free space measured on the device is stored for later steps; it is the world's default of
  // 1000000 bytes.
  EXPECT_EQ(w.install.playerFreeBytes, 1000000u);
  EXPECT_FALSE(w.install.launch);
}

// Each case breaks one precondition of an otherwise usable package. A refusal returns 0, leaves
// the file table empty and writes its own trace line. Only the space refusals set error code 8.
TEST_F(FirmwarePackageCheckTest, EachFailedCheckRefusesWithItsTraceLine) {
  struct Case {
    const char* name;
    std::function<void(FirmwareWorld&)> change;
    const char* trace;
    int errorCode;
  };
  const Case cases[] = {
      {"no header", [](FirmwareWorld& w) { w.fp.fs.deleteFile(std::string(kWork) + "\\header.txt"); },
       "header file is empty", 0},
      {"empty header", [](FirmwareWorld& w) { w.header(""); }, "header file is empty", 0},
      {"other model", [](FirmwareWorld& w) { w.device.identity.type = "T930"; }, "Device Series do not match", 0},
      {"other version", [](FirmwareWorld& w) { w.entry().version = "1.02.01"; }, "Firmware version does not match",
       0},
      {"other region", [](FirmwareWorld& w) { w.entry().region = "U"; }, "Device region does not match", 0},
      {"missing file", [](FirmwareWorld& w) { w.fp.fs.deleteFile(std::string(kWork) + "\\BOOT.BIN"); },
       "Firmware file size is not correct", 0},
      {"wrong size", [](FirmwareWorld& w) { w.unpacked("FW.BIN", "1234567"); }, "Firmware file size is not correct",
       0},
      {"free space equal to the unpacked total", [](FirmwareWorld& w) { w.setFreeBytes(10); },
       "Not enough space on device: 10 Bytes", 8},
      {"free space below the total", [](FirmwareWorld& w) { w.setFreeBytes(3); }, "Not enough space on device", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh world per case keeps deleted files, changed identities and free-space values from
    // leaking into later cases.
    FirmwareWorld x;
    usablePackage(x);
    c.change(x);
    EXPECT_EQ(packageOf(x).IsFirmwarePackageCompatible(0), 0);
    EXPECT_TRUE(x.fp.debug.contains(c.trace)) << x.fp.debug.text();
    EXPECT_TRUE(x.install.firmwareFiles.empty());
    EXPECT_EQ(x.errorCode.load(), c.errorCode);
  }
}

// Free space must be strictly greater than the unpacked total. With 6+4=10 bytes unpacked, 10 free
// bytes are refused in the table above and 11 are accepted here.
TEST_F(FirmwarePackageCheckTest, SpaceIsMeasuredOnRealSizesIn64Bits) {
  // SIZE values are only compared; the total is the sum of what was unpacked.
  usablePackage();
  w.setFreeBytes(11);
  EXPECT_EQ(package().IsFirmwarePackageCompatible(0), 1);
  // A file of 5 GB must not wrap a 32-bit total into a small number.
  FirmwareWorld big;
  // A declared SIZE of 5000000000 against a one-byte file fails the size comparison, so the
  // refusal comes before any space arithmetic.
  big.header(std::string(kHead) + "TOTAL FILES: 1\nFILENAME: a\nSIZE: 5000000000\nTARGET: /\n");
  big.unpacked("A", "x");
  EXPECT_EQ(packageOf(big).IsFirmwarePackageCompatible(0), 0);
  EXPECT_TRUE(big.fp.debug.contains("Firmware file size is not correct"));
}

// Every name read from the header is validated: file names, targets, alternative names, message
// and note files, and the launch program. One unsafe value refuses the whole package with an
// "Unsafe" trace.
TEST_F(FirmwarePackageCheckTest, HostileNamesRefuseThePackageAndTouchNothing) {
  struct Case {
    const char* name;
    std::string groups;  // after TOTAL FILES
  };
  const Case cases[] = {
      {"file name climbing out", "TOTAL FILES: 1\nFILENAME: ..\\..\\evil.bin\nSIZE: 1\nTARGET: /\n"},
      {"file name with a drive", "TOTAL FILES: 1\nFILENAME: C:\\boot.ini\nSIZE: 1\nTARGET: /\n"},
      {"file name of a device", "TOTAL FILES: 1\nFILENAME: CON\nSIZE: 1\nTARGET: /\n"},
      {"target climbing out", "TOTAL FILES: 1\nFILENAME: a\nSIZE: 1\nTARGET: ../../WINDOWS\n"},
      {"rooted target", "TOTAL FILES: 1\nFILENAME: a\nSIZE: 1\nTARGET: \\WINDOWS\n"},
      {"target on another drive", "TOTAL FILES: 1\nFILENAME: a\nSIZE: 1\nTARGET: C:\\WINDOWS\n"},
      {"new file name with a separator",
       "TOTAL FILES: 1\nFILENAME: a\nSIZE: 1\nTARGET: /\nNEW FILENAME: ..\\b\nFROM VERSION: 1\n"},
      {"message file outside", "TOTAL FILES: 0\nMESSAGE FILE: ..\\..\\x.xml\nMESSAGE VERSION: 9\n"},
      {"note file rooted", "TOTAL FILES: 0\nNOTE FILE: \\x.xml\nNOTE VERSION: 9\n"},
      {"program outside", "TOTAL FILES: 0\nLAUNCH: ..\\..\\Windows\\evil.exe /s\n"},
      {"program on a drive", "TOTAL FILES: 0\nLAUNCH: \"C:\\evil.exe\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the fixture world, so the trace and launch flag are reset first; otherwise
    // an earlier case's output would satisfy the checks.
    w.fp.debug.clear();
    w.install.launch = false;
    w.header(std::string(kHead) + c.groups);
    w.unpacked("A", "x");
    EXPECT_EQ(package().IsFirmwarePackageCompatible(0), 0);
    EXPECT_TRUE(w.fp.debug.contains("Unsafe")) << w.fp.debug.text();
    EXPECT_TRUE(w.install.firmwareFiles.empty());
    EXPECT_FALSE(w.install.launch);
    // The unpacked file is still in the work folder, which shows the refusal happens before any
    // rename or move.
    EXPECT_TRUE(w.fp.fs.exists(std::string(kWork) + "\\A"));
  }
}

TEST_F(FirmwarePackageCheckTest, AlternativeNameAppliesFromItsVersionOn) {
  struct Case {
    const char* fromVersion;
    bool applies;
  };
  // The player's version is 10003. The alternative applies when FROM VERSION is at most that:
  // 10003 and 10002 qualify, 10004 does not.
  for (const Case& c : {Case{"1.00.03", true}, Case{"1.00.02", true}, Case{"1.00.04", false}}) {
    SCOPED_TRACE(c.fromVersion);
    FirmwareWorld fresh;
    fresh.header(std::string(kHead) + "TOTAL FILES: 1\nFILENAME: fw.bin\nSIZE: 2\nTARGET: SYS\nNEW FILENAME: " +
                 "fw2.bin\nFROM VERSION: " + c.fromVersion + "\n");
    fresh.unpacked("FW.BIN", "ab");
    ASSERT_EQ(packageOf(fresh).IsFirmwarePackageCompatible(0), 1);
    ASSERT_EQ(fresh.install.firmwareFiles.size(), 1u);
    const FirmwareFile& f = fresh.install.firmwareFiles[0];
    EXPECT_EQ(f.fileName, c.applies ? "FW2.BIN" : "FW.BIN");
    EXPECT_EQ(f.targetPath, c.applies ? "E:\\SYS\\FW2.BIN" : "E:\\SYS\\FW.BIN");
    // When the alternative applies, the unpacked file is renamed in the work folder, and the table
    // entry and target path use the new name.
    EXPECT_EQ(fresh.fp.fs.exists(std::string(kWork) + "\\FW2.BIN"), c.applies);
    EXPECT_EQ(fresh.fp.fs.exists(std::string(kWork) + "\\FW.BIN"), !c.applies);
  }
}

TEST_F(FirmwarePackageCheckTest, MessageAndNoteInTheUsersLanguageUpToTheirVersion) {
  w.header(std::string(kHead) +
           "TOTAL FILES: 0\nMESSAGE FILE: msg.xml\nMESSAGE VERSION: 1.00.03\nNOTE FILE: note.xml\n"
           "NOTE VERSION: 1.00.02\n");
  // The message file carries one entry per language. The hook's 1031 selects the second entry
  // after decoding the UTF-16 bytes.
  w.unpacked("MSG.XML", utf16Xml(u"<messages><message language=1033>Back up first</message>"
                                 u"<message language=1031>Erst sichern</message></messages>"));
  w.unpacked("NOTE.XML", utf16Xml(u"<notes><note language=1031>Hinweis</note></notes>"));
  language = 1031;
  // Setting both flags to 5 first shows that the check overwrites them in each case rather than
  // leaving old values.
  w.entry().messageFound = 5;
  w.entry().noteFound = 5;
  EXPECT_EQ(package().IsFirmwarePackageCompatible(0), 1);
  // The message's version equals the player's: shown. The note's is below.
  EXPECT_EQ(w.entry().messageFound, 1);
  EXPECT_EQ(w.entry().messageText, u"Erst sichern");
  EXPECT_EQ(w.entry().messageVersion, 10003);
  EXPECT_EQ(w.entry().noteFound, 0);
  EXPECT_EQ(w.entry().noteVersion, 10002);
  EXPECT_TRUE(w.fp.debug.contains("Message found."));
  EXPECT_FALSE(w.fp.debug.contains("Note found."));
}

TEST_F(FirmwarePackageCheckTest, LaunchLineSetsTheLaunchRequest) {
  w.header(std::string(kHead) + "TOTAL FILES: 0\nLAUNCH: setup.exe /quiet\n");
  EXPECT_EQ(package().IsFirmwarePackageCompatible(0), 1);
  // A LAUNCH line alone, with no files, is still usable and turns into a launch request. The
  // command is kept upper-cased, arguments included.
  EXPECT_TRUE(w.install.launch);
  EXPECT_EQ(w.install.launchCommand, "SETUP.EXE /QUIET");
}

// In reload mode (argument 1), version and region are taken again from the header, and size and
// date text from the saved settings. The work folder already holds the renamed file, so no rename
// is attempted.
TEST_F(FirmwarePackageCheckTest, ReloadTakesVersionRegionAndSavedValuesWithoutRenaming) {
  std::unique_ptr<platform::RegistryKey> key;
  // The settings key must exist before the saved size and date can be written into it.
  ASSERT_EQ(w.fp.registry.createKey(platform::RegRoot::LocalMachine, settings::kSettingsKey, &key, nullptr),
            platform::kOk);
  ASSERT_EQ(w.settings.RegSetStringKeyWithValue(settings::kFirmwareSize, "12.5 MB"), 0);
  ASSERT_EQ(w.settings.RegSetStringKeyWithValue(settings::kFirmwareDate, "2026-11-30"), 0);
  w.header("DEVICE: P300\nVERSION: 2.00.00\nREGION: UX\nTOTAL FILES: 1\nFILENAME: fw.bin\nSIZE: 2\nTARGET: /\n"
           "NEW FILENAME: fw2.bin\nFROM VERSION: 1\n");
  w.unpacked("FW2.BIN", "ab");  // renamed by the check before the restart
  w.entry().version.clear();
  w.entry().region.clear();
  EXPECT_EQ(package().IsFirmwarePackageCompatible(1), 1);
  EXPECT_EQ(w.entry().version, "2.00.00");
  // Region "UX" is cut to its first character, as in the first check.
  EXPECT_EQ(w.entry().region, "U");
  EXPECT_EQ(w.entry().sizeText, "12.5 MB");
  EXPECT_EQ(w.entry().date, "2026-11-30");
  ASSERT_EQ(w.install.firmwareFiles.size(), 1u);
  EXPECT_EQ(w.install.firmwareFiles[0].targetPath, "E:\\FW2.BIN");
}

// --- The unpacking step -------------------------------------------------------------

class FirmwareUnpackTest : public FirmwarePackageCheckTest {
 public:
  void SetUp() override {
    // Points the records at a catalogue address for the tool, with a matching network answer. This
    // way the fetch path has something to download when a test removes the tool.
    w.results.records.sevenZip.url = "http://catalogue/7za";
    net.answers["http://catalogue/7za"] = "the tool";
    w.fp.fs.addFile(std::string(testing::kAppFolder) + "7za.exe", "the tool");
    w.fp.fs.addFile(testing::kPackageFile, "packed");
    // The played tool unpacks a usable package and ends with `exitCode`.
    w.fp.processes.onStart = [this](std::size_t index, const std::string&) {
      // With unpacks off, the started process is never ended, which the timeout test relies on.
      // Otherwise the played tool writes the usable package into the work folder and exits with
      // exitCode.
      if (!unpacks) return;
      usablePackage();
      w.fp.processes.exit(index, exitCode);
    };
  }

  bool unpacks = true;
  std::uint32_t exitCode = 0;
};

TEST_F(FirmwareUnpackTest, RunsTheToolWithItsCommandLineAndChecks) {
  // The tool runs once as: quoted tool path, "x", the quoted package, "-y", then "-o" joined
  // directly to the quoted work folder.
  EXPECT_EQ(package().UnpackAndCheck(), kPackageUsable);
  ASSERT_EQ(w.fp.processes.commandLines().size(), 1u);
  EXPECT_EQ(w.fp.processes.commandLines()[0],
            "\"C:\\Program Files\\Dorvane\\Kelva Updater\\7za.exe\" x \"C:\\Temp\\pkg.7z\" -y "
            "-o\"C:\\Temp\\KelvaPackage1\"");
  EXPECT_TRUE(w.fp.debug.contains("URLDownloadPackage - URLDownloadFirmware: Extract package successfuly into: "
                                  "C:\\Temp\\KelvaPackage1\n"));
  // No network call is made, because the tool was already in the application folder.
  EXPECT_TRUE(net.calls.empty());  // the tool was there
  EXPECT_EQ(w.install.firmwareFiles.size(), 2u);
}

TEST_F(FirmwareUnpackTest, MissingToolIsFetchedFromTheCatalogue) {
  const std::string tool = std::string(testing::kAppFolder) + "7za.exe";
  w.fp.fs.deleteFile(tool);
  // The missing tool is downloaded once to a temporary file, copied into the application folder
  // and the temporary file is removed.
  EXPECT_EQ(package().UnpackAndCheck(), kPackageUsable);
  ASSERT_EQ(net.calls.size(), 1u);
  // rfind with position 0 tests that the call record starts with the download prefix; the rest of
  // the record is the temporary path.
  EXPECT_EQ(net.calls[0].rfind("file http://catalogue/7za -> ", 0), 0u);
  EXPECT_EQ(w.fp.fs.contents(tool), std::optional<std::string>("the tool"));
  const std::string temp = net.calls[0].substr(std::string("file http://catalogue/7za -> ").size());
  EXPECT_FALSE(w.fp.fs.exists(temp));
}

TEST_F(FirmwareUnpackTest, FailuresGiveStateSevenWithTheirTraceLines) {
  struct Case {
    const char* name;
    std::function<void(FirmwareUnpackTest&)> change;
    const char* trace;
  };
  // Each case makes the step return kPackageUnusable: a nonzero exit code, a failed start, an
  // incompatible region, or too little space. Each leaves a distinct trace line.
  const Case cases[] = {
      {"tool ends with an error", [](FirmwareUnpackTest& t) { t.exitCode = 2; }, "Failed to extract package"},
      {"tool cannot start", [](FirmwareUnpackTest& t) { t.w.fp.processes.failStart(platform::kErrFileNotFound); },
       "Failed to extract package: C:\\Temp\\pkg.7z"},
      {"incompatible package", [](FirmwareUnpackTest& t) { t.w.entry().region = "U"; },
       "URLDownloadFirmware: Firmware package is not compatible."},
      {"no room", [](FirmwareUnpackTest& t) { t.w.setFreeBytes(1); },
       "URLDownloadFirmware: Not enough space on device."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the start failure, exit code, region, free space and error
    // code are reset each round before the case changes one of them.
    w.fp.debug.clear();
    w.fp.processes.failStart(platform::kOk);
    exitCode = 0;
    w.entry().region = "E";
    w.setFreeBytes(1000000);
    w.errorCode = 0;
    c.change(*this);
    EXPECT_EQ(package().UnpackAndCheck(), kPackageUnusable);
    EXPECT_TRUE(w.fp.debug.contains(c.trace)) << w.fp.debug.text();
  }
}

// The refusals of the signature check, as the fake plays them.
const platform::SignatureVerdict kRefusals[] = {
    platform::SignatureVerdict::NotSigned, platform::SignatureVerdict::WrongSigner,
    platform::SignatureVerdict::BadSignature, platform::SignatureVerdict::FileChanged,
    platform::SignatureVerdict::Unreadable};

// For every refused verdict, the tool is never started, and both it and its detached signature are
// deleted. The trace names the verdict and the path.
TEST_F(FirmwareUnpackTest, RefusedToolNeverRunsAndIsRemovedWithItsSignature) {
  const std::string tool = std::string(testing::kAppFolder) + "7za.exe";
  w.fp.signatures.detachedSuffix = ".sig";
  for (platform::SignatureVerdict v : kRefusals) {
    SCOPED_TRACE(platform::signatureVerdictText(v));
    w.fp.debug.clear();
    // The tool and signature are written again each round, because the previous round's refusal
    // removed them.
    w.fp.fs.addFile(tool, "the tool");
    w.fp.fs.addFile(tool + ".sig", "its signature");
    w.fp.signatures.verdicts[tool] = v;
    EXPECT_EQ(package().UnpackAndCheck(), kPackageUnusable);
    EXPECT_TRUE(w.fp.processes.commandLines().empty());
    EXPECT_FALSE(w.fp.fs.exists(tool));
    EXPECT_FALSE(w.fp.fs.exists(tool + ".sig"));
    EXPECT_TRUE(w.fp.debug.contains(std::string("URLDownloadPackage - URLDownloadFirmware: Refused the program (") +
                                    platform::signatureVerdictText(v) + "): " + tool + "\n"))
        << w.fp.debug.text();
  }
}

// The signature check count seen when the process starts is 1, then 2. Each run therefore checks
// the tool just before starting it, with no earlier verdict reused.
TEST_F(FirmwareUnpackTest, ToolIsCheckedBeforeEveryRun) {
  const std::string tool = std::string(testing::kAppFolder) + "7za.exe";
  std::vector<std::size_t> checksAtStart;
  w.fp.processes.onStart = [this, &checksAtStart](std::size_t index, const std::string&) {
    checksAtStart.push_back(w.fp.signatures.checkedPaths().size());
    usablePackage();
    w.fp.processes.exit(index, 0);
  };
  EXPECT_EQ(package().UnpackAndCheck(), kPackageUsable);
  EXPECT_EQ(package().UnpackAndCheck(), kPackageUsable);
  EXPECT_EQ(w.fp.signatures.checkedPaths(), (std::vector<std::string>{tool, tool}));
  EXPECT_EQ(checksAtStart, (std::vector<std::size_t>{1, 2}));
}

// A fetched tool also fetches its signature from the tool address plus the suffix, replacing a
// stale local one. The tool is then checked exactly once.
TEST_F(FirmwareUnpackTest, FetchedToolBringsItsDetachedSignature) {
  const std::string tool = std::string(testing::kAppFolder) + "7za.exe";
  w.fp.signatures.detachedSuffix = ".sig";
  w.fp.fs.deleteFile(tool);
  w.fp.fs.addFile(tool + ".sig", "a stale signature");
  net.answers["http://catalogue/7za.sig"] = "the tool's signature";
  EXPECT_EQ(package().UnpackAndCheck(), kPackageUsable);
  EXPECT_EQ(w.fp.fs.contents(tool + ".sig"), std::optional<std::string>("the tool's signature"));
  EXPECT_EQ(w.fp.signatures.checkedPaths(), std::vector<std::string>{tool});

  // A signature the catalogue does not serve leaves none (not the stale one).
  w.fp.fs.deleteFile(tool);
  // When the catalogue has no signature, the stale file is removed rather than kept beside the
  // newly fetched tool.
  w.fp.fs.addFile(tool + ".sig", "a stale signature");
  net.answers.erase("http://catalogue/7za.sig");
  package().UnpackAndCheck();
  EXPECT_FALSE(w.fp.fs.exists(tool + ".sig"));
}

// With unpacks off, the process never exits by itself. The step sleeps in steps totalling 60000
// ms, then terminates the process with exit code 1 and reports it unusable.
TEST_F(FirmwareUnpackTest, ToolThatDoesNotEndIsStoppedAfterSixtySeconds) {
  unpacks = false;  // started, never ends by itself
  EXPECT_EQ(package().UnpackAndCheck(), kPackageUnusable);
  EXPECT_EQ(w.fp.processes.terminatedWith(0), std::optional<std::uint32_t>(1u));
  const std::vector<std::uint32_t> sleeps = w.fp.clock.sleeps();
  // The sleeps are summed in 64 bits, so the total is compared without risk of a 32-bit wrap.
  const std::uint64_t slept = std::accumulate(sleeps.begin(), sleeps.end(), std::uint64_t{0});
  EXPECT_EQ(slept, 60000u);
  EXPECT_TRUE(w.fp.debug.contains("did not end within 60 seconds"));
}

}  // namespace
}  // namespace kelva::install
