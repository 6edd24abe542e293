#pragma once
// The boot files of an image for the qemu machine: boot/vmlinux, the distribution's newest
// kernel uncompressed (QEMU boots it as an ELF through its PVH entry), and boot/initrd, a
// newc cpio with tavrin-guest as /init, the libraries and loader it needs, and the kernel
// modules it loads (listed in load order in /etc/tavrin-modules).
// The make-image verb's one thread.
#include <filesystem>

#include "base/Status.h"

namespace tavrin::guest::QemuImage {

// Where the guest finds its module list inside the initrd.
inline constexpr const char* moduleListPath = "/etc/tavrin-modules";

// Whether /boot holds a kernel to make the boot files from.
bool kernelInstalled();

// Writes both files into bootDir. An error naming what failed.
Status writeBootFiles(const std::filesystem::path& bootDir);

}  // namespace tavrin::guest::QemuImage
