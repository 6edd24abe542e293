// The files of a guest update that other programs write and the host reads: the update
// transaction journal, the app's update request and guest-update command, the installed
// guest's manifest, the legacy record and the guest's receipt. Records in that order;
// a missing record leaves its file absent.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "FuzzUpdates.h"
#include "app/GuestUpdateRequest.h"
#include "app/HostWiring.h"
#include "guestupdate/GuestPayload.h"
#include "guestupdate/TavrinUpdate.h"

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::UpdaterRun run;
  const auto r = fuzz::records(fuzz::text(data, size));
  const std::filesystem::path files[] = {TavrinUpdate::journal(),
                                         TavrinUpdate::request(),
                                         TavrinUpdate::dir() / "guest-command.json",
                                         TavrinShared::osDir() / "manifest.json",
                                         TavrinUpdate::dir() / "legacy-complete.json",
                                         TavrinUpdate::dir() / "guest-receipt.json"};
  for (size_t i = 0; i < r.size() && i < std::size(files); ++i) fuzz::writeFile(files[i], r[i]);

  TavrinShared::GuestPayloadMemo payloads;
  TavrinShared::guestUpdatePayload(payloads);
  TavrinShared::coldBootstrapToken(payloads);
  TavrinShared::legacyBootstrapNeeded();
  HostWiring::guestUpgradeOpen(payloads);
  GuestUpdateRequest::isCurrent(TavrinUpdate::json(files[1]), std::nullopt, run.loop->now());
  GuestUpdateRequest::isCurrent(TavrinUpdate::json(files[2]), std::nullopt, run.loop->now());
  return 0;
}
