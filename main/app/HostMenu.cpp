/*
 * Builds the status item's menu, keeps its first line, tooltip and dimming in step with the
 * machine, and carries out what the user picks. buildStatusItem must run before refresh has
 * anything to show; refresh then asks the machine and the OS updater for their state and lets
 * statusText turn it into one sentence. Visibility depends on whether the main app runs and is
 * also written to a JSON file. Picks go to the machine, the updater or the quit logic, or open
 * something outside the host, with a message to the chooser if that fails.
 */
#include "app/HostMenu.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "app/HostDelegate.h"
#include "app/TavrinBrand.h"
#include "base/JsonFile.h"
#include "basics/Log.h"
#include "basics/TavrinShared.h"
#include "platform/desktop/AppLauncher.h"
#include "platform/desktop/Workspace.h"
#include "platform/dispatch/RunLoop.h"
#include "reset/TavrinReset.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

constexpr size_t logLinesShown = 10;

// The last whole lines of a file, read from its end only (a log grows without bound).
std::string lastLines(const fs::path& file, size_t count) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return "";
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // At most the last 16384 bytes are read: a file of 20000 bytes starts at 3616, a file of 5000 at
  // 0.
  const std::streamoff start = std::max<std::streamoff>(0, size - 16384);
  in.seekg(start);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A start in mid-file probably falls inside a line, so everything through the first newline is
  // dropped. From offset 0 the first line is whole and stays.
  if (start > 0) data.erase(0, data.find('\n') == std::string::npos ? data.size() : data.find('\n') + 1);
  while (!data.empty() && data.back() == '\n') data.pop_back();
  size_t from = data.size();
  // Each pass steps back to the newline before the current one. With count 2, "a\nb\nc" goes from
  // 5 to 3 to 1, and the text after position 1 is "b\nc". Reaching npos means there are fewer
  // lines than asked for, so all the data is returned.
  for (size_t n = 0; n < count && from != std::string::npos && from > 0; ++n)
    from = data.rfind('\n', from - 1);
  return from == std::string::npos ? data : data.substr(from + 1);
}

// Whoever chose the menu item whose action runs now, if anyone.
Chooser chooserOf(const std::shared_ptr<StatusItem>& item) {
  return item && item->menu() ? item->menu()->chooser() : nullptr;
}

}  // namespace

