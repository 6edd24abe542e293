#pragma once
// The host's identifiers, ports, locations and local URLs. Locations are computed
// afresh on every use; nothing here creates a file or a folder.
// Any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "protocol/AppRegistry.h"
#include "protocol/GuestServices.h"

// The guest system's name, as every text shows it.
namespace tavrin::TavrinOSName {
inline const std::string text = "TavrinOS";
}

namespace tavrin::TavrinShared {

inline const std::string hostBundleID = "org.quorvantheon.tavrin.mvp.host";
inline const std::string appBundleID = AppRegistry::appBundleID;
inline const std::string runtipiStack = "tavrin-os-0.2-runtipi";

inline constexpr uint16_t uxPort = 48023;
inline constexpr uint16_t setupPort = GuestServices::loopbackSetupPort;
inline constexpr uint16_t devShellPort = 48000;
// The host protocol version this host speaks to the app (TavrinRelease::peer).
inline constexpr int64_t hostProtocol = 1;
// The guest's side of the contract, under the names the host uses.
using GuestServices::filesShareTag;
using GuestServices::guestControlPort;
using GuestServices::guestDevShellPort;
using GuestServices::guestSetupPort;
using GuestServices::guestUXPort;
using GuestServices::hostOpenURLPort;

std::filesystem::path supportDir();
// The support folder of a program with this bundle identifier and these arguments: the host
// alone honours "--tavrin-data-home /folder"; then the app's "DataHome"; then the default.
std::filesystem::path supportDirFor(const std::optional<std::string>& bundleID,
                                    const std::vector<std::string>& arguments);
std::filesystem::path osDir();
std::filesystem::path logsDir();
std::filesystem::path statusFile();
std::filesystem::path filesFolderFile();
// updates/ and the guest-update transaction in it, shared with the app.
std::filesystem::path updatesDir();
std::filesystem::path updateTransactionFile();
bool devShell();
bool osInstalled();

std::string localSetupURL();
std::string localHealthURL();
std::string localUXHealthURL();
// TavrinOS's user interface, which the app shows ("/" on uxPort).
std::string localUXURL();

// True when version has exactly three non-negative integer pieces and is >= floor.
bool diskVersion(const std::optional<std::string>& version, const std::vector<long long>& floor);

}  // namespace tavrin::TavrinShared
