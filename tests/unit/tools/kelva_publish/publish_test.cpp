// The publishing tool: packages published into a temporary catalogue folder
// through its command line, the folder loaded with the catalogue server's
// loader, the package unpacked again with 7-Zip and its message read with
// the updater's own XML reader; and what it refuses to publish.
#if !defined(_WIN32)

#include "publish.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "catalogue.h"
#include "common/util/trace.h"
#include "common/util/xml_reader.h"
#include "platform/fake/fake_platform.h"
#include "platform/posix/minisign.h"
#include "signing.h"

namespace kelva {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes, with no newline translation.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeAll(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// The fixed sources are written once per test in the constructor; the destructor removes the whole
// temporary tree.
class PublishTest : public ::testing::Test {
 protected:
  PublishTest() {
    char pattern[] = "/tmp/kelva-publish-test-XXXXXX";
    root = ::mkdtemp(pattern);
    catalogue = root / "catalogue";
    sources = root / "sources";
    fs::create_directories(sources);
    firmware = std::string(4096, '\0');
    // Byte i is (i * 7 + 3) % 256, so the data starts with 3, 10, 17. Because 7 is odd, every byte
    // value occurs, 16 times each over 4096 bytes.
    for (std::size_t i = 0; i < firmware.size(); ++i) firmware[i] = static_cast<char>((i * 7 + 3) % 256);
    writeAll(sources / "p520fw.bin", firmware);
    // These 24 bytes give the header line "SIZE: 24" for FONTS.DAT.
    writeAll(sources / "fonts.dat", "font data for the player");
    writeAll(sources / "setup.exe", "MZ a program that the package runs");
    writeAll(sources / "manual.pdf", "%PDF-1.4 the manual");
    writeAll(sources / "KelvaMediaConverter.exe", "MZ the converter installer");
    // An empty path means no 7-Zip was found; the tests that need it assert on that.
    sevenZip = publish::FindSevenZip();
  }
  ~PublishTest() override { fs::remove_all(root); }

  // args is taken by value, so data() yields writable char pointers that stay valid until Main
  // returns; the program name is prepended as argv[0].
  int cli(std::vector<std::string> args) {
    args.insert(args.begin(), "kelva-publish");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    return publish::Main(static_cast<int>(argv.size()), argv.data());
  }

  // Unpacks an archive with 7-Zip into a fresh folder; its path.
  fs::path unpack(const fs::path& archive) {
    const fs::path out = root / ("unpacked" + std::to_string(++unpacks));
    // 7-Zip switches: x extracts with paths, -y answers yes to all prompts, -bd hides the progress
    // indicator, and -o takes the output folder with no space.
    const std::string command = sevenZip + " x -y -bd -o" + out.string() + " " + archive.string() + " >/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return out;
  }

  fs::path root, catalogue, sources;
  std::string firmware, sevenZip;
  // The counter gives each unpack its own folder, so a second unpack in one test does not mix
  // files with the first.
  int unpacks = 0;
};

TEST_F(PublishTest, PublishesAPackageAndTheOtherItemsThatTheServerServes) {
  ASSERT_FALSE(sevenZip.empty()) << "Debian's 7zip is needed";
  const std::string dir = catalogue.string();
  // "--new-name" and "--from-version" apply to the file given just before them, as the header
  // shows. The hex escape is split from "e", because "\x9Fe" would read the e as a further hex
  // digit.
  ASSERT_EQ(cli({"firmware", "--catalogue", dir, "--id", "fw-p520-e", "--device", "P520", "--version", "1.01.00",
                 "--region", "E", "--date", "2026-11-20", "--vk", "KLV03P5201E",
                 "--file", (sources / "p520fw.bin").string(),
                 "--new-name", "p520fw2.bin", "--from-version", "1.00.05",
                 "--file", (sources / "fonts.dat").string(), "--target", "SYSTEM/FONTS",
                 "--message", "1033=Back up your music first.", "--message", "1031=Gr\xC3\xBC\xC3\x9F" "e zuerst.",
                 "--message-version", "1.00.04", "--program", (sources / "setup.exe").string(),
                 "--launch", "setup.exe /quiet"}),
            0);
  // With no --id, the tool is stored as item "7za", and it is a copy of the 7-Zip program that was
  // found.
  ASSERT_EQ(cli({"7za", "--catalogue", dir, "--vk", "KLV03P5201E"}), 0);
  ASSERT_EQ(cli({"manual", "--catalogue", dir, "--id", "manual-en", "--file", (sources / "manual.pdf").string(),
                 "--language", "en", "--version", "1.0", "--name", "Kelva P520 User Manual", "--vk", "KLV03P5201E"}),
            0);
  ASSERT_EQ(cli({"converter", "--catalogue", dir, "--id", "converter", "--file",
                 (sources / "KelvaMediaConverter.exe").string(), "--version", "2.0", "--vk", "KLV03P5201E"}),
            0);

  // The catalogue server loads the folder and lists the items for the player.
  catalogue_server::Catalogue loaded;
  std::string error;
  ASSERT_TRUE(loaded.load(dir, &error)) << error;
  // The VK is found under project KELVA even though no project was named on any command line.
  const catalogue_server::VkEntry* vk = loaded.findVk("KELVA", "KLV03P5201E");
  ASSERT_NE(vk, nullptr);
  // Items are listed under the VK in the order they were published.
  EXPECT_EQ(vk->items, (std::vector<std::string>{"fw-p520-e", "7za", "manual-en", "converter"}));
  const catalogue_server::Item* fw = loaded.item("fw-p520-e");
  ASSERT_NE(fw, nullptr);
  EXPECT_EQ(fw->kind, catalogue_server::ItemKind::Firmware);
  EXPECT_EQ(fw->field("version"), "1.01.00");
  EXPECT_EQ(fw->field("region"), "E");
  EXPECT_EQ(fw->field("date"), "2026-11-20");
  const catalogue_server::Item* tool = loaded.item("7za");
  ASSERT_NE(tool, nullptr);
  EXPECT_EQ(tool->kind, catalogue_server::ItemKind::SevenZip);
  EXPECT_EQ(readAll(tool->filePath), readAll(sevenZip));
  EXPECT_EQ(loaded.item("manual-en")->field("name"), "Kelva P520 User Manual");
  EXPECT_EQ(loaded.item("converter")->field("version"), "2.0");
  // The base URL is never contacted; only the titles in the generated list are checked.
  const std::string list = loaded.contentList(*vk, "http://127.0.0.1:1");
  for (const char* title : {"FIRMWARE_PACKAGE", "APPLICATION7ZA", "USER_MANUAL", "MEDIA_CONVERTER"}) {
    EXPECT_NE(list.find(title), std::string::npos) << title;
  }

  // The package, unpacked with 7-Zip: the header as the updater reads it,
  // the files under the names it asks for, the message in two languages.
  const fs::path out = unpack(fw->filePath);
  // Header lines end in CRLF and names are in upper case. A file without --target gets "/". The
  // program is not counted under TOTAL FILES; it appears only as the LAUNCH line and as files in
  // the archive.
  EXPECT_EQ(readAll(out / "header.txt"),
            "DEVICE: P520\r\n"
            "VERSION: 1.01.00\r\n"
            "REGION: E\r\n"
            "TOTAL FILES: 2\r\n"
            "FILENAME: P520FW.BIN\r\n"
            "SIZE: 4096\r\n"
            "TARGET: /\r\n"
            "NEW FILENAME: P520FW2.BIN\r\n"
            "FROM VERSION: 1.00.05\r\n"
            "FILENAME: FONTS.DAT\r\n"
            "SIZE: 24\r\n"
            "TARGET: SYSTEM/FONTS\r\n"
            "MESSAGE FILE: MESSAGE.XML\r\n"
            "MESSAGE VERSION: 1.00.04\r\n"
            "LAUNCH: SETUP.EXE /QUIET\r\n");
  EXPECT_EQ(readAll(out / "P520FW.BIN"), firmware);
  EXPECT_EQ(readAll(out / "FONTS.DAT"), "font data for the player");
  EXPECT_EQ(readAll(out / "SETUP.EXE"), "MZ a program that the package runs");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
  // Directory iteration order is unspecified, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"FONTS.DAT", "MESSAGE.XML", "P520FW.BIN", "SETUP.EXE", "SETUP.EXE.sig",
                                             "header.txt"}));

  platform::fake::FakePlatform fake;
  // The extracted message is placed in the fake file system under a Windows path, which is where
  // the XML reader takes it from.
  fake.fs.addFile("C:\\pkg\\MESSAGE.XML", readAll(out / "MESSAGE.XML"));
  Trace trace(fake.debug);
  struct Lookup {
    int language;
    int found;
    std::u16string text;
  };
  // Languages 1033 and 1031 are found. 1036 returns 0 and leaves the output text as it was.
  for (const Lookup& l : {Lookup{1033, 1, u"Back up your music first."}, Lookup{1031, 1, u"Gr\u00FC\u00DFe zuerst."},
                          Lookup{1036, 0, u"unchanged"}}) {
    std::u16string text = u"unchanged";
    EXPECT_EQ(GetValueFromXMLByLanguage(fake.fs, trace, "C:\\pkg\\MESSAGE.XML", u"message", l.language, &text, 2048),
              l.found)
        << l.language;
    EXPECT_EQ(text, l.text) << l.language;
  }
}

