#pragma once
// The guest patch's exchange on the developer shell's port: the script, then everything
// the guest prints until it closes. Blocking; for a worker thread.
#include <cstddef>
#include <string>

#include "base/Status.h"

namespace tavrin::GuestPatchExchange {

// The most output kept, as for the HTTP answers: a guest that prints without end cannot grow the host.
constexpr size_t maxOutput = 16 * 1024 * 1024;

// Writes the script (its cold form when cold), then reads until the guest closes; fails
// when either fails or the output passes maxOutput (the read stops there). Does not close fd.
Result<std::string> run(int fd, bool cold);

}  // namespace tavrin::GuestPatchExchange
