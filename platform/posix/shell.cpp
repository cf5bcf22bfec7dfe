// The shell on posix: XDG folders, ".desktop" files, detached processes, the
// command runner's sh script (docs/platform.md) and message boxes on standard
// error.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/posix/posix_internal.h"

namespace kelva::platform::posix {

namespace {

// The text of a trace line: line ends shown as "\\n", carriage returns dropped.
std::string oneLine(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c != '\r') {
      out += c;
    }
  }
  return out;
}

// ShellExecute's results.
constexpr std::intptr_t kShellOk = 42;
constexpr std::intptr_t kShellFileNotFound = 2;
constexpr std::intptr_t kShellPathNotFound = 3;
constexpr std::intptr_t kShellNoAssociation = 31;

bool looksLikeDrivePath(std::string_view word) {
  return word.size() >= 3 && ((word[0] >= 'a' && word[0] <= 'z') || (word[0] >= 'A' && word[0] <= 'Z')) &&
         word[1] == ':' && (word[2] == '\\' || word[2] == '/');
}

std::string percentEncodePath(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool isRegularFile(const std::string& path, struct stat* st) {
  return ::stat(path.c_str(), st) == 0 && S_ISREG(st->st_mode);
}

// Starts argv[0] (an absolute path) without waiting for it. The child is
// orphaned at once (double fork), so no zombie waits for us to reap it.
// False with errno's Windows number when it could not be started.
bool spawnDetached(const std::vector<std::string>& args, const std::string& dir, bool quietInput, int* error) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    *error = errno;
    return false;
  }
  UniqueFd readEnd(report[0]), writeEnd(report[1]);
  UniqueFd devNull(quietInput ? ::open("/dev/null", O_RDONLY | O_CLOEXEC) : -1);
  const char* workDir = dir.empty() ? nullptr : dir.c_str();
  // Only async-signal-safe calls between fork and exec.
  const pid_t middle = ::fork();
  if (middle < 0) {
    *error = errno;
    return false;
  }
  if (middle == 0) {
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild != 0) {
      if (grandchild < 0) {
        const int e = errno;
        (void)!::write(writeEnd.get(), &e, sizeof e);
      }
      ::_exit(0);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (devNull.valid()) ::dup2(devNull.get(), STDIN_FILENO);
    if (workDir != nullptr && ::chdir(workDir) != 0) {
      const int e = errno;
      (void)!::write(writeEnd.get(), &e, sizeof e);
      ::_exit(127);
    }
    ::execv(argv[0], argv.data());
    const int e = errno;
    (void)!::write(writeEnd.get(), &e, sizeof e);
    ::_exit(127);
  }
  writeEnd.reset();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int childError = 0;
  ssize_t n;
  while ((n = ::read(readEnd.get(), &childError, sizeof childError)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof childError)) {
    *error = childError;
    return false;
  }
  return true;
}

class PosixShell : public Shell {
 public:
  PosixShell(Environment& env, DriveTable& drives, DebugOutput& debug) : env_(env), drives_(drives), debug_(debug) {}

  bool specialFolderPath(int csidl, std::string* path) override {
    std::string folder;
    switch (csidl) {
      case kCsidlDesktop:
      case kCsidlDesktopDirectory:
      case kCsidlCommonDesktopDirectory: folder = userDir("XDG_DESKTOP_DIR", home() + "/Desktop"); break;
      case kCsidlPrograms:
      case kCsidlStartMenu:
      case kCsidlCommonStartMenu:
      case kCsidlCommonPrograms: folder = dataHome() + "/applications"; break;
      case kCsidlPersonal: folder = userDir("XDG_DOCUMENTS_DIR", home()); break;
      case kCsidlStartup: folder = configHome() + "/autostart"; break;
      case kCsidlRecent: folder = dataHome() + "/recent"; break;
      case kCsidlAppData: folder = configHome(); break;
      case kCsidlLocalAppData: folder = dataHome(); break;
      case kCsidlProgramFiles:
        if (drives_.map("C:\\Program Files", &folder) != kOk) return false;
        break;
      default: return false;
    }
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (folder.empty() || folder.front() != '/' || makeDirectories(folder) != kOk) return false;
    *path = folder;
    return true;
  }

