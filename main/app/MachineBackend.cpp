/*
 * Decides between QEMU and the simulated machine. probe gathers the facts from the setting, the
 * search path, the kernel file and the accelerator check; decide then works from those facts
 * alone, without touching the system. The resulting choice also carries the reason that
 * simulatedLogLine prints.
 */
#include "app/MachineBackend.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/virtualization/qemu/QemuMachine.h"

namespace tavrin::MachineBackend {

namespace fs = std::filesystem;

Choice decide(const Facts& f) {
  Choice choice;
  choice.accelerator = f.accelerator;
  const std::string setting = f.setting.value_or("");
  if (setting == "simulated") {
    choice.reason = "MachineBackend is \"simulated\"";
    return choice;
  }
  // Asked for by name, QEMU is chosen without consulting the other facts.
  if (setting == "qemu") {
    choice.kind = Kind::qemu;
    return choice;
  }
  // An unknown setting is reported but not fatal. The comparison is exact, so "QEMU" records a
  // problem and then goes through the checks for "auto".
  if (!setting.empty() && setting != "auto")
    choice.settingProblem = "MachineBackend \"" + setting +
                            "\" is not \"auto\", \"qemu\" or \"simulated\", so the machine is chosen as for "
                            "\"auto\".";
  // Only the first obstacle becomes the reason: with neither program nor KVM, the program is
  // named.
  if (!f.qemuInstalled)
    choice.reason = std::string(QemuMachine::program) + " is not installed";
  else if (!f.kernelBootable)
    choice.reason = "the image has no kernel that QEMU can boot";
  else if (f.accelerator.accelerator != Qemu::Accelerator::kvm)
    choice.reason = "no usable KVM: " + f.accelerator.reason;
  else
    choice.kind = Kind::qemu;
  return choice;
}

std::string simulatedLogLine(const Choice& choice) {
  return "machine: simulated (" + choice.reason + ")";
}

bool kernelBootable(const fs::path& kernel) {
  std::ifstream in(kernel, std::ios::binary);
  std::string head(0x206, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // Cut to the bytes really read, so a missing file leaves an empty string and the result is
  // false.
  head.resize(static_cast<size_t>(in.gcount()));
  // The literal is split because E is a hex digit and would be taken into the \x7f escape.
  if (head.rfind("\x7f"
                 "ELF",
                 0) == 0)
    return true;
  // The mark fills bytes 514 to 517, hence the 518 bytes read; the size test comes first because
  // compare throws when its offset lies past the end.
  return head.size() >= 0x206 && head.compare(0x202, 4, "HdrS") == 0;
}

bool qemuInstalled() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path && *path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH entry traditionally means the current directory; it is not searched here.
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / QemuMachine::program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
}

Facts probe(std::optional<std::string> setting, const fs::path& kernel,
            const std::optional<std::string>& forcedAccelerator) {
  Facts f;
  f.setting = std::move(setting);
  f.qemuInstalled = qemuInstalled();
  f.kernelBootable = kernelBootable(kernel);
  f.accelerator = Qemu::chooseAccelerator(forcedAccelerator);
  return f;
}

}  // namespace tavrin::MachineBackend