// Every program published (the 7-Zip tool, the converter, a package's
// program) carries the publisher's detached signature, which the minisign
// tool accepts with the publisher's public key; a manual is no program.
TEST_F(PublishTest, ProgramsCarrySignaturesTheMinisignToolAccepts) {
  ASSERT_FALSE(sevenZip.empty()) << "Debian's 7zip is needed";
  const publish::SigningKeys keys = publish::DefaultSigningKeys();
  ASSERT_FALSE(keys.minisignKey.empty()) << "the build made no test publisher";
  platform::minisign::SecretKey secret;
  // Reads the publisher's secret key from the key file that the build created.
  ASSERT_TRUE(platform::minisign::parseSecretKey(readAll(keys.minisignKey), &secret));
  platform::minisign::PublicKey pub;
  pub.id = secret.id;
  // The second half of the 64-byte Ed25519 secret key is the public key; it is copied into the
  // public key along with the key id.
  std::copy(secret.key.begin() + 32, secret.key.end(), pub.key.begin());
  const fs::path pubFile = root / "publisher.pub";
  writeAll(pubFile, "untrusted comment: test publisher\n" + platform::minisign::formatPublicKey(pub) + "\n");
  auto acceptedByTool = [&](const fs::path& file) {
    // minisign -V verifies with -p as the public key, -m as the file and -x as the detached
    // signature. stdin from /dev/null and timeout 60 keep a prompt or a hang from stalling the
    // test, and only exit status 0 counts as accepted.
    const std::string command = "timeout 60 minisign -V -q -p '" + pubFile.string() + "' -m '" + file.string() +
                                "' -x '" + file.string() + ".sig' </dev/null >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  };

  const std::string dir = catalogue.string();
  ASSERT_EQ(cli({"7za", "--catalogue", dir, "--vk", "KLV03P5201E"}), 0);
  // The converter is published without --vk, so it is not attached to any VK.
  ASSERT_EQ(cli({"converter", "--catalogue", dir, "--id", "smc", "--file",
                 (sources / "KelvaMediaConverter.exe").string(), "--version", "2.0"}),
            0);
  ASSERT_EQ(cli({"manual", "--catalogue", dir, "--id", "man-en", "--file", (sources / "manual.pdf").string(),
                 "--language", "English", "--version", "1.0"}),
            0);
  const fs::path archive = root / "pkg.7z";
  // --output with no --catalogue writes only the package archive.
  ASSERT_EQ(cli({"firmware", "--device", "P520", "--version", "1.01.00", "--region", "E", "--file",
                 (sources / "fonts.dat").string(), "--program", (sources / "setup.exe").string(), "--launch",
                 "setup.exe", "--output", archive.string()}),
            0);
  // The published tool keeps the file name of the 7-Zip program it was copied from.
  const fs::path tool = catalogue / "files/tools" / fs::path(sevenZip).filename();
  const fs::path converter = catalogue / "files/converter/KelvaMediaConverter.exe";
  const fs::path program = unpack(archive) / "SETUP.EXE";
  for (const fs::path& f : {tool, converter, program}) {
    SCOPED_TRACE(f.string());
    EXPECT_TRUE(acceptedByTool(f));
  }
  EXPECT_FALSE(fs::exists(catalogue / "files/manuals/manual.pdf.sig"));

  // The check fails on a program changed after it was signed.
  writeAll(converter, "MZ another converter");
  EXPECT_FALSE(acceptedByTool(converter));
}

TEST_F(PublishTest, PublishingAgainReplacesTheItem) {
  ASSERT_FALSE(sevenZip.empty());
  const std::string dir = catalogue.string();
  for (const char* version : {"1.01.00", "1.02.00"}) {
    // Both runs use the same id, so the second run must replace the item rather than add a second
    // "fw".
    ASSERT_EQ(cli({"firmware", "--catalogue", dir, "--id", "fw", "--device", "P520", "--version", version, "--region",
                   "u", "--vk", "KLV03P5201U", "--file", (sources / "p520fw.bin").string()}),
              0);
  }
  catalogue_server::Catalogue loaded;
  std::string error;
  ASSERT_TRUE(loaded.load(dir, &error)) << error;
  EXPECT_EQ(loaded.findVk("KELVA", "KLV03P5201U")->items, std::vector<std::string>{"fw"});
  EXPECT_EQ(loaded.item("fw")->field("version"), "1.02.00");
  // The entry announces the region as the updater reads it from the header.
  EXPECT_EQ(loaded.item("fw")->field("region"), "U");
  EXPECT_NE(readAll(unpack(loaded.item("fw")->filePath) / "header.txt").find("VERSION: 1.02.00\r\n"),
            std::string::npos);
}

// Packages for the updater's fault tests: a header that does not match the
// catalogue entry, a wrong size, a file missing from the archive, a hostile
// path (only with --allow-unsafe).
TEST_F(PublishTest, FaultPackagesCarryWhatTheyAreAskedFor) {
  ASSERT_FALSE(sevenZip.empty());
  const std::string dir = catalogue.string();
  const std::string bin = (sources / "p520fw.bin").string();
  // --entry-version and --entry-region change only the catalogue entry, while the header keeps the
  // real values. --size overrides the SIZE line, and --omit leaves the preceding file out of the
  // archive while it stays in the header. --allow-unsafe lets the climbing name and the drive
  // target through.
  ASSERT_EQ(cli({"firmware", "--catalogue", dir, "--id", "fw-bad", "--device", "R720", "--version", "1.01.00",
                 "--region", "E", "--entry-version", "1.05.00", "--entry-region", "U", "--file", bin, "--size", "4095",
                 "--file", (sources / "fonts.dat").string(), "--omit", "--allow-unsafe", "--file", bin, "--name",
                 "..\\..\\evil.bin", "--target", "C:\\Windows"}),
            0);
  catalogue_server::Catalogue loaded;
  std::string error;
  ASSERT_TRUE(loaded.load(dir, &error)) << error;
  const catalogue_server::Item* fw = loaded.item("fw-bad");
  EXPECT_EQ(fw->field("version"), "1.05.00");
  EXPECT_EQ(fw->field("region"), "U");
  const fs::path out = unpack(fw->filePath);
  const std::string header = readAll(out / "header.txt");
  EXPECT_NE(header.find("DEVICE: R720\r\nVERSION: 1.01.00\r\nREGION: E\r\n"), std::string::npos) << header;
  EXPECT_NE(header.find("FILENAME: P520FW.BIN\r\nSIZE: 4095\r\n"), std::string::npos) << header;
  EXPECT_NE(header.find("FILENAME: FONTS.DAT\r\n"), std::string::npos) << header;
  EXPECT_NE(header.find("FILENAME: ..\\..\\EVIL.BIN\r\nSIZE: 4096\r\nTARGET: C:\\Windows\r\n"), std::string::npos)
      << header;
  EXPECT_TRUE(fs::exists(out / "P520FW.BIN"));
  // FONTS.DAT is listed in the header but missing from the archive.
  EXPECT_FALSE(fs::exists(out / "FONTS.DAT"));
  // Nothing was written outside the archive's folder.
  EXPECT_FALSE(fs::exists(root / "EVIL.BIN"));
}

TEST_F(PublishTest, RefusesWhatTheUpdaterWouldMisreadAndLeavesTheFolderAsItWas) {
  ASSERT_FALSE(sevenZip.empty());
  const std::string dir = catalogue.string();
  const std::string bin = (sources / "p520fw.bin").string();
  const std::string fonts = (sources / "fonts.dat").string();
  // Publishing one manual first creates catalogue.ini, so each refused case can be checked against
  // these exact bytes.
  ASSERT_EQ(cli({"manual", "--catalogue", dir, "--id", "manual-en", "--file", (sources / "manual.pdf").string(),
                 "--language", "en", "--version", "1.0", "--vk", "KLV03P5201E"}),
            0);
  const std::string manifest = readAll(catalogue / "catalogue.ini");
  writeAll(sources / "tiny.pdf", "%PDF");
  const std::vector<std::string> base = {"firmware", "--catalogue", dir, "--id", "fw", "--device", "P520",
                                         "--version", "1.01.00", "--region", "E", "--vk", "KLV03P5201E"};
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  auto firmwareWith = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  // Each case breaks one rule: a climbing or device file name, a rooted, drive or climbing target,
  // a new name without a from-version or attached to a plain file, a launch combined with a note,
  // a message without a version or containing markup, a language name where an id is needed, no
  // file or a missing source, an unsafe item id, or an item of only 4 bytes.
  const Case cases[] = {
      {"climbing file name", firmwareWith({"--file", bin, "--name", "..\\evil.bin"})},
      {"device name", firmwareWith({"--file", bin, "--name", "nul.bin"})},
      {"rooted target", firmwareWith({"--file", bin, "--target", "/SYSTEM"})},
      {"drive target", firmwareWith({"--file", bin, "--target", "C:\\x"})},
      {"climbing target", firmwareWith({"--file", bin, "--target", "SYSTEM/../.."})},
      {"new name without version", firmwareWith({"--file", bin, "--new-name", "X.BIN"})},
      {"new name after a plain file",
       firmwareWith({"--file", fonts, "--file", bin, "--new-name", "X.BIN", "--from-version", "1.00.00"})},
      {"launch with a note",
       firmwareWith({"--file", bin, "--note", "1033=note", "--note-version", "1.00.00", "--launch", "x.exe"})},
      {"message without version", firmwareWith({"--file", bin, "--message", "1033=text"})},
      {"markup in a message", firmwareWith({"--file", bin, "--message", "1033=<b>", "--message-version", "1"})},
      {"language name instead of id", firmwareWith({"--file", bin, "--message", "en=text"})},
      {"no file", firmwareWith({})},
      {"missing source", firmwareWith({"--file", (sources / "none.bin").string()})},
      {"unsafe item id", {"manual", "--catalogue", dir, "--id", "../x", "--file", (sources / "manual.pdf").string(),
                          "--language", "en", "--version", "1.0"}},
      {"item shorter than 10 bytes", {"manual", "--catalogue", dir, "--id", "m2", "--file",
                                      (sources / "tiny.pdf").string(), "--language", "en", "--version", "1.0"}},
  };
  for (const Case& c : cases) {
    // Each refusal must exit non-zero and leave catalogue.ini unchanged byte for byte.
    EXPECT_NE(cli(c.args), 0) << c.name;
    EXPECT_EQ(readAll(catalogue / "catalogue.ini"), manifest) << c.name;
  }
  // Refused items must also leave no payload files in the folder.
  EXPECT_FALSE(fs::exists(catalogue / "files" / "firmware" / "fw.7z"));
  EXPECT_FALSE(fs::exists(catalogue / "files" / "manuals" / "tiny.pdf"));
}

TEST_F(PublishTest, PublishesANewerUpdaterScrambledWithTheKeyByte) {
  const std::string dir = catalogue.string();
  // The program contains a NUL, the key byte 0x5A, 0xA5 and 0xFF, so the second string needs its
  // length of 22 given explicitly; the total is 25 bytes.
  std::string program = "MZ\x90";
  program += std::string("\x00\x5A\xA5\xFF the newer updater", 22);
  writeAll(sources / "KelvaUpdater", program);
  struct Case {
    std::vector<std::string> keyArgs;
    unsigned char key;
  };
  // The key defaults to 0x5A and is also accepted in hex ("0x33") and in decimal ("200").
  for (const Case& c : {Case{{}, 0x5A}, Case{{"--key", "0x33"}, 0x33}, Case{{"--key", "200"}, 200}}) {
    SCOPED_TRACE(static_cast<int>(c.key));
    std::vector<std::string> args = {"updater", "--catalogue", dir, "--file", (sources / "KelvaUpdater").string(),
                                     "--version", "1.100", "--date", "2026-12-10", "--vk", "KLV03P5201E"};
    args.insert(args.end(), c.keyArgs.begin(), c.keyArgs.end());
    ASSERT_EQ(cli(args), 0);

    catalogue_server::Catalogue loaded;
    std::string error;
    ASSERT_TRUE(loaded.load(dir, &error)) << error;
    const catalogue_server::Item* app = loaded.item("updater");
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->kind, catalogue_server::ItemKind::Application);
    EXPECT_EQ(app->field("version"), "1.100");
    EXPECT_EQ(app->field("download-name"), "KelvaUpdater.xor");
    // Served as stored, and stored scrambled: same size, every byte XOR key.
    std::string body;
    // itemBody returns the stored bytes as they are served, which here are the scrambled ones.
    ASSERT_TRUE(loaded.itemBody(*app, "http://127.0.0.1:1", &body));
    ASSERT_EQ(body.size(), program.size());
    for (std::size_t i = 0; i < body.size(); ++i) {
      ASSERT_EQ(static_cast<unsigned char>(body[i]) ^ c.key, static_cast<unsigned char>(program[i])) << i;
    }
    // XOR with the same byte undoes itself, so scrambling the stored body again gives back the
    // original program.
    EXPECT_EQ(publish::ScrambleProgram(body, c.key), program);
    const catalogue_server::VkEntry* vk = loaded.findVk("KELVA", "KLV03P5201E");
    ASSERT_NE(vk, nullptr);
    EXPECT_NE(loaded.contentList(*vk, "http://127.0.0.1:1").find("APPLICATION"), std::string::npos);
  }
  // A key that is not a byte is refused and changes nothing.
  const std::string before = readAll(catalogue / "catalogue.ini");
  // 256 does not fit in a byte, so the command must fail before it touches the catalogue.
  EXPECT_NE(cli({"updater", "--catalogue", dir, "--file", (sources / "KelvaUpdater").string(), "--version", "1.200",
                 "--key", "256"}),
            0);
  EXPECT_EQ(readAll(catalogue / "catalogue.ini"), before);
}

}  // namespace
}  // namespace kelva

#endif  // !_WIN32
