#pragma once
// The main app's rules that need no window: its title, which page it shows for the host's
// state, and what each item of its "TavrinOS" menu does.
// Any thread: pure rules.
#include <string>
#include <vector>

namespace tavrin::app {

// TavrinOS's user interface on the host's loopback bridge.
inline const std::string uxURL = "http://127.0.0.1:48023/";
inline const std::string appName = "Tavrin";

// The page's <title>, then " — Tavrin"; "Tavrin" alone for a page without a title of its own
// (the web view then reports its address as the title).
std::string windowTitle(const std::string& pageTitle, const std::string& pageURL);

// What the app knows of the host: whether it is attached to the command socket, the status
// line of its menu, and host-status.json's "state" and "bootStartedAt".
struct HostView {
  bool attached = false;
  std::string statusLine;
  std::string state;
  double bootStartedAt = 0;
  bool operator==(const HostView&) const = default;
};

enum class Page { status, guest };
// The guest's page only while the attached host says "running".
Page pageFor(const HostView& view);
// The app's own page: the host's status line, or why there is none.
std::string statusPageText(const HostView& view);
// The smaller line under it.
std::string statusPageHint(const HostView& view);
// True when the guest's page must be loaded afresh: it is shown now and was not, or a new
// boot became ready since it was loaded.
bool needsGuestLoad(const HostView& before, const HostView& now);

// Where a link the page follows opens: TavrinOS's own pages (served on the loopback bridges)
// and the browser's inner pages in the window, everything else in the user's browser.
bool opensInWindow(const std::string& scheme, const std::string& host);

enum class Action { post, reset, backUp, showLogs };
struct MenuEntry {
  std::string title;
  Action action;
  std::string word;  // the command word posted (after confirming, for reset)
  bool separatorBefore = false;
};
// The "TavrinOS" menu, in order.
const std::vector<MenuEntry>& tavrinOSMenu();

}  // namespace tavrin::app
