#pragma once
// The guest patch's exchange on the developer shell's port: the script, then everything
// the guest prints until it closes. Blocking; for a worker thread.
#include <optional>
#include <string>

namespace tavrin::GuestPatchExchange {

// Writes the script (its cold form when cold), then reads until the guest closes; absent
// when either fails. Does not close fd.
std::optional<std::string> run(int fd, bool cold);

}  // namespace tavrin::GuestPatchExchange
