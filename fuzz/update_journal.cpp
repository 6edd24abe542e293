// The update journal as the host reads it after a restart: recovery of an interrupted run,
// the status line, the postponements, the kept copy. The guest answers nothing, so a run
// that resumes has to end by its own limits.
#include <cstddef>
#include <cstdint>

#include "FuzzUpdates.h"

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::UpdaterRun run;
  fuzz::writeFile(OSUpdates::journalURL(), fuzz::text(data, size));
  // A copy beside it, as a failed run leaves one.
  fuzz::writeFile(OSUpdates::copyURL(), "release 0.9.0");
  run.updates->blocked();
  run.updates->postponedUntil();
  run.updates->postponedNight();
  run.updates->tester();
  run.start(OSUpdates::installLimit + OSUpdates::windowLimit + 600);
  return 0;
}
