// A test tool of the self-update kill tests (posix): stops or kills a
// process at an exact point of the handover, found by what it does to a file.
//
//   kelva_self_update_gate <ready file> <limit s> <kind> <folder> <name> <pid> <count> <action> [<text>]
//                          [--act-on <pid>]... [--same-as <file>]
//
// kind "open", "exec", "read": a permission event of fanotify on the files of
//   <folder>. The process that opens, starts (execve) or reads the file
//   <name> is held in that call until the gate has decided, so the point is
//   exact whatever the load: the <count>-th such call by <pid> (0: by any
//   process) gets <action>, "kill" (SIGKILL while the call is held, so the
//   call never completes) or "stop" (SIGSTOP, then the call is let through:
//   the process stops as it returns from it; for "exec", before the first
//   instruction of the new program).
//   --act-on <pid> (repeatable): the action goes to these processes instead
//   of the caller, while the caller is still held in its call. A Wine
//   program's file opens are made by its wineserver on its behalf: the gate
//   holds the wineserver (and with it every request of the prefix) and kills
//   or stops the program itself.
//   --same-as <file>: only a file whose content equals <file> counts, e.g.
//   the program's path once a new program was put there.
// kind "written": the file <name> in <folder> is written or replaced (inotify)
//   and holds <text>; <pid> is stopped at once. Nothing holds the writer here:
//   the gate runs at real-time priority so that it acts within microseconds of
//   the event, and the caller checks from the trace that the process did not
//   get further than it may.
// kind "rewritten": the same, for a file that may hold <text> already when
//   the gate starts (a page rewritten with the same figure again): the gate
//   acts the first time the file holds <text> after it was seen without it.
//
// Once its watch is in place the gate creates <ready file>. When it has acted
// it prints the pid it acted on and ends with 0; after <limit s> without that
// it ends with 2 (1: wrong use or a failed system call).
//
//   kelva_self_update_gate --probe open|exec|read <folder>
//
// ends with 0 when the permission events of that kind can be had here, 3 when
// not.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Options {
  std::string ready;
  int limitS = 0;
  std::string kind;
  std::string folder;
  std::string name;
  pid_t pid = 0;
  int count = 1;
  std::string action;
  std::string text;
  std::vector<pid_t> actOn;
  std::string sameAs;
};

int failWith(const char* what) {
  std::fprintf(stderr, "kelva_self_update_gate: %s: %s\n", what, std::strerror(errno));
  return 1;
}

bool markReady(const std::string& path) {
  std::ofstream out(path);
  out << "armed\n";
  return static_cast<bool>(out);
}

