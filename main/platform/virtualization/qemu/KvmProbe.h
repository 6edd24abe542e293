#pragma once
// Whether KVM can run a guest here. Some machines expose /dev/kvm that opens and even creates
// a VM while the processor lacks vmx/svm; a KVM guest then hangs in early boot, so every fact
// must hold before KVM is chosen.
// Any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/Status.h"
#include "platform/virtualization/qemu/QemuArguments.h"

namespace tavrin::Qemu {

// What the probe found, in the order it asks.
struct KvmFacts {
  Status open;                           // failed when /dev/kvm does not open read-write
  int apiVersion = -1;                   // KVM_GET_API_VERSION; -1 when not asked or refused
  Status createVm;                       // failed when KVM_CREATE_VM fails or was not tried
  bool processorVirtualization = false;  // vmx or svm among the processor's flags
};

struct AcceleratorChoice {
  Accelerator accelerator = Accelerator::tcg;
  // Why not KVM; empty when KVM is chosen.
  std::string reason;
};

// KVM only when every fact holds; else software emulation with the first fact that failed.
AcceleratorChoice decideAccelerator(const KvmFacts& facts);

// True when a "flags" line of /proc/cpuinfo's text names vmx or svm as a whole word.
bool cpuInfoReportsVirtualization(std::string_view cpuInfo);

// True when every processor's flags name constant_tsc and nonstop_tsc: its time-stamp counter
// ticks at one rate whatever the frequency or sleep state.
bool cpuInfoReportsSteadyTsc(std::string_view cpuInfo);
bool hostTscIsSteady(const std::filesystem::path& cpuInfo = "/proc/cpuinfo");

KvmFacts probeKvm(const std::filesystem::path& device = "/dev/kvm",
                  const std::filesystem::path& cpuInfo = "/proc/cpuinfo");

// forced ("kvm" or "tcg": TAVRIN_QEMU_ACCEL, read at launch) when given and not empty, else the
// probe's answer.
AcceleratorChoice chooseAccelerator(const std::optional<std::string>& forced);

// host.log's line for a choice: "machine: qemu with kvm" or
// "machine: qemu with software emulation (no usable KVM: <reason>)".
std::string acceleratorLogLine(const AcceleratorChoice& choice);

}  // namespace tavrin::Qemu
