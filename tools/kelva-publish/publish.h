// The publishing tool's work (tools/kelva-publish, docs/publishing.md): it
// builds firmware packages (7z archives with "header.txt", the firmware
// files, optional message and note files in several languages and an
// optional program) and adds them, the 7-Zip tool, manuals and the media
// converter to a catalogue folder of the reference catalogue server.
//
// Every change to a catalogue folder is checked by loading the folder with
// the catalogue server's own loader; a change it refuses is taken back.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kelva::publish {

// One file of a firmware package and where the header sends it.
struct PackageFile {
  std::string source;        // the file to put in the package
  std::string name;          // FILENAME; default: the source's name
  std::string target = "/";  // TARGET: "/" or a folder below the player's root
  std::string newName;       // NEW FILENAME, for players at or above fromVersion
  std::string fromVersion;   // FROM VERSION
  std::string declaredSize;  // SIZE; default: the real size
  bool omit = false;         // listed in the header, left out of the archive
};

// A message or note: one text per Windows language id.
struct LocalisedText {
  std::string file;     // MESSAGE FILE / NOTE FILE name in the package
  std::string version;  // MESSAGE VERSION / NOTE VERSION
  std::vector<std::pair<int, std::string>> texts;  // language id, UTF-8 text
};

struct FirmwarePackage {
  std::string device;   // DEVICE
  std::string version;  // VERSION
  std::string region;   // REGION
  std::vector<PackageFile> files;
  LocalisedText message;  // none when texts is empty
  LocalisedText note;
  std::string launch;                 // LAUNCH command line; empty: none
  std::vector<std::string> programs;  // further files put in the package as they are
  // Writes names and layouts the updater refuses or misreads (paths that
  // leave their folder, a launch line that cannot be seen), for tests of
  // the updater's defences.
  bool allowUnsafe = false;
};

// The names the archive holds: the header's values are read back in upper
// case, so every name in the package is upper case.
std::string PackageName(const std::string& name);

// The text of "header.txt" (CR LF line ends); false with *error when the
// package cannot be described so that the updater reads it as meant.
bool HeaderText(const FirmwarePackage& package, std::string* text, std::string* error);

// A message or note file: UTF-16 little-endian with a byte-order mark, one
// element `element` per language with "language=<id>" inside a list element.
bool LocalisedXml(const std::string& element, const LocalisedText& texts, std::string* bytes, std::string* error);

// The 7-Zip program to use: $KELVA_7ZIP, else "7zz" on PATH (Debian's 7zip).
std::string FindSevenZip();

// Builds the package archive `out` with the 7-Zip program `sevenZip`.
bool BuildPackage(const FirmwarePackage& package, const std::string& sevenZip, const std::string& out,
                  std::string* error);

// One item of the catalogue manifest.
struct CatalogueItem {
  std::string id;
  std::string kind;  // firmware, manual, converter, 7za, application
  std::vector<std::pair<std::string, std::string>> fields;  // kind-specific keys
  std::string source;    // the file to copy into the folder
  std::string fileName;  // its name below files/<folder>/; default: the source's name
  std::vector<std::string> vks;  // the players whose content list names it
  // A program: signed by the publisher (signing.h) as it is published, its
  // detached signature stored beside it.
  bool program = false;
  // A detached signature made elsewhere, stored beside the item's file: the
  // updater's, which covers the program before it was scrambled.
  std::string signatureSource;
};

// Copies the item's file to files/<folder>/ and writes its section into
// catalogue.ini (replacing an item of the same id), adds it to the named
// VKs' lists and checks the result with the catalogue loader.
bool AddItem(const std::string& catalogueDir, const CatalogueItem& item, std::string* error);

// The updater as the catalogue serves it for a self-update: every byte of
// the program combined with the key byte by exclusive-or (the same step
// takes it back).
std::string ScrambleProgram(std::string bytes, unsigned char key);

// Publishes a newer updater: the program at `program`, scrambled with `key`,
// becomes the application item `id` (file "KelvaUpdater.xor" below
// files/updater/, served as it is) with the given version, publisher and
// date, listed for the VKs.
struct UpdaterRelease {
  std::string id = "updater";
  std::string program;
  std::string version;  // as the updater compares it: "1.100" for 1.1.0.0
  std::string publisher;
  std::string date;
  unsigned char key = 0;
  std::vector<std::string> vks;
};
bool PublishUpdater(const std::string& catalogueDir, const UpdaterRelease& release, std::string* error);

// The command line tool.
int Main(int argc, char** argv);

}  // namespace kelva::publish
