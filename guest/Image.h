#pragma once
// `tavrin-guest make-image DIR --version V [--offer W] [--memory-mib N] [--force]`: a demo OS image
// folder as the host installs it: manifest.json, boot/vmlinux, boot/initrd and a sparse
// disk.img whose header region holds the guest's state; W is the release its update
// service offers.
#include <string>
#include <vector>

namespace tavrin::guest {

int makeImage(const std::vector<std::string>& args);

}  // namespace tavrin::guest
