// The fakes of fake_ipc.h. Each keeps one state behind a mutex, shared with
// the objects it hands out, so those objects stay valid and steerable after
// the fake's owner let go of them.
#include "platform/fake/fake_ipc.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kelva::platform::fake {

// --- processes --------------------------------------------------------------

struct FakeProcesses::State {
  struct Proc {
    std::uint32_t id = 0;
    std::string commandLine;
    std::optional<std::uint32_t> exitCode;
    std::optional<std::uint32_t> mainThreadCode;
    std::optional<std::uint32_t> terminatedWith;
    bool failQueries = false;
    int handles = 0;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> commandLines;
  std::vector<Proc> procs;
  SysError startError = kOk;
  std::optional<std::uint32_t> exitAtStart;

  Proc* find(std::size_t index) { return index < procs.size() ? &procs[index] : nullptr; }
};

namespace {

using ProcState = FakeProcesses::State;

class FakeProcess : public Process {
 public:
  FakeProcess(std::shared_ptr<ProcState> state, std::size_t index) : state_(std::move(state)), index_(index) {}
  ~FakeProcess() override {
    std::lock_guard<std::mutex> lock(state_->mu);
    --state_->procs[index_].handles;
  }

  std::uint32_t id() const override {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->procs[index_].id;
  }

  WaitStatus wait(std::uint32_t timeoutMs) override {
    std::unique_lock<std::mutex> lock(state_->mu);
    auto ended = [this] { return state_->procs[index_].exitCode.has_value(); };
    if (timeoutMs == kInfinite) {
      state_->cv.wait(lock, ended);
      return WaitStatus::Signaled;
    }
    return state_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ended) ? WaitStatus::Signaled
                                                                                   : WaitStatus::Timeout;
  }

  bool exitCode(std::uint32_t* code) override {
    std::lock_guard<std::mutex> lock(state_->mu);
    const auto& p = state_->procs[index_];
    if (p.failQueries) return false;
    *code = p.exitCode.value_or(kStillActive);
    return true;
  }

  bool mainThreadExitCode(std::uint32_t* code) override {
    std::lock_guard<std::mutex> lock(state_->mu);
    const auto& p = state_->procs[index_];
    if (p.failQueries) return false;
    if (p.exitCode) {
      // A thread that ended by itself keeps its own code; the process's end
      // gives the code to the threads still running.
      *code = p.mainThreadCode.value_or(*p.exitCode);
    } else {
      *code = p.mainThreadCode.value_or(kStillActive);
    }
    return true;
  }

  bool terminate(std::uint32_t exitCode) override {
    std::lock_guard<std::mutex> lock(state_->mu);
    auto& p = state_->procs[index_];
    if (p.exitCode) return false;
    p.exitCode = exitCode;
    p.terminatedWith = exitCode;
    state_->cv.notify_all();
    return true;
  }

 private:
  std::shared_ptr<ProcState> state_;
  std::size_t index_;
};

}  // namespace

FakeProcesses::FakeProcesses() : state_(std::make_shared<State>()) {}
FakeProcesses::~FakeProcesses() = default;

std::unique_ptr<Process> FakeProcesses::start(std::string_view commandLine, SysError* error) {
  std::size_t index = 0;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->commandLines.emplace_back(commandLine);
    if (state_->startError != kOk) {
      if (error != nullptr) *error = state_->startError;
      return nullptr;
    }
    State::Proc p;
    p.id = 1000 + static_cast<std::uint32_t>(state_->procs.size());
    p.commandLine.assign(commandLine);
    p.exitCode = state_->exitAtStart;
    p.handles = 1;
    index = state_->procs.size();
    state_->procs.push_back(std::move(p));
  }
  auto process = std::make_unique<FakeProcess>(state_, index);
  if (onStart) onStart(index, std::string(commandLine));
  return process;
}

std::vector<std::string> FakeProcesses::commandLines() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->commandLines;
}

std::size_t FakeProcesses::started() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->procs.size();
}

void FakeProcesses::failStart(SysError error) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->startError = error;
}

void FakeProcesses::exitAtStart(std::optional<std::uint32_t> code) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->exitAtStart = code;
}

bool FakeProcesses::exit(std::size_t index, std::uint32_t code) {
  std::lock_guard<std::mutex> lock(state_->mu);
  State::Proc* p = state_->find(index);
  if (p == nullptr || p->exitCode) return false;
  p->exitCode = code;
  state_->cv.notify_all();
  return true;
}

