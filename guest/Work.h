#pragma once
// What the guest's agents are doing: the control command "work" answers a JSON array of
// {"kind", "name"} items, empty when nothing runs.
// Scenario knob "work", read afresh on each command:
//   a list           answered as it stands (items of any kind, "unknown" included)
//   "unknown"        one item of kind "unknown": work the guest cannot see into
//   "error"          {"error": ...}: the guest cannot tell
//   an object        answered as it stands
// install() on the boot's main thread; the command on its connection's own thread.
namespace tavrin::guest::Work {

void install();

}  // namespace tavrin::guest::Work