std::string baseName(std::string path) {
  static const char kDeleted[] = " (deleted)";
  if (path.size() > sizeof kDeleted - 1 && path.compare(path.size() - (sizeof kDeleted - 1), std::string::npos,
                                                         kDeleted) == 0) {
    path.resize(path.size() - (sizeof kDeleted - 1));
  }
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Where an event's descriptor points.
std::string pathOf(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return std::string();
  return std::string(target, static_cast<std::size_t>(n));
}

// Milliseconds left of the limit, or 0.
int msLeft(const struct timespec& end) {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const long long ms = (end.tv_sec - now.tv_sec) * 1000LL + (end.tv_nsec - now.tv_nsec) / 1000000LL;
  return ms > 0 ? static_cast<int>(ms > 1000 ? 1000 : ms) : 0;
}

// Whether the file behind <fd> (the event's own descriptor: reading it makes
// no event) holds exactly the bytes of <path>.
bool sameContent(int fd, const std::string& path) {
  struct stat haveStat;
  struct stat wantStat;
  if (::fstat(fd, &haveStat) != 0 || ::stat(path.c_str(), &wantStat) != 0 ||
      haveStat.st_size != wantStat.st_size) {
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string have;
  char block[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, block, sizeof block, at);
    if (n < 0) return false;
    if (n == 0) break;
    have.append(block, static_cast<std::size_t>(n));
    if (have.size() > want.size()) return false;
    at += n;
  }
  return have == want;
}

int runPermissionGate(const Options& o, const struct timespec& end) {
  std::uint64_t mask = 0;
  if (o.kind == "open") mask = FAN_OPEN_PERM;
  if (o.kind == "exec") mask = FAN_OPEN_EXEC_PERM;
  if (o.kind == "read") mask = FAN_ACCESS_PERM;
  const int fan = ::fanotify_init(FAN_CLOEXEC | FAN_CLASS_CONTENT, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  if (fan < 0) return failWith("fanotify_init");
  if (::fanotify_mark(fan, FAN_MARK_ADD, mask | FAN_EVENT_ON_CHILD, AT_FDCWD, o.folder.c_str()) != 0) {
    return failWith("fanotify_mark");
  }
  if (!markReady(o.ready)) return failWith("ready file");

  int seen = 0;
  pid_t acted = 0;
  alignas(struct fanotify_event_metadata) char buffer[8192];
  while (acted == 0) {
    const int wait = msLeft(end);
    if (wait == 0) return 2;
    struct pollfd pfd = {fan, POLLIN, 0};
    if (::poll(&pfd, 1, wait) <= 0) continue;
    const ssize_t got = ::read(fan, buffer, sizeof buffer);
    if (got <= 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return failWith("read");
    }
    auto* md = reinterpret_cast<struct fanotify_event_metadata*>(buffer);
    ssize_t len = got;
    for (; FAN_EVENT_OK(md, len); md = FAN_EVENT_NEXT(md, len)) {
      if (md->fd < 0) continue;
      if (acted == 0 && (md->mask & mask) != 0 && baseName(pathOf(md->fd)) == o.name &&
          (o.pid == 0 || md->pid == o.pid) && (o.sameAs.empty() || sameContent(md->fd, o.sameAs)) &&
          ++seen == o.count) {
        acted = md->pid;
        std::vector<pid_t> targets = o.actOn;
        if (targets.empty()) targets.push_back(acted);
        for (const pid_t target : targets) {
          // Dies inside the held call (or, for --act-on, while the call made
          // for it is held): the call never completes for it.
          ::kill(target, o.action == "kill" ? SIGKILL : SIGSTOP);
        }
        if (!o.actOn.empty()) acted = o.actOn.front();
      }
      struct fanotify_response answer = {md->fd, FAN_ALLOW};
      // For a process killed meanwhile the kernel has dropped the event; the
      // answer then fails, which does not matter.
      (void)!::write(fan, &answer, sizeof answer);
      ::close(md->fd);
    }
  }
  // Closing the group lets every held call through.
  ::close(fan);
  std::printf("%d\n", static_cast<int>(acted));
  return 0;
}

bool holdsText(const std::string& path, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return content.find(text) != std::string::npos;
}

int runWrittenGate(const Options& o, const struct timespec& end) {
  if (o.pid <= 0) {
    errno = EINVAL;
    return failWith("\"written\" needs a pid");
  }
  const int in = ::inotify_init1(IN_CLOEXEC);
  if (in < 0) return failWith("inotify_init1");
  if (::inotify_add_watch(in, o.folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_MODIFY) < 0) {
    return failWith("inotify_add_watch");
  }
  const std::string path = o.folder + "/" + o.name;
  const bool rewritten = o.kind == "rewritten";
  // "rewritten": armed once the file was seen without the text.
  bool armed = !rewritten || !holdsText(path, o.text);
  // A file that already holds the text was written before the watch: the
  // point has passed, which is the caller's mistake, not a hit.
  if (!rewritten && holdsText(path, o.text)) {
    std::fprintf(stderr, "kelva_self_update_gate: %s already holds the text\n", path.c_str());
    return 1;
  }
  if (!markReady(o.ready)) return failWith("ready file");
  alignas(struct inotify_event) char buffer[8192];
  for (;;) {
    const int wait = msLeft(end);
    if (wait == 0) return 2;
    struct pollfd pfd = {in, POLLIN, 0};
    if (::poll(&pfd, 1, wait) <= 0) continue;
    const ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got <= 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return failWith("read");
    }
    bool named = false;
    for (ssize_t at = 0; at < got;) {
      auto* ev = reinterpret_cast<struct inotify_event*>(buffer + at);
      if (ev->len > 0 && o.name == ev->name) named = true;
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
    }
    if (!named) continue;
    if (!holdsText(path, o.text)) {
      armed = true;
    } else if (armed) {
      ::kill(o.pid, SIGSTOP);
      std::printf("%d\n", static_cast<int>(o.pid));
      return 0;
    }
  }
}

}  // namespace

