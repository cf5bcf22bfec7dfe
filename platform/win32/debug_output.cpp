// DebugOutput: OutputDebugStringA, and when KELVA_TRACE_FILE names a file at
// construction, the same text appended to it. The file is opened for each
// write with append-only access, so that several programs can share one
// trace file and each write lands whole at its end. The programs of a session
// also take turns through a named mutex for the write: Wine computes the end
// of an append-only handle and writes there as two steps, so two programs
// appending at once overwrite each other's lines.
#include <vector>

#include "platform/win32/support.h"

namespace kelva::platform::win32 {
namespace {

std::string traceFileFromEnvironment() {
  std::vector<char> buffer(MAX_PATH + 1);
  DWORD n = GetEnvironmentVariableA("KELVA_TRACE_FILE", buffer.data(), static_cast<DWORD>(buffer.size()));
  if (n >= buffer.size()) {
    buffer.resize(n + 1);
    n = GetEnvironmentVariableA("KELVA_TRACE_FILE", buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n >= buffer.size()) return std::string();
  }
  return nativePath(std::string_view(buffer.data(), n));
}

class Win32DebugOutput final : public DebugOutput {
 public:
  Win32DebugOutput()
      : traceFile_(traceFileFromEnvironment()),
        fileTurn_(traceFile_.empty() ? nullptr : CreateMutexA(nullptr, FALSE, kFileTurnName)) {}

  void write(std::string_view text) override {
    std::string line(text);
    ScopedLock lock(lock_);
    OutputDebugStringA(line.c_str());
    if (!traceFile_.empty()) appendToFile(line);
  }

 private:
  // Whose turn it is at the trace file, across the session's programs.
  static constexpr char kFileTurnName[] = "KelvaTraceFileTurn";
  // A program that holds the turn and hangs must not stop the others' trace
  // for long: after this they write without it.
  static constexpr DWORD kFileTurnWaitMs = 2000;

  void appendToFile(const std::string& line) {
    bool turn = false;
    if (fileTurn_) {
      const DWORD waited = WaitForSingleObject(fileTurn_.get(), kFileTurnWaitMs);
      turn = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
    }
    appendWhole(line);
    if (turn) ReleaseMutex(fileTurn_.get());
  }

  void appendWhole(const std::string& line) {
    UniqueHandle file(CreateFileA(traceFile_.c_str(), FILE_APPEND_DATA,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return;  // the trace must never stop the program
    std::size_t done = 0;
    while (done < line.size()) {
      DWORD n = 0;
      if (!WriteFile(file.get(), line.data() + done, static_cast<DWORD>(line.size() - done), &n, nullptr) ||
          n == 0) {
        break;
      }
      done += n;
    }
  }

  CriticalSection lock_;
  const std::string traceFile_;
  UniqueHandle fileTurn_;
};

}  // namespace

std::unique_ptr<DebugOutput> createDebugOutput() { return std::make_unique<Win32DebugOutput>(); }

}  // namespace kelva::platform::win32