  bool createShortcut(std::string_view linkPath, const ShortcutSpec& shortcut) override {
    const std::string file = shortcutFile(linkPath);
    struct stat st;
    if (::stat(parentOf(file).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    std::string stem = file.substr(file.rfind('/') + 1);
    stem.resize(stem.size() - std::string_view(".desktop").size());

    std::string target;
    if (drives_.map(shortcut.target, &target) != kOk || target.empty()) return false;
    std::string text = "[Desktop Entry]\n";
    const bool batch = endsWithNoCase(target, ".bat") || endsWithNoCase(target, ".cmd");
    const bool program = batch || endsWithNoCase(target, ".exe") || endsWithNoCase(target, ".com") ||
                         (isRegularFile(target, &st) && (st.st_mode & 0111) != 0);
    if (program) {
      text += "Type=Application\n";
    } else {
      text += "Type=Link\n";
    }
    text += "Name=" + desktopString(stem) + "\n";
    if (!shortcut.description.empty()) text += "Comment=" + desktopString(shortcut.description) + "\n";
    if (program) {
      const std::string exec = batch ? execArgument("/bin/sh") + " " + execArgument(target) : execArgument(target);
      text += "Exec=" + desktopString(exec) + "\n";
      text += "Path=" + desktopString(parentOf(target)) + "\n";
    } else {
      text += "URL=file://" + percentEncodePath(target) + "\n";
    }
    if (!shortcut.iconPath.empty()) {
      std::string icon;
      if (drives_.map(shortcut.iconPath, &icon) == kOk) text += "Icon=" + desktopString(icon) + "\n";
    }
    // Desktops start only launchers that may be executed.
    return writeFileAtomically(file, text, 0755) == kOk;
  }

  std::string shortcutFile(std::string_view linkPath) override {
    std::string path;
    if (drives_.map(linkPath, &path) != kOk) {
      path.assign(linkPath);
      std::replace(path.begin(), path.end(), '\\', '/');
    }
    if (endsWithNoCase(path, ".lnk")) path.resize(path.size() - 4);
    return path + ".desktop";
  }

  std::intptr_t execute(std::string_view verb, std::string_view file, std::string_view parameters,
                        std::string_view directory, bool showWindow) override {
    std::string target;
    if (file.empty() || drives_.map(file, &target) != kOk) return kShellPathNotFound;
    struct stat st;
    if (::stat(target.c_str(), &st) != 0) {
      return sysErrorForPath(errno, target) == kErrFileNotFound ? kShellFileNotFound : kShellPathNotFound;
    }
    std::string dir;
    if (!directory.empty()) {
      if (drives_.map(directory, &dir) != kOk) return kShellPathNotFound;
      struct stat ds;
      if (::stat(dir.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode)) return kShellPathNotFound;
    }
    if (target.front() != '/') {
      // execv and a changed working folder both need the absolute path.
      char cwd[4096];
      if (::getcwd(cwd, sizeof cwd) == nullptr) return kShellNoAssociation;
      target = std::string(cwd) + "/" + target;
    }
    std::vector<std::string> args;
    for (std::string& word : splitCommandInterpreterLine(parameters)) {
      std::string mapped;
      if (looksLikeDrivePath(word) && drives_.map(word, &mapped) == kOk) word = mapped;
      args.push_back(std::move(word));
    }
    std::vector<std::string> argv;
    const bool openVerb = verb.empty() || equalsNoCase(verb, "open");
    if (S_ISREG(st.st_mode) && (endsWithNoCase(target, ".bat") || endsWithNoCase(target, ".cmd"))) {
      argv = {"/bin/sh", target};
    } else if (S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
      argv = {target};
    } else {
      // A document (or a folder): the desktop's opener, if there is one.
      const std::string opener = findInPath("xdg-open");
      if (!openVerb || opener.empty()) return kShellNoAssociation;
      argv = {opener, target};
      args.clear();
    }
    argv.insert(argv.end(), args.begin(), args.end());
    int error = 0;
    if (!spawnDetached(argv, dir, !showWindow, &error)) {
      return error == ENOENT ? kShellFileNotFound : kShellNoAssociation;
    }
    return kShellOk;
  }

  std::string commandRunnerScript(bool pause) override {
    std::string script =
        "#!/bin/sh\n"
        "# Kelva command runner: runs its arguments (at most nine words) as one\n"
        "# command in the current folder, then leaves \"~done.ok\" when it exits\n"
        "# with status 0 and \"~done.err\" otherwise.\n"
        "\n"
        "# The Windows commands the updater sends through this runner.\n"
        "# attrib: only read-only means something here (no write permission);\n"
        "# -R gives write permission back, with /S to everything below.\n"
        "attrib() {\n"
        "  _kelva_clear=; _kelva_tree=\n"
        "  for _kelva_a in \"$@\"; do\n"
        "    case \"$_kelva_a\" in\n"
        "      -[rR]) _kelva_clear=1 ;;\n"
        "      /[sS]) _kelva_tree=1 ;;\n"
        "    esac\n"
        "  done\n"
        "  for _kelva_a in \"$@\"; do\n"
        "    case \"$_kelva_a\" in\n"
        "      [-+/]?) ;;\n"
        "      *)\n"
        "        if [ -n \"$_kelva_clear\" ] && [ -e \"$_kelva_a\" ]; then\n"
        "          if [ -n \"$_kelva_tree\" ]; then chmod -R u+w -- \"$_kelva_a\"; else chmod u+w -- \"$_kelva_a\"; fi\n"
        "        fi 2>/dev/null ;;\n"
        "    esac\n"
        "  done\n"
        "  return 0\n"
        "}\n"
        "\n"
        "# rmdir /S removes a whole tree, /Q is quiet anyway; a missing folder fails.\n"
        "rmdir() {\n"
        "  _kelva_tree=; _kelva_status=0\n"
        "  for _kelva_a in \"$@\"; do\n"
        "    case \"$_kelva_a\" in /[sS]) _kelva_tree=1 ;; esac\n"
        "  done\n"
        "  for _kelva_a in \"$@\"; do\n"
        "    case \"$_kelva_a\" in\n"
        "      /[sSqQ]) ;;\n"
        "      *)\n"
        "        if [ ! -e \"$_kelva_a\" ] && [ ! -L \"$_kelva_a\" ]; then\n"
        "          echo \"rmdir: $_kelva_a: not found\" >&2; _kelva_status=1\n"
        "        elif [ -n \"$_kelva_tree\" ]; then rm -rf -- \"$_kelva_a\" || _kelva_status=1\n"
        "        else command rmdir -- \"$_kelva_a\" || _kelva_status=1\n"
        "        fi ;;\n"
        "    esac\n"
        "  done\n"
        "  return $_kelva_status\n"
        "}\n"
        "\n"
        "rm -f -- \"~done.ok\" \"~done.err\"\n"
        "if [ $# -gt 9 ]; then\n"
        "  set -- \"$1\" \"$2\" \"$3\" \"$4\" \"$5\" \"$6\" \"$7\" \"$8\" \"$9\"\n"
        "fi\n"
        "if [ $# -eq 0 ] || \"$@\"; then\n"
        "  echo done >\"~done.ok\"\n"
        "else\n"
        "  echo error >\"~done.err\"\n"
        "fi\n";
    if (pause) {
      script +=
          "if [ -t 0 ]; then\n"
          "  printf 'Press Enter to continue . . . '\n"
          "  read _kelva_a\n"
          "fi\n";
    }
    script += "exit 0\n";
    return script;
  }

  int messageBox(std::string_view text, std::string_view caption, std::uint32_t style) override {
    std::string box = "\n[" + std::string(caption) + "]\n" + std::string(text) + "\n[OK]\n";
    std::fwrite(box.data(), 1, box.size(), stderr);
    std::fflush(stderr);
    char head[64];
    std::snprintf(head, sizeof head, "MessageBox (style 0x%X) ", static_cast<unsigned>(style));
    debug_.write(std::string(head) + "caption=\"" + oneLine(caption) + "\" text=\"" + oneLine(text) + "\"\n");
    return kIdOk;
  }

 private:
  std::string home() {
    if (auto h = env_.get("HOME"); h && !h->empty()) return *h;
    if (const struct passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
    return "/";
  }

  // An XDG base folder: the variable when it holds an absolute path, else the default.
  std::string xdgBase(const char* var, const std::string& fallback) {
    if (auto v = env_.get(var); v && !v->empty() && v->front() == '/') return *v;
    return fallback;
  }
  std::string configHome() { return xdgBase("XDG_CONFIG_HOME", home() + "/.config"); }
  std::string dataHome() { return xdgBase("XDG_DATA_HOME", home() + "/.local/share"); }

  // A user folder of xdg-user-dirs: the variable, else its line in
  // $XDG_CONFIG_HOME/user-dirs.dirs (XDG_DESKTOP_DIR="$HOME/Desktop").
  std::string userDir(const char* var, const std::string& fallback) {
    if (auto v = env_.get(var); v && !v->empty() && v->front() == '/') return *v;
    std::string text;
    if (readWholeFile(configHome() + "/user-dirs.dirs", &text) != kOk) return fallback;
    const std::string prefix = std::string(var) + "=\"";
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t nl = text.find('\n', at);
      std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      at = nl == std::string::npos ? text.size() : nl + 1;
      if (line.compare(0, prefix.size(), prefix) != 0 || line.size() < prefix.size() + 1 || line.back() != '"') continue;
      std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
      if (value.compare(0, 5, "$HOME") == 0) value = home() + value.substr(5);
      if (!value.empty() && value.front() == '/') return value;
    }
    return fallback;
  }

  std::string findInPath(const std::string& program) {
    const std::string path = env_.get("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    std::size_t at = 0;
    while (at <= path.size()) {
      const std::size_t colon = path.find(':', at);
      std::string dir = path.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
      at = colon == std::string::npos ? path.size() + 1 : colon + 1;
      if (dir.empty() || dir.front() != '/') continue;
      const std::string candidate = dir + "/" + program;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::string();
  }

  Environment& env_;
  DriveTable& drives_;
  DebugOutput& debug_;
};

}  // namespace

std::unique_ptr<Shell> makeShell(Environment& env, DriveTable& drives, DebugOutput& debug) {
  return std::make_unique<PosixShell>(env, drives, debug);
}

}  // namespace kelva::platform::posix
