#pragma once
// QEMU's command line for one boot, built from the machine configuration alone.
// Any thread.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/virtualization/VirtualMachine.h"

namespace tavrin::Qemu {

enum class Accelerator { kvm, tcg };

struct Launch {
  Accelerator accelerator = Accelerator::tcg;
  // The QMP socket QEMU listens on; it waits for our connection before the guest runs.
  std::filesystem::path qmpSocket;
  // The vhost-user vsock backend's socket; empty: no vsock device.
  std::filesystem::path vsockSocket;
  // The firmware QEMU runs before the kernel; empty: QEMU's own (SeaBIOS).
  std::filesystem::path firmware;
  // The descriptor numbers the disk image has in QEMU: the one the configuration opened, and
  // the same file opened read-only (QEMU picks the one whose access mode it needs).
  int diskDescriptor = 3;
  int diskReadOnlyDescriptor = 4;
  // The host's time-stamp counter ticks at one rate across frequency and sleep states.
  bool steadyHostTsc = false;
  // The guest kernel's delay-loop calibration (lpj=) under emulation; 0: the kernel times it.
  uint64_t loopsPerJiffy = 0;
};

// What the kernel's command line gains under software emulation, where each of these saves
// boot time; a leading space included.
std::string emulationKernelParameters(bool steadyHostTsc, uint64_t loopsPerJiffy = 0);

// The arguments after the program name.
std::vector<std::string> arguments(const VirtualMachineConfiguration& configuration, const Launch& launch);

// A value inside a QEMU option list ("key=value,..."): commas are doubled.
std::string optionValue(const std::string& value);

}  // namespace tavrin::Qemu
