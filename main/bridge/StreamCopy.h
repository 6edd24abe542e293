#pragma once
// Moves a byte stream from one descriptor to another until end of stream or an error, in the
// kernel where it can: splice(2) through a pipe of its own, so the bytes never enter user memory.
// Where splice is refused (a descriptor kind without it), read and write through a buffer.
// Any thread: a bridged connection's copy threads.
#include <cstddef>

namespace tavrin {

enum class CopyPath { splice, readWrite };

// Blocks until `from` ends or either side fails; neither descriptor is shut or closed. Returns
// how the bytes went.
CopyPath copyStream(int from, int to, size_t chunk);

}  // namespace tavrin
