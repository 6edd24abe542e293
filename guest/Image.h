#pragma once
// `tavrin-guest make-image DIR --version V [--machine auto|simulated|qemu] [--offer W]
// [--memory-mib N] [--force]`: a demo OS image folder as the host installs it: manifest.json,
// boot/vmlinux, boot/initrd and a sparse disk.img whose header region holds the guest's state;
// W is the release its update service offers. With "qemu" the boot files are a real kernel and
// an initrd with tavrin-guest as its init (QemuImage.h), which both machines boot; "simulated"
// writes stand-in boot files that only the simulated machine boots; "auto" (the default) is
// "qemu" whenever a kernel is installed. The disk is the same.
// The make-image verb's one thread.
#include <string>
#include <vector>

namespace tavrin::guest {

int makeImage(const std::vector<std::string>& args);

}  // namespace tavrin::guest