void FakeProcesses::endMainThread(std::size_t index, std::uint32_t code) {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (State::Proc* p = state_->find(index)) p->mainThreadCode = code;
}

void FakeProcesses::failQueries(std::size_t index, bool fail) {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (State::Proc* p = state_->find(index)) p->failQueries = fail;
}

bool FakeProcesses::running(std::size_t index) {
  std::lock_guard<std::mutex> lock(state_->mu);
  State::Proc* p = state_->find(index);
  return p != nullptr && !p->exitCode;
}

std::optional<std::uint32_t> FakeProcesses::exitCodeOf(std::size_t index) {
  std::lock_guard<std::mutex> lock(state_->mu);
  State::Proc* p = state_->find(index);
  return p != nullptr ? p->exitCode : std::nullopt;
}

std::optional<std::uint32_t> FakeProcesses::terminatedWith(std::size_t index) {
  std::lock_guard<std::mutex> lock(state_->mu);
  State::Proc* p = state_->find(index);
  return p != nullptr ? p->terminatedWith : std::nullopt;
}

int FakeProcesses::openHandles(std::size_t index) {
  std::lock_guard<std::mutex> lock(state_->mu);
  State::Proc* p = state_->find(index);
  return p != nullptr ? p->handles : 0;
}

// --- shared memory ----------------------------------------------------------

struct FakeSharedMemories::State {
  struct Block {
    explicit Block(std::size_t bytes) : size(bytes), words(new std::atomic<std::int32_t>[(bytes + 3) / 4]) {
      for (std::size_t i = 0; i < (bytes + 3) / 4; ++i) words[i].store(0);
    }
    std::size_t size;
    std::unique_ptr<std::atomic<std::int32_t>[]> words;
    int holders = 0;
  };
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Block>> blocks;  // live blocks only
  std::map<std::string, SysError> createFaults, openFaults;
  std::vector<std::string> calls;
  std::atomic<int> badAccesses{0};

  // Null (and a counted misuse) for an offset a view of `viewSize` bytes
  // cannot serve.
  std::atomic<std::int32_t>* word(Block& b, std::size_t offset, std::size_t viewSize) {
    if (offset % 4 != 0 || offset + 4 > viewSize) {
      ++badAccesses;
      return nullptr;
    }
    return &b.words[offset / 4];
  }
};

namespace {

using ShmState = FakeSharedMemories::State;

class FakeSharedMemory : public SharedMemory {
 public:
  FakeSharedMemory(std::shared_ptr<ShmState> state, std::string name, std::shared_ptr<ShmState::Block> block,
                   std::size_t size)
      : state_(std::move(state)), name_(std::move(name)), block_(std::move(block)), size_(size) {}

  ~FakeSharedMemory() override {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (--block_->holders == 0) state_->blocks.erase(name_);
  }

  std::size_t size() const override { return size_; }

  std::int32_t load32(std::size_t offset) override {
    auto* w = state_->word(*block_, offset, size_);
    return w != nullptr ? w->load() : 0;
  }

  void store32(std::size_t offset, std::int32_t value) override {
    if (auto* w = state_->word(*block_, offset, size_)) w->store(value);
  }

 private:
  std::shared_ptr<ShmState> state_;
  std::string name_;
  std::shared_ptr<ShmState::Block> block_;
  std::size_t size_;  // of this view
};

SysError faultFor(const std::map<std::string, SysError>& faults, const std::string& name) {
  auto it = faults.find(name);
  return it != faults.end() ? it->second : kOk;
}

}  // namespace

FakeSharedMemories::FakeSharedMemories() : state_(std::make_shared<State>()) {}
FakeSharedMemories::~FakeSharedMemories() = default;

std::unique_ptr<SharedMemory> FakeSharedMemories::create(std::string_view name, std::size_t size,
                                                         bool* alreadyExisted, SysError* error) {
  const std::string n(name);
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->calls.push_back("create " + n + " " + std::to_string(size));
  auto fail = [&](SysError e) -> std::unique_ptr<SharedMemory> {
    if (error != nullptr) *error = e;
    return nullptr;
  };
  if (SysError e = faultFor(state_->createFaults, n)) return fail(e);
  if (n.empty() || size == 0) return fail(kErrInvalidParameter);
  auto it = state_->blocks.find(n);
  const bool existed = it != state_->blocks.end();
  std::shared_ptr<State::Block> block;
  if (existed) {
    block = it->second;
    if (size > block->size) return fail(kErrInvalidParameter);
  } else {
    block = std::make_shared<State::Block>(size);
    state_->blocks[n] = block;
  }
  ++block->holders;
  if (alreadyExisted != nullptr) *alreadyExisted = existed;
  return std::make_unique<FakeSharedMemory>(state_, n, block, size);
}

