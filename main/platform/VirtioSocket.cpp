/*
 * Ends a vsock connection by closing the descriptor it holds.
 */
#include "platform/VirtioSocket.h"

#include <unistd.h>

namespace tavrin {

void VirtioSocketConnection::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace tavrin
