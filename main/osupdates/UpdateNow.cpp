/*
 * Handles an update requested from the menu, reporting each outcome in an alert. It first checks
 * blocked(), then asks the guest for its status, and starts a run only after the person confirms
 * the offered version. The later steps happen in callbacks, so the menu call returns before the
 * answer is in.
 */
#include "osupdates/OSUpdates.h"
#include "platform/desktop/Alert.h"

namespace tavrin {

using json = nlohmann::json;

namespace {
// No button is added and no completion passed: this is a notice whose answer nobody waits for.
void showAlert(Alerts& alerts, const std::string& message, const std::string& informative) {
  auto alert = Alert::make();
  alert->setMessageText(message);
  alert->setInformativeText(informative);
  alerts.show(alert, nullptr);
}
}  // namespace

void OSUpdates::updateNowFromMenu() {
  if (auto reason = blocked()) {
    std::string informative = *reason;
    // blocked() gives lowercase phrases, so "an update is running" is shown as "An update is
    // running." The cast matters because toupper() is undefined for negative char values.
    if (!informative.empty())
      informative[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(informative[0])));
    showAlert(*alerts, "TavrinOS can't update right now", informative + ".");
    return;
  }
  send("update-status", 120, [](std::shared_ptr<OSUpdates> self, Result<std::string> answer) {
    auto status = object(answer);
    if (!status || status->contains("error")) {
      showAlert(*self->alerts, "Couldn't check for a TavrinOS update",
                "The App Manager in TavrinOS didn't answer. Try again in a minute.");
      return;
    }
    // A missing or non-boolean key reads as false, so a partial answer cannot throw here.
    auto flag = [&](const char* key) {
      return status->contains(key) && (*status)[key].is_boolean() && (*status)[key].get<bool>();
    };
    std::string installed = status->contains("installed") && (*status)["installed"].is_string()
                                ? (*status)["installed"].get<std::string>()
                                : "unknown";
    if (flag("update_available") && !flag("installing") && status->contains("latest") &&
        (*status)["latest"].is_string()) {
      std::string latest = (*status)["latest"].get<std::string>();
      auto alert = Alert::make();
      alert->setMessageText("Update TavrinOS to " + latest + "?");
      alert->setInformativeText(
          "Tavrin saves a copy of TavrinOS first and puts it back if the update fails. TavrinOS restarts "
          "once and "
          "is away for 10–20 minutes. You can also update any time in Settings.");
      // Button order carries meaning: the first added is the one compared with firstButtonReturn
      // below.
      alert->addButton("Update");
      alert->addButton("Cancel");
      // The alert may stay open for long, so its callback holds the updater weakly and keeps its
      // own copy of the version.
      std::weak_ptr<OSUpdates> weak = self;
      self->alerts->show(alert, [weak, latest](int response) {
        auto self = weak.lock();
        if (self && response == Alert::firstButtonReturn) self->run("manual", latest);
      });
      return;
    }
    showAlert(*self->alerts, "TavrinOS is up to date", "This Tavrin runs " + installed + ".");
  });
}

}  // namespace tavrin
