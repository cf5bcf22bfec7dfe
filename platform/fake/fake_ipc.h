// In-memory fakes of processes, shared memory, the hidden main window and
// the task scheduler.
//
// Each fake keeps one state that the objects it hands out share, so a test
// can still see and steer a process, block or window after the code under
// test took ownership of it. Everything may be called from any thread.
// Faults follow the rest of the fakes: name what should fail and with which
// error; a fault stays until it is cleared with kOk (kSOk for tasks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/main_window.h"
#include "platform/process.h"
#include "platform/shared_memory.h"
#include "platform/task_scheduler.h"

namespace kelva::platform::fake {

// Started processes run until the test ends them (exit), until the code under
// test terminates them, or, with exitAtStart set, end at once. Ids count from
// 1000 in the order of the starts; tests name a process by its index among
// the successful starts (0 = first).
// wait() waits in real time, like the fake events: a test that lets a process
// run on while the code waits for it ends it from another thread or from
// onStart. The main thread's exit code follows the process's unless a test
// sets one of its own (a main thread that ended while other threads run).
class FakeProcesses : public Processes {
 public:
  FakeProcesses();
  ~FakeProcesses() override;
  std::unique_ptr<Process> start(std::string_view commandLine, SysError* error) override;

  // Every start's command line, in order, failed ones included.
  std::vector<std::string> commandLines();
  // Successful starts so far.
  std::size_t started();

  // Starts fail with `error` (kOk: they succeed again).
  void failStart(SysError error);
  // New processes end at once with this code (nullopt: they run).
  void exitAtStart(std::optional<std::uint32_t> code);
  // Called after each successful start, outside the fake's lock, with the
  // process's index and command line (a test plays the started program).
  std::function<void(std::size_t index, const std::string& commandLine)> onStart;

  // Ends process `index` with `code` (false when it has ended already or no
  // such process was started). Wakes every wait on it.
  bool exit(std::size_t index, std::uint32_t code);
  // The main thread of process `index` ends with `code` while the process
  // runs on (mainThreadExitCode reports it; the process's exit code stays
  // kStillActive until it ends).
  void endMainThread(std::size_t index, std::uint32_t code);
  // exitCode / mainThreadExitCode queries on process `index` fail.
  void failQueries(std::size_t index, bool fail);

  bool running(std::size_t index);
  std::optional<std::uint32_t> exitCodeOf(std::size_t index);  // nullopt while running
  // The code given to a successful terminate(), if one ended the process.
  std::optional<std::uint32_t> terminatedWith(std::size_t index);
  // Process objects of `index` not yet destroyed (the code keeps its handles).
  int openHandles(std::size_t index);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Blocks live while some handle holds them, as on Windows: the last handle to
// go takes the block and its contents with it. Names are case-sensitive, as
// kernel object names are. Opening (or creating) an existing block with a
// size above its own fails with kErrInvalidParameter, as do an empty name and
// a size of 0. A view is as large as asked (size()); load32/store32 outside
// it or off a multiple of 4 do nothing (a load gives 0) and are counted.
class FakeSharedMemories : public SharedMemories {
 public:
  FakeSharedMemories();
  ~FakeSharedMemories() override;
  std::unique_ptr<SharedMemory> create(std::string_view name, std::size_t size, bool* alreadyExisted,
                                       SysError* error) override;
  std::unique_ptr<SharedMemory> open(std::string_view name, std::size_t size, SysError* error) override;

  // Faults for one name: create (also when it would open an existing block)
  // and open.
  void failCreate(std::string_view name, SysError error);
  void failOpen(std::string_view name, SysError error);

  bool exists(std::string_view name);
  int holders(std::string_view name);  // 0 when the block does not exist
  // Direct access to a live block, bypassing faults; nullopt / false when it
  // does not exist or the offset is bad.
  std::optional<std::int32_t> peek32(std::string_view name, std::size_t offset);
  bool poke32(std::string_view name, std::size_t offset, std::int32_t value);
  int badAccesses();
  // Every create and open, in order: "create <name> <size>", "open <name> <size>".
  std::vector<std::string> calls();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// run() blocks until close() or quit(code) of the window (or closeAll/quitAll
// here) ends it; a request made before run() ends the run at once, as the
// message would wait in the queue. The first request wins. close() ends the
// loop with 0.
class FakeMainWindows : public MainWindows {
 public:
  FakeMainWindows();
  ~FakeMainWindows() override;
  std::unique_ptr<MainWindow> create(std::string_view className, SysError* error) override;

  // create fails with `error` (kOk: it works again).
  void failCreate(SysError error);
  // Called on the running thread as run() starts (a test may close or quit
  // the window from it, then run() returns at once). Windows made here keep
  // a pointer to it: this fake outlives them.
  std::function<void(MainWindow& window)> onRun;

  std::vector<std::string> classNames();  // of every successful create, in order
  int alive();                            // windows not yet destroyed
  int running();                          // run() calls now blocked
  // Waits (real time) until some run() is blocked; false after `timeoutMs`.
  bool waitUntilRunning(std::uint32_t timeoutMs);
  void closeAll();
  void quitAll(int code);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Logon tasks and Run values in memory. Records every call, in order, one
// line each: "registerLogonTask <folder><name>", "removeLogonTask
// <folder><name>", "setRunValue <name> <command line>", "removeRunValue
// <name>". A step made to fail answers its result in every operation that
// has the step (Start, Connect: the task operations; Author to Register:
// registering; Remove: removing; RunKey: the Run value operations; RunValue:
// setting and removing a value), and the operation does nothing. Removing a
// missing task or value answers kEFileNotFound at its last step.
class FakeTaskScheduler : public TaskScheduler {
 public:
  FakeTaskScheduler();
  ~FakeTaskScheduler() override;
  TaskOutcome registerLogonTask(const LogonTask& task) override;
  TaskOutcome removeLogonTask(std::string_view folder, std::string_view name) override;
  TaskOutcome setRunValue(std::string_view name, std::string_view commandLine) override;
  TaskOutcome removeRunValue(std::string_view name) override;

  // `step` answers `result` (kSOk: it works again).
  void failStep(TaskStep step, HResult result);
  std::vector<std::string> calls();
  void clearCalls();
  // Registered tasks by path: folder + name ("\Kelva Dispatcher").
  std::map<std::string, LogonTask> tasks();
  // Run values by name.
  std::map<std::string, std::string> runValues();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kelva::platform::fake