std::string HostMenu::statusText(HostMachine::State state, std::optional<double> bootSeconds,
                                 const std::optional<std::string>& loopback,
                                 const std::optional<std::string>& osUpdateText) {
  if (osUpdateText) return *osUpdateText;
  const std::string& n = TavrinOSName::text;
  switch (state) {
    case HostMachine::State::notInstalled:
      return n + " is not installed";
    case HostMachine::State::stopped:
      return n + " is stopped";
    case HostMachine::State::starting:
      return n + " is starting…";
    case HostMachine::State::running: {
      // The boot time is optional even while running; 3.14 seconds reads "woke in 3.1s".
      if (!bootSeconds) return "Tavrin is running";
      char buf[96];
      std::snprintf(buf, sizeof buf, "Tavrin is running (woke in %.1fs)", *bootSeconds);
      return buf;
    }
    case HostMachine::State::stopping:
      return n + " is shutting down…";
    case HostMachine::State::error:
      // Of the loopback values only "taken" changes the words, and only in the error state, where
      // it explains why the machine could not run. An absent value compares unequal and gives the
      // general text.
      if (loopback == "taken") return n + " is running for another user on this Mac";
      return n + " hit a problem — see logs";
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return n + " hit a problem — see logs";
}

void HostDelegate::buildStatusItem() {
  item_ = context_->statusBar->statusItem();
  if (auto* button = item_->button()) button->setImage(TavrinBrand::menuBarImage(context_->bundle));
  // The actions hold the delegate weakly: the delegate keeps the item, which keeps the menu and
  // its actions, so a strong pointer here would close a cycle. An action that outlives the
  // delegate does nothing.
  std::weak_ptr<HostDelegate> weak = weak_from_this();
  auto action = [weak](void (HostDelegate::*fn)()) {
    return [weak, fn] {
      if (auto self = weak.lock()) ((*self).*fn)();
    };
  };
  const std::string& n = TavrinOSName::text;
  auto menu = std::make_shared<Menu>();
  // Created without a title and kept in a member, because refresh rewrites it on every change. It
  // is disabled since it only shows text.
  statusLine_ = std::make_shared<MenuItem>("", "", "");
  statusLine_->setEnabled(false);
  menu->addItem(statusLine_);
  menu->addItem(MenuItem::separator());
  menu->addItem(
      std::make_shared<MenuItem>("Open Tavrin", "openTavrin", "o", action(&HostDelegate::openTavrin)));
  menu->addItem(MenuItem::separator());
  menu->addItem(
      std::make_shared<MenuItem>("Restart " + n, "restartOS", "", action(&HostDelegate::restartOS)));
  menu->addItem(std::make_shared<MenuItem>("Stop " + n, "stopOS", "", action(&HostDelegate::stopOS)));
  menu->addItem(std::make_shared<MenuItem>("Start " + n, "startOS", "", action(&HostDelegate::startOS)));
  menu->addItem(std::make_shared<MenuItem>("Update " + n + " Now…", "updateOSNow", "",
                                           action(&HostDelegate::updateOSNow)));
  menu->addItem(std::make_shared<MenuItem>("Show Logs", "showLogs", "", action(&HostDelegate::showLogs)));
  menu->addItem(MenuItem::separator());
  menu->addItem(std::make_shared<MenuItem>("Quit Tavrin (stops " + n + ")", "quitAll", "q",
                                           action(&HostDelegate::quitAll)));
  TavrinReset::addMenuItem(*menu, action(&HostDelegate::resetTavrinOS));
  item_->setMenu(menu);
}

void HostDelegate::refresh() {
  // Without a machine there is no state to show, so the title and tooltip stay as they were.
  if (!machine_) return;
  auto state = machine_->state();
  std::string text = HostMenu::statusText(state, machine_->bootSeconds(), machine_->loopback(),
                                          osUpdatesView_->statusText());
  if (statusLine_) statusLine_->setTitle(text);
  if (item_) {
    if (auto* button = item_->button()) {
      button->setToolTip(text);
      // Dimming follows the machine alone: while an update's text replaces the words, the button
      // is still dimmed unless the machine is running.
      button->setAppearsDisabled(state != HostMachine::State::running);
    }
  }
}

void HostDelegate::syncIconVisibility() {
  // No registry: the app cannot be seen running, so the item stays.
  auto apps = RunningApps::running(TavrinShared::appBundleID);
  const bool visible = !apps || apps->empty();
  if (item_) item_->setVisible(visible);
  // Set before the write, because writeIconState takes the visibility from this member.
  iconVisible_ = visible;
  writeIconState();
}

void HostDelegate::writeIconState() {
  // Without an item, button or image the file is still written, with menuTemplate false and
  // menuSize "{0, 0}".
  const std::optional<Image> image = item_ && item_->button() ? item_->button()->image() : std::nullopt;
  nlohmann::json j = {{"iconVisible", iconVisible_},
                      {"updatedAt", context_->loop->now()},
                      {"brandAsset", "tavrin-mark-white.png"},
                      {"menuTemplate", image ? image->isTemplate : false},
                      {"menuSize", image ? sizeText(image->width, image->height) : "{0, 0}"}};
  // When it fails, the app falls back to its own guess; the item's visibility has changed anyway.
  (void)JsonFile::write(j, TavrinShared::supportDir() / "host-icon.json",
                        {.layout = JsonFile::Layout::compact, .badText = JsonFile::BadText::fail});
}

void HostDelegate::openTavrin() {
  auto app = AppLauncher::urlForApplication(context_->bundle, TavrinShared::appBundleID);
  // The browser page below is reached only when the app was found but could not be opened.
  if (!app) return;
  // The app is the window: one that runs already brings itself forward, and one that cannot
  // show a window opens the page in a browser by itself.
  if (AppLauncher::openApplication(*app, TavrinBrand::appExecutable)) return;
  log("could not open " + app->string());
  const std::string url = TavrinShared::localUXURL();
  // A handler that cannot start runs the failure too: that is where it is told.
  (void)context_->open(url, [url, tell = chooserOf(item_)] {
    log("could not open " + url + " in a browser");
    if (tell)
      tell("Tavrin couldn't start a web browser here.", "Open " + url + " in a web browser to use TavrinOS.");
  });
}

void HostDelegate::startOS() {
  // The pick is ignored while an update is busy, so that the menu does not start the machine in
  // the middle of it; stopOS and restartOS keep the same rule.
  if (anyUpdateBusy() || !machine_) return;
  machine_->start();
}

void HostDelegate::stopOS() {
  if (anyUpdateBusy() || !machine_) return;
  // The guest gets 90 seconds before it is forced off. Nothing runs on completion because the host
  // stays up. A quit picked during this stop is asked again by machineChanged once the guest
  // stands still.
  machine_->stop(HostMenu::stopBudget, nullptr);
}

void HostDelegate::restartOS() {
  if (anyUpdateBusy() || !machine_) return;
  machine_->restart();
}

void HostDelegate::updateOSNow() {
  osUpdatesView_->updateNowFromMenu();
}

void HostDelegate::showLogs() {
  const std::string dir = TavrinShared::logsDir().string();
  (void)context_->open(dir, [dir, tell = chooserOf(item_)] {
    log("could not open " + dir + " in the file browser");
    if (!tell) return;
    std::string text = "The logs are in " + dir + ".";
    // The file is read only once opening the folder has failed. A log that cannot be opened gives
    // an empty tail, and the message then names just the folder.
    std::string tail = lastLines(fs::path(dir) / "host.log", logLinesShown);
    if (!tail.empty()) text += "\n\nThe last lines of host.log:\n" + tail;
    tell("Tavrin couldn't open the logs folder here.", text);
  });
}

void HostDelegate::quitAll() {
  // With the guest running, this first request only begins the stop and is answered with cancel;
  // the stop's completion asks again, and then the process ends.
  requestTermination();
}

}  // namespace tavrin
