// The files the main app leaves for the OS updater: the first-setup request and the app's
// activity (recording). The same bytes go into both; the guest offers an update so the
// night's run reaches both readers.
#include <cstddef>
#include <cstdint>

#include "FuzzUpdates.h"

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::UpdaterRun run;
  const std::string bytes = fuzz::text(data, size);
  fuzz::writeFile(OSUpdates::firstSetupURL(), bytes);
  fuzz::writeFile(OSUpdates::activityURL(), bytes);
  run.guest->answers["update-inbox"] = {"{}"};
  run.guest->answers["update-check"] = {
      R"({"mode":"auto","due":true,"update_available":true,"latest":"1.1.0","installed":"1.0.0"})"};
  run.guest->answers["update-status"] = {
      R"({"installed":"1.0.0","update_available":true,"installing":false,"latest":"1.1.0"})"};
  run.updates->notNow();
  run.start(1800);
  return 0;
}
