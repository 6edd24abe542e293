#pragma once
// The global queues: a small pool of worker threads for blocking work
// (control exchanges, HTTP, packing). Results go back with mainLoop().post().
#include <functional>

namespace tavrin {

void runInBackground(std::function<void()> work);

}  // namespace tavrin
