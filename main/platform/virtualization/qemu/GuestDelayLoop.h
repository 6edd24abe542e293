#pragma once
// The guest kernel's delay-loop calibration, given on its command line under emulation. Each
// processor the kernel brings up otherwise times its delay loop against a timer, a tenth of a
// second or more apiece when emulated. Emulated, the guest's time-stamp counter is the host's, so
// its rate is measured here; the loop count per jiffy also needs the kernel's tick rate, which
// the kernel's build configuration beside it in /boot names.
// Any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::Qemu {

// The release in a kernel image's banner ("Linux version 6.1.0-18-amd64 (…"), absent without one.
std::optional<std::string> kernelRelease(std::string_view image);

// CONFIG_HZ of a kernel's build configuration text; absent when it is not set to a number.
std::optional<unsigned> configuredTickRate(std::string_view config);

// The loop count per jiffy a delay on a time-stamp counter of `tscHz` needs at `tickRate` ticks
// a second (the kernel's delay loop then counts the counter's cycles). Rounded up: a delay may
// last a little longer, never shorter.
uint64_t loopsPerJiffy(double tscHz, unsigned tickRate);

// The host's time-stamp counter rate against its monotonic clock, measured once per process
// (about 10 ms); absent where there is no such counter or the measure is not steady.
std::optional<double> hostTscHz();

// lpj= for the kernel at `kernel` on a host whose counter ticks at tscHz: 0 when the release,
// its configuration under `boot` or its tick rate is not found.
uint64_t guestLoopsPerJiffy(const std::filesystem::path& kernel, double tscHz,
                            const std::filesystem::path& boot = "/boot");

}  // namespace tavrin::Qemu