std::unique_ptr<SharedMemory> FakeSharedMemories::open(std::string_view name, std::size_t size, SysError* error) {
  const std::string n(name);
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->calls.push_back("open " + n + " " + std::to_string(size));
  auto fail = [&](SysError e) -> std::unique_ptr<SharedMemory> {
    if (error != nullptr) *error = e;
    return nullptr;
  };
  if (SysError e = faultFor(state_->openFaults, n)) return fail(e);
  if (n.empty() || size == 0) return fail(kErrInvalidParameter);
  auto it = state_->blocks.find(n);
  if (it == state_->blocks.end()) return fail(kErrFileNotFound);
  if (size > it->second->size) return fail(kErrInvalidParameter);
  ++it->second->holders;
  return std::make_unique<FakeSharedMemory>(state_, n, it->second, size);
}

void FakeSharedMemories::failCreate(std::string_view name, SysError error) {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (error == kOk) {
    state_->createFaults.erase(std::string(name));
  } else {
    state_->createFaults[std::string(name)] = error;
  }
}

void FakeSharedMemories::failOpen(std::string_view name, SysError error) {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (error == kOk) {
    state_->openFaults.erase(std::string(name));
  } else {
    state_->openFaults[std::string(name)] = error;
  }
}

bool FakeSharedMemories::exists(std::string_view name) { return holders(name) > 0; }

int FakeSharedMemories::holders(std::string_view name) {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->blocks.find(std::string(name));
  return it != state_->blocks.end() ? it->second->holders : 0;
}

std::optional<std::int32_t> FakeSharedMemories::peek32(std::string_view name, std::size_t offset) {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->blocks.find(std::string(name));
  if (it == state_->blocks.end() || offset % 4 != 0 || offset + 4 > it->second->size) return std::nullopt;
  return it->second->words[offset / 4].load();
}

bool FakeSharedMemories::poke32(std::string_view name, std::size_t offset, std::int32_t value) {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->blocks.find(std::string(name));
  if (it == state_->blocks.end() || offset % 4 != 0 || offset + 4 > it->second->size) return false;
  it->second->words[offset / 4].store(value);
  return true;
}

int FakeSharedMemories::badAccesses() { return state_->badAccesses.load(); }

std::vector<std::string> FakeSharedMemories::calls() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->calls;
}

// --- main windows -----------------------------------------------------------

struct FakeMainWindows::State {
  struct Window {
    std::optional<int> quitCode;  // the first request to end the loop
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> classNames;
  std::vector<std::shared_ptr<Window>> alive;
  SysError createError = kOk;
  int running = 0;

  void endLocked(Window& w, int code) {
    if (!w.quitCode) w.quitCode = code;
    cv.notify_all();
  }
};

namespace {

using WinState = FakeMainWindows::State;

class FakeMainWindow : public MainWindow {
 public:
  FakeMainWindow(std::shared_ptr<WinState> state, std::shared_ptr<WinState::Window> window,
                 std::function<void(MainWindow&)>* onRun)
      : state_(std::move(state)), window_(std::move(window)), onRun_(onRun) {}

  ~FakeMainWindow() override {
    std::lock_guard<std::mutex> lock(state_->mu);
    auto& alive = state_->alive;
    for (auto it = alive.begin(); it != alive.end(); ++it) {
      if (*it == window_) {
        alive.erase(it);
        break;
      }
    }
  }

  int run() override {
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      ++state_->running;
      state_->cv.notify_all();
    }
    if (onRun_ != nullptr && *onRun_) (*onRun_)(*this);
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->cv.wait(lock, [this] { return window_->quitCode.has_value(); });
    --state_->running;
    return *window_->quitCode;
  }

  void close() override {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->endLocked(*window_, 0);
  }

  void quit(int code) override {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->endLocked(*window_, code);
  }

 private:
  std::shared_ptr<WinState> state_;
  std::shared_ptr<WinState::Window> window_;
  std::function<void(MainWindow&)>* onRun_;
};

}  // namespace

FakeMainWindows::FakeMainWindows() : state_(std::make_shared<State>()) {}
FakeMainWindows::~FakeMainWindows() = default;

