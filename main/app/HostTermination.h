#pragma once
// Whether the host may end now: never while the guest runs, nor while a guest update
// is prepared or applied unless the host has already begun to quit.
// Any thread: a pure rule.
namespace tavrin::TavrinHostTermination {

enum class Decision { terminate, cancel, stopThenRetry };

Decision decide(bool quitting, bool canTerminateWithoutStopping, bool updateBusy);

}  // namespace tavrin::TavrinHostTermination
