#pragma once
// The global queues: worker threads for blocking work, one pool per kind of wait, so that
// guests that hold connections open and silent cannot keep the host's own exchanges and
// probes waiting. Results go back with the loop's post().
#include <functional>
#include <string>

namespace tavrin {

enum class WorkKind {
  general,    // HTTP to the guest's services, digests, packing
  control,    // control-port exchanges, each bounded by its receive timeout
  guestLink,  // requests the guest opens to the host, each bounded by a read timeout
};

// Runs work on a thread of kind's pool; the pool grows to its bound, then work waits its turn.
// An exception that escapes work is logged and the worker goes on; failed, when given, then
// runs on that worker with the exception's text, so the work's completion still hears of it.
void runInBackground(std::function<void()> work, WorkKind kind = WorkKind::general,
                     std::function<void(const std::string& error)> failed = {});

}  // namespace tavrin
