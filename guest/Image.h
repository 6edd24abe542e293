#pragma once
// `tavrin-guest make-image DIR --version V [--memory-mib N] [--force]`: a demo OS image
// folder as the host installs it: manifest.json, boot/vmlinux, boot/initrd and a sparse
// disk.img whose header region holds the guest's state.
#include <string>
#include <vector>

namespace tavrin::guest {

int makeImage(const std::vector<std::string>& args);

}  // namespace tavrin::guest
