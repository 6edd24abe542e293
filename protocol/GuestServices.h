#pragma once
// Every guest service the host relies on, in one list that the host and tavrin-guest
// both read, so a port, a path, a tag or a command word is spelled once.
// Any thread: constants.
#include <array>
#include <cstdint>
#include <string_view>

namespace tavrin::GuestServices {

// vsock ports: in the guest, except the host link, which the host listens on.
inline constexpr uint32_t guestUXPort = 8923;
inline constexpr uint32_t guestSetupPort = 8930;
inline constexpr uint32_t guestControlPort = 9100;
inline constexpr uint32_t hostOpenURLPort = 9101;
inline constexpr uint32_t guestDevShellPort = 9200;

enum class Kind { http, lineCommand, shell, hostLink };

struct Service {
  std::string_view name;
  uint32_t port;
  Kind kind;
};

inline constexpr Service userInterface{"user interface", guestUXPort, Kind::http};
inline constexpr Service setup{"setup service", guestSetupPort, Kind::http};
inline constexpr Service control{"control port", guestControlPort, Kind::lineCommand};
inline constexpr Service developerShell{"developer shell", guestDevShellPort, Kind::shell};
inline constexpr Service hostLink{"host link", hostOpenURLPort, Kind::hostLink};

inline constexpr std::array<Service, 4> guestPorts{userInterface, setup, control, developerShell};

// HTTP paths of the guest's web services; the loopback bridges pass them through unchanged.
inline constexpr std::string_view setupHealthPath = "/healthz";                // setup, 8930
inline constexpr std::string_view uxHealthPath = "/tavrin/health";             // user interface, 8923
inline constexpr std::string_view maintenancePath = "/tavrin/v1/maintenance";  // user interface, 8923

// Where the host bridges the setup service on its loopback interface: the guest's home page
// links there.
inline constexpr uint16_t loopbackSetupPort = 48030;

// Shared folder tags.
inline constexpr std::string_view filesShareTag = "tavrin-files";
inline constexpr std::string_view updateShareTag = "tavrin-update";

// Command words of the control port: one command and a line feed per connection.
namespace Command {
inline constexpr std::string_view poweroff = "poweroff";
inline constexpr std::string_view work = "work";
inline constexpr std::string_view updateStatus = "update-status";
inline constexpr std::string_view updateInbox = "update-inbox";
inline constexpr std::string_view updateCheck = "update-check";
inline constexpr std::string_view updateRequestClear = "update-request-clear";
inline constexpr std::string_view updatePostponeClear = "update-postpone-clear";
inline constexpr std::string_view updateHeadsup = "update-headsup";
inline constexpr std::string_view updateHeadsupClear = "update-headsup-clear";
inline constexpr std::string_view testersChannel = "testers-channel";
inline constexpr std::string_view updatePhase = "update-phase";
inline constexpr std::string_view freeze = "freeze";
inline constexpr std::string_view thaw = "thaw";
inline constexpr std::string_view updateNow = "update-now";
inline constexpr std::string_view updateAuto = "update-auto";
inline constexpr std::string_view updateLog = "update-log";
// Words of the guest's own app (tests send them as that app would).
inline constexpr std::string_view updateRequest = "update-request";
inline constexpr std::string_view updatePostpone = "update-postpone";
}  // namespace Command

// Requests the guest sends on the host link (one per connection).
namespace HostRequest {
inline constexpr std::string_view openURL = "open-url";
inline constexpr std::string_view bringPrefix = "bring-";
inline constexpr std::string_view bringScan = "bring-scan";
inline constexpr std::string_view bringPack = "bring-pack";
inline constexpr std::string_view bringStatus = "bring-status";
inline constexpr std::string_view bringClear = "bring-clear";
}  // namespace HostRequest

}  // namespace tavrin::GuestServices
