#pragma once
// `tavrin-guest make-image DIR --version V [--machine simulated|qemu] [--offer W] [--memory-mib N]
// [--force]`: a demo OS image folder as the host installs it: manifest.json, boot/vmlinux,
// boot/initrd and a sparse disk.img whose header region holds the guest's state; W is the
// release its update service offers. For the qemu machine the boot files are a real kernel
// and an initrd with tavrin-guest as its init (QemuImage.h); the disk is the same.
#include <string>
#include <vector>

namespace tavrin::guest {

int makeImage(const std::vector<std::string>& args);

}  // namespace tavrin::guest
