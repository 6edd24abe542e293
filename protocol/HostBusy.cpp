/*
 * Holds the phase words that mark an OS update as running, built on first use.
 */
#include "protocol/HostBusy.h"

namespace tavrin::HostBusy {

const std::set<std::string>& osUpdatePhases() {
  static const std::set<std::string> phases{"stopping", "copying",   "booting",
                                            "updating", "verifying", "restoring"};
  return phases;
}

}  // namespace tavrin::HostBusy
