// The guest's control-channel answers as the OS updater reads them through a night's
// run: inbox, status, check, install progress, freeze and thaw. Records: "<command word>
// <answer>", the answers to the commands that start with that word, in turn.
#include <cstddef>
#include <cstdint>

#include "FuzzUpdates.h"

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::UpdaterRun run;
  for (const std::string& record : fuzz::records(fuzz::text(data, size))) {
    auto space = record.find(' ');
    if (space == std::string::npos) continue;
    run.guest->answers[record.substr(0, space)].push_back(record.substr(space + 1));
  }
  run.start(OSUpdates::installLimit + OSUpdates::windowLimit);
  return 0;
}
