#pragma once
// Which machine boots, from the user default "MachineBackend" and what this computer and the
// image offer. "auto" (also when unset) takes the real machine only where it runs at full
// speed: QEMU, a kernel it can boot, and a KVM that can run a guest; else the simulated one.
// "qemu" and "simulated" force one. Any other value is taken as "auto", and said so.
// Any thread; the host asks it on the main loop for each boot.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/virtualization/qemu/KvmProbe.h"

namespace tavrin::MachineBackend {

enum class Kind { simulated, qemu };

struct Facts {
  std::optional<std::string> setting;  // absent when unset
  bool qemuInstalled = false;
  bool kernelBootable = false;  // the image's kernel is a real one (ELF or bzImage)
  Qemu::AcceleratorChoice accelerator;
};

struct Choice {
  Kind kind = Kind::simulated;
  // The accelerator the qemu machine runs with.
  Qemu::AcceleratorChoice accelerator;
  // Why the simulated machine; empty for qemu.
  std::string reason;
  // One sentence for host.log when the setting is not understood; empty otherwise.
  std::string settingProblem;
};

Choice decide(const Facts& facts);

// host.log's line for the simulated machine: "machine: simulated (<reason>)". The qemu machine
// says its own (Qemu::acceleratorLogLine).
std::string simulatedLogLine(const Choice& choice);

// True when the file starts as an ELF image or an x86 bzImage (its setup header's "HdrS").
bool kernelBootable(const std::filesystem::path& kernel);

// QEMU's program found on PATH.
bool qemuInstalled();

// The facts of this computer for an image whose kernel is `kernel`; forcedAccelerator is the
// override of the accelerator choice (TAVRIN_QEMU_ACCEL).
Facts probe(std::optional<std::string> setting, const std::filesystem::path& kernel,
            const std::optional<std::string>& forcedAccelerator = std::nullopt);

}  // namespace tavrin::MachineBackend