std::unique_ptr<MainWindow> FakeMainWindows::create(std::string_view className, SysError* error) {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->createError != kOk || className.empty()) {
    if (error != nullptr) *error = state_->createError != kOk ? state_->createError : kErrInvalidParameter;
    return nullptr;
  }
  state_->classNames.emplace_back(className);
  auto window = std::make_shared<State::Window>();
  state_->alive.push_back(window);
  return std::make_unique<FakeMainWindow>(state_, window, &onRun);
}

void FakeMainWindows::failCreate(SysError error) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->createError = error;
}

std::vector<std::string> FakeMainWindows::classNames() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->classNames;
}

int FakeMainWindows::alive() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return static_cast<int>(state_->alive.size());
}

int FakeMainWindows::running() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->running;
}

bool FakeMainWindows::waitUntilRunning(std::uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return state_->running > 0; });
}

void FakeMainWindows::closeAll() {
  std::lock_guard<std::mutex> lock(state_->mu);
  for (auto& w : state_->alive) state_->endLocked(*w, 0);
}

void FakeMainWindows::quitAll(int code) {
  std::lock_guard<std::mutex> lock(state_->mu);
  for (auto& w : state_->alive) state_->endLocked(*w, code);
}

// --- task scheduler ---------------------------------------------------------

struct FakeTaskScheduler::State {
  std::mutex mu;
  std::vector<std::string> calls;
  std::map<TaskStep, HResult> faults;
  std::map<std::string, LogonTask> tasks;
  std::map<std::string, std::string> runValues;

  // Records the call; the first of `steps` made to fail, if any. Called with mu held.
  TaskOutcome call(const std::string& line, std::initializer_list<TaskStep> steps) {
    calls.push_back(line);
    for (TaskStep s : steps) {
      auto it = faults.find(s);
      if (it != faults.end()) return TaskOutcome{s, it->second};
    }
    return TaskOutcome{};
  }
};

namespace {

std::string taskPath(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (path.empty() || path.back() != '\\') path += '\\';
  return path + std::string(name);
}

}  // namespace

FakeTaskScheduler::FakeTaskScheduler() : state_(std::make_shared<State>()) {}
FakeTaskScheduler::~FakeTaskScheduler() = default;

TaskOutcome FakeTaskScheduler::registerLogonTask(const LogonTask& task) {
  std::lock_guard<std::mutex> lock(state_->mu);
  const std::string path = taskPath(task.folder, task.name);
  TaskOutcome r = state_->call("registerLogonTask " + path,
                               {TaskStep::Start, TaskStep::Connect, TaskStep::Author, TaskStep::Principal,
                                TaskStep::Settings, TaskStep::Trigger, TaskStep::Action, TaskStep::Register});
  if (r.ok()) state_->tasks[path] = task;
  return r;
}

TaskOutcome FakeTaskScheduler::removeLogonTask(std::string_view folder, std::string_view name) {
  std::lock_guard<std::mutex> lock(state_->mu);
  const std::string path = taskPath(folder, name);
  TaskOutcome r = state_->call("removeLogonTask " + path, {TaskStep::Start, TaskStep::Connect, TaskStep::Remove});
  if (r.ok() && state_->tasks.erase(path) == 0) r = TaskOutcome{TaskStep::Remove, kEFileNotFound};
  return r;
}

TaskOutcome FakeTaskScheduler::setRunValue(std::string_view name, std::string_view commandLine) {
  std::lock_guard<std::mutex> lock(state_->mu);
  TaskOutcome r = state_->call("setRunValue " + std::string(name) + " " + std::string(commandLine),
                               {TaskStep::RunKey, TaskStep::RunValue});
  if (r.ok()) state_->runValues[std::string(name)] = std::string(commandLine);
  return r;
}

TaskOutcome FakeTaskScheduler::removeRunValue(std::string_view name) {
  std::lock_guard<std::mutex> lock(state_->mu);
  TaskOutcome r = state_->call("removeRunValue " + std::string(name), {TaskStep::RunKey, TaskStep::RunValue});
  if (r.ok() && state_->runValues.erase(std::string(name)) == 0) r = TaskOutcome{TaskStep::RunValue, kEFileNotFound};
  return r;
}

void FakeTaskScheduler::failStep(TaskStep step, HResult result) {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (result == kSOk) {
    state_->faults.erase(step);
  } else {
    state_->faults[step] = result;
  }
}

std::vector<std::string> FakeTaskScheduler::calls() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->calls;
}

void FakeTaskScheduler::clearCalls() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->calls.clear();
}

std::map<std::string, LogonTask> FakeTaskScheduler::tasks() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->tasks;
}

std::map<std::string, std::string> FakeTaskScheduler::runValues() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->runValues;
}

}  // namespace kelva::platform::fake
