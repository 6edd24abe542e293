#pragma once
// The guest machine's life as the host runs it: the controller's state, which the menu,
// the status file and the OS updater all read as it is.
// Any thread: a value.
namespace tavrin {

enum class MachineState { notInstalled, stopped, starting, running, stopping, error };

}  // namespace tavrin