// Whether this machine gives fanotify permission events of <kind> on
// <folder>: they need CAP_SYS_ADMIN (a container may drop it) and a kernel
// built with them (5.0 for exec). 0 yes, 3 no (why on stderr).
int probe(const std::string& kind, const std::string& folder) {
  std::uint64_t mask = FAN_OPEN_PERM;
  if (kind == "exec") mask = FAN_OPEN_EXEC_PERM;
  if (kind == "read") mask = FAN_ACCESS_PERM;
  const int fan = ::fanotify_init(FAN_CLOEXEC | FAN_CLASS_CONTENT, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  if (fan < 0) {
    failWith("fanotify_init");
    return 3;
  }
  const int marked = ::fanotify_mark(fan, FAN_MARK_ADD, mask | FAN_EVENT_ON_CHILD, AT_FDCWD, folder.c_str());
  if (marked != 0) failWith("fanotify_mark");
  ::close(fan);
  return marked == 0 ? 0 : 3;
}

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--probe") return probe(argv[2], argv[3]);
  if (argc < 9) {
    std::fprintf(stderr,
                 "usage: %s <ready file> <limit s> open|exec|read|written|rewritten <folder> <name> <pid> <count> "
                 "kill|stop [<text>] [--act-on <pid>]... [--same-as <file>]\n",
                 argv[0]);
    return 1;
  }
  Options o;
  o.ready = argv[1];
  o.limitS = std::atoi(argv[2]);
  o.kind = argv[3];
  o.folder = argv[4];
  o.name = argv[5];
  o.pid = static_cast<pid_t>(std::atol(argv[6]));
  o.count = std::atoi(argv[7]);
  o.action = argv[8];
  const bool textKind = o.kind == "written" || o.kind == "rewritten";
  int at = 9;
  if (textKind && at < argc) o.text = argv[at++];
  bool wrong = false;
  for (; at < argc; ++at) {
    const std::string option = argv[at];
    if (at + 1 >= argc) {
      wrong = true;
    } else if (option == "--act-on") {
      const long target = std::atol(argv[++at]);
      if (target <= 0) wrong = true;
      o.actOn.push_back(static_cast<pid_t>(target));
    } else if (option == "--same-as") {
      o.sameAs = argv[++at];
    } else {
      wrong = true;
    }
  }
  if (wrong || o.limitS <= 0 || o.count <= 0 || (o.action != "kill" && o.action != "stop") ||
      (textKind && (o.text.empty() || !o.actOn.empty() || !o.sameAs.empty())) ||
      (!textKind && o.kind != "open" && o.kind != "exec" && o.kind != "read")) {
    std::fprintf(stderr, "kelva_self_update_gate: bad arguments\n");
    return 1;
  }
  // Real-time priority where allowed: on a loaded machine the gate is
  // scheduled the moment its event arrives. Without it the permission kinds
  // are still exact; "written" is then only fast.
  struct sched_param param = {};
  param.sched_priority = 50;
  if (::sched_setscheduler(0, SCHED_FIFO, &param) != 0) {
    std::fprintf(stderr, "kelva_self_update_gate: no real-time priority (%s)\n", std::strerror(errno));
  }
  struct timespec end;
  ::clock_gettime(CLOCK_MONOTONIC, &end);
  end.tv_sec += o.limitS;
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (textKind) return runWrittenGate(o, end);
  return runPermissionGate(o, end);
}
