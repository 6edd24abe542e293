#pragma once
// The developer shell (vsock 9200). On this stand-in it runs nothing it is sent: it knows
// the guest patch script, in its plain and its cold form, byte for byte, and carries that
// patch out on the guest's own state, printing what the real script prints: nothing until
// its last step, then the line "TAVRIN_PATCH_OK " and the updater's record (applied.json) as
// Python's json.dumps(sort_keys=True) writes it. Any other text gets one line of refusal.
// The connection closes when the script ends, as the real shell does at "exit".
// The patch needs the payload shared under the tag "tavrin-update" and its updater,
// source/next/guest/upgrade-mvp-stack.py, in it; the record and updater.log are kept in
// disk.img under "patches"/"mac-stack-v1".
// Scenario knob "patchOutcome", read when the script arrives:
//   "updaterFails"   the updater exits with an error (its complaint goes to updater.log)
//   "checkFails"     the updater loses the device identity; the script's check fails
//   "hang"           the script never ends and the connection stays open
// serve() runs on its connection's own thread.
#include <nlohmann/json.hpp>
#include <string>

namespace tavrin::guest::DevShell {

// Serves one connection; owns fd.
void serve(int fd);

// The text json.dumps(value, sort_keys=True) gives in Python.
std::string pythonDumps(const nlohmann::json& value);

}  // namespace tavrin::guest::DevShell
