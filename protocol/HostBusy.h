#pragma once
// What the host is busy with, as the app learns it from the host's files, and the words the
// host answers the app with meanwhile: the host and the app both read them from here, so a
// refusal is spelled once.
// Any thread.
#include <set>
#include <string>

namespace tavrin::HostBusy {

// The answer to an app request while an OS update runs.
inline const std::string osUpdateText = "TavrinOS is updating; try again when it finishes";
// The answer to an app request while the host applies a guest update.
inline const std::string guestUpdateText = "TavrinOS is applying an update; try again when it finishes";

// The update journal's phases (os-updates/journal.json, "phase") of a run in progress.
const std::set<std::string>& osUpdatePhases();

}  // namespace tavrin::HostBusy
