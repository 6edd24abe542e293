#pragma once
// The two fixed loopback ports: opening them, describing a failure to open one in
// words a user understands, and telling from the status file who runs the guest.
// Any thread.
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "base/Status.h"

namespace tavrin {

namespace TavrinLoopback {

inline const std::string bound = "bound";
inline const std::string taken = "taken";
inline const std::string takenText =
    "TavrinOS is already running for another user on this Mac. Quit Tavrin in that user's account (or log "
    "that user out), then click Try Again. Only one person's Tavrin can run on a Mac at a time.";

// Who runs the guest, as a reader of the status file sees it.
struct Access {
  enum class Kind { taken, ours, notYet };
  Kind kind = Kind::notYet;
  std::string text;  // for taken: the words for the user

  static Access makeTaken(std::string text) { return {Kind::taken, std::move(text)}; }
  static Access ours() { return {Kind::ours, {}}; }
  static Access notYet() { return {Kind::notYet, {}}; }
  bool operator==(const Access&) const = default;
};

// A listening IPv4 socket on 127.0.0.1:port (with the system's longest backlog), or the failure with its
// errno as the code.
Result<int32_t> listen(uint16_t port);
// The user-facing text for a failure to open the port.
std::string failure(uint16_t port, int32_t errnum);
bool isTaken(const std::string& text);
Access access(const nlohmann::json& status, const std::function<bool(int32_t pid)>& alive);
// True when signal 0 can be delivered to pid.
bool processAlive(int32_t pid);

}  // namespace TavrinLoopback

namespace TavrinShared {
// access() applied to the status file; a missing or unreadable file reads as empty.
TavrinLoopback::Access loopbackAccess();
}  // namespace TavrinShared

}  // namespace tavrin
