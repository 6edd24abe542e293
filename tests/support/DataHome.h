#pragma once
// The data home's OS image as a test sets it up: placeholder files where nothing boots them
// (the controller only reads them), or an image made by tavrin-guest where a machine boots it.
// Main thread, after the private home is in place (HomeFixture).
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tavrin::test {

class ChildProcess;

inline constexpr const char* kOSManifest = R"({"version":"1.0.0","memoryMiB":4096})";

// The current data home's os/ holding manifest beside a one-byte kernel, initrd and disk, and
// its logs folder, so that the host's log lines are kept.
void installOS(const std::string& manifest = kOSManifest);

// A bootable image made by tavrin-guest make-image into os (a data home's os/ or any folder)
// for machine ("simulated" or "qemu") at version, with extra arguments. Its output is appended
// to output when given; maker is the tavrin-guest to run, the build's when empty. True when it
// exits zero within timeoutSeconds.
bool makeImage(const std::filesystem::path& os, const std::string& machine, const std::string& version,
               const std::vector<std::string>& extra = {}, double timeoutSeconds = 20,
               const std::filesystem::path& output = {}, const std::filesystem::path& maker = {});

// The build's tavrin-guest booted from the image in os as the simulated machine boots it: its
// disk os/disk.img, its vsock sockets in vsock (made when missing), its console into console;
// cmdline (when not empty) and extra arguments added.
std::unique_ptr<ChildProcess> bootGuest(const std::filesystem::path& os, const std::filesystem::path& vsock,
                                        const std::filesystem::path& console, const std::string& cmdline = {},
                                        const std::vector<std::string>& extra = {});

}  // namespace tavrin::test
