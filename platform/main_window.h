// A program's hidden main window and its message loop.
//
// Windows: RegisterClassA + CreateWindowA (overlapped, never shown) and a
// GetMessage loop; close() posts WM_CLOSE, which destroys the window, whose
// WM_DESTROY posts the quit message with 0.
// Posix: no window; the loop is the program's main loop, and SIGTERM, SIGINT
// and SIGHUP act as closing the window (the loop ends with 0).
#pragma once

#include <memory>
#include <string_view>

#include "platform/error.h"

namespace kelva::platform {

class MainWindow {
 public:
  // Destroys the window.
  virtual ~MainWindow() = default;
  // Runs the message loop on the creating thread until the window is closed
  // or quit() is called; returns the quit code.
  virtual int run() = 0;
  // From any thread: as WM_CLOSE.
  virtual void close() = 0;
  // From any thread: ends run() with `code`.
  virtual void quit(int code) = 0;
};

class MainWindows {
 public:
  virtual ~MainWindows() = default;
  // Registers the window class `className` and creates a hidden window of it
  // on the calling thread. nullptr on failure (*error).
  virtual std::unique_ptr<MainWindow> create(std::string_view className, SysError* error) = 0;
};

}  // namespace kelva::platform
