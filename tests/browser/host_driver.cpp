// kelva-browser-host-driver <folder>
//
// The posix browser windows, driven from a test: makes both windows (which
// starts the browser host, headless unless KELVA_BROWSER_WINDOWS asks for
// Chromium), serves <folder>, and prints
//   main <shell address>
//   about <shell address>
// Then reads one request a line from standard input and answers "ok <n>" or
// "error <n>" with the request's number n:
//   display <main|about> <path>    displayPage
//   fade <main|about> <in|out> <ms>
// and prints every event the windows deliver on their user-interface thread
// as it arrives: "command <main|about> <number>" for a page command,
// "close <main|about>" for a close request. Ends on end of input.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "platform/browser_windows.h"
#include "platform/debug_output.h"
#include "platform/posix/browser_host.h"

namespace {

using kelva::platform::BrowserWindow;

std::mutex outMu;
void say(const std::string& line) {
  std::lock_guard<std::mutex> lock(outMu);
  std::cout << line << "\n" << std::flush;
}

const char* name(BrowserWindow w) { return w == BrowserWindow::Main ? "main" : "about"; }

// Debug lines go to standard error, for a person reading the test's log.
class ErrorOutput : public kelva::platform::DebugOutput {
 public:
  void write(std::string_view text) override {
    std::lock_guard<std::mutex> lock(outMu);
    std::cerr << text << std::flush;
  }
};

class Events : public kelva::platform::BrowserEvents {
 public:
  void onPageCommand(BrowserWindow w, int command) override {
    say(std::string("command ") + name(w) + " " + std::to_string(command));
  }
  void onCloseRequest(BrowserWindow w) override { say(std::string("close ") + name(w)); }
  void onTimer(int) override {}
  void onCommand(int) override {}
};

bool windowOf(const std::string& s, BrowserWindow* w) {
  if (s == "main") *w = BrowserWindow::Main;
  else if (s == "about") *w = BrowserWindow::About;
  else return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] != '/') {
    std::cerr << "usage: kelva-browser-host-driver <absolute folder>\n";
    return 2;
  }
  std::string folder = argv[1];
  if (folder.back() != '/') folder.push_back('/');
  ErrorOutput debug;
  Events events;
  auto windows = kelva::platform::createBrowserWindows(events, debug);
  if (windows->create(BrowserWindow::Main) != 0 || windows->create(BrowserWindow::About) != 0) {
    std::cerr << "the browser windows could not be made\n";
    return 1;
  }
  // The windows serve the folder of the first page they show: an empty page
  // at the top of <folder> makes that <folder>.
  const std::string start = folder + "start.htm";
  std::ofstream(start) << "<!DOCTYPE html><html><body></body></html>\n";
  if (windows->displayPage(BrowserWindow::Main, start) != 0 || windows->displayPage(BrowserWindow::About, start) != 0) {
    std::cerr << "the start page could not be shown\n";
    return 1;
  }
  kelva::platform::posix::BrowserHost* host = kelva::platform::posix::browserHostOf(*windows);
  if (host == nullptr) return 1;
  say("main " + host->shellUrl(BrowserWindow::Main));
  say("about " + host->shellUrl(BrowserWindow::About));

  std::string line;
  for (long n = 1; std::getline(std::cin, line); ++n) {
    std::istringstream in(line);
    std::string verb, window, rest;
    in >> verb >> window;
    BrowserWindow w;
    bool ok = windowOf(window, &w);
    if (ok && verb == "display") {
      std::getline(in >> std::ws, rest);
      ok = windows->displayPage(w, rest) == 0;
    } else if (ok && verb == "fade") {
      std::string direction;
      unsigned ms = 0;
      in >> direction >> ms;
      if (direction == "in") windows->fadeIn(w, ms);
      else if (direction == "out") windows->fadeOut(w, ms);
      else ok = false;
    } else {
      ok = false;
    }
    say(std::string(ok ? "ok " : "error ") + std::to_string(n));
  }
  return 0;
}
