#pragma once
// The maintenance lease of the guest's runtime: POST and DELETE "/tavrin/v1/maintenance" on
// the user interface service. A take with {"token": t} grants (201, "ok" true) and records t
// as the lease the guest holds, in disk.img, so the lease outlives a reboot; a release with
// the same token (or while none is held) clears it (200, "ok" true); another token than the
// one held is refused with "maintenance_token_mismatch", a body without a token with
// "invalid_maintenance_token".
// Scenario knobs, read afresh on each request:
//   "maintenanceShellToken" (text): a standard guest. Requests without the header
//       "Authorization: Bearer <text>" get 401 {"error":"shell_token_required"}
//   "maintenanceTake", "maintenanceRelease": the answer to a take or a release instead of
//       the built-in one: {"status": N, "body": object, or text sent as it is}; or a list of
//       such answers, the n-th request since the entry was last changed getting the n-th one
//       and the last one repeating; a null entry gets the built-in answer. A scripted answer
//       changes no lease.
// install() on the boot's main thread; the requests on the user interface service's thread (a lock
// guards the lease).
#include <optional>
#include <string>

namespace tavrin::guest::Maintenance {

// The token of the lease the guest holds, or absent.
std::optional<std::string> heldToken();
void install();

}  // namespace tavrin::guest::Maintenance
