/*
 * Builds firmware packages as 7-Zip archives and publishes them, along with other item kinds, into
 * a catalogue folder whose manifest is catalogue.ini. HeaderText validates a FirmwarePackage and
 * renders its CR LF header. BuildPackage stages that header, the package files, signed programs
 * and UTF-16 message and note XML in a temporary folder, then runs the external 7-Zip program on
 * it. AddItem copies an item's file under files/<folder>, rewrites its [item] and [vk] sections,
 * signs the file or copies a signature, and reloads the folder with the catalogue server's loader,
 * restoring the old files if loading fails. PublishUpdater signs and XOR-scrambles an updater
 * before handing it to AddItem, and Main maps the command line onto these calls.
 */
#include "publish.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "catalogue.h"
#include "signing.h"

namespace kelva::publish {

namespace {

constexpr std::size_t kMaxHeaderLine = 1023;  // the reader's line buffer
constexpr std::size_t kMinItemBytes = 10;     // the updater's reachability check

// Returns the text after the last '/', or the whole path when there is none: "a/b/c.bin" gives
// "c.bin", and "dir/" gives "".
std::string baseName(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The cast to unsigned char keeps bytes above 0x7F from reaching toupper as negative values.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool readFile(const std::string& path, std::string* out) { return catalogue_server::readWholeFile(path, out); }

// Writes to path + ".part" and renames it over path, so path holds either its old bytes or the
// complete new ones. On either failure the temporary file is removed and error names the step.
bool writeFile(const std::string& path, const std::string& bytes, std::string* error) {
  const std::string temp = path + ".part";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The stream is closed before it is checked, so a failure while flushing buffered bytes also
    // sets its fail state.
    out.close();
    if (!out) {
      *error = "cannot write " + temp;
      std::remove(temp.c_str());
      return false;
    }
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    *error = "cannot rename " + temp + " to " + path + ": " + std::strerror(errno);
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

// Creates each prefix that ends before a '/', and finally path itself, each with mode 0755;
// prefixes that already exist are accepted. "cat/files/tools" makes "cat", "cat/files" and
// "cat/files/tools". The call succeeds only if path ends up a directory, so a plain file at path
// fails.
bool makeDirs(const std::string& path) {
  std::string sofar;
  std::size_t at = 0;
  while (at != std::string::npos) {
    // The search starts one past the previous slash, so a leading '/' never gives an empty prefix.
    // Once find returns npos, substr takes the whole path.
    at = path.find('/', at + 1);
    sofar = path.substr(0, at);
    // Only an empty path gives an empty prefix here; the final stat then fails.
    if (sofar.empty()) continue;
    if (::mkdir(sofar.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True only for an existing regular file; for a directory or a missing path, *size is left
// untouched.
bool fileSize(const std::string& path, std::uint64_t* size) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

// A name the updater takes as one file name inside its folder.
bool plainName(const std::string& name) {
  // Refuses an empty name, "." and "..", and any name ending in '.' or ' '.
  if (name.empty() || name == "." || name == ".." || name.back() == '.' || name.back() == ' ') return false;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    // Control bytes and the characters Windows forbids in file names, both path separators among
    // them, fail the check; bytes above 0x7F pass.
    if (c < 0x20 || c == 0x7F || std::strchr("<>:\"/\\|?*", ch) != nullptr) return false;
  }
  static const std::set<std::string> kDevices = {"CON", "PRN", "AUX", "NUL"};
  // The stem is the text before the first dot, upper-cased, so "nul.txt" and "Con" are both
  // refused, as Windows reserves these device names whatever the extension.
  const std::string stem = upper(name.substr(0, name.find('.')));
  if (kDevices.count(stem) != 0) return false;
  // "COM1" and "lpt9.bin" are refused, while "COM10" has a five-character stem and passes.
  if (stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
      std::isdigit(static_cast<unsigned char>(stem[3]))) {
    return false;
  }
  return true;
}

// "/" or folder names joined by "/" or "\", each a plain name.
bool plainTarget(const std::string& target) {
  // Splitting "/" would give two empty parts, which plainName refuses, so the root is accepted
  // first.
  if (target == "/") return true;
  std::size_t begin = 0;
  // Splits on either separator; a leading, trailing or doubled separator yields an empty part that
  // fails plainName. Thus "fw/" and "\\fw" are refused, while "fw\\sub" passes. The <= lets the
  // empty part after a trailing separator be checked.
  while (begin <= target.size()) {
    const std::size_t end = target.find_first_of("/\\", begin);
    const std::string part = target.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    if (!plainName(part)) return false;
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return true;
}

// Appends only when utf8ToUtf16le succeeds for the whole input, so out is unchanged on failure.
bool appendUtf16(std::string_view utf8, std::string* out) {
  std::string units;
  if (!catalogue_server::utf8ToUtf16le(utf8, &units)) return false;
  *out += units;
  return true;
}

// Runs argv in `dir`, its output to `log`; the exit status, -1 when it could
// not run.
int run(const std::vector<std::string>& args, const std::string& dir, const std::string& log) {
  std::vector<char*> argv;
  // execv needs a null-terminated array of char*; the pointers refer into args, which stays alive
  // for the whole call.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // O_CLOEXEC stops the executed program from inheriting this descriptor beyond its dup2 copies on
  // stdout and stderr.
  const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (logFd < 0) return -1;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(logFd);
    return -1;
  }
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    ::dup2(logFd, STDOUT_FILENO);
    ::dup2(logFd, STDERR_FILENO);
    // stdin is /dev/null, so a program that prompts reads end-of-file instead of waiting on the
    // terminal.
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, STDIN_FILENO);
    // A failed chdir exits with 126 and a failed execv with 127; the parent sees either as an
    // ordinary nonzero status.
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(logFd);
  int status = 0;
  // Retries when a signal interrupts the wait; any other error gives -1 without the child's
  // status.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child killed by a signal also gives -1, the same as one that could not be started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Owns a fresh directory made by mkdtemp under $TMPDIR, or /tmp when that is unset or empty, and
// removes it with rm -rf on destruction. path stays empty when creation fails, and callers check
// for that.
struct TempDir {
  std::string path;
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kelva-publish-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~TempDir() {
    if (!path.empty()) run({"/bin/rm", "-rf", path}, "/", "/dev/null");
  }
};

}  // namespace

// Package names are stored upper-cased: "fw.bin" becomes "FW.BIN", so names that differ only in
// case collide in BuildPackage's duplicate check.
std::string PackageName(const std::string& name) { return upper(name); }

// Validates p and renders its header: DEVICE, VERSION, REGION and TOTAL FILES, then FILENAME,
// SIZE, TARGET and the optional NEW FILENAME and FROM VERSION for each file, then the message,
// note and launch lines, every line ending CR LF. With allowUnsafe set, the name, target and
// ordering checks are skipped, but the required-field and line-length checks still run. On failure
// error holds the reason and text is unchanged.
bool HeaderText(const FirmwarePackage& p, std::string* text, std::string* error) {
  auto fail = [error](const std::string& why) {
    *error = why;
    return false;
  };
  if (p.device.size() < 2) return fail("the device needs at least two characters (its model, e.g. P520)");
  if (p.version.empty()) return fail("a version is needed");
  if (p.region.empty()) return fail("a region is needed");
  if (p.files.empty()) return fail("a package needs at least one file");
  const bool safe = !p.allowUnsafe;
  std::ostringstream h;
  h << "DEVICE: " << upper(p.device) << "\r\n"
    << "VERSION: " << upper(p.version) << "\r\n"
    << "REGION: " << upper(p.region) << "\r\n"
    << "TOTAL FILES: " << p.files.size() << "\r\n";
  // probing stays true while every file so far has a new name; the first file without one clears
  // it. For files A (new name), B (none), C (new name), the check fails at C.
  bool probing = true;
  for (const PackageFile& f : p.files) {
    // A file without --name takes its source's base name, so "build/fw.bin" becomes "FW.BIN".
    const std::string name = PackageName(f.name.empty() ? baseName(f.source) : f.name);
    if (safe && !plainName(name)) return fail("not a plain file name: " + name);
    if (safe && !plainTarget(f.target)) return fail("the target must be \"/\" or a folder below the root: " + f.target);
    // A declared size is written as given, unchecked; otherwise it is the source's current byte
    // count, and a missing source fails here.
    std::string size = f.declaredSize;
    if (size.empty()) {
      std::uint64_t bytes = 0;
      if (!fileSize(f.source, &bytes)) return fail("cannot read " + f.source);
      size = std::to_string(bytes);
    }
    h << "FILENAME: " << name << "\r\n" << "SIZE: " << size << "\r\n" << "TARGET: " << f.target << "\r\n";
    if (!f.newName.empty()) {
      if (f.fromVersion.empty()) return fail("a new file name needs its from-version: " + name);
      if (safe && !plainName(PackageName(f.newName))) return fail("not a plain file name: " + f.newName);
      // The reader looks for alternative names only until the first file
      // without one.
      if (safe && !probing) return fail("a file with a new name must not follow a file without one: " + name);
      h << "NEW FILENAME: " << PackageName(f.newName) << "\r\n" << "FROM VERSION: " << upper(f.fromVersion) << "\r\n";
    } else {
      probing = false;
    }
  }
  // Adds the file and version lines only for a message or note that has texts; with no texts
  // nothing is written, even if a version was set.
  auto localised = [&](const char* fileKey, const char* versionKey, const LocalisedText& t) {
    if (t.texts.empty()) return true;
    const std::string file = PackageName(t.file);
    if (safe && !plainName(file)) return fail(std::string("not a plain file name: ") + t.file);
    if (t.version.empty()) return fail(std::string(versionKey) + "is needed with " + fileKey);
    h << fileKey << file << "\r\n" << versionKey << upper(t.version) << "\r\n";
    return true;
  };
  if (!localised("MESSAGE FILE: ", "MESSAGE VERSION: ", p.message)) return false;
  if (!localised("NOTE FILE: ", "NOTE VERSION: ", p.note)) return false;
  if (!p.launch.empty()) {
    // The reader looks for the launch line where a note would be.
    if (safe && !p.note.texts.empty()) return fail("a package with a note cannot launch a program");
    h << "LAUNCH: " << upper(p.launch) << "\r\n";
  }
  *text = h.str();
  // Every rendered line ends in CR LF, so find always succeeds inside the text. A line of 1021
  // characters plus CR LF is 1023 bytes and passes; one character more fails.
  std::size_t begin = 0;
  while (begin < text->size()) {
    const std::size_t end = text->find("\r\n", begin);
    // The line with its CR LF must fit the reader's line buffer.
    if (end - begin + 2 > kMaxHeaderLine) return fail("a header line is longer than the reader's line");
    begin = end + 2;
  }
  return true;
}

// Renders t as UTF-16LE XML after a byte-order mark: a plural wrapper such as <notes> around one
// <note language=N>text</note> line per entry, each line ending CR LF. Language ids must be 1 to
// 65535, and texts must not hold '<'. On any failure, bytes is left untouched.
bool LocalisedXml(const std::string& element, const LocalisedText& t, std::string* bytes, std::string* error) {
  std::string out = "\xFF\xFE";  // byte-order mark
  bool ok = appendUtf16("<" + element + "s>\r\n", &out);
  for (const auto& [language, text] : t.texts) {
    if (language <= 0 || language > 0xFFFF) {
      *error = "not a Windows language id: " + std::to_string(language);
      return false;
    }
    // The reader takes the content raw up to its end tag.
    if (text.find('<') != std::string::npos) {
      *error = "a message or note text cannot hold '<'";
      return false;
    }
    // ok short-circuits, so nothing more is appended after the first conversion failure, and the
    // single check below reports it.
    ok = ok && appendUtf16("<" + element + " language=" + std::to_string(language) + ">", &out) &&
         appendUtf16(text, &out) && appendUtf16("</" + element + ">\r\n", &out);
  }
  ok = ok && appendUtf16("</" + element + "s>\r\n", &out);
  if (!ok) {
    *error = "a text is not UTF-8";
    return false;
  }
  *bytes = std::move(out);
  return true;
}

// Uses KELVA_7ZIP when it is set and non-empty; otherwise returns the first executable "7zz" along
// PATH, searching "/usr/bin:/bin" when PATH is unset. An empty PATH entry means the current
// directory. Returns "" when nothing is found, which BuildPackage reports.
std::string FindSevenZip() {
  const char* env = std::getenv("KELVA_7ZIP");
  if (env != nullptr && *env != '\0') return env;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/7zz";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::string();
}

// Builds and checks the header before reading anything, so an invalid package touches no files. It
// then stages header.txt, the non-omitted files, the programs and their signatures, and the
// message and note XML in a temporary folder that is removed when stage goes out of scope. out is
// written only after 7-Zip succeeds.
bool BuildPackage(const FirmwarePackage& p, const std::string& sevenZip, const std::string& out, std::string* error) {
  std::string header;
  if (!HeaderText(p, &header, error)) return false;
  if (sevenZip.empty()) {
    *error = "no 7-Zip program (install Debian's 7zip, or set KELVA_7ZIP)";
    return false;
  }
  TempDir stage;
  if (stage.path.empty()) {
    *error = "cannot make a staging folder";
    return false;
  }
  // names lists, in staging order, every file passed to 7-Zip, and it also serves as the duplicate
  // check.
  std::vector<std::string> names = {"header.txt"};
  if (!writeFile(stage.path + "/header.txt", header, error)) return false;
  auto stageFile = [&](const std::string& source, const std::string& name) {
    std::string bytes;
    if (!readFile(source, &bytes)) {
      *error = "cannot read " + source;
      return false;
    }
    // Only staged names enter names, so a repeated name that is not plain passes this check each
    // time.
    if (std::find(names.begin(), names.end(), name) != names.end()) {
      *error = "two files of one name in the package: " + name;
      return false;
    }
    // A hostile name is kept as it is only in the header: the archive
    // holds plain names.
    if (!plainName(name)) return true;
    names.push_back(name);
    return writeFile(stage.path + "/" + name, bytes, error);
  };
  for (const PackageFile& f : p.files) {
    // An omitted file is still listed in the header but is never read or staged.
    if (f.omit) continue;
    if (!stageFile(f.source, PackageName(f.name.empty() ? baseName(f.source) : f.name))) return false;
  }
  // Programs are staged after the files under their upper-cased base names, so a program that
  // shares a file's name is refused as a duplicate.
  for (const std::string& program : p.programs) {
    const std::string name = PackageName(baseName(program));
    if (!stageFile(program, name)) return false;
    // The updater runs a package's program only when our publisher signed
    // it; its detached signature travels beside it in the archive.
    if (!plainName(name)) continue;
    if (!SignProgram(DefaultSigningKeys(), stage.path + "/" + name, error)) return false;
    names.push_back(name + ".sig");
  }
  // The message is handled before the note, and either is skipped when it has no texts. The XML is
  // rendered before the name check, so bad texts are refused even when the file name is not plain.
  for (const auto& [element, texts] : {std::pair<std::string, const LocalisedText*>{"message", &p.message},
                                       std::pair<std::string, const LocalisedText*>{"note", &p.note}}) {
    if (texts->texts.empty()) continue;
    std::string xml;
    const std::string name = PackageName(texts->file);
    if (!LocalisedXml(element, *texts, &xml, error)) return false;
    if (!plainName(name)) continue;
    if (std::find(names.begin(), names.end(), name) != names.end()) {
      *error = "two files of one name in the package: " + name;
      return false;
    }
    names.push_back(name);
    if (!writeFile(stage.path + "/" + name, xml, error)) return false;
  }
  const std::string archive = stage.path + "/package.7z";
  // -mx=9 selects maximum compression, -bd turns off the progress indicator and -y answers yes to
  // prompts. "--" ends the switches, so a staged name starting with '-' is read as a file. The
  // names are relative because run starts 7-Zip in the stage folder.
  std::vector<std::string> args = {sevenZip, "a", "-t7z", "-mx=9", "-bd", "-y", archive, "--"};
  args.insert(args.end(), names.begin(), names.end());
  const std::string log = stage.path + "/7zip.log";
  const int status = run(args, stage.path, log);
  // Any status other than 0, including -1 for a program that could not start or was killed, fails
  // the build with the log's text in the error.
  if (status != 0) {
    std::string text;
    readFile(log, &text);
    *error = sevenZip + " failed (" + std::to_string(status) + "): " + text;
    return false;
  }
  std::string bytes;
  if (!readFile(archive, &bytes)) {
    *error = "7-Zip wrote no archive";
    return false;
  }
  // The archive goes through writeFile's temporary-file-and-rename step, so an existing out is
  // replaced only by a complete archive.
  return writeFile(out, bytes, error);
}

namespace {

// One block of the manifest: a header line and the raw lines up to the next header. The block
// before the first header has an empty header.
struct Section {
  std::string header;              // "[item x]", empty for the lines before the first
  std::vector<std::string> lines;  // the section's lines after its header
};

// Strips spaces, tabs and CRs from both ends; an all-blank string gives "".
std::string trim(const std::string& s) {
  const std::size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// Any line that starts with '[' after trimming opens a new section, with the trimmed line as its
// header. Other lines, blanks and comments included, are kept exactly as read in the current
// section. sections[0] always exists, so back() is never empty.
std::vector<Section> parseSections(const std::string& text) {
  std::vector<Section> sections(1);
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const std::string t = trim(line);
    if (!t.empty() && t.front() == '[') {
      sections.push_back(Section{t, {}});
    } else {
      sections.back().lines.push_back(line);
    }
  }
  return sections;
}

// Writes each header and line followed by '\n', so a parsed text comes back with trimmed headers
// and a final newline.
std::string joinSections(const std::vector<Section>& sections) {
  std::string out;
  for (const Section& s : sections) {
    if (!s.header.empty()) out += s.header + "\n";
    for (const std::string& l : s.lines) out += l + "\n";
  }
  return out;
}

// Maps an item kind to its folder under files/: "7za" goes to "tools" and "application" to
// "updater". Any other kind gives nullptr, which AddItem refuses.
const char* folderOf(const std::string& kind) {
  if (kind == "firmware") return "firmware";
  if (kind == "manual") return "manuals";
  if (kind == "converter") return "converter";
  if (kind == "7za") return "tools";
  if (kind == "application") return "updater";
  return nullptr;
}

}  // namespace

// Copies item's file to files/<folder>/<name>, replaces its [item id] section and lists the id in
// each [vk] section, writes a signature when one is asked for, and then loads dir with the
// server's Catalogue. When no manifest exists, one is started with a default project section.
bool AddItem(const std::string& dir, const CatalogueItem& item, std::string* error) {
  const char* folder = folderOf(item.kind);
  if (folder == nullptr) {
    *error = "not a kind this tool publishes: " + item.kind;
    return false;
  }
  if (!catalogue_server::isSafeName(item.id)) {
    *error = "an item id is made of letters, digits, '.', '_', '-': " + item.id;
    return false;
  }
  const std::string name = item.fileName.empty() ? baseName(item.source) : item.fileName;
  if (!catalogue_server::isSafeName(name)) {
    *error = "a file name in the catalogue is made of letters, digits, '.', '_', '-': " + name;
    return false;
  }
  std::string bytes;
  if (!readFile(item.source, &bytes)) {
    *error = "cannot read " + item.source;
    return false;
  }
  if (bytes.size() < kMinItemBytes) {
    *error = "an item must be at least 10 bytes long: " + item.source;
    return false;
  }
  // relative is the path written into the manifest's "file =" line, always with '/'.
  const std::string relative = std::string("files/") + folder + "/" + name;
  if (!makeDirs(dir + "/files/" + folder)) {
    *error = "cannot make " + dir + "/files/" + folder;
    return false;
  }
  const std::string manifest = dir + "/catalogue.ini";
  std::string oldText;
  const bool hadManifest = readFile(manifest, &oldText);
  std::vector<Section> sections = parseSections(
      hadManifest ? oldText : "# Catalogue folder of the reference catalogue server (docs/catalogue-server.md).\n\n"
                              "[project KELVA]\nname = Kelva players\n\n");

  // The item's section replaces one of the same id.
  const std::string itemHeader = "[item " + item.id + "]";
  // Removes every section with this header, so publishing an existing id replaces it; the other
  // sections keep their order.
  sections.erase(std::remove_if(sections.begin(), sections.end(),
                                [&](const Section& s) { return s.header == itemHeader; }),
                 sections.end());
  // The section holds kind, then each non-empty field in item.fields order, then file, then a
  // blank line. For id "fw1" with version "1.2": "[item fw1]", "kind = firmware", "version = 1.2",
  // "file = files/firmware/fw1.7z", "".
  Section section{itemHeader, {"kind = " + item.kind}};
  for (const auto& [key, value] : item.fields) {
    // A newline in a value would start a new manifest line. A refusal here comes before any write,
    // so nothing on disk has changed.
    if (value.find('\n') != std::string::npos || trim(value) != value) {
      *error = "a manifest value is one line without surrounding blanks: " + key;
      return false;
    }
    if (!value.empty()) section.lines.push_back(key + " = " + value);
  }
  section.lines.push_back("file = " + relative);
  section.lines.push_back("");
  // Keep the item sections before the first VK section.
  auto firstVk = std::find_if(sections.begin(), sections.end(),
                              [](const Section& s) { return s.header.compare(0, 4, "[vk ") == 0; });
  // With no [vk ...] section, firstVk is end() and the item goes last.
  sections.insert(firstVk, section);

  // A missing [vk X] section is appended with this id alone; otherwise each items line gets the id
  // appended unless it is already listed. "items = a, b" becomes "items = a, b fw1", while "items
  // = a,fw1" stays as it is, because commas count as separators in the check.
  for (const std::string& vk : item.vks) {
    const std::string vkHeader = "[vk " + vk + "]";
    auto it = std::find_if(sections.begin(), sections.end(), [&](const Section& s) { return s.header == vkHeader; });
    if (it == sections.end()) {
      sections.push_back(Section{vkHeader, {"items = " + item.id, ""}});
      continue;
    }
    bool listed = false;
    for (std::string& line : it->lines) {
      const std::size_t eq = line.find('=');
      if (eq == std::string::npos || trim(line.substr(0, eq)) != "items") continue;
      std::string ids = trim(line.substr(eq + 1));
      std::string spaced = " " + ids + " ";
      std::replace(spaced.begin(), spaced.end(), ',', ' ');
      if (spaced.find(" " + item.id + " ") == std::string::npos) ids += (ids.empty() ? "" : " ") + item.id;
      line = "items = " + ids;
      listed = true;
    }
    // A vk section without an items line gets one at its top.
    if (!listed) it->lines.insert(it->lines.begin(), "items = " + item.id);
  }

  // The old file and signature are read before they are overwritten, so restore can put them back.
  const std::string filePath = dir + "/" + relative;
  std::string oldFile, oldSignature;
  const bool hadFile = readFile(filePath, &oldFile);
  const bool hadSignature = readFile(filePath + ".sig", &oldSignature);
  if (!writeFile(filePath, bytes, error)) return false;
  std::string givenSignature;
  bool signedOk = true;
  // A program is signed in place at filePath; otherwise a given signature is copied to filePath +
  // ".sig". With neither, an existing .sig is left as it is.
  if (item.program) {
    signedOk = SignProgram(DefaultSigningKeys(), filePath, error);
  } else if (!item.signatureSource.empty()) {
    signedOk = readFile(item.signatureSource, &givenSignature) && writeFile(filePath + ".sig", givenSignature, error);
    // readFile sets no error, so a failed read is named here; a failed write has already set
    // error.
    if (!signedOk && error->empty()) *error = "cannot read " + item.signatureSource;
  }
  // Puts a file back as it was before this call: its old text, or none.
  const auto restore = [](const std::string& path, bool had, const std::string& old) {
    std::string ignored;
    if (had) {
      writeFile(path, old, &ignored);
    } else {
      std::remove(path.c_str());
    }
  };
  // Only the file and its signature need restoring here; the manifest has not been written yet.
  if (!signedOk) {
    restore(filePath, hadFile, oldFile);
    restore(filePath + ".sig", hadSignature, oldSignature);
    return false;
  }
  // The manifest is written last, so the check below sees the new file and signature together.
  if (!writeFile(manifest, joinSections(sections), error)) return false;
  catalogue_server::Catalogue check;
  std::string why;
  // On refusal, the manifest, file and signature all return to their earlier state; a
  // files/<folder> directory created above stays.
  if (!check.load(dir, &why)) {
    // Take the change back: the folder stays as the server accepted it.
    restore(manifest, hadManifest, oldText);
    restore(filePath, hadFile, oldFile);
    restore(filePath + ".sig", hadSignature, oldSignature);
    *error = "the catalogue server refuses the result: " + why;
    return false;
  }
  return true;
}

namespace {
constexpr unsigned kDefaultUpdaterKey = 0x5A;
}  // namespace

// XORs each byte with key; scrambling twice with the same key gives the input back, and key 0
// leaves the bytes unchanged.
std::string ScrambleProgram(std::string bytes, unsigned char key) {
  for (char& c : bytes) c = static_cast<char>(static_cast<unsigned char>(c) ^ key);
  return bytes;
}

// Signs a copy of release.program, reads the signed bytes back, scrambles them with release.key,
// and publishes the result through AddItem as "KelvaUpdater.xor" of kind application. work is
// removed on return, after AddItem has copied the file into the catalogue.
bool PublishUpdater(const std::string& dir, const UpdaterRelease& release, std::string* error) {
  if (release.version.empty()) {
    *error = "--version is needed";
    return false;
  }
  std::string program;
  if (!readFile(release.program, &program)) {
    *error = "cannot read " + release.program;
    return false;
  }
  // Signed as the updater will check it, after unscrambling: the embedded
  // signature goes into the program before it is scrambled, the detached one
  // covers the unscrambled bytes and is served beside the scrambled file.
  TempDir work;
  const std::string plain = work.path + "/KelvaUpdater.tmp";
  // plain is read back after signing because, as noted above, the embedded signature is written
  // into the program itself.
  if (!writeFile(plain, program, error) || !SignProgram(DefaultSigningKeys(), plain, error)) return false;
  if (!readFile(plain, &program)) {
    *error = "cannot read the signed " + plain;
    return false;
  }
  const std::string scrambled = work.path + "/KelvaUpdater.xor";
  if (!writeFile(scrambled, ScrambleProgram(std::move(program), release.key), error)) return false;
  CatalogueItem item;
  item.id = release.id;
  item.kind = "application";
  item.source = scrambled;
  item.fileName = "KelvaUpdater.xor";
  // Served as stored: the file is already scrambled, so no scramble-key.
  item.fields = {{"version", release.version},
                 {"publisher", release.publisher},
                 {"date", release.date},
                 {"download-name", "KelvaUpdater.xor"}};
  item.vks = release.vks;
  // The detached signature is passed on only if signing left plain + ".sig"; otherwise AddItem
  // writes no .sig.
  std::ifstream signature(plain + ".sig");
  if (signature.good()) item.signatureSource = plain + ".sig";
  return AddItem(dir, item, error);
}

// --- Command line -------------------------------------------------------------

namespace {

constexpr char kUsage[] =
    "usage:\n"
    "  kelva-publish firmware --catalogue DIR --id ID --device MODEL --version V --region R\n"
    "      --file PATH [--name NAME] [--target /|FOLDER] [--new-name NAME --from-version V]\n"
    "                  [--size N] [--omit]            (repeat --file for each file)\n"
    "      [--message LANGID=TEXT ... --message-version V [--message-file NAME]]\n"
    "      [--note LANGID=TEXT ... --note-version V [--note-file NAME]]\n"
    "      [--program PATH ...] [--launch COMMAND]\n"
    "      [--entry-version V] [--entry-region R] [--date D] [--description TEXT]\n"
    "      [--vk VK ...] [--allow-unsafe] [--output FILE]\n"
    "  kelva-publish 7za --catalogue DIR [--id ID] [--binary PATH] [--vk VK ...]\n"
    "  kelva-publish manual --catalogue DIR --id ID --file PATH --language L --version V --name PUBLISHER\n"
    "      [--mime TYPE] [--date D] [--vk VK ...]\n"
    "  kelva-publish converter --catalogue DIR --id ID --file PATH --version V [--type EXE|URL]\n"
    "      [--date D] [--vk VK ...]\n"
    "  kelva-publish updater --catalogue DIR --file PROGRAM --version V [--id ID] [--key BYTE]\n"
    "      [--publisher OPTIONAL|MANDATORY] [--date D] [--vk VK ...]\n";

// A cursor over the words after the command. value takes the next word as the option's value and
// moves at onto it, so the loop's ++at then steps past it. An option given as the last word fails
// with "needs a value".
struct Args {
  std::vector<std::string> words;
  std::size_t at = 0;
  bool more() const { return at < words.size(); }
  bool value(const std::string& option, std::string* out, std::string* error) {
    if (at + 1 >= words.size()) {
      *error = option + " needs a value";
      return false;
    }
    *out = words[++at];
    return true;
  }
};

// The text before the first '=' must parse completely as a decimal number from 1 to 65535; the
// rest, which may contain more '=', is the text. "1033=a=b" gives id 1033 and text "a=b", while
// "=x" parses as 0 and is refused.
bool parseLocalised(const std::string& argument, LocalisedText* t, std::string* error) {
  const std::size_t eq = argument.find('=');
  char* end = nullptr;
  const long id = eq == std::string::npos ? 0 : std::strtol(argument.substr(0, eq).c_str(), &end, 10);
  if (eq == std::string::npos || end == nullptr || *end != '\0' || id <= 0 || id > 0xFFFF) {
    *error = "expected LANGID=TEXT with a decimal Windows language id: " + argument;
    return false;
  }
  t->texts.emplace_back(static_cast<int>(id), argument.substr(eq + 1));
  return true;
}

// Prints the reason and returns 1, the exit status of every error after the usage check.
int fail(const std::string& why) {
  std::cerr << "kelva-publish: " << why << "\n";
  return 1;
}

}  // namespace

// Takes argv[1] as the command. No arguments prints the usage and returns 2, and --help or -h
// returns 0. All options are parsed in one pass whatever the command, so an option another command
// uses, such as --device with manual, is accepted and ignored. An unknown command is reported only
// after its options have parsed.
int Main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h") {
    std::cerr << kUsage;
    return argc < 2 ? 2 : 0;
  }
  const std::string command = argv[1];
  Args a{std::vector<std::string>(argv + 2, argv + argc)};
  // sevenZip is looked up before parsing, even for commands that do not use it.
  std::string error, dir, id, sevenZip = FindSevenZip(), output, binary;
  FirmwarePackage package;
  package.message.file = "MESSAGE.XML";
  package.note.file = "NOTE.XML";
  CatalogueItem item;
  item.kind = command;
  std::map<std::string, std::string> fields;
  for (; a.more(); ++a.at) {
    const std::string o = a.words[a.at];
    std::string v;
    auto take = [&](std::string* out) { return a.value(o, out, &error); };
    // Per-file options apply to the most recent --file; before any --file they fail with an error.
    auto lastFile = [&]() -> PackageFile* {
      if (package.files.empty()) {
        error = o + " belongs after a --file";
        return nullptr;
      }
      return &package.files.back();
    };
    bool ok = true;
    if (o == "--catalogue") {
      ok = take(&dir);
    } else if (o == "--id") {
      ok = take(&id);
    } else if (o == "--vk") {
      ok = take(&v) && (item.vks.push_back(v), true);
    } else if (o == "--binary") {
      ok = take(&binary);
    } else if (o == "--output") {
      ok = take(&output);
    } else if (o == "--allow-unsafe") {
      package.allowUnsafe = true;
    } else if (o == "--device") {
      ok = take(&package.device);
    } else if (o == "--region" || o == "--version" || o == "--date" || o == "--description" || o == "--language" ||
               o == "--name" || o == "--mime" || o == "--type" || o == "--entry-version" || o == "--entry-region" ||
               o == "--key" || o == "--publisher") {
      ok = take(&v);
      // For firmware, --name renames the last file; for other commands it is stored as the "name"
      // field.
      if (ok && o == "--name" && command == "firmware") {
        PackageFile* f = lastFile();
        ok = f != nullptr && (f->name = v, true);
      } else if (ok) {
        // The leading "--" is dropped, so "--entry-version" is stored as "entry-version"; a
        // repeated option keeps its last value.
        fields[o.substr(2)] = v;
      }
    } else if (o == "--file") {
      ok = take(&v);
      // For firmware each --file starts a new package file; for other commands the last --file
      // becomes item.source.
      if (ok && command == "firmware") {
        PackageFile file;
        file.source = v;
        package.files.push_back(file);
      } else if (ok) {
        item.source = v;
      }
    } else if (o == "--target" || o == "--new-name" || o == "--from-version" || o == "--size") {
      PackageFile* f = lastFile();
      ok = f != nullptr && take(&v);
      if (ok) {
        if (o == "--target") f->target = v;
        if (o == "--new-name") f->newName = v;
        if (o == "--from-version") f->fromVersion = v;
        if (o == "--size") f->declaredSize = v;
      }
    } else if (o == "--omit") {
      PackageFile* f = lastFile();
      ok = f != nullptr && (f->omit = true, true);
    } else if (o == "--message" || o == "--note") {
      // --message and --note may repeat, and each adds one language text in command-line order.
      ok = take(&v) && parseLocalised(v, o == "--message" ? &package.message : &package.note, &error);
    } else if (o == "--message-version") {
      ok = take(&package.message.version);
    } else if (o == "--note-version") {
      ok = take(&package.note.version);
    } else if (o == "--message-file") {
      ok = take(&package.message.file);
    } else if (o == "--note-file") {
      ok = take(&package.note.file);
    } else if (o == "--program") {
      ok = take(&v) && (package.programs.push_back(v), true);
    } else if (o == "--launch") {
      ok = take(&package.launch);
    } else {
      error = "unknown option " + o + "\n" + kUsage;
      ok = false;
    }
    if (!ok) return fail(error);
  }
  // Only --output is enough to get past this check, which lets a firmware build stop once the
  // archive is written.
  if (dir.empty() && output.empty()) return fail("--catalogue DIR is needed");
  auto field = [&](const std::string& key) {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
  };

  // work holds the archive only when no --output is given; it is removed when Main returns, after
  // AddItem has copied it.
  TempDir work;  // the built package until it is in the catalogue
  if (command == "firmware") {
    package.version = field("version");
    package.region = field("region");
    if (id.empty() && output.empty()) return fail("--id is needed");
    const std::string archive = output.empty() ? work.path + "/" + id + ".7z" : output;
    if (!BuildPackage(package, sevenZip, archive, &error)) return fail(error);
    if (dir.empty()) return 0;
    item.id = id;
    item.source = archive;
    item.fileName = id + ".7z";
    // The updater compares the header's values, read in upper case, with the
    // entry's exactly: by default the entry announces them as read.
    const std::string entryVersion = field("entry-version").empty() ? upper(package.version) : field("entry-version");
    const std::string entryRegion = field("entry-region").empty() ? upper(package.region) : field("entry-region");
    item.fields = {{"version", entryVersion}, {"region", entryRegion}, {"date", field("date")},
                   {"description", field("description")}};
  } else if (command == "7za") {
    item.id = id.empty() ? "7za" : id;
    item.source = binary.empty() ? sevenZip : binary;
    if (item.source.empty()) return fail("no 7-Zip program (install Debian's 7zip, or give --binary)");
    // The updater keeps the tool as "7za.exe" whatever the download is called.
    item.fileName = baseName(item.source);
    item.program = true;
  } else if (command == "manual") {
    item.id = id;
    item.fields = {{"language", field("language")}, {"version", field("version")}, {"date", field("date")},
                   {"mime", field("mime")}, {"name", field("name")}};
    if (field("language").empty() || field("version").empty()) return fail("--language and --version are needed");
  } else if (command == "updater") {
    UpdaterRelease release;
    if (!id.empty()) release.id = id;
    release.program = item.source;
    release.version = field("version");
    release.publisher = field("publisher");
    release.date = field("date");
    release.vks = item.vks;
    // Unless given: the updaters' default key byte (the build setting
    // KELVA_UNSCRAMBLE_KEY, common/config/build_settings.cpp).
    unsigned key = kDefaultUpdaterKey;
    if (!field("key").empty()) {
      char* end = nullptr;
      // Base 0 also reads a leading 0 as octal: "0x10" gives 16 and "010" gives 8. A negative
      // input wraps to a large value and is refused by the k > 255 check.
      const unsigned long k = std::strtoul(field("key").c_str(), &end, 0);
      if (end == nullptr || *end != '\0' || k > 255) return fail("--key is a byte: 0-255, decimal or 0x hex");
      key = static_cast<unsigned>(k);
    }
    release.key = static_cast<unsigned char>(key);
    if (release.program.empty()) return fail("--file is needed");
    if (!PublishUpdater(dir, release, &error)) return fail(error);
    std::cout << "published application item " << release.id << " in " << dir << "\n";
    return 0;
  } else if (command == "converter") {
    item.id = id;
    item.fields = {{"type", field("type")}, {"version", field("version")}, {"date", field("date")}};
    if (field("version").empty()) return fail("--version is needed");
    // A converter of the link kind is a web address, not a program.
    item.program = upper(field("type")) != "URL";
  } else {
    return fail("unknown command " + command + "\n" + kUsage);
  }
  // For manual, converter and 7za, a missing --file is reported here; firmware has its archive as
  // the source by this point.
  if (item.source.empty()) return fail("--file is needed");
  if (!AddItem(dir, item, &error)) return fail(error);
  std::cout << "published " << item.kind << " item " << item.id << " in " << dir << "\n";
  return 0;
}

}  // namespace kelva::publish
