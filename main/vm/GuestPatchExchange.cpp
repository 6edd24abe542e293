/*
 * Sends the guest patch script down a descriptor and collects what comes back until end of stream,
 * blocking the calling thread throughout.
 */
#include "vm/GuestPatchExchange.h"

#include <unistd.h>

#include <cerrno>

#include "base/UniqueFd.h"
#include "protocol/TavrinGuestPatchCommand.h"

namespace tavrin::GuestPatchExchange {

Result<std::string> run(int fd, bool cold) {
  if (!writeAll(fd, TavrinGuestPatchCommand::script(cold) + "\n"))
    return Status::error("the script was not sent");
  std::string output;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::error("the output could not be read");
    if (n == 0) return output;
    // Checked before appending: exactly maxOutput bytes still pass, and one more fails the run,
    // dropping what was read.
    if (output.size() + static_cast<size_t>(n) > maxOutput)
      return Status::error("the output ran past its bound");
    output.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace tavrin::GuestPatchExchange
