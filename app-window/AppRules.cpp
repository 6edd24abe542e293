/*
 * Turns a snapshot of the host into what the window shows, and decides where links open and what
 * the menu holds. pageFor is the base: statusPageHint and needsGuestLoad ask it, so they agree on
 * when the guest's page is due. The menu table is the one thing kept between calls.
 */
#include "AppRules.h"

namespace tavrin::app {

std::string windowTitle(const std::string& pageTitle, const std::string& pageURL) {
  // A page without a <title> is named after its address, with or without the scheme and the
  // last slash.
  std::string bare = pageURL;
  if (auto at = bare.find("://"); at != std::string::npos) bare = bare.substr(at + 3);
  std::string trimmed = bare;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  // With an address ending in "host/a/", bare is "host/a/" and trimmed "host/a"; a title equal to
  // either gives "Tavrin" alone, while "Files" gives "Files — Tavrin".
  const bool own = pageTitle.find_first_not_of(" \t\r\n") != std::string::npos && pageTitle != pageURL &&
                   pageTitle != bare && pageTitle != trimmed && pageTitle.rfind("http://", 0) != 0 &&
                   pageTitle.rfind("https://", 0) != 0;
  return own ? pageTitle + " — " + appName : appName;
}

Page pageFor(const HostView& view) {
  return view.attached && view.state == "running" ? Page::guest : Page::status;
}

std::string statusPageHint(const HostView& view) {
  if (!view.attached) return "Tavrin Host starts at login; this window shows TavrinOS once it runs.";
  return pageFor(view) == Page::guest ? "Opening TavrinOS…" : "TavrinOS shows here once it is running.";
}

std::string statusPageText(const HostView& view) {
  if (!view.attached) return "Tavrin Host is not running";
  if (view.statusLine.empty()) return "Waiting for Tavrin Host…";
  return view.statusLine;
}

bool needsGuestLoad(const HostView& before, const HostView& now) {
  if (pageFor(now) != Page::guest) return false;
  // While running, bootStartedAt going from 100 to 250 reloads and 100 to 100 does not; coming
  // from the status page reloads even with an equal time.
  return pageFor(before) != Page::guest || before.bootStartedAt != now.bootStartedAt;
}

bool opensInWindow(const std::string& scheme, const std::string& host) {
  if (scheme == "about" || scheme == "data" || scheme == "blob") return true;
  return (scheme == "http" || scheme == "https") && (host == "127.0.0.1" || host == "localhost");
}

const std::vector<MenuEntry>& tavrinOSMenu() {
  // Static because AppWindow's menu connections keep references to these entries. The word of the
  // reset entry is not what gets posted: AppWindow::choose posts its own literal.
  static const std::vector<MenuEntry> menu = {
      {"Restart TavrinOS", Action::post, "restart"},
      {"Stop TavrinOS", Action::post, "stop"},
      {"Start TavrinOS", Action::post, "start"},
      {"Update TavrinOS Now…", Action::post, "os-update-now"},
      {"Back Up This Tavrin…", Action::backUp, "", true},
      {"Show Logs", Action::showLogs, ""},
      {"Quit Tavrin (stops TavrinOS)", Action::post, "quit", true},
      {"Reset TavrinOS…", Action::reset, "reset", true},
  };
  return menu;
}

}  // namespace tavrin::app
