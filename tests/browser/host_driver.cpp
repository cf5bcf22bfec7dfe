// kelva-browser-host-driver <folder>
//
// The posix browser windows and the posix tray, driven from a test: makes
// both windows (which starts the browser host, headless unless
// KELVA_BROWSER_WINDOWS asks for Chromium), serves <folder>, shows a tray
// icon of two frames with a menu like the updater's (texts marked
// "english:"), and prints
//   main <shell address>
//   about <shell address>
//   tray <tray page address>
// Then reads one request a line from standard input and answers "ok <n>" or
// "error <n>" with the request's number n:
//   display <main|about> <path>    displayPage
//   fade <main|about> <in|out> <ms>
//   traymenu <language>            the tray's menu again, marked "<language>:"
//   traycheck <id> <on|off>        a check mark of the tray's menu
// and prints every event the windows and the tray deliver on their
// user-interface thread as it arrives: "command <main|about> <number>" for
// a page command, "close <main|about>" for a close request, "tray <id>" for
// a menu item chosen on the tray's page. Ends on end of input.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "platform/browser_windows.h"
#include "platform/debug_output.h"
#include "platform/posix/browser_host.h"
#include "platform/tray.h"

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

class TrayChoices : public kelva::platform::TrayEvents {
 public:
  void onTrayCommand(int id) override { say("tray " + std::to_string(id)); }
};

kelva::platform::MenuItem menuItem(std::uint16_t id, const std::string& text, std::uint16_t flags = 0) {
  kelva::platform::MenuItem m;
  m.id = id;
  m.text = std::u16string(text.begin(), text.end());
  m.flags = flags;
  return m;
}

// The updater's tray menu in shape: automatic, now, never (checked), a
// separator, the language submenu (one language disabled), About, Exit.
std::vector<kelva::platform::MenuItem> trayMenu(const std::string& language) {
  using kelva::platform::MenuItem;
  const std::string l = language + ":";
  MenuItem separator;
  separator.separator = true;
  MenuItem languages = menuItem(0, l + "&Language", MenuItem::kPopup);
  languages.children = {menuItem(40011, l + "English"), menuItem(40012, l + "Francais"),
                        menuItem(40027, l + "Deutsch"), menuItem(40013, l + "Nihongo", MenuItem::kGrayed)};
  return {menuItem(40005, l + "Check for updates &automatically"), menuItem(40006, l + "Check for updates &now"),
          menuItem(40007, l + "&Never check for updates", MenuItem::kChecked), separator, languages,
          menuItem(3500, l + "&About"), menuItem(3501, l + "E&xit")};
}

// An icon file of one 16 x 16 image of one colour, 32 bits per pixel.
std::vector<std::uint8_t> iconFile(std::uint32_t argb) {
  std::vector<std::uint8_t> f = {0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0};
  auto put32 = [&f](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put32(40 + 16 * 16 * 4 + 16 * 4);
  put32(22);
  for (std::uint32_t v : {40u, 16u, 32u}) put32(v);  // header size, width, height (image and mask)
  f.insert(f.end(), {1, 0, 32, 0});
  for (int i = 0; i < 6; ++i) put32(0);
  for (int i = 0; i < 16 * 16; ++i) put32(argb);
  for (int i = 0; i < 16; ++i) put32(0);
  return f;
}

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
  TrayChoices choices;
  std::unique_ptr<kelva::platform::Tray> tray = kelva::platform::createTray(choices, debug);
  tray->setFrames({{iconFile(0xFF2060A0u), 150}, {iconFile(0xFFA06020u), 150}});
  tray->setTooltip(u"Kelva Updater");
  tray->setMenu(trayMenu("english"));
  tray->show();
  say("main " + host->shellUrl(BrowserWindow::Main));
  say("about " + host->shellUrl(BrowserWindow::About));
  say("tray " + host->trayUrl());

  std::string line;
  for (long n = 1; std::getline(std::cin, line); ++n) {
    std::istringstream in(line);
    std::string verb, window, rest;
    in >> verb >> window;
    BrowserWindow w = BrowserWindow::Main;
    bool ok = windowOf(window, &w);
    if (verb == "traymenu") {
      tray->setMenu(trayMenu(window));
      ok = true;
    } else if (verb == "traycheck") {
      std::string state;
      in >> state;
      ok = tray->setChecked(std::atoi(window.c_str()), state == "on");
    } else if (ok && verb == "display") {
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
  tray.reset();
  return 0;
}
